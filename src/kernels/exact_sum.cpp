#include "kernels/exact_sum.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qv::kern::exact {

namespace {

constexpr std::int64_t digit = std::int64_t{1} << 32;

/// Bits [start, start + 64) of the non-negative digits `d` (each in [0, 2^32)).
std::uint64_t window(const std::int64_t* d, int start) {
    std::uint64_t w = 0;
    for (int b = 0; b < 64;) {
        const int pos = start + b;
        if (pos < 0) {
            b += -pos;  // nothing below 2^-1074
            continue;
        }
        const int i = pos >> 5;
        if (i >= limbs) break;
        const int off = pos & 31;
        const int take = std::min(32 - off, 64 - b);
        const std::uint64_t bits = (static_cast<std::uint64_t>(d[i]) >> off) & ((std::uint64_t{1} << take) - 1);
        w |= bits << b;
        b += take;
    }
    return w;
}

/// True when any of bits [0, end) of `d` is set.
bool any_below(const std::int64_t* d, int end) {
    if (end <= 0) return false;
    const int full = end >> 5;
    for (int i = 0; i < full; ++i)
        if (d[i] != 0) return true;
    const int rest = end & 31;
    return rest != 0 && (static_cast<std::uint64_t>(d[full]) & ((std::uint64_t{1} << rest) - 1)) != 0;
}

void put_i64(std::string& out, std::int64_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }
void put_i32(std::string& out, std::int32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }

template <class T>
bool get(std::string_view& in, T& v) {
    if (in.size() < sizeof v) return false;
    std::memcpy(&v, in.data(), sizeof v);
    in.remove_prefix(sizeof v);
    return true;
}

constexpr char magic[4] = {'Q', 'V', 'X', '1'};

}  // namespace

void Accumulator::settle() {
    for (int i = 0; i + 1 < limbs; ++i) {
        // Round-to-nearest carry: the digit left behind is in [-2^31, 2^31).
        const std::int64_t c = (limb_[i] + (digit >> 1)) >> 32;
        limb_[i] -= c * digit;
        limb_[i + 1] += c;
    }
    pending_ = 0;
}

bool Accumulator::merge(const Accumulator& o) {
    Accumulator other = o;
    other.settle();
    settle();
    for (int i = 0; i < limbs; ++i) limb_[i] += other.limb_[i];
    settle();
    return !__builtin_add_overflow(pos_inf_, o.pos_inf_, &pos_inf_) &&
           !__builtin_add_overflow(neg_inf_, o.neg_inf_, &neg_inf_) && !__builtin_add_overflow(nan_, o.nan_, &nan_);
}

double Accumulator::value() const {
    if (nan_ > 0 || (pos_inf_ > 0 && neg_inf_ > 0)) return std::nan("");
    if (pos_inf_ > 0) return HUGE_VAL;
    if (neg_inf_ > 0) return -HUGE_VAL;
    Accumulator a = *this;
    a.settle();
    int top = limbs - 1;
    while (top >= 0 && a.limb_[top] == 0) --top;
    if (top < 0) return 0.0;
    // The sign of a settled value is the sign of its highest nonzero digit.
    const bool negative = a.limb_[top] < 0;
    std::int64_t d[limbs];
    for (int i = 0; i < limbs; ++i) d[i] = negative ? -a.limb_[i] : a.limb_[i];
    // The magnitude as plain digits in [0, 2^32).
    for (int i = 0; i + 1 < limbs; ++i) {
        const std::int64_t c = d[i] >> 32;  // floor
        d[i] -= c * digit;
        d[i + 1] += c;
    }
    top = limbs - 1;
    while (top >= 0 && d[top] == 0) --top;
    const int high = 32 * top + (63 - __builtin_clzll(static_cast<std::uint64_t>(d[top])));
    double r;
    if (high < 53) {
        // Below 2^-1021 every multiple of 2^-1074 is a double: no rounding.
        r = std::ldexp(static_cast<double>(window(d, 0)), -1074);
    } else {
        const int shift = high - 52;
        std::uint64_t m = window(d, shift) & ((std::uint64_t{1} << 53) - 1);
        const bool half = (window(d, shift - 1) & 1) != 0;
        const bool sticky = any_below(d, shift - 1);
        if (half && (sticky || (m & 1) != 0)) ++m;  // to nearest, ties to even
        // m may have become 2^53: still exact as a double, and ldexp scales it.
        r = std::ldexp(static_cast<double>(m), shift - 1074);
    }
    return negative ? -r : r;
}

