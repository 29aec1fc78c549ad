// RefinementCallbackXGB: refines the tree of each selected iteration while
// XGBoost trains, and gives the model the refined leaves when training ends.
//
// Training is left alone while it runs. XGBoost 2.0 and later drop their
// cached predictions whenever a model is loaded, so a refined tree written
// back during training would have the next tree grown from the refined model's
// gradients on the training rows, and later trees pull the refinement back.
// So each refined iteration's leaf values are computed as refine_last_tree_xgb
// computes them, against the earlier trees as refined (training.h keeps them
// and the earlier trees' prediction), and kept; the trees grow as plain
// training grows them; after_training writes every refined tree in one write.
// The final model is, byte for byte, plain training followed by
// refine_last_tree_xgb for each refined iteration in order.
// A multi-class booster's iteration is a round of one tree per class, refined
// as refine_last_round_xgb_c refines one (training_round.h keeps its margin,
// per row and class); the model is then plain training followed by
// refine_last_round_xgb_c for each refined round in order.
#include <utility>
#include <vector>

#include "frame/api.h"
#include "frame/function.h"
#include "rows/rows.h"
#include "xgb/common.h"
#include "xgb/guards.h"
#include "xgb/last_tree.h"
#include "xgb/roads.h"
#include "xgb/training.h"
#include "xgb/training_round.h"

namespace qv {

namespace {

/// The boosters a callback hook is given: xgb.cv packs one per fold (each
/// fold's .bst in .cvfolds); training passes the booster itself.
std::vector<Ref> boosters_of(PyObject* model) {
    std::vector<Ref> out;
    if (!getattr_optional(model, "save_config"_s)) {
        Ref folds = getattr_optional(model, "cvfolds"_s);
        if (folds && PyList_Check(folds.get())) {
            Ref items = Ref::steal(PySequence_List(folds.get()));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i)
                out.push_back(Ref::borrow(PyList_GET_ITEM(items.get(), i)).attr("bst"_s));
            return out;
        }
    }
    out.push_back(Ref::borrow(model));
    return out;
}

/// An int object's value, or false for anything else (or out of range).
bool int_value(PyObject* o, long long* v) {
    if (!PyLong_CheckExact(o)) return false;
    int overflow = 0;
    *v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (*v == -1 && PyErr_Occurred()) throw PyErrorSet{};
    return !overflow;
}

/// Whether iteration `epoch` is refined: n_refinement_steps is "all", or a
/// number of any kind (checked at construction) that epoch is below; one
/// that is only integer-like is compared by its value.
bool refines(const Ref& self, PyObject* epoch) {
    if (compare(self.attr("n_refinement_steps"_s).get(), "all"_s, Py_EQ).truthy()) return true;
    Ref steps = self.attr("n_refinement_steps"_s);
    if (!PyLong_Check(steps.get()) && !PyFloat_Check(steps.get()) && !PyBool_Check(steps.get()) &&
        PyIndex_Check(steps.get()))
        steps = Ref::steal(PyNumber_Index(steps.get()));
    return compare(epoch, steps.get(), Py_LT).truthy();
}

/// True when refine_last_tree_xgb is still the module's own: only then are the
/// values computed here and written at the end. A function bound in its place
/// is called every iteration, as it asks, and writes when it writes.
bool own_refinement() { return Py_IS_TYPE(global("refine_last_tree_xgb"_s).get(), function_type()); }

/// Refines iteration `epoch` of the training of `booster` and keeps the values.
void refine_kept(Training& t, const Ref& booster, const Ref& dmatrix, PyObject* epoch) {
    long long e = 0;
    if (!int_value(epoch, &e)) {
        PyErr_Format(PyExc_TypeError, "after_iteration: epoch must be an int, got %.200s", Py_TYPE(epoch)->tp_name);
        throw PyErrorSet{};
    }
    const long long k = t.start + e;
    // A multi-class booster's iteration is a round of one tree per class,
    // refined as a whole.
    Ref grown_with = t.config_epoch == e ? t.config_text : Ref();
    if (t.by_rounds < 0) refines_by_rounds(t, grown_with ? grown_with : booster.attr("save_config"_s)());
    if (t.by_rounds == 1) {
        refine_round_kept(t, booster, dmatrix, k, grown_with);
        return;
    }
    Ref iteration = py_int(k);
    EarlierTrees earlier;
    if (t.config_epoch == e) earlier.config_text = t.config_text;
    earlier.prediction = [&](const Ref& it, bool margin) {
        return earlier_prediction(t, booster, dmatrix, it, k, margin);
    };
    earlier.leaf_ids = [&](const Ref& sub) { return leaf_ids_of(t.rows, sub, dmatrix); };
    TreeRefinement r = compute_last_tree(booster, dmatrix, iteration, &earlier);
    if (k == 0) start_margin(t, dmatrix, r);
    advance_margin(t, r, k);
    for (auto& [kept, list] : t.trees)
        if (kept == k) {
            list = r.split_conditions;
            return;
        }
    t.trees.emplace_back(k, r.split_conditions);
}

/// Writes the refined trees of `t` that `booster` has, in one write, and puts
/// back the configuration the load resets.
void write_kept(const Training& t, const Ref& booster) {
    Ref rounds_obj = booster.attr("num_boosted_rounds"_s)();
    long long rounds = 0;
    if (!int_value(rounds_obj.get(), &rounds)) return;
    std::vector<Ref> positions;
    TreeWrites w = writes_of(t, rounds, positions);
    if (w.lists.empty()) return;
    Ref config_text = booster.attr("save_config"_s)();
    check_load_config(booster.get());
    Ref setter = global("set_split_conditions"_s);
    if (Py_IS_TYPE(setter.get(), function_type())) {
        w.copy = Py_False;
        write_trees(booster, w);
    } else {
        // A function bound in its place is given each tree, as the one-shot
        // refinement gives it.
        for (std::size_t i = 0; i < w.lists.size(); ++i)
            call(setter, {},
                 {Kw("split_conditions"_s, w.lists[i]), Kw("booster"_s, booster), Kw("tree_idx"_s, positions[i]),
                  Kw("copy"_s, Py_False)});
    }
    restore_config(booster.get(), config_text.get());
}

/// Refines the selected iterations the booster has whose after_iteration did
/// not run: XGBoost stops calling the callbacks of an iteration at the first
/// that asks to stop (early stopping may come before this one), so the last
/// tree trained is refined here. The values are computed on the booster
/// trained, up to the trees of `model` (which may be that booster cut).
void catch_up(PyObject* self, Training& t, const Ref& model) {
    PyObject* trained = weak_target(t.booster);
    if (!trained || !own_refinement()) return;
    Ref booster = Ref::borrow(trained);
    long long rounds = 0, trained_rounds = 0;
    if (!int_value(model.attr("num_boosted_rounds"_s)().get(), &rounds)) return;
    if (!int_value(booster.attr("num_boosted_rounds"_s)().get(), &trained_rounds)) return;
    if (trained_rounds < rounds) rounds = trained_rounds;
    Ref callback = Ref::borrow(self);
    for (long long e = t.last_epoch + 1; t.start + e < rounds; ++e) {
        Ref epoch = py_int(e);
        if (!refines(callback, epoch.get())) break;
        Ref dmatrix = callback.attr("dmatrix"_s);
        refine_kept(t, booster, dmatrix, epoch.get());
        t.last_epoch = e;
    }
}

}  // namespace

