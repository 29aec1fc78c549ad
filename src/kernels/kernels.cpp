#include "kernels.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace qv::kern {

namespace {

template <class T, class Y, class W>
WeightedSums<T> weighted_sums_typed(const Column& y, const Column& w, const std::int64_t* rows, std::size_t n,
                                    Pieces pieces) {
    const char* yd = y.data;
    const char* wd = w.data;
    const std::ptrdiff_t ys = y.stride, ws = w.stride;
    auto weight = [&](std::size_t i) { return static_cast<T>(load<W>(wd, rows[i] * ws)); };
    auto product = [&](std::size_t i) {
        return static_cast<T>(load<Y>(yd, rows[i] * ys)) * static_cast<T>(load<W>(wd, rows[i] * ws));
    };
    const std::size_t piece_w = std::is_same_v<W, T> ? pieces.same : pieces.cast;
    return {np_sum_of<T>(product, n, pieces.same), np_sum_of<T>(weight, n, piece_w)};
}

template <class T, class Y>
WeightedSums<T> dispatch_w(const Column& y, const Column& w, const std::int64_t* rows, std::size_t n, Pieces pieces) {
    switch (w.elem) {
        case Elem::f32: return weighted_sums_typed<T, Y, float>(y, w, rows, n, pieces);
        case Elem::f64: return weighted_sums_typed<T, Y, double>(y, w, rows, n, pieces);
        case Elem::i32: return weighted_sums_typed<T, Y, std::int32_t>(y, w, rows, n, pieces);
        case Elem::i64: return weighted_sums_typed<T, Y, std::int64_t>(y, w, rows, n, pieces);
        default: break;
    }
    return {};
}

/// The block of numpy's pairwise recursion over m elements that starts at
/// offset `off`: its length, and how many pending partial sums are combined
/// once it is done (the parents whose right-most block it is).
struct Block {
    std::uint32_t len;  // at most 128
    std::uint32_t combines;
};
inline Block block_at(std::uint64_t m, std::uint64_t off) {
    std::uint64_t base = 0, len = m;
    std::uint32_t rights = 0;
    while (len > 128) {
        std::uint64_t n2 = len / 2;
        n2 -= n2 % 8;
        if (off < base + n2) {
            len = n2;
            rights = 0;
        } else {
            base += n2;
            len -= n2;
            ++rights;
        }
    }
    return {static_cast<std::uint32_t>(len), rights};
}

/// How many partial sums can be pending at once in numpy's pairwise recursion
/// over m elements: one per level of halving, plus the block being finished.
inline std::uint32_t pending_depth(std::uint64_t m) {
    std::uint32_t levels = 0;
    while (m > 128) {
        std::uint64_t n2 = m / 2;
        n2 -= n2 % 8;
        m -= n2;  // the right half is the longer one
        ++levels;
    }
    return levels + 1;
}

/// Per-key state touched by every row: the current block's accumulators,
/// product and weight side by side so that a row touches few cache lines.
template <class T>
struct Pair {
    T p, w;
};
template <class T>
struct Hot {
    std::uint32_t pos, len, len8;
    T res_p, res_w;
    Pair<T> r[8];
};

/// Per-key state touched once per block.
template <class T>
struct Cold {
    Pair<T>* stack;  // pending partial sums, as many as its deepest piece needs
    T acc_p, acc_w;  // sum of the finished pieces
    std::uint32_t sp, combines;
    std::uint64_t off, m;  // offset in the current piece, and its length
    std::uint64_t left;    // rows of the key after the current piece
};

/// pairwise_sum's combination of its eight accumulators, for both sums.
template <class T>
inline void combine8(Hot<T>& h) {
    const Pair<T>* r = h.r;
    h.res_p = ((r[0].p + r[1].p) + (r[2].p + r[3].p)) + ((r[4].p + r[5].p) + (r[6].p + r[7].p));
    h.res_w = ((r[0].w + r[1].w) + (r[2].w + r[3].w)) + ((r[4].w + r[5].w) + (r[6].w + r[7].w));
}

/// Sets up the block of key state h/c that starts at c.off of the current piece.
template <class T>
inline void start_block(Hot<T>& h, Cold<T>& c) {
    Block b = block_at(c.m, c.off);
    h.pos = 0;
    h.len = b.len;
    h.len8 = b.len - b.len % 8;
    for (Pair<T>& r : h.r) r = {T(0), T(0)};
    c.combines = b.combines;
}

/// Sets up the next piece (of at most `piece` rows) of a key with c.left rows to go.
template <class T>
inline void start_piece(Hot<T>& h, Cold<T>& c, std::uint64_t piece) {
    c.m = c.left < piece ? c.left : piece;
    c.left -= c.m;
    c.off = 0;
    c.sp = 0;
    start_block(h, c);
}

/// The current block of a key is complete: fold it into the pending sums and
/// move on to the next block or piece.
template <class T>
void finish_block(Hot<T>& h, Cold<T>& c, std::uint64_t piece) {
    if (h.len8 == h.len) combine8(h);
    c.stack[c.sp] = {h.res_p, h.res_w};
    ++c.sp;
    for (std::uint32_t i = 0; i < c.combines; ++i) {
        --c.sp;
        c.stack[c.sp - 1].p = c.stack[c.sp - 1].p + c.stack[c.sp].p;
        c.stack[c.sp - 1].w = c.stack[c.sp - 1].w + c.stack[c.sp].w;
    }
    c.off += h.len;
    if (c.off < c.m) {
        start_block(h, c);
        return;
    }
    c.acc_p += c.stack[0].p;
    c.acc_w += c.stack[0].w;
    if (c.left > 0) start_piece(h, c, piece);
}

/// One pass of keyed_weighted_sums with both sums in pieces of `piece` rows,
/// given each key's row count.
template <class K, class T>
void keyed_pass(const char* keys, std::ptrdiff_t n, std::ptrdiff_t stride, std::size_t nkeys, const T* y, const T* w,
                std::uint64_t piece, const std::vector<std::int64_t>& count, std::vector<T>& psum,
                std::vector<T>& wsum) {
    std::vector<Hot<T>> hot(nkeys);
    std::vector<Cold<T>> cold(nkeys);
    // The pending sums of all keys in one block. A key's pieces are all of
    // length `piece` but the last, which may be shorter and still deeper
    // (1023 halves unevenly four times, 1024 evenly three times).
    std::vector<std::size_t> depth(nkeys);
    std::size_t total = 0;
    for (std::size_t k = 0; k < nkeys; ++k) {
        const auto c = static_cast<std::uint64_t>(count[k]);
        depth[k] = c <= piece ? pending_depth(c) : std::max(pending_depth(piece), pending_depth(c % piece));
        total += depth[k];
    }
    std::vector<Pair<T>> stacks(total);
    Pair<T>* next = stacks.data();
    for (std::size_t k = 0; k < nkeys; ++k) {
        cold[k].stack = next;
        next += depth[k];
        cold[k].acc_p = cold[k].acc_w = T(0);
        cold[k].left = static_cast<std::uint64_t>(count[k]);
        if (count[k]) start_piece(hot[k], cold[k], piece);
    }
    // This is pairwise_sum's arithmetic, one row at a time: the rows of a
    // block up to its last multiple of eight go round-robin into the eight
    // accumulators, the rest is added one by one to their combination; a
    // block under eight rows is a plain sum from +0 (the combination of eight
    // zeros).
    //
    // pairwise_sum seeds each accumulator with its first row where this adds
    // that row to +0. The two differ only when the row is -0 (seed -0, sum
    // +0), and a zero's sign never changes a non-zero sum, while a zero sum
    // comes out +0 either way because the result is added to the reduction's
    // +0 start. So the bits are the same, and rows need one branch fewer.
    // The states of a few thousand keys outgrow the core's cache and rows
    // visit them at random: fetch the state of a row a little ahead.
    constexpr std::ptrdiff_t ahead = 16;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        if (i + ahead < n) {
            std::size_t ka = key_index(load<K>(keys, (i + ahead) * stride), nkeys);
            if (ka < nkeys) {
                const char* q = reinterpret_cast<const char*>(&hot[ka]);
                for (std::size_t b = 0; b < sizeof(Hot<T>); b += 64) __builtin_prefetch(q + b, 1);
            }
        }
        std::size_t k = key_index(load<K>(keys, i * stride), nkeys);
        if (k >= nkeys) continue;
        Hot<T>& h = hot[k];
        const T xw = w[i];
        const T xp = y[i] * xw;
        const std::uint32_t p = h.pos;
        if (p < h.len8) {
            h.r[p & 7].p += xp;
            h.r[p & 7].w += xw;
        } else {
            if (p == h.len8) combine8(h);
            h.res_p += xp;
            h.res_w += xw;
        }
        if (++h.pos == h.len) finish_block(h, cold[k], piece);
    }
    for (std::size_t k = 0; k < nkeys; ++k) {
        psum[k] = cold[k].acc_p;
        wsum[k] = cold[k].acc_w;
    }
}

}  // namespace

