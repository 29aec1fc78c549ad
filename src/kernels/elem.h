// The element types of the arrays the native code reads, and the unaligned
// load of one element. Plain C++, no Python.h.
#pragma once

#include <cstddef>
#include <cstring>

namespace qv::kern {

/// Element type of a column of raw data. The kernels' columns are the first
/// four; the others name what a viewed array may hold besides.
enum class Elem : unsigned char { f32, f64, i32, i64, u8, b1, other };

/// The element of type T at p, which numpy does not promise to align.
template <class T>
inline T load(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

/// The element of type T at byte offset `off` of p.
template <class T>
inline T load(const char* p, std::ptrdiff_t off) {
    return load<T>(p + off);
}

}  // namespace qv::kern
