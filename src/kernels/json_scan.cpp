/*
 * Checks a JSON text in one forward pass and records where the wanted arrays lie, copying none of
 * the text. scan_split_conditions rejects unsuitable bytes first, then a Scanner descends
 * recursively: value() looks at the first character and hands over to object(), array() or a
 * scalar reader, all moving one shared cursor. A context passed down tells each level whether it
 * lies on the wanted path, where fewer kinds of value are accepted. The first failure ends the
 * scan, and entries collected before it stay in the output, so the list is meaningful only when
 * the result is true.
 */
#include "json_scan.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "model_path.h"

namespace qv::kern {
namespace {

constexpr int max_depth = 400;  // well inside json.loads' recursion limit
// int() refuses decimal strings longer than sys.get_int_max_str_digits(), which
// can be set as low as 640 (sys.int_info.str_digits_check_threshold); longer
// integer literals are left to json.loads, whatever the setting.
constexpr std::size_t max_int_digits = 640;

bool valid_utf8(const unsigned char* s, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            // A stray continuation byte (0x80 to 0xBF) or a byte from 0xF8 up cannot start a
            // sequence.
            return false;
        }
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Overlong forms, UTF-16 surrogates and values past U+10FFFF are not UTF-8.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

class Scanner {
public:
    Scanner(const char* s, std::size_t n, std::vector<TreeConditions>& out) : s_(s), n_(n), out_(out) {}

    bool run() {
        skip_ws();
        if (!value(Ctx::root, 0)) return false;
        skip_ws();
        // Text left after the root value fails the scan. An empty trees array still counts as
        // found, because array() sets the flag before reading elements.
        return i_ == n_ && found_trees_;
    }

private:
    const char* s_;
    std::size_t n_;
    // Never passes n_, so the unsigned n_ - i_ in the length checks cannot wrap.
    std::size_t i_ = 0;
    std::vector<TreeConditions>& out_;
    bool found_trees_ = false;

    void skip_ws() {
        while (i_ < n_ && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }

    // Moves the cursor only on a full match. What follows the word is left to the caller, so
    // "truex" fails there on the x.
    bool literal(const char* word) {
        std::size_t len = std::strlen(word);
        if (n_ - i_ < len || std::memcmp(s_ + i_, word, len) != 0) return false;
        i_ += len;
        return true;
    }

    /// A string; `key` receives its raw text when it has no escapes, else
    /// `escaped` is set.
    bool string(std::string_view* key, bool* escaped) {
        if (i_ >= n_ || s_[i_] != '"') return false;
        std::size_t start = ++i_;
        bool esc = false;
        while (i_ < n_) {
            // Where char is signed, bytes from 0x80 up would be negative without this cast and be
            // refused as control characters.
            unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                if (key) *key = std::string_view(s_ + start, i_ - start);
                if (escaped) *escaped = esc;
                ++i_;
                return true;
            }
            if (c < 0x20) return false;  // json.loads is strict about control characters
            if (c == '\\') {
                esc = true;
                if (++i_ >= n_) return false;
                char e = s_[i_];
                if (e == 'u') {
                    // The cursor is on the 'u', so five characters must remain: it and four hex
                    // digits.
                    if (n_ - i_ < 5) return false;
                    for (int k = 1; k <= 4; ++k)
                        if (!is_hex(s_[i_ + k])) return false;
                    i_ += 5;
                    continue;
                }
                // strchr also matches the terminating NUL of its list, hence the separate test for
                // 0.
                if (!std::strchr("\"\\/bfnrt", e) || e == 0) return false;
            }
            ++i_;
        }
        return false;
    }

    bool number() {
        std::size_t start = i_;
        if (i_ < n_ && s_[i_] == '-') {
            ++i_;
            if (literal("Infinity")) return true;
        }
        if (i_ >= n_) return false;
        if (s_[i_] == '0') {
            ++i_;
        } else if (s_[i_] >= '1' && s_[i_] <= '9') {
            while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        } else {
            return false;
        }
        std::size_t int_end = i_;
        // Only integer literals are held to max_int_digits; a fraction or exponent lifts the
        // limit. The length compared includes a minus sign.
        bool is_float = false;
        if (i_ + 1 < n_ && s_[i_] == '.' && s_[i_ + 1] >= '0' && s_[i_ + 1] <= '9') {
            is_float = true;
            i_ += 2;
            while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        }
        if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
            std::size_t j = i_ + 1;
            if (j < n_ && (s_[j] == '+' || s_[j] == '-')) ++j;
            if (j < n_ && s_[j] >= '0' && s_[j] <= '9') {
                is_float = true;
                i_ = j;
                while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
            }
        }
        // A '.' or 'e' not followed by digits ends the number there; whatever follows
        // must then be valid where it stands, which the caller checks.
        if (!is_float && int_end - start > max_int_digits) return false;
        return true;
    }