template <class K, class T>
void keyed_weighted_sums(const char* keys, std::ptrdiff_t n, std::ptrdiff_t stride, std::size_t nkeys, const T* y,
                         const T* w, std::size_t piece_p, std::size_t piece_w, KeyedSums<T>& out) {
    out.count.assign(nkeys, 0);
    out.psum.assign(nkeys, T(0));
    out.wsum.assign(nkeys, T(0));
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        std::size_t k = key_index(load<K>(keys, i * stride), nkeys);
        if (k < nkeys) ++out.count[k];
    }
    keyed_pass<K, T>(keys, n, stride, nkeys, y, w, piece_p, out.count, out.psum, out.wsum);
    if (piece_w != piece_p) {
        // The two sums are cut differently: the weights get a pass of their own.
        std::vector<T> unused(nkeys);
        keyed_pass<K, T>(keys, n, stride, nkeys, y, w, piece_w, out.count, unused, out.wsum);
    }
}

template void keyed_weighted_sums<std::int32_t, float>(const char*, std::ptrdiff_t, std::ptrdiff_t, std::size_t,
                                                       const float*, const float*, std::size_t, std::size_t,
                                                       KeyedSums<float>&);
template void keyed_weighted_sums<std::int64_t, float>(const char*, std::ptrdiff_t, std::ptrdiff_t, std::size_t,
                                                       const float*, const float*, std::size_t, std::size_t,
                                                       KeyedSums<float>&);
