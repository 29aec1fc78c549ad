/*
 * Turns a one-tree binary model into flat node arrays and walks rows down them to their leaf ids.
 * The Reader only notes where the tree's arrays lie in the document; read_route_tree then checks
 * their types, lengths and child links and decodes them. The walks check nothing themselves, so
 * the tree must have passed read_route_tree and the sparse rows routable_rows. Sparse rows are
 * either spread one at a time into a per-thread dense row (route_rows) or expanded whole by
 * dense_rows and walked by route_dense; both take the same decision at a split.
 */
#include "tree_route.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "ubj_scan.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace qv::kern {
namespace {

// Bounds the recursion value makes through object and array, so a deeply nested document returns
// false instead of exhausting the call stack.
constexpr int max_depth = 400;

/// A typed array of the tree: its element marker, first byte and length.
struct Typed {
    char type = 0;
    // Offset from the start of the document, not a pointer; for a typed array it is the first
    // packed element, past the header.
    std::size_t data = 0;
    std::size_t count = 0;
    // Tells an array that was met with count 0 from one that never appeared.
    bool seen = false;
};

/// The tree's arrays the walk needs.
enum Field { f_left, f_right, f_feature, f_condition, f_default_left, f_split_type, f_count };

/// Places in the document the reader looks at; `other` is anywhere else.
enum class At { other, root, learner, param, num_feature, booster, model, trees, tree, field };

// One forward pass with a single cursor, i_. A method that returns false leaves the cursor
// wherever it stopped, so the first failure has to end the whole read. The results are offsets and
// views into the document, which must stay alive while they are used.
class Reader {
public:
    Reader(const unsigned char* s, std::size_t n) : s_(s), n_(n) {}

    // Bytes left over after the root object fail the read as well.
    bool run() { return value(At::root, 0) && i_ == n_; }

    Typed fields[f_count];
    // Length of the trees list, counting the trees that were skipped.
    std::size_t trees = 0;
    bool trees_seen = false;
    // Still the text found in the document; parse_count turns it into a number.
    std::string_view num_feature;
    bool num_feature_seen = false;

private:
    const unsigned char* s_;
    std::size_t n_;
    std::size_t i_ = 0;
    // The field whose value is about to be read, f_count when there is none. object sets it just
    // before calling value, and array uses it to choose the slot to fill.
    Field field_ = f_count;

    // The cursor never passes n_, so the subtraction cannot wrap, whereas i_ + k could overflow
    // for a huge k.
    bool have(std::size_t k) const { return n_ - i_ >= k; }

    // Bytes of one packed element; 0 marks a type without a fixed size, which callers turn into a
    // failure before dividing by it.
    static std::size_t width(char t) {
        switch (t) {
            case 'i':
            case 'U':
            case 'C': return 1;
            case 'I': return 2;
            case 'l':
            case 'd': return 4;
            case 'L':
            case 'D': return 8;
            default: return 0;
        }
    }

    bool read_int(char marker, std::int64_t* v) {
        std::size_t w = 0;
        switch (marker) {
            case 'i':
            case 'U': w = 1; break;
            case 'I': w = 2; break;
            case 'l': w = 4; break;
            case 'L': w = 8; break;
            default: return false;
        }
        if (!have(w)) return false;
        std::uint64_t u = 0;
        for (std::size_t k = 0; k < w; ++k) u = (u << 8) | s_[i_ + k];
        i_ += w;
        if (marker == 'U') {
            *v = static_cast<std::int64_t>(u);
        } else {
            // Moves the value's top bit to bit 63 and shifts back arithmetically to extend the
            // sign: for marker 'i' and byte 0xFE the shift is 56 and the result is -2.
            const unsigned shift = static_cast<unsigned>(64 - 8 * w);
            *v = static_cast<std::int64_t>(u << shift) >> shift;
        }
        return true;
    }

    bool length(std::size_t* len) {
        if (!have(1)) return false;
        char m = static_cast<char>(s_[i_++]);
        std::int64_t v = 0;
        // A negative length must stop here, since the cast to size_t would make it a huge count.
        if (!read_int(m, &v) || v < 0) return false;
        *len = static_cast<std::size_t>(v);
        return true;
    }

