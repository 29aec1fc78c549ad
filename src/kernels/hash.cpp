#include "hash.h"

#include <cstring>

namespace qv::kern {

namespace {
constexpr std::uint64_t k = 0x9fb21c651e98df25ULL;
constexpr int lanes = 8;
constexpr std::size_t block = 8 * lanes;
}  // namespace

std::uint64_t hash_bytes(const void* data, std::size_t n, std::uint64_t h) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    // Each step is a bijection of the lane for each word. The shift after the
    // product carries its top bits down: a product alone moves a change of a
    // word's top bit (a float64's sign) to the lane's top bit only, where the
    // same change to a later word of the lane would cancel it.
    auto step = [](std::uint64_t lane, std::uint64_t w) {
        lane = (lane ^ w) * k;
        return lane ^ (lane >> 29);
    };
    // Independent chains, so that the steps of one block do not wait on each
    // other: a large matrix is hashed at about the speed memory is read.
    std::uint64_t lane[lanes];
    for (int j = 0; j < lanes; ++j) lane[j] = h ^ static_cast<std::uint64_t>(j);
    std::size_t i = 0;
    for (; i + block <= n; i += block) {
        for (int j = 0; j < lanes; ++j) {
            std::uint64_t w;
            std::memcpy(&w, p + i + 8 * j, 8);
            lane[j] = step(lane[j], w);
        }
    }
    std::uint64_t tail[lanes] = {};
    if (n > i) std::memcpy(tail, p + i, n - i);
    for (int j = 0; j < lanes; ++j) lane[j] = step(lane[j], tail[j]);
    std::uint64_t out = hash_mix(h, n);
    for (std::uint64_t l : lane) out = hash_mix(out, l);
    return out;
}

}  // namespace qv::kern