template void keyed_weighted_sums<std::int32_t, double>(const char*, std::ptrdiff_t, std::ptrdiff_t, std::size_t,
                                                        const double*, const double*, std::size_t, std::size_t,
                                                        KeyedSums<double>&);
template void keyed_weighted_sums<std::int64_t, double>(const char*, std::ptrdiff_t, std::ptrdiff_t, std::size_t,
                                                        const double*, const double*, std::size_t, std::size_t,
                                                        KeyedSums<double>&);

template <class T>
const T* contiguous(const Column& c, std::size_t n, std::vector<T>& storage) {
    constexpr Elem own = sizeof(T) == 4 ? Elem::f32 : Elem::f64;
    if (c.elem == own && c.stride == std::ptrdiff_t(sizeof(T)) &&
        reinterpret_cast<std::uintptr_t>(c.data) % alignof(T) == 0)
        return reinterpret_cast<const T*>(c.data);
    storage.resize(n);
    T* out = storage.data();
    auto convert = [&](auto tag) {
        using E = decltype(tag);
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<T>(load<E>(c.data, std::ptrdiff_t(i) * c.stride));
    };
    switch (c.elem) {
        case Elem::f32: convert(float{}); break;
        case Elem::f64: convert(double{}); break;
        case Elem::i32: convert(std::int32_t{}); break;
        case Elem::i64: convert(std::int64_t{}); break;
        default: break;
    }
    return out;
}

template const float* contiguous<float>(const Column&, std::size_t, std::vector<float>&);
template const double* contiguous<double>(const Column&, std::size_t, std::vector<double>&);

template <class K>
void group_rows(const char* data, std::ptrdiff_t n, std::ptrdiff_t stride, std::size_t nkeys, Groups& out) {
    // Counting sort: count per key, turn counts into start offsets, then place
    // each row at its key's next free slot. Rows stay in ascending order
    // within a key because they are placed in row order.
    out.offsets.assign(nkeys + 1, 0);
    std::vector<std::int64_t> next(nkeys + 1, 0);
    for (std::ptrdiff_t i = 0; i < n; ++i) ++next[key_index(load<K>(data, i * stride), nkeys)];
    std::int64_t total = 0;
    for (std::size_t k = 0; k < nkeys; ++k) {
        out.offsets[k] = total;
        std::int64_t c = next[k];
        next[k] = total;
        total += c;
    }
    out.offsets[nkeys] = total;
    out.rows.resize(static_cast<std::size_t>(total));
    std::int64_t* rows = out.rows.data();
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        std::size_t k = key_index(load<K>(data, i * stride), nkeys);
        if (k < nkeys) rows[next[k]++] = i;
    }
}

template void group_rows<std::int32_t>(const char*, std::ptrdiff_t, std::ptrdiff_t, std::size_t, Groups&);
template void group_rows<std::int64_t>(const char*, std::ptrdiff_t, std::ptrdiff_t, std::size_t, Groups&);
template void group_rows<float>(const char*, std::ptrdiff_t, std::ptrdiff_t, std::size_t, Groups&);
template void group_rows<double>(const char*, std::ptrdiff_t, std::ptrdiff_t, std::size_t, Groups&);

float np_sum(const float* x, std::size_t n, std::size_t piece) {
    return np_sum_of<float>([x](std::size_t i) { return x[i]; }, n, piece);
}

double np_sum(const double* x, std::size_t n, std::size_t piece) {
    return np_sum_of<double>([x](std::size_t i) { return x[i]; }, n, piece);
}

template <class T>
WeightedSums<T> weighted_sums(const Column& y, const Column& w, const std::int64_t* rows, std::size_t n,
                              Pieces pieces) {
    switch (y.elem) {
        case Elem::f32: return dispatch_w<T, float>(y, w, rows, n, pieces);
        case Elem::f64: return dispatch_w<T, double>(y, w, rows, n, pieces);
        case Elem::i32: return dispatch_w<T, std::int32_t>(y, w, rows, n, pieces);
        case Elem::i64: return dispatch_w<T, std::int64_t>(y, w, rows, n, pieces);
        default: break;
    }
    return {};
}

template WeightedSums<float> weighted_sums<float>(const Column&, const Column&, const std::int64_t*, std::size_t,
                                                  Pieces);
template WeightedSums<double> weighted_sums<double>(const Column&, const Column&, const std::int64_t*, std::size_t,
                                                    Pieces);

}  // namespace qv::kern