    // Writes *field only for one of the tree's named arrays, so the caller presets it to f_count.
    static At member(At at, std::string_view key, Field* field) {
        switch (at) {
            case At::root: return key == "learner" ? At::learner : At::other;
            case At::learner:
                if (key == "gradient_booster") return At::booster;
                return key == "learner_model_param" ? At::param : At::other;
            case At::param: return key == "num_feature" ? At::num_feature : At::other;
            case At::booster: return key == "model" ? At::model : At::other;
            case At::model: return key == "trees" ? At::trees : At::other;
            case At::tree: {
                static constexpr std::string_view names[f_count] = {"left_children", "right_children",
                                                                    "split_indices", "split_conditions",
                                                                    "default_left",  "split_type"};
                for (int f = 0; f < f_count; ++f)
                    if (key == names[f]) {
                        *field = static_cast<Field>(f);
                        return At::field;
                    }
                return At::other;
            }
            default: return At::other;
        }
    }

    static bool wants_object(At at) {
        return at == At::root || at == At::learner || at == At::param || at == At::booster || at == At::model ||
               at == At::tree;
    }

    bool value(At at, int depth) {
        if (depth > max_depth || !have(1)) return false;
        char m = static_cast<char>(s_[i_++]);
        if (m == '{') return object(at, depth);
        if (m == '[') return array(at, depth);
        // Only the num_feature string and values off the path may be scalars; a container of the
        // path or one of the tree's arrays given as a scalar fails.
        if (wants_object(at) || at == At::trees || at == At::field) return false;
        switch (m) {
            case 'Z':
            case 'T':
            case 'F': return at == At::other;
            case 'S':
            case 'H': {
                std::size_t len = 0;
                if (!length(&len) || !have(len)) return false;
                if (at == At::num_feature) {
                    // Only an 'S' string is accepted here; an 'H' number would otherwise pass
                    // through the same branch.
                    if (m != 'S') return false;
                    num_feature = std::string_view(reinterpret_cast<const char*>(s_ + i_), len);
                    num_feature_seen = true;
                }
                i_ += len;
                return true;
            }
            default: {
                if (at != At::other) return false;
                std::size_t w = width(m);
                if (!w || !have(w)) return false;
                i_ += w;
                return true;
            }
        }
    }

    bool object(At at, int depth) {
        if (!wants_object(at) && at != At::other) return false;
        // Duplicate keys matter only on the path, where a second copy could replace what the first
        // one gave. Elsewhere the content is skipped, and the pairwise comparison is saved.
        const bool on_path = at != At::other;
        std::vector<std::string_view> keys;
        while (true) {
            if (!have(1)) return false;
            if (s_[i_] == '}') {
                ++i_;
                return true;
            }
            std::size_t len = 0;
            // Keys carry a length but no 'S' marker. An object that opens with a '$' or '#' header
            // fails here too, because neither is an integer marker.
            if (!length(&len) || !have(len)) return false;
            std::string_view key(reinterpret_cast<const char*>(s_ + i_), len);
            i_ += len;
            if (on_path) {
                for (std::string_view k : keys)
                    if (k == key) return false;
                keys.push_back(key);
            }
            Field f = f_count;
            At next = member(at, key, &f);
            // Assigned for each member, also with f_count, so that a field named earlier or inside
            // a nested object does not linger.
            field_ = f;
            if (!value(next, depth + 1)) return false;
        }
    }

