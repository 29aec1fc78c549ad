// Refinement of the tree of one boosting iteration of an XGBoost booster.
//
// compute_last_tree follows the numbered steps of `xgb_last_tree` in
// tests/formulations.py. Per-row work (grouping rows by leaf, dropping
// non-finite residuals, the weighted products and their sums) runs natively
// in one pass when the inputs are plain numpy arrays and the module's `np` and
// `len` are the real ones (leaf_values); the results are numpy's own, bit for
// bit. Anything else goes through numpy itself, call for call.
//
// The mean rule is a squared-error step in the units of `predict`, right for
// boosters whose prediction is the plain sum of their trees on a regression
// scale; the quantile objectives get XGBoost's quantile rule. Objectives whose
// prediction transforms the margin (logistic, Poisson, gamma, Tweedie) get
// XGBoost's own Newton step instead: per row the float32 gradient pair of
// rules/xgb_objectives at the earlier trees' margin, per leaf the sums and
// the step through numpy scalars. Others (ranking, survival, multi-class,
// dart, gblinear, vector leaves) are refused before anything is written
// (guards), as is data wider than the booster.
#include "xgb/last_tree.h"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/function.h"
#include "py/array.h"
#include "rows/rows.h"
#include "rules/xgb_checks.h"
#include "rules/xgb_kind.h"
#include "rules/xgb_objectives.h"
#include "rules/xgb_quantile.h"
#include "xgb/common.h"
#include "xgb/guards.h"
#include "xgb/leaf_values.h"
#include "xgb/model_text.h"
#include "xgb/roads.h"

