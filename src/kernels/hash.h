// A 64-bit hash of bytes, for the caches that must tell whether what they were
// filled from (a model's trees, a feature matrix) is still byte for byte the
// same. Not cryptographic: it guards against changes, not against an
// adversary, and its values are never stored beyond the process. Plain C++,
// no Python.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::kern {

/// The seed a chain starts from when the caller has nothing of its own.
inline constexpr std::uint64_t hash_seed = 0x9e3779b97f4a7c15ULL;

/// One step of a chain: a bijection of the state for each word, so a single
/// changed word always changes the result. For folding numbers that are not
/// bytes in memory (lengths, shapes, leaf values' bits) into a hash.
constexpr std::uint64_t hash_mix(std::uint64_t h, std::uint64_t word) {
    h ^= word;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
}

/// The hash of the `n` bytes at `p` (no alignment needed; null when n is 0),
/// continuing the chain `h`: eight independent chains over 8-byte words, the
/// tail zero-padded, folded together with the length, so inputs that differ
/// only in trailing zero bytes still differ. A single changed 8-byte word
/// always changes the result.
std::uint64_t hash_bytes(const void* p, std::size_t n, std::uint64_t h = hash_seed);

}  // namespace qv::kern
