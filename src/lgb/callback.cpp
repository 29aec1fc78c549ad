// LightGBM's training callback: refines the last tree after the iterations
// it is asked to, through the module's refine_last_tree_lgb as looked up at
// that moment. While that is the module's own function, the refinement runs
// on the margin cache (margin_cache.cpp), which keeps the earlier trees'
// prediction on the refinement rows instead of asking for it every iteration.
#include "frame/api.h"
#include "lgb/lgb.h"
#include "rows/rows.h"

namespace qv {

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
        if (!lgb::refine_with_margin_cache(self.get(), booster.get(), epoch.get(), X.get(), y.get(), w.get()))
            call(refine_last_tree, {booster.get()}, {Kw("X"_s, X), Kw("y"_s, y), Kw("weights"_s, w)});
    }
    return none();
}

}  // namespace qv