    bool array(At at, int depth) {
        if (wants_object(at)) return false;
        // A typed array is '$', the element type, '#', the count and then the packed elements,
        // with no closing bracket to consume.
        if (have(1) && s_[i_] == '$') {
            if (!have(2)) return false;
            char t = static_cast<char>(s_[i_ + 1]);
            i_ += 2;
            if (!have(1) || s_[i_] != '#') return false;
            ++i_;
            std::size_t count = 0;
            if (!length(&count)) return false;
            std::size_t w = width(t);
            // Dividing the bytes left avoids the overflow that count * w could have: with 10 bytes
            // left and w 4, at most 2 elements fit and a count of 3 fails.
            if (!w || count > (n_ - i_) / w) return false;
            if (at == At::field) {
                Typed& f = fields[field_];
                f.type = t;
                f.data = i_;
                f.count = count;
                f.seen = true;
            } else if (at != At::other) {
                return false;
            }
            i_ += count * w;
            return true;
        }
        // The other arrays must be typed, because later code addresses their elements at a fixed
        // width from one offset.
        if (at == At::field && field_ != f_split_type) return false;
        const bool is_trees = at == At::trees;
        if (is_trees) trees_seen = true;
        const At elem = is_trees ? At::tree : At::other;
        std::size_t k = 0;
        if (have(1) && s_[i_] == '#') {
            ++i_;
            std::size_t count = 0;
            if (!length(&count)) return false;
            // A counted list ends after its last element, without a closing bracket; only the
            // uncounted form below looks for one.
            for (; k < count; ++k)
                if (!element(elem, is_trees, k, depth)) return false;
        } else {
            while (true) {
                if (!have(1)) return false;
                if (s_[i_] == ']') {
                    ++i_;
                    break;
                }
                if (!element(elem, is_trees, k++, depth)) return false;
            }
        }
        if (at == At::field) {
            // An empty untyped split_type list: no categorical split.
            if (k != 0) return false;
            // With no element read, no nested object can have changed field_, so it still names
            // split_type. The count of 0 lets read_route_tree skip both the length and the
            // categorical test.
            fields[field_] = Typed{'U', 0, 0, true};
        }
        if (is_trees) trees = k;
        return true;
    }

    /// One element; only the first tree is read, the others are skipped.
    bool element(At elem, bool is_trees, std::size_t k, int depth) {
        // Reading later trees as At::other also keeps them from overwriting the fields of the
        // first.
        return value(is_trees && k == 0 ? elem : At::other, depth + 1);
    }
};

// Decodes w big-endian bytes as a signed number. Four bytes of 0xFF give u = 0xFFFFFFFF and a
// shift of 32, hence -1, the mark of a leaf in the child arrays.
std::int64_t load_be(const unsigned char* p, std::size_t w) {
    std::uint64_t u = 0;
    for (std::size_t k = 0; k < w; ++k) u = (u << 8) | p[k];
    const unsigned shift = static_cast<unsigned>(64 - 8 * w);
    return static_cast<std::int64_t>(u << shift) >> shift;
}

/// A typed int array as int64 values; false for another element type.
bool ints(const unsigned char* doc, const Typed& t, char t32, char t64, std::vector<std::int64_t>& out) {
    std::size_t w = 0;
    if (t.type == t32)
        w = 4;
    else if (t.type == t64)
        w = 8;
    else
        return false;
    out.resize(t.count);
    for (std::size_t k = 0; k < t.count; ++k) out[k] = load_be(doc + t.data + w * k, w);
    return true;
}

bool parse_count(std::string_view text, std::int64_t* v) {
    // Eighteen digits stay below the int64 limit of about 9.2e18, so the loop needs no overflow
    // test. Signs and spaces fail the digit test.
    if (text.empty() || text.size() > 18) return false;
    std::int64_t x = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        x = x * 10 + (c - '0');
    }
    *v = x;
    return true;
}

}  // namespace