namespace qv {

namespace {

/// The quantile the leaves of a quantile-type objective are set to, as a
/// numpy float32 (0.5 for reg:absoluteerror, the configured quantile_alpha
/// for reg:quantileerror); empty for the mean rule. ValueError for a model
/// of several quantiles.
Ref leaf_quantile_alpha(const Ref& config) {
    Ref objective = dict_path(config, {"learner"_s, "objective"_s, "name"_s});
    if (!objective || !PyUnicode_Check(objective.get())) return Ref();
    const std::string_view name = utf8_of(objective.get());
    if (rules::xgb_leaf_rule(name) != rules::XgbLeafRule::quantile) return Ref();
    Ref f32 = global("np"_s).attr("float32"_s);
    if (rules::xgb_is_median_objective(name)) return f32(py_float(0.5));
    Ref text = config.item("learner"_s).item("objective"_s).item("quantile_loss_param"_s).item("quantile_alpha"_s);
    std::vector<std::string_view> pieces;
    if (!PyUnicode_Check(text.get()) || !rules::xgb_alpha_elements(utf8_of(text.get()), pieces))
        return f32(text);  // numpy's own error for a text it cannot read
    if (pieces.size() != 1) raise_value_text(rules::xgb_several_alphas_message(utf8_of(text.get())));
    Ref piece = Ref::steal(PyUnicode_FromStringAndSize(pieces[0].data(), static_cast<Py_ssize_t>(pieces[0].size())));
    return f32(piece);
}

/// The float32 value of a configuration text, as np.float32 reads it.
float float32_of(const Ref& text) {
    Ref f = global("np"_s).attr("float32"_s)(text);
    const double d = PyFloat_AsDouble(f.get());
    if (d == -1.0 && PyErr_Occurred()) throw PyErrorSet{};
    return static_cast<float>(d);
}

/// The parameters of an objective refined by the Newton step, as the
/// configuration holds them; nullopt for the mean and quantile rules'.
std::optional<rules::XgbObjectiveParams> newton_objective(const Ref& config) {
    Ref objective = dict_path(config, {"learner"_s, "objective"_s, "name"_s});
    if (!objective || !PyUnicode_Check(objective.get())) return std::nullopt;
    rules::XgbObjectiveParams p;
    p.kind = rules::xgb_newton_objective(utf8_of(objective.get()));
    if (p.kind == rules::XgbNewton::none) return std::nullopt;
    auto read = [&](PyObject* section, PyObject* key, float& out) {
        Ref text = dict_path(config, {"learner"_s, "objective"_s, section, key});
        if (text) out = float32_of(text);
    };
    // Sections the objective does not have keep XGBoost's defaults (XGBoost
    // 1.x gives reg:gamma no scale_pos_weight).
    read("reg_loss_param"_s, "scale_pos_weight"_s, p.scale_pos_weight);
    read("poisson_regression_param"_s, "max_delta_step"_s, p.poisson_max_delta_step);
    read("tweedie_regression_param"_s, "tweedie_variance_power"_s, p.tweedie_variance_power);
    return p;
}

/// The tree parameter max_delta_step as a numpy float32, read where the
/// learning rate is (tree_train_param from XGBoost 2.0, else the train_param
/// of the updater that grows the trees); 0 (no clamp) where there is none.
Ref tree_max_delta_step(const Ref& config) {
    Ref text;
    Ref version = global("xgb"_s).attr("__version__"_s);
    if (PyUnicode_Check(version.get()) && rules::xgb_hyperparameters_in_tree_train_param(utf8_of(version.get()))) {
        text = dict_path(config, {"learner"_s, "gradient_booster"_s, "tree_train_param"_s, "max_delta_step"_s});
    } else if (Ref updater = dict_path(config, {"learner"_s, "gradient_booster"_s, "updater"_s});
               updater && PyDict_Check(updater.get())) {
        Ref keys = Ref::steal(PyDict_Keys(updater.get()));
        std::vector<std::optional<std::string_view>> names;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
            PyObject* k = PyList_GET_ITEM(keys.get(), i);
            names.push_back(PyUnicode_Check(k) ? std::optional<std::string_view>(utf8_of(k)) : std::nullopt);
        }
        if (auto at = rules::xgb_hyperparameter_updater(names)) {
            Ref param = Ref::borrow(PyList_GET_ITEM(keys.get(), static_cast<Py_ssize_t>(*at)));
            text = dict_path(updater, {param.get(), "train_param"_s, "max_delta_step"_s});
        }
    }
    Ref f32 = global("np"_s).attr("float32"_s);
    return text ? f32(text) : f32(py_int(0));
}

/// XGBoost's own margin before tree 0 for the refinement rows: the margin
/// the one-tree model predicts with every leaf set to 0, which is the base
/// score as the objective turns it into a margin, or the matrix's base margin
/// where it has one (asked of XGBoost, as each release forms it its own way).
/// The zeros are loaded into `subbooster`, which has given the rows' leaves
/// already. A float32 array: new reference.
Ref margin_before_trees(const Ref& subbooster, const Ref& tree, const std::vector<long long>& leaves,
                        const Ref& dmatrix) {
    Ref zeroed = Ref::steal(PySequence_List(tree.item("split_conditions"_s).get()));
    Ref zero = py_float(0.0);
    for (long long leaf : leaves) zeroed.set_item(py_int(leaf).get(), zero.get());
    TreeWrites writes;
    writes.lists.push_back(zeroed.get());
    writes.positions = [] { return std::vector<Ref>{py_int(0)}; };
    writes.document_position = [](std::size_t) { return py_int(0); };
    writes.load_first = true;
    Ref blank = write_trees(subbooster, writes);
    return call(blank.attr("predict"_s), {dmatrix.get()}, {Kw("output_margin"_s, Py_True)});
}

/// Step 13 of the Newton step: each leaf that rows with a finite gradient
/// pair reach gets -T(G) / (H + reg_lambda), clamped to +-max_delta_step when
/// that is above 0, times the learning rate (the order XGBoost grows its
/// leaves in). G and H sum the float32 pairs in float64 as numpy sums them.
/// A leaf without such rows, or whose H + reg_lambda is 0, keeps its value.
void newton_leaves(const GradientPairs& pairs, const LeafRows& rows, const std::vector<long long>& leaves,
                   const Hyper& h, const Ref& max_delta_step, const Ref& split_conditions) {
    Ref np = global("np"_s);
    // Widening each float32 pair to float64 (exact) before the sum: the
    // products with ones are the values themselves.
    Ref ones = np.attr("ones"_s)(py_len(pairs.grad.get()));
    NativeSums g_sums, h_sums;
    bool native = false;
    if (rows.native && np_is_original() && len_is_builtin()) {
        const Py_ssize_t n = PyObject_Length(pairs.grad.get());
        if (n < 0) throw PyErrorSet{};
        native = g_sums.open(pairs.grad, ones, n) && h_sums.open(pairs.hess, ones, n);
    }
    Ref zero = py_int(0);
    const bool clamped = compare(max_delta_step.get(), zero.get(), Py_GT).truthy();
    for (std::size_t k = 0; k < leaves.size(); ++k) {
        const long long node = leaves[k];
        LeafSum g, hs;
        if (rows.native) {
            const std::int64_t count = rows.groups.count(static_cast<std::size_t>(node));
            if (count == 0) continue;
            const std::int64_t* at = rows.groups.begin(static_cast<std::size_t>(node));
            if (native) {
                g = g_sums.sum(at, count);
                hs = h_sums.sum(at, count);
            }
            if (!g.v || !hs.v) {
                Ref idxs = idxs_array(rows, k, node);
                g = leaf_sum_numpy(pairs.grad, ones, idxs);
                hs = leaf_sum_numpy(pairs.hess, ones, idxs);
            }
        } else {
            const Ref& idxs = rows.idxs[k];
            if (compare(py_len(idxs.get()).get(), zero.get(), Py_EQ).truthy()) continue;
            g = leaf_sum_numpy(pairs.grad, ones, idxs);
            hs = leaf_sum_numpy(pairs.hess, ones, idxs);
        }
        if (compare(g.n.get(), zero.get(), Py_EQ).truthy()) continue;
        Ref divisor = add(hs.v.get(), h.reg_lambda.get());
        if (compare(divisor.get(), zero.get(), Py_EQ).truthy()) continue;
        Ref step = div(neg(rows::soft_threshold(g.v.get(), h.reg_alpha.get()).get()).get(), divisor.get());
        if (clamped) {
            Ref size = np.attr("abs"_s)(step);
            if (compare(size.get(), max_delta_step.get(), Py_GT).truthy())
                step = np.attr("copysign"_s)(max_delta_step, step);
        }
        Ref v = mul(step.get(), h.lr.get());
        split_conditions.set_item(py_int(node).get(), v.get());
    }
}

}  // namespace

