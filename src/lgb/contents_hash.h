// Hashes of the contents of numpy arrays and feature matrices, by which the
// LightGBM callback's margin cache shows that its rows are unchanged.
#pragma once

#include <cstdint>
#include <optional>

#include "kernels/hash.h"
#include "py/ref.h"

namespace qv::lgb {

// The chains are the byte hash of kernels/hash.h.
using kern::hash_seed;
constexpr std::uint64_t mix(std::uint64_t h, std::uint64_t word) { return kern::hash_mix(h, word); }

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