    bool value(Ctx ctx, int depth) {
        // The root has depth 0 and each nested value adds one, so this also bounds the native
        // recursion through object() and array().
        if (depth > max_depth || i_ >= n_) return false;
        char c = s_[i_];
        if (c == '{') return object(ctx, depth);
        if (c == '[') return array(ctx, depth);
        if (ctx != Ctx::other) return false;  // the path needs objects and arrays
        if (c == '"') return string(nullptr, nullptr);
        if (c == 't') return literal("true");
        if (c == 'f') return literal("false");
        if (c == 'n') return literal("null");
        if (c == 'N') return literal("NaN");
        if (c == 'I') return literal("Infinity");
        return number();
    }

    bool object(Ctx ctx, int depth) {
        if (ctx == Ctx::trees || ctx == Ctx::conditions) return false;
        ++i_;  // '{'
        std::vector<std::string_view> keys;
        const bool on_path = ctx != Ctx::other;
        bool found_next = false;
        skip_ws();
        if (i_ < n_ && s_[i_] == '}') {
            ++i_;
            // An empty object lacks the next key of the path, so it is acceptable only off the
            // path.
            return !on_path;
        }
        while (true) {
            skip_ws();
            std::string_view key;
            bool escaped = false;
            if (!string(&key, &escaped) || escaped) return false;
            keys.push_back(key);
            skip_ws();
            if (i_ >= n_ || s_[i_] != ':') return false;
            ++i_;
            skip_ws();
            Ctx next = child(ctx, key);
            if (next != Ctx::other) found_next = true;
            if (!value(next, depth + 1)) return false;
            skip_ws();
            if (i_ >= n_) return false;
            if (s_[i_] == ',') {
                ++i_;
                continue;
            }
            if (s_[i_] == '}') {
                ++i_;
                break;
            }
            return false;
        }
        // A key twice anywhere is refused; the keys are sorted rather than compared
        // pairwise, so that an object of many keys stays cheap.
        std::sort(keys.begin(), keys.end());
        if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) return false;
        // An object on the path must have held a key that leads further along it.
        return !on_path || found_next;
    }

    bool array(Ctx ctx, int depth) {
        if (wants_object(ctx)) return false;
        std::size_t start = i_;
        ++i_;  // '['
        std::size_t count = 0;
        // Elements of any array but trees are off the path, so arrays nested inside a conditions
        // array are never recorded themselves.
        Ctx elem = ctx == Ctx::trees ? Ctx::tree : Ctx::other;
        if (ctx == Ctx::trees) found_trees_ = true;
        skip_ws();
        if (i_ < n_ && s_[i_] == ']') {
            ++i_;
        } else {
            while (true) {
                skip_ws();
                if (!value(elem, depth + 1)) return false;
                ++count;
                skip_ws();
                if (i_ >= n_) return false;
                if (s_[i_] == ',') {
                    ++i_;
                    continue;
                }
                if (s_[i_] == ']') {
                    ++i_;
                    break;
                }
                return false;
            }
        }
        if (ctx == Ctx::conditions) {
            TreeConditions tc;
            // The span runs from '[' to one past ']': "[1, 2]" at offset 10 gives 10 to 16, with a
            // count of 2.
            tc.array = Span{start, i_};
            tc.count = count;
            out_.push_back(tc);
        }
        return true;
    }
};

}  // namespace

bool scan_split_conditions(const char* doc, std::size_t n, std::vector<TreeConditions>& trees) {
    // Results of an earlier call must not mix with this one, even when a check below fails.
    trees.clear();
    auto* u = reinterpret_cast<const unsigned char*>(doc);
    if (n >= 3 && u[0] == 0xEF && u[1] == 0xBB && u[2] == 0xBF) return false;
    // json.loads guesses UTF-16/32 from NUL bytes; a model is never written that way.
    if (std::memchr(doc, 0, n)) return false;
    // With the encoding settled here, string() can go byte by byte: every byte of a multi-byte
    // character is 0x80 or above and cannot pass for a quote or backslash.
    if (!valid_utf8(u, n)) return false;
    Scanner s(doc, n, trees);
    return s.run();
}

}  // namespace qv::kern