// A false return may leave the tree partly filled, as its members are written while the checks are
// still going on; use it only after true.
bool read_route_tree(const unsigned char* doc, std::size_t n, RouteTree& tree) {
    Reader r(doc, n);
    if (!r.run() || !r.trees_seen || r.trees != 1 || !r.num_feature_seen) return false;
    if (!parse_count(r.num_feature, &tree.num_feature)) return false;
    for (int f = 0; f < f_count; ++f)
        if (f != f_split_type && !r.fields[f].seen) return false;
    // The left children set the node count that the other arrays must match; only split_type may
    // be empty instead.
    const std::size_t nodes = r.fields[f_left].count;
    if (nodes == 0) return false;
    for (int f = 0; f < f_count; ++f)
        if (r.fields[f].seen && r.fields[f].count != nodes && !(f == f_split_type && r.fields[f].count == 0))
            return false;
    // Any categorical split: the library predicts the tree.
    const Typed& st = r.fields[f_split_type];
    if (st.seen && st.count) {
        if (st.type != 'U') return false;
        for (std::size_t k = 0; k < st.count; ++k)
            if (doc[st.data + k] != 0) return false;
    }
    std::vector<std::int64_t> left, right;
    if (!ints(doc, r.fields[f_left], 'l', 'L', left) || !ints(doc, r.fields[f_right], 'l', 'L', right) ||
        !ints(doc, r.fields[f_feature], 'l', 'L', tree.feature))
        return false;
    const Typed& cond = r.fields[f_condition];
    const Typed& dl = r.fields[f_default_left];
    if (cond.type != 'd' || dl.type != 'U') return false;
    tree.left.resize(nodes);
    tree.right.resize(nodes);
    tree.condition.resize(nodes);
    tree.default_left.resize(nodes);
    // A left child must stay below this so that its right neighbour is still a node: with 3 nodes
    // last is 2, so left 1 with right 2 passes and left 2 fails.
    const auto last = static_cast<std::int64_t>(nodes) - 1;
    for (std::size_t k = 0; k < nodes; ++k) {
        tree.condition[k] = load_be_f32(doc + cond.data + 4 * k);
        tree.default_left[k] = doc[dl.data + k];
        // The left child alone decides that a node is a leaf. Its feature goes unchecked, since
        // the walks stop before reading it.
        if (left[k] == -1) {
            tree.left[k] = -1;
            tree.right[k] = -1;
            continue;
        }
        const auto self = static_cast<std::int64_t>(k);
        // Children numbered after their parent make the id grow at each step, so a walk cannot
        // loop and must end at a leaf. The walks also compute the right child as left + 1 and
        // never read tree.right.
        if (left[k] <= self || left[k] >= last || right[k] != left[k] + 1) return false;
        if (tree.feature[k] < 0 || tree.feature[k] >= tree.num_feature) return false;
        tree.left[k] = static_cast<std::int32_t>(left[k]);
        tree.right[k] = static_cast<std::int32_t>(right[k]);
    }
    return true;
}

namespace {

template <class I>
std::int64_t at(const void* p, std::size_t k) {
    return static_cast<std::int64_t>(static_cast<const I*>(p)[k]);
}

// Picks the stored width on each read, so the rest of the code handles int64 only.
std::int64_t ptr_at(const CsrRows& rows, std::size_t k) {
    return rows.indptr64 ? at<std::int64_t>(rows.indptr, k) : at<std::int32_t>(rows.indptr, k);
}

std::int64_t index_at(const CsrRows& rows, std::size_t k) {
    return rows.indices64 ? at<std::int64_t>(rows.indices, k) : at<std::int32_t>(rows.indices, k);
}

}  // namespace

bool routable_rows(const CsrRows& rows, std::int64_t num_feature) {
    // Starting at 0, never decreasing and ending at nnz, the pointers cover each entry exactly
    // once. Even with no rows, indptr must hold this one entry.
    if (ptr_at(rows, 0) != 0) return false;
    for (std::size_t r = 0; r < rows.nrows; ++r) {
        const std::int64_t b = ptr_at(rows, r), e = ptr_at(rows, r + 1);
        if (e < b || e > static_cast<std::int64_t>(rows.nnz)) return false;
    }
    if (ptr_at(rows, rows.nrows) != static_cast<std::int64_t>(rows.nnz)) return false;
    for (std::size_t k = 0; k < rows.nnz; ++k) {
        const std::int64_t f = index_at(rows, k);
        // The feature indexes a dense row of num_feature floats without further checks, and a NaN
        // value would look like an absent feature there.
        if (f < 0 || f >= num_feature || std::isnan(rows.values[k])) return false;
    }
    return true;
}

int route_team(int threads) {
#ifdef _OPENMP
    return threads > 0 ? threads : omp_get_max_threads();
#else
    (void)threads;
    return 1;
#endif
}

