/*
 * Decides whether a round and its labels can be refined, returning at the first failed condition
 * with a formatted message. A default Verdict means acceptance, so the passing paths return empty
 * braces. Both label overloads run the same template, which keeps the rules and messages equal for
 * float and double labels.
 */
#include "rules/xgb_round.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace qv::rules {

namespace {

constexpr const char* fname = "refine_last_round_xgb_c";

Verdict refuse(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // vsnprintf cuts a longer message at 511 characters and still terminates it.
    char buf[512];
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return Verdict{false, buf};
}

template <class T>
Verdict labels_of(const T* labels, std::size_t n_labels, std::size_t n_rows, std::size_t classes) {
    // Absent labels are tested before the count mismatch, which would otherwise catch them with a
    // less helpful message. Zero labels for zero rows get past both tests.
    if (n_labels == 0 && n_rows > 0)
        return refuse("%s: the DMatrix has no labels; the step needs each row's class (xgb.DMatrix(X, label=y))",
                      fname);
    if (n_labels != n_rows)
        return refuse("%s: the DMatrix has %zu labels for %zu rows; pass one class label per row", fname, n_labels,
                      n_rows);
    if (classes <= 1) {
        // The comparison is negated as a whole so that a NaN label, equal to nothing, is refused
        // too.
        for (std::size_t i = 0; i < n_labels; ++i)
            if (!(labels[i] == T(0) || labels[i] == T(1)))
                return refuse("%s: a binary:logistic round is refined on labels 0 and 1; row %zu has label %.9g", fname,
                              i, static_cast<double>(labels[i]));
        return {};
    }
    // Every class must have a row: the classes present decide the one-hot
    // columns, and a round is refined as a whole, one tree per class.
    std::vector<bool> seen(classes, false);
    // Counts the classes not yet seen. With 3 classes and labels 0, 2, 2 it ends at 1, and the
    // loop below names class 1 as the absent one.
    std::size_t missing = classes;
    for (std::size_t i = 0; i < n_labels; ++i) {
        const T v = labels[i];
        // This must come before the cast: it stops NaN, negative, fractional and too large labels,
        // so the cast value is a valid index into seen. With 3 classes, 1.5 and 3 are both
        // refused.
        if (!(v >= T(0) && v < static_cast<T>(classes) && std::floor(v) == v))
            return refuse("%s: a round of %zu classes is refined on integer labels 0 to %zu; row %zu has label %.9g",
                          fname, classes, classes - 1, i, static_cast<double>(v));
        const auto k = static_cast<std::size_t>(v);
        if (!seen[k]) {
            seen[k] = true;
            --missing;
        }
    }
    if (missing)
        for (std::size_t k = 0; k < classes; ++k)
            if (!seen[k])
                return refuse(
                    "%s: no row of the DMatrix has class %zu; a round of %zu classes is refined on rows of every "
                    "class (labels 0 to %zu)",
                    fname, k, classes, classes - 1);
    return {};
}

}  // namespace

Verdict check_round_trees(long long round, std::size_t trees, long long classes) {
    // A class count of 0 or 1 means one tree per round, which also keeps the divisor below from
    // being zero.
    const std::size_t per_round = classes > 1 ? static_cast<std::size_t>(classes) : 1;
    // Only a larger exact multiple is refused: 6 trees for 3 classes are reported as
    // num_parallel_tree=2, while 3 trees pass.
    if (trees <= per_round || trees % per_round != 0) return {};
    return refuse(
        "%s refines classifiers with one tree per class and round; round %lld has %zu trees for %zu class%s "
        "(num_parallel_tree=%zu)",
        fname, round, trees, per_round, per_round == 1 ? "" : "es", trees / per_round);
}

Verdict check_round_labels(const float* labels, std::size_t n_labels, std::size_t n_rows, std::size_t classes) {
    return labels_of(labels, n_labels, n_rows, classes);
}

Verdict check_round_labels(const double* labels, std::size_t n_labels, std::size_t n_rows, std::size_t classes) {
    return labels_of(labels, n_labels, n_rows, classes);
}

}  // namespace qv::rules
