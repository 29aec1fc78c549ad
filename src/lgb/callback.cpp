// LightGBM's training callback: refines the last tree after the iterations
// it is asked to, through the module's refine_last_tree_lgb as looked up at
// that moment. While that is the module's own function, the refinement runs
// on the margin cache (margin_cache.cpp), which keeps the earlier trees'
// prediction on the refinement rows instead of asking for it every iteration.
//
// Under lgb.cv the environment's model is a CVBooster, whose methods answer
// with one result per fold: each fold's booster is refined as the booster of
// a single training would be, in fold order, each with a margin cache of its
// own.
#include "frame/api.h"
#include "lgb/margin_cache.h"
#include "rows/rows.h"

namespace qv {
namespace {

/// The fold boosters of `model` when it is LightGBM's CVBooster (as a new
/// list, so that nothing the refinement runs can change what is iterated);
/// else an empty Ref.
Ref cv_boosters(PyObject* model) {
    Ref cv_type = getattr_optional(global("lgb"_s).get(), "CVBooster"_s);
    if (!cv_type || !PyType_Check(cv_type.get()) || !check(PyObject_IsInstance(model, cv_type.get()))) return Ref();
    Ref boosters = Ref::borrow(model).attr("boosters"_s);
    return Ref::steal(PySequence_List(boosters.get()));
}

}  // namespace

Ref callback_lgb_init(const CallArgs& a) {
    const Ref self = Ref::borrow(a[0]);
    rows::check_refinement_steps(a[4]);
    self.set_attr("X"_s, a[1]);
    self.set_attr("y"_s, a[2]);
    self.set_attr("weights"_s, a[3]);
    self.set_attr("n_refinement_steps"_s, a[4]);
    return none();
}

Ref callback_lgb_call(const CallArgs& a) {
    const Ref self = Ref::borrow(a[0]);
    const Ref env = Ref::borrow(a[1]);
    Ref booster = env.attr("model"_s);
    Ref epoch = env.attr("iteration"_s);

    bool refine = compare(self.attr("n_refinement_steps"_s).get(), "all"_s, Py_EQ).truthy();
    if (!refine) {
        // A count is any number (checked at construction): one that is only
        // integer-like is compared by its value.
        Ref steps = self.attr("n_refinement_steps"_s);
        if (!PyLong_Check(steps.get()) && !PyFloat_Check(steps.get()) && !PyBool_Check(steps.get()) &&
            PyIndex_Check(steps.get()))
            steps = Ref::steal(PyNumber_Index(steps.get()));
        refine = compare(epoch.get(), steps.get(), Py_LT).truthy();
    }

    if (refine) {
        Ref refine_last_tree = global("refine_last_tree_lgb"_s);
        Ref X = self.attr("X"_s);
        Ref y = self.attr("y"_s);
        Ref w = self.attr("weights"_s);
        auto refine_one = [&](PyObject* one, std::size_t fold) {
            if (!lgb::refine_with_margin_cache(self.get(), fold, one, epoch.get(), X.get(), y.get(), w.get()))
                call(refine_last_tree, {one}, {Kw("X"_s, X), Kw("y"_s, y), Kw("weights"_s, w)});
        };
        if (Ref folds = cv_boosters(booster.get())) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(folds.get()); ++i)
                refine_one(PyList_GET_ITEM(folds.get(), i), static_cast<std::size_t>(i));
        } else {
            refine_one(booster.get(), 0);
        }
    }
    return none();
}

}  // namespace qv