Ref callback_xgb_init(const CallArgs& a) {
    rows::check_refinement_steps(a[3]);
    Ref self = Ref::borrow(a[0]);
    self.set_attr("dmatrix"_s, a[1]);
    self.set_attr("model_params"_s, a[2]);
    self.set_attr("n_refinement_steps"_s, a[3]);

    // super().__init__()
    PyObject* cls = defining_class(a.func);
    if (!cls) {
        PyErr_SetString(PyExc_RuntimeError, "super(): __class__ cell not found");
        throw PyErrorSet{};
    }
    Ref base = Ref::borrow(builtin_super())(Ref::borrow(cls), self);
    base.attr("__init__"_s)();
    return none();
}

Ref callback_xgb_before_training(const CallArgs& a) {
    PyObject* self = a[0];
    std::vector<Ref> boosters = boosters_of(a[1]);
    Trainings& ts = trainings().obtain(self);
    // Trainings whose booster is gone (one that raised) are forgotten here.
    for (auto it = ts.by_booster.begin(); it != ts.by_booster.end();)
        it = weak_target(it->second.booster) ? std::next(it) : ts.by_booster.erase(it);
    for (const Ref& b : boosters) {
        Ref rounds_method = getattr_optional(b.get(), "num_boosted_rounds"_s);
        if (!rounds_method || !PyType_SUPPORTS_WEAKREFS(Py_TYPE(b.get()))) continue;
        long long start = 0;
        if (!int_value(rounds_method().get(), &start)) continue;
        Training t;
        t.booster = Ref::steal(PyWeakref_NewRef(b.get(), nullptr));
        t.thread = PyThread_get_thread_ident();
        t.order = next_training_order();
        t.start = start;
        // The store may have changed while Python code ran above.
        trainings().obtain(self).by_booster[b.get()] = std::move(t);
    }
    return Ref::borrow(a[1]);
}

Ref callback_xgb_before_iteration(const CallArgs& a) {
    Ref self = Ref::borrow(a[0]);
    long long e = 0;
    if (!trainings().find(a[0]) || !int_value(a[2], &e) || !refines(self, a[2]) || !own_refinement())
        return py_bool(false);
    // The configuration as this iteration's tree is grown with it: a
    // learning-rate schedule sets the next iteration's rate after this one.
    for (const Ref& b : boosters_of(a[1])) {
        if (!training_of(a[0], b.get())) continue;
        Ref text = b.attr("save_config"_s)();
        if (Training* t = training_of(a[0], b.get())) {
            t->config_text = std::move(text);
            t->config_epoch = e;
        }
    }
    return py_bool(false);
}