TreeRefinement compute_last_tree(const Ref& booster, const Ref& dmatrix, const Ref& iteration_arg,
                                 const EarlierTrees* earlier) {
    Ref current_iteration = iteration_arg;

    // 1. Iteration: the newest by default; one the booster has.
    current_iteration = iteration_or_last(booster, current_iteration);
    check_iteration(booster, current_iteration);

    // 2. Weights and labels, one per row; no weights means weight 1 for every
    // row (the quantile rule then takes XGBoost's unweighted quantile).
    Ref weights = dmatrix.attr("get_weight"_s)();
    Ref y = dmatrix.attr("get_label"_s)();
    check_labels(dmatrix, y);
    const bool weighted = !compare(py_len(weights.get()).get(), py_int(0).get(), Py_EQ).truthy();
    if (!weighted) {
        Ref ones = global("np"_s).attr("ones"_s);
        weights = ones(py_len(y.get()));
    }

    // 3. Configuration, kept as text too: loading the refined model resets it,
    // and load_config puts it back, so a booster without one fails here rather
    // than with its model already replaced. The formula is refused for models
    // it is wrong for before anything else is read from them.
    Ref config_text = earlier && earlier->config_text ? earlier->config_text : booster.attr("save_config"_s)();
    check_load_config(booster.get());
    Ref config = json_loads(config_text.get());
    check_model_kind(config, Serves::last_tree);
    // Quantile-type objectives set their leaves by their own rule, the
    // objectives of a transformed prediction by XGBoost's Newton step.
    Ref quantile_alpha = leaf_quantile_alpha(config);
    const std::optional<rules::XgbObjectiveParams> newton = newton_objective(config);

    // 4. Hyperparameters.
    Hyper h = read_hyperparameters(config);

    // 5. One-round booster.
    Ref subbooster = booster.item(current_iteration.get());

    // 6. Version floor.
    Ref version = global("xgb"_s).attr("__version__"_s);
    if (compare(version.get(), "1.6.0"_s, Py_LT).truthy()) raise_fixed(FixedError::old_version);

    // 7. The iteration's tree.
    Ref b_raw = save_raw_json(subbooster.get());
    Ref b_json = json_loads(b_raw.get());
    Ref trees = model_trees(b_json);
    Ref ntrees = py_len(trees.get());
    if (compare(ntrees.get(), py_int(1).get(), Py_NE).truthy())
        raise_several_trees(current_iteration.get(), ntrees.get());
    Ref last_tree = trees.item(Py_ssize_t{-1});
    check_scalar_leaves(last_tree, current_iteration.get(), Serves::last_tree);

    // 8. Leaves.
    Ref parents = last_tree.item("parents"_s);
    std::vector<long long> leaves = leaves_of(parents);

    // 9. Base score.
    Ref f32 = global("np"_s).attr("float32"_s);
    Ref score = b_json.item("learner"_s).item("learner_model_param"_s).item("base_score"_s);
    Ref base_score = f32(base_score_text(score.get()));

    // 10. Leaf of each row, from data the booster's features cover.
    check_columns(booster.get(), dmatrix.get(), Serves::last_tree);
    Ref leaf_ids;
    if (earlier && earlier->leaf_ids) {
        leaf_ids = earlier->leaf_ids(subbooster);
    } else {
        Ref predict = subbooster.attr("predict"_s);
        leaf_ids = call(predict, {dmatrix.get()}, {Kw("pred_leaf"_s, Py_True)});
    }

    // 11. Rows of each leaf. Ids above the largest leaf name no leaf, so they
    // need no group.
    std::size_t nkeys = leaves.empty() ? 0 : static_cast<std::size_t>(leaves.back()) + 1;
    LeafRows rows = rows_of_leaves(leaf_ids, leaves, nkeys);

    if (newton) {
        // 12-13 for the Newton step: the rows' gradient pairs at the earlier
        // trees' margin, and each leaf's step from their sums.
        Ref margin, start;
        if (compare(current_iteration.get(), py_int(0).get(), Py_EQ).truthy()) {
            margin = margin_before_trees(subbooster, last_tree, leaves, dmatrix);
            start = margin;
        } else if (earlier) {
            margin = earlier->prediction(current_iteration, true);
        } else {
            Ref range = Ref::steal(PyTuple_Pack(2, py_int(0).get(), current_iteration.get()));
            margin = call(booster.attr("predict"_s), {dmatrix.get()},
                          {Kw("iteration_range"_s, range), Kw("output_margin"_s, Py_True)});
        }
        GradientPairs pairs = newton_pairs(*newton, margin, y, weights, weighted);
        newton_leaves(pairs, rows, leaves, h, tree_max_delta_step(config), last_tree.item("split_conditions"_s));
        TreeRefinement r;
        r.iteration = std::move(current_iteration);
        r.split_conditions = last_tree.item("split_conditions"_s);
        r.leaf_ids = std::move(leaf_ids);
        r.targets = std::move(pairs.grad);
        r.config_text = std::move(config_text);
        r.start = std::move(start);
        return r;
    }

    // 12. Residuals against the model before this iteration. Before the
    // first tree XGBoost predicts the matrix's base margin where it has one
    // (in place of the base score); later predictions include it.
    Ref targets, start;
    if (compare(current_iteration.get(), py_int(0).get(), Py_EQ).truthy()) {
        Ref base_margin = dmatrix.attr("get_base_margin"_s)();
        const bool has_margin = !compare(py_len(base_margin.get()).get(), py_int(0).get(), Py_EQ).truthy();
        start = has_margin ? base_margin : base_score;
        targets = sub(y.get(), start.get());
    } else {
        Ref pred;
        if (earlier) {
            pred = earlier->prediction(current_iteration, false);
        } else {
            Ref range = Ref::steal(PyTuple_Pack(2, py_int(0).get(), current_iteration.get()));
            pred = call(booster.attr("predict"_s), {dmatrix.get()}, {Kw("iteration_range"_s, range)});
        }
        targets = sub(y.get(), pred.get());
    }

    // 13. New leaf values.
    NativeSums native;
    bool native_sums = false;
    std::optional<LeafQuantiles> quantiles;
    // XGBoost before 2.0 set these leaves to the quantile itself, without the
    // learning rate; refined leaves follow the rule the trees were grown by.
    bool unscaled_quantiles = false;
    if (quantile_alpha) {
        Ref release = global("xgb"_s).attr("__version__"_s);
        unscaled_quantiles = compare(release.get(), "2.0.0"_s, Py_LT).truthy();
        const double a = PyFloat_AsDouble(quantile_alpha.get());
        if (a == -1.0 && PyErr_Occurred()) throw PyErrorSet{};
        quantiles.emplace(a, weighted);
    }
    if (rows.native && np_is_original() && len_is_builtin()) {
        ArrayView ids;
        native_sums = ids.open(leaf_ids.get()) && (quantiles ? quantiles->open(targets, weights, ids.size())
                                                             : native.open(targets, weights, ids.size()));
    }
    Ref zero = py_int(0);
    for (std::size_t k = 0; k < leaves.size(); ++k) {
        long long node = leaves[k];
        if (quantiles) {
            // XGBoost's leaf for these objectives: the quantile of the leaf's
            // residuals times the learning rate; reg_alpha and reg_lambda do
            // not enter. A leaf without a finite residual keeps its value.
            Ref q;
            if (rows.native) {
                std::int64_t count = rows.groups.count(static_cast<std::size_t>(node));
                if (count == 0) continue;
                if (native_sums) {
                    q = quantiles->of_rows(rows.groups.begin(static_cast<std::size_t>(node)), count);
                } else {
                    auto [t_, w_] = finite_rows_numpy(targets, weights, idxs_array(rows, k, node));
                    q = quantiles->of_arrays(t_, w_);
                }
            } else {
                const Ref& idxs = rows.idxs[k];
                if (compare(py_len(idxs.get()).get(), zero.get(), Py_EQ).truthy()) continue;
                auto [t_, w_] = finite_rows_numpy(targets, weights, idxs);
                if (compare(py_len(t_.get()).get(), zero.get(), Py_EQ).truthy()) continue;
                q = quantiles->of_arrays(t_, w_);
            }
            if (!q) continue;
            Ref v = unscaled_quantiles ? q : mul(q.get(), h.lr.get());
            last_tree.item("split_conditions"_s).set_item(py_int(node).get(), v.get());
            continue;
        }
        LeafSum s;
        if (rows.native) {
            std::int64_t count = rows.groups.count(static_cast<std::size_t>(node));
            if (count == 0) continue;
            if (native_sums) s = native.sum(rows.groups.begin(static_cast<std::size_t>(node)), count);
            if (!s.v) s = leaf_sum_numpy(targets, weights, idxs_array(rows, k, node));
        } else {
            const Ref& idxs = rows.idxs[k];
            if (compare(py_len(idxs.get()).get(), zero.get(), Py_EQ).truthy()) continue;
            s = leaf_sum_numpy(targets, weights, idxs);
        }
        // A leaf none of whose rows has a finite residual keeps its value,
        // like a leaf no row reaches, whatever reg_lambda is.
        if (compare(s.n.get(), zero.get(), Py_EQ).truthy()) continue;
        Ref v = std::move(s.v);
        // L1 step: the sum shrinks towards zero by reg_alpha, and a sum
        // within reg_alpha of zero becomes zero, as XGBoost grows leaves.
        v = rows::soft_threshold(v.get(), h.reg_alpha.get());
        Ref divisor = add(s.n.get(), h.reg_lambda.get());
        // A zero divisor would give an infinite or NaN value, which breaks the
        // whole model; the leaf keeps its value.
        if (compare(divisor.get(), zero.get(), Py_EQ).truthy()) continue;
        v = mul(div(v.get(), divisor.get()).get(), h.lr.get());
        last_tree.item("split_conditions"_s).set_item(py_int(node).get(), v.get());
    }

    TreeRefinement r;
    r.iteration = std::move(current_iteration);
    r.split_conditions = last_tree.item("split_conditions"_s);
    r.leaf_ids = std::move(leaf_ids);
    r.targets = std::move(targets);
    r.config_text = std::move(config_text);
    r.start = std::move(start);
    return r;
}

namespace {

/// Steps 14 and 15: the write-back, then the training configuration that the
/// load reset; the residuals.
Ref write_last_tree(const Ref& booster, TreeRefinement& r) {
    Ref setter = global("set_split_conditions"_s);
    call(setter, {},
         {Kw("split_conditions"_s, r.split_conditions), Kw("booster"_s, booster), Kw("tree_idx"_s, r.iteration),
          Kw("copy"_s, Py_False)});
    restore_config(booster.get(), r.config_text.get());
    return std::move(r.targets);
}

}  // namespace

Ref refine_last_tree_xgb(const CallArgs& a) {
    try {
        Ref booster = Ref::borrow(a[0]);
        TreeRefinement r = compute_last_tree(booster, Ref::borrow(a[1]), Ref::borrow(a[2]), nullptr);
        return write_last_tree(booster, r);
    } catch (const PyErrorSet&) {
        note_argument_mistakes(a[0], a[1]);
        throw;
    }
}

}  // namespace qv
