// What the refinement on Dask data refuses beyond the refinement module's own
// refusals: leaf rules that no sum over partitions gives, and collections
// that are not partitioned alike. Counts and shapes arrive as their texts.
// No Python objects here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::rules {

/// The leaf rules that need each leaf's rows in one place, as the refusal
/// names them.
inline constexpr const char* dask_quantile_rule = "a quantile of each leaf's residuals";
inline constexpr const char* dask_median_rule = "the weighted median of each leaf's labels";

/// The ValueError for a model whose leaf rule (`rule`) no sum over
/// partitions gives: `what` is the model ("objective 'mape'"), `function` the
/// function refused, `in_memory` what of the refinement module serves it on
/// rows in memory (for the one-tree functions, their namesake).
std::string dask_rows_in_one_place_message(std::string_view function, std::string_view what, std::string_view rule,
                                           std::string_view in_memory);

/// The TypeError for `what` (X, y, weights, base_margin) given as an object
/// of type `type_name` that is no dask collection; `in_memory` for a numpy
/// array or a pandas object, which the message points to the refinement
/// module or to wrapping.
std::string dask_not_a_collection_message(std::string_view what, std::string_view type_name, bool in_memory);

/// The TypeError for X or y not given (None).
std::string dask_missing_message(std::string_view what);

/// The ValueError for a dask array of `ndim` dimensions where `allowed`
/// ("2", "1 or 2") are taken.
std::string dask_ndim_message(std::string_view what, std::string_view allowed, long long ndim);

/// The ValueError for `name` of `count` partitions where `first` has
/// `first_count`, or nullopt when the counts agree.
std::optional<std::string> dask_partition_count_refusal(std::string_view name, long long count, std::string_view first,
                                                        long long first_count);

/// The ValueError for `name` and `first` whose partitions hold other row
/// counts (the tuples' texts).
std::string dask_partitioning_message(std::string_view name, std::string_view first, std::string_view rows,
                                      std::string_view first_rows);

/// The ValueError for partition `index` of `name` holding `got` rows where
/// its X holds `rows`, or nullopt when they agree.
std::optional<std::string> dask_partition_rows_refusal(long long index, std::string_view name, long long got,
                                                       long long rows);

}  // namespace qv::rules
