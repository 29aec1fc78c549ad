// The element types of the arrays the native code reads, and the unaligned
// load of one element. Plain C++, no Python.h.
#pragma once

#include <bit>
#include <cstddef>
#include <cstring>

namespace qv::kern {

/// Element type of a column of raw data. The kernels' columns are the first
/// four; the others name what a viewed array may hold besides.
enum class Elem : unsigned char { f32, f64, i32, i64, u8, b1, other };

/// The Elem of a buffer's struct format (PEP 3118) and item size: native byte
/// order only ('@', '=' or the platform's own '<' / '>' prefix, or none), one
/// type code; `other` for anything the kernels cannot read as it is.
inline Elem elem_of_format(const char* fmt, std::size_t itemsize) {
    if (!fmt) return Elem::other;
    constexpr char native = std::endian::native == std::endian::little ? '<' : '>';
    if (fmt[0] == '@' || fmt[0] == '=' || fmt[0] == native) ++fmt;
    if (fmt[0] == '\0' || fmt[1] != '\0') return Elem::other;
    switch (fmt[0]) {
        case 'f': return itemsize == 4 ? Elem::f32 : Elem::other;
        case 'd': return itemsize == 8 ? Elem::f64 : Elem::other;
        case 'i':
        case 'l':
        case 'q': return itemsize == 4 ? Elem::i32 : itemsize == 8 ? Elem::i64 : Elem::other;
        case '?': return itemsize == 1 ? Elem::b1 : Elem::other;
        case 'B': return itemsize == 1 ? Elem::u8 : Elem::other;
        default: return Elem::other;
    }
}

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
