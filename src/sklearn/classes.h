// A classifier leaf's class frequencies. A leaf gets, per output k and class
// c, the weights of its rows of that class and their share of the leaf's
// weight,
//     total = w_.sum()                      # ZeroDivisionError when 0
//     count = w_[targets_[:, k] == c].sum()
//     value[node, k, j] = count / total     # scikit-learn 1.4 and later
//     value[node, k, j] = count             # before 1.4
// which is the form scikit-learn itself stores: class fractions from 1.4
// (predict_proba returns them as they are), weighted class counts before
// (predict_proba normalises them). The sums are numpy's, computed natively
// (leaf by leaf, or every leaf's in one keyed pass) where that gives numpy's
// bits, else through numpy statement for statement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "frame/api.h"
#include "kernels/kernels.h"
#include "py/array.h"
#include "sklearn/cells.h"

namespace qv::sk {

/// True when the running scikit-learn keeps a classifier's node values as
/// class fractions (1.4 and later); before 1.4 they are weighted class counts.
bool stores_fractions();

/// A leaf's weights in row order, and the same grouped by class.
template <class S>
struct LeafWeights {
    std::vector<S> in_order, by_class;
};

/// What a classifier's leaves are computed from.
struct ClassData {
    PyObject* weights;
    kern::Pieces pieces;        // how numpy cuts the weight sums
    ArrayView wv;               // open when the weights are summed natively
    std::vector<Ref> codes;     // per output: each row's class position (int64 array)
    std::vector<ArrayView> cv;  // views of `codes`
    std::vector<Py_ssize_t> n_classes;
    bool fractions;
    // scratch of one leaf
    LeafWeights<float> wf;
    LeafWeights<double> wd;
    LeafWeights<std::int64_t> wi;
    std::vector<std::int64_t> code;
    std::vector<std::size_t> offs;
    template <class S>
    LeafWeights<S>& weights_of() {
        if constexpr (std::is_same_v<S, float>)
            return wf;
        else if constexpr (std::is_same_v<S, double>)
            return wd;
        else
            return wi;
    }
};

/// One classifier leaf's cells from its n rows, natively when the weights
/// allow it.
void class_leaf(ClassData& d, const std::int64_t* rows, std::size_t n, std::vector<Cell>& cells);

/// A classifier leaf through numpy, statement for statement:
///     w_ = weights[idxs]; total = w_.sum()   (ZeroDivisionError when total == 0)
///     count_j = w_[codes[idxs] == j].sum() for every class j of an output,
///     then cell_j = count_j / total  (or count_j)
void class_leaf_numpy(ClassData& d, const std::int64_t* rows, std::size_t n, std::vector<Cell>& cells);

/// The weight sums of every leaf and of every class of every leaf, each in
/// one sequential pass over the rows (kern::keyed_weighted_sums, whose sums
/// follow numpy's order for the rows of each key): the leaf's total keyed by
/// leaf id, the class weights keyed by leaf id * classes + class.
class KeyedClassSums {
public:
    /// False when the weights (d.wv, open) are not float32/float64, or a
    /// floating-point exception occurred somewhere: numpy reports those per
    /// leaf, so the leaves then go one by one. `lv` holds int32/int64 ids.
    bool compute(const ArrayView& lv, std::size_t nkeys, const ClassData& d);
    /// The number of rows of the leaf of id `key`.
    std::size_t count(std::size_t key) const;
    /// The cells of the leaf of id `key` (with rows); false, with nothing
    /// raised, when numpy must compute the leaf (a sum is NaN).
    bool cells(const ClassData& d, std::size_t key, std::vector<Cell>& out);

private:
    template <class T>
    struct Sums {
        kern::KeyedSums<T> totals;
        std::vector<kern::KeyedSums<T>> classes;  // per output
        std::vector<T> counts;                    // one leaf's, for class_cells
    };
    template <class T>
    static bool compute_as(const ArrayView& lv, std::size_t nkeys, const ClassData& d, Sums<T>& s);
    template <class T>
    static bool cells_as(const ClassData& d, std::size_t key, Sums<T>& s, std::vector<Cell>& out);
    bool f32_ = false;
    Sums<float> f_;
    Sums<double> d_;
};

}  // namespace qv::sk
