// Hashes of the contents of numpy arrays and feature matrices, by which the
// LightGBM callback's margin cache shows that its rows are unchanged.
#pragma once

#include <cstdint>
#include <optional>

#include "py/ref.h"

namespace qv::lgb {

constexpr std::uint64_t hash_seed = 0x9e3779b97f4a7c15ULL;

/// One step of the chain: a bijection of the state for each word, so a single
/// changed word always changes the result.
inline std::uint64_t mix(std::uint64_t h, std::uint64_t word) {
    h ^= word;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
}

/// A hash of the contents of the numpy array `arr` (its dtype, shape, strides
/// and bytes), or nullopt when it is not a C- or Fortran-contiguous array of
/// plain numbers (nothing else is hashed: an object array's bytes are
/// pointers, not contents).
std::optional<std::uint64_t> array_hash(PyObject* arr, std::uint64_t h, int threads);

/// A hash of the contents of the feature matrix X, for the kinds whose
/// contents it can read: a numpy array of numbers, or a pandas DataFrame
/// without categorical columns whose to_numpy() is one (the values LightGBM
/// itself converts it to); else nullopt.
std::optional<std::uint64_t> features_hash(PyObject* X, int threads);

}  // namespace qv::lgb
