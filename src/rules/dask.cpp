/*
 * Builds the texts that refuse unsuitable Dask inputs, as plain strings with no Python calls, so
 * raising is left to the caller. The message functions return text unconditionally and rely on the
 * caller having found the mismatch. The two refusal functions compare the counts themselves and
 * return nullopt when these agree. Arguments are copied into the result, which therefore does not
 * depend on their lifetime.
 */
#include "rules/dask.h"

#include <cstdio>

namespace qv::rules {

namespace {

// snprintf, not std::to_string: as the other rules units write numbers.
std::string number(long long v) {
    // The longest 64-bit value, -9223372036854775808, takes 20 characters plus the terminator, so
    // 24 bytes are enough.
    char digits[24];
    std::snprintf(digits, sizeof digits, "%lld", v);
    return digits;
}

}  // namespace

std::string dask_rows_in_one_place_message(std::string_view function, std::string_view what, std::string_view rule,
                                           std::string_view in_memory) {
    return std::string(function) + " on Dask data refines leaves from sums over their rows; " + std::string(what) +
           " has a leaf rule (" + std::string(rule) +
           ") that needs each leaf's rows in one place: refine it on the rows in memory with "
           "quorvanite.core.training.refinement." +
           std::string(in_memory);
}

std::string dask_not_a_collection_message(std::string_view what, std::string_view type_name, bool in_memory) {
    std::string s =
        std::string(what) + " must be a dask array or a dask DataFrame/Series, not " + std::string(type_name);
    // The flag only adds the hint; without it the text ends at the type name.
    if (in_memory)
        s += ": for rows in memory use quorvanite.core.training.refinement, or wrap them with "
             "dask.array.from_array / dask.dataframe.from_pandas";
    return s;
}

std::string dask_missing_message(std::string_view what) {
    return std::string(what) +
           " must be a dask array or a dask DataFrame/Series, not None: the refinement needs the features and labels "
           "of its rows";
}

std::string dask_ndim_message(std::string_view what, std::string_view allowed, long long ndim) {
    return std::string(what) + " must be a dask array of " + std::string(allowed) + " dimensions, not " + number(ndim);
}

std::optional<std::string> dask_partition_count_refusal(std::string_view name, long long count, std::string_view first,
                                                        long long first_count) {
    // For y with 3 partitions against X with 4 the text reads "y has 3 partitions, X has 4:
    // partition y like X".
    if (count == first_count) return std::nullopt;
    return std::string(name) + " has " + number(count) + " partitions, " + std::string(first) + " has " +
           number(first_count) + ": partition " + std::string(name) + " like " + std::string(first);
}

std::string dask_partitioning_message(std::string_view name, std::string_view first, std::string_view rows,
                                      std::string_view first_rows) {
    return std::string(name) + " and " + std::string(first) + " are partitioned differently: partitions of " +
           std::string(rows) + " rows against " + std::string(first_rows);
}

std::optional<std::string> dask_partition_rows_refusal(long long index, std::string_view name, long long got,
                                                       long long rows) {
    // The text names X outright, so rows must be the row count of X in this same partition; index
    // is printed as passed.
    if (got == rows) return std::nullopt;
    return "partition " + number(index) + ": " + std::string(name) + " has " + number(got) + " rows, X has " +
           number(rows) + "; partition " + std::string(name) + " like X";
}

}  // namespace qv::rules
