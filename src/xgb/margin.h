// The training callback's running margin of the refinement rows: the sum of
// the earlier trees that XGBoost's predict would return, kept per row and
// grown by one tree per refined iteration instead of predicted again.
//
// XGBoost's CPU predictor starts each row from its base margin (or the base
// score) and adds the float32 leaf value of every tree in tree order, in
// float32; the objectives the last-tree refinement serves predict that margin
// itself. So the prediction of trees [0, k + 1) is the prediction of [0, k)
// plus the value tree k holds for the row's leaf, the value as the model
// stores it once the refinement has written it back. The cache starts from the
// library's own prediction and is used only while it can be proven current:
// the same booster (object and native learner) and data matrix, the iteration
// that follows the last one, the same base margin, and earlier trees (and the
// rest of the model but the tree list) byte for byte as the last write-back
// loaded them. Anything else recomputes with the library's prediction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "frame/api.h"

namespace qv {

/// What the binary write road reports of one armed write: the model bytes as
/// loaded, summarised. Filled by record() from the patched buffer.
struct WriteReport {
    PyObject* booster = nullptr;  // the booster the write is armed for (borrowed)
    long long tree = -1;          // the tree written
    Ref raw;                      // the model saved before the write, taken by the road
    bool done = false;
    std::size_t ntrees = 0;
    std::uint64_t trees_hash = 0;  // trees [0, ntrees) as loaded
    std::uint64_t rest_hash = 0;   // everything after the list of trees
    std::vector<float> values;     // the written tree's split conditions as loaded

    /// Summarises the binary model about to be loaded; false (nothing kept)
    /// when the document is not one the scan understands.
    bool record(const unsigned char* doc, std::size_t n);
};

/// The report armed for a write into `booster`'s tree `tree`, or null. Taken
/// by the binary road only; each armed write is taken at most once.
WriteReport* take_armed_write(PyObject* booster, long long tree);

/// One refinement's use of the callback's cache. Made by the callback for its
/// own call of refine_last_tree_xgb, handed to that call's body; a feed left
/// without written() (an error, a write the road did not report) drops the
/// cache, so the next iteration starts again from the library's prediction.
class MarginFeed {
public:
    MarginFeed(PyObject* callback, PyObject* booster, PyObject* dmatrix, PyObject* iteration);
    MarginFeed(const MarginFeed&) = delete;
    MarginFeed& operator=(const MarginFeed&) = delete;
    ~MarginFeed();

    /// True when this feed is for the call (booster, dmatrix, iteration), the
    /// very objects the callback passed.
    bool serves(PyObject* booster, PyObject* dmatrix, PyObject* iteration) const;

    /// Whether the booster's objective predicts its margin unchanged (the
    /// identity transform); without it the cache is neither used nor started.
    void set_margin_objective(bool identity) { identity_ = identity; }

    /// The prediction of trees [0, k) as a new float32 array when the cache is
    /// proven current for iteration k; else an empty Ref (no error).
    Ref prediction();

    /// The library's prediction of trees [0, k): kept as the new start when it
    /// is a float32 vector of one value per row.
    void seed(const Ref& pred);

    /// Arms the binary road to report the write of tree k (call just before it).
    void arm_write();

    /// After the write-back: adds tree k's stored value of each row's leaf
    /// (`leaf_ids`, the new tree's pred_leaf) and keeps the model's summary.
    void written(const Ref& leaf_ids);

private:
    struct MarginState* state() const;
    void drop();

    PyObject* callback_;
    PyObject* booster_;
    PyObject* dmatrix_;
    PyObject* iteration_;
    long long k_ = -1;
    bool identity_ = false;
    bool seeded_ = false;  // the margin of trees [0, k) is in the cache
    bool finished_ = false;
    WriteReport report_;
};

/// The feed the callback offers to the call of refine_last_tree_xgb it is
/// making, when the body's arguments are that call's: taken once, so a call
/// nested inside the refinement never sees it. Null otherwise.
MarginFeed* take_offered_feed(PyObject* booster, PyObject* dmatrix, PyObject* iteration);

/// Offers `feed` to the next body that asks, for as long as this lives.
class FeedOffer {
public:
    explicit FeedOffer(MarginFeed* feed);
    FeedOffer(const FeedOffer&) = delete;
    FeedOffer& operator=(const FeedOffer&) = delete;
    ~FeedOffer();

private:
    MarginFeed* previous_;
};

/// False when the environment sets QV_MARGIN_CACHE=0 (read at each call):
/// every iteration then predicts with the library, for comparison.
bool margin_cache_enabled();

/// Forgets the cache kept for `callback` (when there is one).
void forget_margin_cache(PyObject* callback);

}  // namespace qv