Ref callback_xgb_after_iteration(const CallArgs& a) {
    Ref self = Ref::borrow(a[0]);
    Ref model = Ref::borrow(a[1]);
    PyObject* epoch = a[2];

    const bool refine = refines(self, epoch);
    std::vector<Ref> boosters = boosters_of(model.get());
    bool kept = own_refinement();
    for (const Ref& b : boosters) kept = kept && training_of(a[0], b.get());
    if (kept) {
        long long e = 0;
        if (!refine) {
            if (int_value(epoch, &e))
                for (const Ref& b : boosters)
                    if (Training* t = training_of(a[0], b.get())) t->last_epoch = e;
            return none();
        }
        Ref dmatrix = self.attr("dmatrix"_s);
        for (const Ref& b : boosters) {
            Training* t = training_of(a[0], b.get());
            if (!t) continue;
            if (int_value(epoch, &e)) t->last_epoch = e;
            try {
                refine_kept(*t, b, dmatrix, epoch);
            } catch (const PyErrorSet&) {
                // The data given to the constructor is what is wrong, not the
                // model XGBoost passes, so only the data is looked at.
                note_argument_mistakes(nullptr, dmatrix.get());
                throw;
            }
        }
        return none();
    }

    // Called outside a training XGBoost runs (no before_training), or with
    // refine_last_tree_xgb rebound: the refinement writes as it goes, and the
    // caller's training parameters are applied again, as the load resets them.
    if (refine) {
        Ref f = global("refine_last_tree_xgb"_s);
        Ref dmatrix = self.attr("dmatrix"_s);
        try {
            call(f, {model.get(), dmatrix.get()}, {Kw("current_iteration"_s, epoch)});
        } catch (const PyErrorSet&) {
            note_argument_mistakes(nullptr, dmatrix.get());
            throw;
        }
    }
    Ref set_param = model.attr("set_param"_s);
    set_param(self.attr("model_params"_s));
    return none();
}

Ref callback_xgb_after_training(const CallArgs& a) {
    PyObject* self = a[0];
    Ref model = Ref::borrow(a[1]);
    if (!trainings().find(self)) return model;
    std::vector<Ref> boosters = boosters_of(model.get());
    for (const Ref& b : boosters) {
        PyObject* key = b.get();
        if (!training_of(self, key) && boosters.size() == 1) {
            // A callback before this one returned another booster (early
            // stopping's best iterations, cut from the one trained): the
            // training this thread began last is the one ending.
            const unsigned long thread = PyThread_get_thread_ident();
            unsigned long long latest = 0;
            for (auto& [k, t] : trainings().find(self)->by_booster)
                if (t.thread == thread && t.order > latest && weak_target(t.booster)) {
                    latest = t.order;
                    key = k;
                }
        }
        Trainings* ts = trainings().find(self);
        if (!ts) continue;
        auto it = ts->by_booster.find(key);
        if (it == ts->by_booster.end()) continue;
        catch_up(self, it->second, b);
        // Taken out first: whatever the write runs, the training ends here.
        ts = trainings().find(self);
        if (!ts) continue;
        it = ts->by_booster.find(key);
        if (it == ts->by_booster.end()) continue;
        Training t = std::move(it->second);
        ts->by_booster.erase(it);
        write_kept(t, b);
    }
    return model;
}

Ref callback_xgb_deepcopy(const CallArgs& a) {
    // copy.deepcopy copies the instance's attributes except the refinement
    // matrix, which the copy shares (XGBoost's DMatrix cannot be copied); the
    // trainings of the original are not the copy's.
    Ref self = Ref::borrow(a[0]);
    Ref memo = Ref::borrow(a[1]);
    Ref cls = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self.get())));
    Ref copy = cls.attr("__new__"_s)(cls);
    Ref id = Ref::steal(PyLong_FromVoidPtr(self.get()));
    memo.set_item(id.get(), copy.get());
    Ref deepcopy = Ref::steal(PyImport_ImportModule("copy")).attr("deepcopy"_s);
    Ref items = Ref::steal(PyMapping_Items(self.attr("__dict__"_s).get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        Ref item = Ref::borrow(PyList_GET_ITEM(items.get(), i));
        Ref key = item.item(Py_ssize_t{0});
        Ref value = item.item(Py_ssize_t{1});
        const bool shared = PyUnicode_Check(key.get()) && PyUnicode_CompareWithASCIIString(key.get(), "dmatrix") == 0;
        if (!shared) value = deepcopy(value, memo);
        copy.set_attr(key.get(), value.get());
    }
    return copy;
}

}  // namespace qv
