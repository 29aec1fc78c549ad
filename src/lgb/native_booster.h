// The LightGBM booster as the margin cache reads it: through the C functions
// of the library the lightgbm package loaded, resolved by name, and its model
// text for the leaf counts of its trees.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "lgb/last_tree.h"
#include "py/ref.h"

namespace qv::lgb {

/// LGBM_BoosterGetLeafValue(handle, tree, leaf, &out): 0 on success.
using GetLeafValue = int (*)(void*, int, int, double*);
/// LGBM_BoosterNumberOfTotalModel(handle, &out): 0 on success.
using TotalModels = int (*)(void*, int*);

/// The booster's handle and the C functions the cache reads and writes it with.
struct Native {
    Ref handle;
    void* address = nullptr;
    GetLeafValue get = nullptr;
    TotalModels total = nullptr;
    SetLeafValue set = nullptr;

    /// The native booster's tree count, or -1 when the library refuses it.
    long long trees() const {
        int out = 0;
        return total(address, &out) == 0 ? out : -1;
    }
};

/// The booster's handle and the two C functions the cache reads it with, looked
/// up by name in the library the lightgbm package loaded; nullopt when either
/// is not what the package keeps (a ctypes.c_void_p that is not null, a
/// ctypes.CDLL).
std::optional<Native> native(PyObject* booster);

/// Leaf values 0..count-1 of tree `tree` as the booster stores them; false
/// when the library refuses one.
bool leaf_values(const Native& n, int tree, int count, std::vector<double>& out);

/// The fingerprint of tree `tree` with leaf values `values`.
std::uint64_t tree_hash(int tree, const std::vector<double>& values);

/// The fingerprint of trees 0..counts.size()-1 (tree t read up to leaf
/// counts[t] - 1), or nullopt when the library refuses a leaf: each tree's
/// own fingerprint folded in tree order. The reads run on one thread: each
/// takes the booster's shared lock, whose own mutex makes concurrent readers
/// slower than one.
///
/// This is one read per earlier leaf every iteration, and nothing cheaper
/// shows the trees unchanged: LGBM_BoosterSetLeafValue changes that one value
/// and no other state of the booster (no tree count, iteration or handle), the
/// C API has no call returning many leaf values but the model text (far
/// slower per leaf), its bound values sum each tree's extremes only, and a
/// ctypes call into the library raises no audit event that could log edits.
std::optional<std::uint64_t> trees_hash(const Native& n, const std::vector<int>& counts);

/// The leaf counts of the booster's first `k` trees from its model text, or
/// nullopt when the text does not list exactly trees 0..k-1.
std::optional<std::vector<int>> leaf_counts(PyObject* booster, long long k);

}  // namespace qv::lgb