void Accumulator::encode(std::string& out) const {
    Accumulator a = *this;
    a.settle();
    int lo = 0;
    while (lo < limbs && a.limb_[lo] == 0) ++lo;
    int hi = limbs;
    while (hi > lo && a.limb_[hi - 1] == 0) --hi;
    put_i64(out, a.pos_inf_);
    put_i64(out, a.neg_inf_);
    put_i64(out, a.nan_);
    put_i32(out, lo == limbs ? 0 : lo);
    put_i32(out, hi - lo);
    for (int i = lo; i < hi; ++i) put_i64(out, a.limb_[i]);
}

bool Accumulator::decode(std::string_view& in) {
    std::string_view s = in;
    Accumulator a;
    std::int32_t lo = 0, n = 0;
    if (!get(s, a.pos_inf_) || !get(s, a.neg_inf_) || !get(s, a.nan_) || !get(s, lo) || !get(s, n)) return false;
    if (a.pos_inf_ < 0 || a.neg_inf_ < 0 || a.nan_ < 0 || lo < 0 || n < 0 || lo > limbs || n > limbs - lo) return false;
    for (std::int32_t i = 0; i < n; ++i) {
        std::int64_t v;
        if (!get(s, v)) return false;
        // Settled digits only (the top one too: no sum of doubles reaches
        // it): anything else did not come from encode.
        if (v < -(digit >> 1) || v >= (digit >> 1)) return false;
        a.limb_[lo + i] = v;
    }
    *this = a;
    in = s;
    return true;
}

KeySums& Partial::slot(std::int64_t key) {
    const auto k = static_cast<std::size_t>(key);
    if (k >= index_.size()) index_.resize(k + 1, -1);
    if (index_[k] < 0) {
        index_[k] = static_cast<std::int32_t>(sums_.size());
        sums_.push_back(fresh(key));
    }
    return sums_[static_cast<std::size_t>(index_[k])];
}

KeySums Partial::fresh(std::int64_t key) const {
    KeySums s;
    s.key = key;
    s.kept.assign(ncols_, 0);
    s.sums.resize(ncols_);
    return s;
}

void Partial::add_rows(const std::int64_t* keys, std::size_t n, std::size_t per_row, const std::vector<Column>& cols,
                       const Column* weights, bool drop_nonfinite) {
    // The dense index lives only for this pass: a key's slot in one lookup
    // per row. Kept sums are sorted by key instead, so that what a partial
    // holds between passes grows with the keys it reached, not with its key
    // space.
    for (std::size_t i = 0; i < sums_.size(); ++i) {
        const auto k = static_cast<std::size_t>(sums_[i].key);
        if (k >= index_.size()) index_.resize(k + 1, -1);
        index_[k] = static_cast<std::int32_t>(i);
    }
    for (std::size_t r = 0; r < n; ++r) {
        const double w = weights ? weights->at(r) : 1.0;
        for (std::size_t g = 0; g < per_row; ++g) {
            KeySums& s = slot(keys[r * per_row + g]);
            ++s.rows;
            if (weights) s.weight.add(w);
            for (std::size_t j = 0; j < cols.size(); ++j) {
                const double v = cols[j].at(r);
                if (drop_nonfinite && !std::isfinite(v)) continue;
                ++s.kept[j];
                s.sums[j].add(weights ? v * w : v);
            }
        }
    }
    std::vector<std::int32_t>().swap(index_);
    std::sort(sums_.begin(), sums_.end(), [](const KeySums& a, const KeySums& b) { return a.key < b.key; });
}