void route_rows(const RouteTree& tree, const CsrRows& rows, float* out, int team,
                std::vector<float>& scratch) noexcept {
    const auto nrows = static_cast<std::int64_t>(rows.nrows);
    const auto width = static_cast<std::size_t>(tree.num_feature);
    const std::int32_t* left = tree.left.data();
    const std::int64_t* feature = tree.feature.data();
    const float* condition = tree.condition.data();
    const unsigned char* default_left = tree.default_left.data();
    // Each thread's row as the predictor's dense feature vector: NaN where
    // absent.
    std::fill(scratch.begin(), scratch.end(), std::numeric_limits<float>::quiet_NaN());
    float* all = scratch.data();
#ifdef _OPENMP
#pragma omp parallel num_threads(team) if (team > 1)
#endif
    {
#ifdef _OPENMP
        float* dense = all + static_cast<std::size_t>(omp_get_thread_num()) * width;
#pragma omp for schedule(static)
#else
        float* dense = all;
#endif
        for (std::int64_t r = 0; r < nrows; ++r) {
            const auto b = static_cast<std::size_t>(ptr_at(rows, static_cast<std::size_t>(r)));
            const auto e = static_cast<std::size_t>(ptr_at(rows, static_cast<std::size_t>(r) + 1));
            // Entries are written in stored order, so a later one for the same feature replaces
            // the earlier.
            for (std::size_t k = b; k < e; ++k) dense[index_at(rows, k)] = rows.values[k];
            std::int32_t nid = 0;
            while (left[nid] != -1) {
                const float v = dense[feature[nid]];
                // NaN needs its own branch because v < condition is false for it and would send it
                // right. Otherwise the comparison adds 0 or 1 to the left child: with left 5 and
                // condition 2.5, a value of 2.0 goes to node 5 and 2.5 itself to node 6.
                if (std::isnan(v))
                    nid = default_left[nid] ? left[nid] : left[nid] + 1;
                else
                    nid = left[nid] + static_cast<std::int32_t>(!(v < condition[nid]));
            }
            out[r] = static_cast<float>(nid);
            // Resets just the cells this row wrote, which costs its number of entries rather than
            // the full width.
            for (std::size_t k = b; k < e; ++k) dense[index_at(rows, k)] = std::numeric_limits<float>::quiet_NaN();
        }
    }
}

bool dense_worthwhile(const CsrRows& rows, std::int64_t width) {
    // Computed in double, as the integer product could overflow. For 1000 rows of 100 features,
    // 100000 cells, 10000 entries allow 105536 and give true, while 5000 entries allow 85536 and
    // give false. Up to 65536 cells pass whatever the entry count.
    const auto cells = static_cast<double>(rows.nrows) * static_cast<double>(width);
    return cells <= 4.0 * static_cast<double>(rows.nnz) + double(1 << 16) && cells < double(1LL << 31);
}

void dense_rows(const CsrRows& rows, std::int64_t width, std::vector<float>& out) {
    const auto w = static_cast<std::size_t>(width);
    // Replaces whatever out held before, so the buffer can be reused between calls.
    out.assign(rows.nrows * w, std::numeric_limits<float>::quiet_NaN());
    for (std::size_t r = 0; r < rows.nrows; ++r) {
        float* row = out.data() + r * w;
        const auto b = static_cast<std::size_t>(ptr_at(rows, r)), e = static_cast<std::size_t>(ptr_at(rows, r + 1));
        for (std::size_t k = b; k < e; ++k) row[index_at(rows, k)] = rows.values[k];
    }
}

void route_dense(const RouteTree& tree, const float* dense, std::size_t nrows, float* out, int team) noexcept {
    const auto n = static_cast<std::int64_t>(nrows);
    // The row length comes from the tree, so the matrix must have been built with width equal to
    // tree.num_feature.
    const auto w = static_cast<std::size_t>(tree.num_feature);
    const std::int32_t* left = tree.left.data();
    const std::int64_t* feature = tree.feature.data();
    const float* condition = tree.condition.data();
    const unsigned char* default_left = tree.default_left.data();
#ifdef _OPENMP
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1)
#endif
    // Threads share only data they read, and each row writes its own out[r], so the result does
    // not depend on the team size.
    for (std::int64_t r = 0; r < n; ++r) {
        const float* row = dense + static_cast<std::size_t>(r) * w;
        std::int32_t nid = 0;
        while (left[nid] != -1) {
            const float v = row[feature[nid]];
            if (std::isnan(v))
                nid = default_left[nid] ? left[nid] : left[nid] + 1;
            else
                nid = left[nid] + static_cast<std::int32_t>(!(v < condition[nid]));
        }
        out[r] = static_cast<float>(nid);
    }
#ifndef _OPENMP
    (void)team;
#endif
}

}  // namespace qv::kern
