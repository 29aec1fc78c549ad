// Correctly rounded sums that merge exactly: a fixed-size accumulator of
// integer digits covering the whole double range, and the per-key partial sums
// built from it. Plain C++, no Python.h.
//
// A finite double is an integer multiple of 2^-1074 below 2^1024, so the exact
// sum of any number of them is an integer multiple of 2^-1074 too. The
// accumulator holds that integer as signed 32-bit digits in 64-bit limbs:
// each addition touches three limbs and never carries, and the carries are
// settled every 2^30 additions (and before reading). Settled, the digits are
// in [-2^31, 2^31), which makes the representation of a value unique; so two
// accumulators that hold the same sum serialise to the same bytes, whatever
// order and grouping of additions and merges produced them.
//
// Non-finite addends are counted, not added. The result is what IEEE
// arithmetic gives for the exact sum: NaN when a NaN was added or both
// infinities were, an infinity when only that one was, and otherwise the exact
// finite sum rounded once to nearest, ties to even (infinite when it rounds
// past the largest double). An exact zero is +0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::kern::exact {

/// Digits of 32 bits from 2^-1074 up: 70 of them cover the largest finite
/// double times 2^63 addends with room to spare.
inline constexpr int limbs = 70;

class Accumulator {
public:
    Accumulator() = default;

    /// Adds x exactly (or counts it, when it is not finite).
    void add(double x) {
        std::uint64_t bits;
        __builtin_memcpy(&bits, &x, sizeof bits);
        const bool negative = (bits >> 63) != 0;
        int e = static_cast<int>((bits >> 52) & 0x7ff);
        std::uint64_t m = bits & ((std::uint64_t{1} << 52) - 1);
        if (e == 0x7ff) {
            if (m != 0)
                ++nan_;
            else if (negative)
                ++neg_inf_;
            else
                ++pos_inf_;
            return;
        }
        if (e == 0) {
            if (m == 0) return;
            e = 1;  // subnormal: m * 2^-1074, as the smallest normal exponent
        } else {
            m |= std::uint64_t{1} << 52;
        }
        // x = m * 2^(e - 1075): bit 0 of m sits at position e - 1 above 2^-1074.
        const int p = e - 1;
        const int i = p >> 5;
        const unsigned __int128 v = static_cast<unsigned __int128>(m) << (p & 31);
        const auto d0 = static_cast<std::int64_t>(static_cast<std::uint64_t>(v) & 0xffffffffu);
        const auto d1 = static_cast<std::int64_t>(static_cast<std::uint64_t>(v >> 32) & 0xffffffffu);
        const auto d2 = static_cast<std::int64_t>(static_cast<std::uint64_t>(v >> 64));
        if (negative) {
            limb_[i] -= d0;
            limb_[i + 1] -= d1;
            limb_[i + 2] -= d2;
        } else {
            limb_[i] += d0;
            limb_[i + 1] += d1;
            limb_[i + 2] += d2;
        }
        if (++pending_ == pending_limit) settle();
    }

    /// Adds what `o` holds, exactly; false when a count of non-finite
    /// addends would overflow (this accumulator is then unspecified).
    bool merge(const Accumulator& o);

    /// Settles the carries: every digit but the top one into [-2^31, 2^31).
    void settle();

    /// The sum rounded once to the nearest double (see the header comment).
    double value() const;

    /// Appends the settled accumulator: three counts, the index of the lowest
    /// nonzero digit and the number of digits from there to the highest, then
    /// those digits. The same sum always gives the same bytes.
    void encode(std::string& out) const;

    /// Reads what encode wrote at `in`, advancing it; false when the bytes are
    /// short or malformed (nothing is read then).
    bool decode(std::string_view& in);

    /// The fewest bytes encode writes (three counts and two indices).
    static constexpr std::size_t min_bytes = 3 * 8 + 2 * 4;

private:
    static constexpr std::uint32_t pending_limit = std::uint32_t{1} << 30;
    std::int64_t limb_[limbs] = {};
    std::int64_t pos_inf_ = 0, neg_inf_ = 0, nan_ = 0;
    std::uint32_t pending_ = 0;
};

/// The largest key space and column count a partial takes: the pass that adds
/// rows indexes keys densely (four bytes a key), and decoded bytes must stay
/// within both.
inline constexpr std::int64_t max_keys = std::int64_t{1} << 28;
inline constexpr std::int64_t max_columns = std::int64_t{1} << 16;

/// An element type the partial sums read.
enum class Real : unsigned char { f32, f64 };

/// A strided column of float32 or float64 values.
struct Column {
    const char* data;
    std::ptrdiff_t stride;
    Real type;
    double at(std::size_t r) const {
        const char* p = data + static_cast<std::ptrdiff_t>(r) * stride;
        if (type == Real::f32) {
            float f;
            __builtin_memcpy(&f, p, sizeof f);
            return f;
        }
        double d;
        __builtin_memcpy(&d, p, sizeof d);
        return d;
    }
};

/// The sums of one key (a leaf, or a leaf and class): the rows that reach it,
/// per column the rows kept and the sum of column times weight over them
/// (column alone without weights), and the weight of every row that reaches it.
struct KeySums {
    std::int64_t key = 0;
    std::int64_t rows = 0;
    std::vector<std::int64_t> kept;
    std::vector<Accumulator> sums;
    Accumulator weight;
};

/// Partial sums per key over any set of rows; merged exactly across sets.
class Partial {
public:
    /// Sums for keys 0 .. nkeys - 1 of `ncols` columns, with or without weights.
    Partial(std::int64_t nkeys, std::size_t ncols, bool weighted) : nkeys_(nkeys), ncols_(ncols), weighted_(weighted) {}

    /// One pass over `n` rows: row r goes to each of the `per_row` keys
    /// keys[r * per_row ...] (0 <= key < nkeys, checked by the caller), so
    /// that one pass can feed several groupings (a leaf, and a leaf and
    /// class). Each product column * weight is formed in float64 (exact for
    /// float32 inputs) and accumulated exactly. With `drop_nonfinite` a row
    /// whose column value is NaN or infinite is left out of that column's sum
    /// and count.
    void add_rows(const std::int64_t* keys, std::size_t n, std::size_t per_row, const std::vector<Column>& cols,
                  const Column* weights, bool drop_nonfinite);

    /// Adds `o` key by key; false when its layout differs (nothing changed)
    /// or a count would overflow (this partial is then unspecified). Takes
    /// memory for the keys either side reached, never for the key space.
    bool merge(const Partial& o);

    /// The canonical bytes: keys ascending, each accumulator settled.
    std::string encode() const;
    /// Reads `encode`'s bytes into a new partial; false (`out` untouched)
    /// when they are not such bytes, checked before memory is taken for more
    /// keys than the bytes can hold.
    static bool decode(std::string_view in, Partial& out);

    std::int64_t nkeys() const { return nkeys_; }
    std::size_t ncols() const { return ncols_; }
    bool weighted() const { return weighted_; }
    /// The reached keys in ascending order, with their sums.
    std::vector<const KeySums*> sorted() const;

private:
    KeySums& slot(std::int64_t key);
    KeySums fresh(std::int64_t key) const;
    std::int64_t nkeys_;
    std::size_t ncols_;
    bool weighted_;
    std::vector<std::int32_t> index_;  // during add_rows only: key -> position in sums_, -1 when not reached
    std::vector<KeySums> sums_;        // sorted by key outside add_rows
};

}  // namespace qv::kern::exact