bool Partial::merge(const Partial& o) {
    if (o.nkeys_ != nkeys_ || o.ncols_ != ncols_ || o.weighted_ != weighted_) return false;
    // Both sides are sorted by key: one pass, and the keys stay sorted.
    std::vector<KeySums> out;
    out.reserve(sums_.size() + o.sums_.size());
    std::size_t i = 0;
    for (const KeySums& src : o.sums_) {
        while (i < sums_.size() && sums_[i].key < src.key) out.push_back(std::move(sums_[i++]));
        if (i < sums_.size() && sums_[i].key == src.key)
            out.push_back(std::move(sums_[i++]));
        else
            out.push_back(fresh(src.key));
        KeySums& dst = out.back();
        if (__builtin_add_overflow(dst.rows, src.rows, &dst.rows)) return false;
        for (std::size_t j = 0; j < ncols_; ++j)
            if (__builtin_add_overflow(dst.kept[j], src.kept[j], &dst.kept[j]) || !dst.sums[j].merge(src.sums[j]))
                return false;
        if (!dst.weight.merge(src.weight)) return false;
    }
    while (i < sums_.size()) out.push_back(std::move(sums_[i++]));
    sums_ = std::move(out);
    return true;
}

std::vector<const KeySums*> Partial::sorted() const {
    std::vector<const KeySums*> out;
    out.reserve(sums_.size());
    for (const KeySums& s : sums_) out.push_back(&s);
    return out;
}

std::string Partial::encode() const {
    std::string out(magic, sizeof magic);
    const std::vector<const KeySums*> keys = sorted();
    put_i64(out, nkeys_);
    put_i64(out, static_cast<std::int64_t>(ncols_));
    put_i64(out, weighted_ ? 1 : 0);
    put_i64(out, static_cast<std::int64_t>(keys.size()));
    for (const KeySums* s : keys) {
        put_i64(out, s->key);
        put_i64(out, s->rows);
        for (std::size_t j = 0; j < ncols_; ++j) {
            put_i64(out, s->kept[j]);
            s->sums[j].encode(out);
        }
        if (weighted_) s->weight.encode(out);
    }
    return out;
}

bool Partial::decode(std::string_view in, Partial& out) {
    if (in.size() < sizeof magic || std::memcmp(in.data(), magic, sizeof magic) != 0) return false;
    in.remove_prefix(sizeof magic);
    std::int64_t nkeys = 0, ncols = 0, weighted = 0, count = 0;
    if (!get(in, nkeys) || !get(in, ncols) || !get(in, weighted) || !get(in, count)) return false;
    if (nkeys < 0 || nkeys > max_keys || ncols < 0 || ncols > max_columns || (weighted != 0 && weighted != 1) ||
        count < 0 || count > nkeys)
        return false;
    // Every key takes at least its key and row count, and per column a count
    // and an accumulator's header; so the bytes bound how many keys they can
    // declare, and nothing is allocated for more keys than that.
    const std::uint64_t columns = static_cast<std::uint64_t>(ncols), weights = static_cast<std::uint64_t>(weighted);
    const std::uint64_t min_key_bytes = 16 + (columns + weights) * Accumulator::min_bytes + columns * 8;
    if (static_cast<std::uint64_t>(count) > in.size() / min_key_bytes) return false;
    Partial p(nkeys, static_cast<std::size_t>(ncols), weighted == 1);
    p.sums_.reserve(static_cast<std::size_t>(count));
    std::int64_t previous = -1;
    for (std::int64_t k = 0; k < count; ++k) {
        std::int64_t key = 0, rows = 0;
        if (!get(in, key) || !get(in, rows)) return false;
        // Ascending keys of the key space: what encode writes.
        if (key <= previous || key >= nkeys || rows < 0) return false;
        previous = key;
        KeySums& s = p.sums_.emplace_back(p.fresh(key));
        s.rows = rows;
        for (std::size_t j = 0; j < p.ncols_; ++j)
            if (!get(in, s.kept[j]) || s.kept[j] < 0 || !s.sums[j].decode(in)) return false;
        if (p.weighted_ && !s.weight.decode(in)) return false;
    }
    if (!in.empty()) return false;
    out = std::move(p);
    return true;
}

}  // namespace qv::kern::exact
