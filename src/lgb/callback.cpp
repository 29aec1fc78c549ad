// LightGBM's training callback: refines the last tree after the iterations
// it is asked to, through the module's refine_last_tree_lgb as looked up at
// that moment. While that is the module's own function, the refinement runs
// on the margin cache (margin_cache.cpp), which keeps the earlier trees'
// prediction on the refinement rows instead of asking for it every iteration.
#include "frame/api.h"
#include "lgb/lgb.h"
#include "rules/callbacks.h"

namespace qv {

namespace {

/// Raises, at construction, for an n_refinement_steps the callback could only
/// fail on mid-training: ValueError for a text other than "all", TypeError
/// for anything that is not a number (a bool, None, a list). Numbers of any
/// kind are compared with the iteration, so 0 or a negative one refines none.
void check_steps(PyObject* steps) {
    if (PyUnicode_Check(steps)) {
        if (compare_true(steps, "all"_s, Py_EQ)) return;
        Py_ssize_t n = 0;
        const char* text = PyUnicode_AsUTF8AndSize(steps, &n);
        if (!text) throw PyErrorSet{};
        const std::string msg = rules::steps_text_message(std::string_view(text, static_cast<std::size_t>(n)));
        PyErr_SetString(PyExc_ValueError, msg.c_str());
        throw PyErrorSet{};
    }
    bool number = !PyBool_Check(steps) && (PyLong_Check(steps) || PyFloat_Check(steps) || PyIndex_Check(steps));
    if (!number && !PyBool_Check(steps)) {
        Ref numpy = Ref::borrow(original(Original::numpy));
        for (PyObject* kind : {"integer"_s, "floating"_s}) {
            Ref cls = getattr_optional(numpy.get(), kind);
            if (cls && check(PyObject_IsInstance(steps, cls.get()))) number = true;
        }
    }
    if (number) return;
    const std::string msg = rules::steps_type_message(Py_TYPE(steps)->tp_name);
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    throw PyErrorSet{};
}

}  // namespace

Ref callback_lgb_init(const CallArgs& a) {
    const Ref self = Ref::borrow(a[0]);
    check_steps(a[4]);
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
