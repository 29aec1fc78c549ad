/*
 * Scans a binary model once and records where each tree's split conditions lie and, when asked,
 * the byte range of each tree. value hands containers to object and array, which call back into it
 * with a Ctx telling how far along the model path they are. Off the path, content is only stepped
 * over with its bounds checked; on the path, an unexpected shape fails the whole scan. load_be_f32
 * and store_be_f32 convert single big-endian floats in such a document.
 */
#include "ubj_scan.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "model_path.h"

namespace qv::kern {
namespace {

constexpr int max_depth = 400;

// Writes straight into the caller's containers while scanning, so after a failed run they may hold
// the trees read so far.
class Scanner {
public:
    Scanner(const unsigned char* s, std::size_t n, std::vector<UbjConditions>& out, UbjTreeSpans* spans)
        : s_(s), n_(n), out_(out), spans_(spans) {}

    bool run() {
        if (!value(Ctx::root, 0)) return false;
        return i_ == n_ && found_trees_;
    }

private:
    const unsigned char* s_;
    std::size_t n_;
    std::size_t i_ = 0;
    std::vector<UbjConditions>& out_;
    UbjTreeSpans* spans_;  // null: not asked for
    bool found_trees_ = false;

    // i_ stays at or below n_, which keeps this subtraction from wrapping.
    bool have(std::size_t k) const { return n_ - i_ >= k; }

    /// A big-endian integer of `width` bytes (signed except for U).
    bool read_int(char marker, std::int64_t* v) {
        std::size_t w;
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
            // Sign-extend from the width read.
            const unsigned shift = static_cast<unsigned>(64 - 8 * w);
            *v = static_cast<std::int64_t>(u << shift) >> shift;
        }
        return true;
    }

    /// A length: an integer marker and its value, not negative.
    bool length(std::size_t* len) {
        if (!have(1)) return false;
        char m = static_cast<char>(s_[i_++]);
        std::int64_t v;
        if (!read_int(m, &v) || v < 0) return false;
        *len = static_cast<std::size_t>(v);
        return true;
    }

    static std::size_t scalar_size(char t) {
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

    bool value(Ctx ctx, int depth) {
        if (depth > max_depth || !have(1)) return false;
        char m = static_cast<char>(s_[i_++]);
        if (m == '{') return object(ctx, depth);
        if (m == '[') return array(ctx, depth);
        // Each place on the path is a container, so a scalar there fails.
        if (ctx != Ctx::other) return false;
        switch (m) {
            case 'Z':
            case 'T':
            case 'F': return true;
            case 'S':
            case 'H': {
                std::size_t len;
                if (!length(&len) || !have(len)) return false;
                i_ += len;
                return true;
            }
            default: {
                std::size_t w = scalar_size(m);
                if (!w || !have(w)) return false;
                i_ += w;
                return true;
            }
        }
    }

    bool object(Ctx ctx, int depth) {
        if (ctx == Ctx::trees || ctx == Ctx::conditions) return false;
        const bool on_path = ctx != Ctx::other;
        bool found_next = false;
        std::vector<std::string_view> keys;
        while (true) {
            if (!have(1)) return false;
            if (s_[i_] == '}') {
                ++i_;
                break;
            }
            std::size_t len;
            if (!length(&len) || !have(len)) return false;
            std::string_view key(reinterpret_cast<const char*>(s_ + i_), len);
            i_ += len;
            if (on_path) {
                // A repeated key could give one tree two conditions entries and shift those of the
                // trees after it.
                for (std::string_view k : keys)
                    if (k == key) return false;
                keys.push_back(key);
            }
            Ctx next = child(ctx, key);
            if (next != Ctx::other) found_next = true;
            if (!value(next, depth + 1)) return false;
        }
        // An object on the path must contain the next step. Together with the duplicate check this
        // gives exactly one conditions entry per tree, in tree order, so entry k belongs to tree
        // k.
        return !on_path || found_next;
    }

    bool array(Ctx ctx, int depth) {
        if (wants_object(ctx)) return false;
        if (have(1) && s_[i_] == '$') {
            // Typed array: '$' type '#' count, then the packed elements, no end marker.
            if (!have(2)) return false;
            char t = static_cast<char>(s_[i_ + 1]);
            i_ += 2;
            if (!have(1) || s_[i_] != '#') return false;
            ++i_;
            std::size_t count;
            if (!length(&count)) return false;
            std::size_t w = scalar_size(t);
            // The division cannot overflow as count * w might, and the test for w comes first so
            // that it never divides by zero.
            if (!w || count > (n_ - i_) / w) return false;
            if (ctx == Ctx::conditions) {
                if (t != 'd') return false;
                // i_ is already past the header, so the offset points at the first packed float.
                out_.push_back(UbjConditions{i_, count});
            } else if (ctx != Ctx::other) {
                return false;
            }
            i_ += count * w;
            return true;
        }
        // Elements of an untyped list carry their own markers, so they would not lie at a fixed
        // step of 4 bytes.
        if (ctx == Ctx::conditions) return false;
        Ctx elem = ctx == Ctx::trees ? Ctx::tree : Ctx::other;
        if (ctx == Ctx::trees) found_trees_ = true;
        if (have(1) && s_[i_] == '#') {
            ++i_;
            std::size_t count;
            if (!length(&count)) return false;
            for (std::size_t k = 0; k < count; ++k)
                if (!element(elem, depth)) return false;
        } else {
            while (true) {
                if (!have(1)) return false;
                if (s_[i_] == ']') {
                    ++i_;
                    break;
                }
                if (!element(elem, depth)) return false;
            }
        }
        // Just past the closing bracket, or past the last tree when the list was counted and has
        // no bracket.
        if (ctx == Ctx::trees && spans_) spans_->list_end = i_;
        return true;
    }

    /// One element of an array; a tree's byte range is recorded when asked for.
    bool element(Ctx elem, int depth) {
        const std::size_t begin = i_;
        if (!value(elem, depth + 1)) return false;
        // The range runs from the tree's opening brace to just past its closing one.
        if (elem == Ctx::tree && spans_) spans_->trees.emplace_back(begin, i_);
        return true;
    }
};

}  // namespace

bool scan_ubj_split_conditions(const unsigned char* doc, std::size_t n, std::vector<UbjConditions>& trees,
                               UbjTreeSpans* spans) {
    // Earlier results are dropped first, because the scanner only appends.
    trees.clear();
    if (spans) *spans = UbjTreeSpans{};
    Scanner s(doc, n, trees, spans);
    return s.run();
}

float load_be_f32(const unsigned char* p) {
    // Built by shifts, so the machine's own byte order does not matter: bytes 3F 80 00 00 become
    // 0x3F800000, which is 1.0f.
    std::uint32_t u = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// The inverse of load_be_f32, writing the high byte first; p needs room for 4 bytes but no
// alignment.
void store_be_f32(unsigned char* p, float v) {
    std::uint32_t u;
    std::memcpy(&u, &v, 4);
    p[0] = static_cast<unsigned char>(u >> 24);
    p[1] = static_cast<unsigned char>(u >> 16);
    p[2] = static_cast<unsigned char>(u >> 8);
    p[3] = static_cast<unsigned char>(u);
}

}  // namespace qv::kern
