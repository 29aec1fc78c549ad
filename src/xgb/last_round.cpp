// Refinement of every tree of one boosting round of an XGBoost classifier:
// each leaf that rows reach gets a regularised Newton step from the (weighted)
// gradient and hessian sums of those rows, taken at the probabilities the
// booster predicts before the round; round 0 starts from XGBoost's own margin
// before any tree. Leaves no row reaches keep their values.
//
// The body follows the numbered steps of the algorithm. The round's shape and
// the labels are checked first (src/rules/xgb_round), so nothing is computed
// from labels that do not fit the model. One-hot rows, start probabilities,
// gradients and hessians are whole-array numpy expressions (they cost little
// next to XGBoost's predictions). The per-leaf work, which a literal reading does
// with one comparison of every row per leaf, is one native grouping pass per
// tree and native gathers and sums that are numpy's own bit for bit; the
// scalar steps go through numpy scalar objects. Anything the native pass does
// not cover exactly goes through numpy, call for call.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "frame/api.h"
#include "kernels/fp_watch.h"
#include "kernels/kernels.h"
#include "py/array.h"
#include "rows/rows.h"
#include "rules/xgb_round.h"
#include "xgb/common.h"
#include "xgb/guards.h"
#include "xgb/last_round.h"
#include "xgb/model_text.h"
#include "xgb/roads.h"

namespace qv {

namespace {

/// (slice(None), k) or (slice(None), i, slice(None), j), as `a[:, k]` and
/// `a[:, i, :, j]` index: new reference.
Ref colon_index(std::initializer_list<PyObject*> parts) {
    Ref all = Ref::steal(PySlice_New(nullptr, nullptr, nullptr));
    Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(parts.size())));
    Py_ssize_t k = 0;
    for (PyObject* p : parts) {
        PyObject* v = p ? p : all.get();
        Py_INCREF(v);
        PyTuple_SET_ITEM(t.get(), k++, v);
    }
    return t;
}

/// (a, b) as a new tuple, for `x[a, b]`: new reference.
Ref pair(PyObject* a, PyObject* b) { return Ref::steal(PyTuple_Pack(2, a, b)); }

/// Rows and columns of an exact numpy.ndarray with two dimensions; false for
/// anything else (no error set).
bool shape_2d(PyObject* o, Py_ssize_t& rows, Py_ssize_t& cols) {
    if (!is_ndarray(o)) return false;
    Ref shape = Ref::borrow(o).attr("shape"_s);
    if (!PyTuple_CheckExact(shape.get()) || PyTuple_GET_SIZE(shape.get()) != 2) return false;
    rows = PyLong_AsSsize_t(PyTuple_GET_ITEM(shape.get(), 0));
    cols = PyLong_AsSsize_t(PyTuple_GET_ITEM(shape.get(), 1));
    if (PyErr_Occurred()) throw PyErrorSet{};
    return true;
}

/// `col[rows].sum()` as numpy computes it: the gathered values form a new
/// contiguous array in the column's own dtype, which add.reduce sums pairwise.
/// Empty when the sum raised a floating-point condition numpy would report
/// (numpy must then do it, so its warnings and error settings apply).
template <class T>
Ref gathered_sum(const ArrayView& col, const std::int64_t* rows, std::int64_t n, std::size_t piece,
                 std::vector<T>& buf) {
    buf.resize(static_cast<std::size_t>(n));
    for (std::int64_t k = 0; k < n; ++k) buf[static_cast<std::size_t>(k)] = rows::at<T>(col, rows[k]);
    T s;
    {
        kern::FpWatch fp;
        s = kern::np_sum(buf.data(), buf.size(), piece);
        if (fp.raised()) return Ref();
    }
    return np_float_scalar(sizeof(T) == 4 ? Dtype::f32 : Dtype::f64, static_cast<double>(s));
}

/// `col[rows].sum()` natively where exact, else `m[leaf_ids, i].sum()` through
/// numpy with the same rows: new reference.
class ColumnSums {
public:
    /// False when the column is not a float32/float64 array of n rows, or
    /// numpy sums in a way the kernels do not follow.
    bool open(PyObject* column, Py_ssize_t n) {
        if (!col_.open(column)) return false;
        if (col_.size() != n || !rows::floating(col_.dtype())) return false;
        kern::Pieces pieces;
        if (!rows::numpy_pieces(pieces)) return false;
        piece_ = pieces.same;  // the gathered values keep the column's type
        return true;
    }
    Ref sum(const std::int64_t* rows, std::int64_t n) {
        return col_.dtype() == Dtype::f32 ? gathered_sum(col_, rows, n, piece_, f_)
                                          : gathered_sum(col_, rows, n, piece_, d_);
    }

private:
    ArrayView col_;
    std::size_t piece_ = kern::np_bufsize;
    std::vector<float> f_;
    std::vector<double> d_;
};

/// `m[leaf_ids, i].sum()` through numpy: new reference.
Ref numpy_sum(const Ref& m, const Ref& leaf_ids, const Ref& i) {
    Ref picked = m.item(pair(leaf_ids.get(), i.get()).get());
    return picked.attr("sum"_s)();
}

/// Raises ValueError(text) with the builtin captured at initialization.
[[noreturn]] void refuse(const std::string& text) {
    Ref msg = Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    Ref exc = Ref::borrow(builtin_value_error())(msg);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    throw PyErrorSet{};
}

void enforce(const rules::Verdict& v) {
    if (!v.ok) refuse(v.message);
}

/// A Python int as a C++ integer (OverflowError beyond long long).
long long as_long(PyObject* v) {
    long long n = PyLong_AsLongLong(v);
    if (n == -1 && PyErr_Occurred()) throw PyErrorSet{};
    return n;
}

/// The training configuration: its text, which the write-back puts back
/// (loading the refined model resets it), and the step's hyperparameters.
struct RoundConfig {
    Ref text;
    Hyper h;
};

/// Step 3: the configuration, read where the XGBoost version keeps the
/// hyperparameters (as the last-tree refinement reads them). A booster
/// without load_config fails here, not after its model is replaced; a booster
/// that is not a probability classifier is refused before its parameters are
/// read.
RoundConfig read_config(const Ref& booster, const EarlierRounds* earlier) {
    RoundConfig c;
    c.text = earlier && earlier->config_text ? earlier->config_text : booster.attr("save_config"_s)();
    check_load_config(booster.get());
    Ref config = json_loads(c.text.get());
    // The training callback sends only the classifiers it refines by rounds.
    if (!earlier) check_model_kind(config, Serves::last_round);
    c.h = read_hyperparameters(config);
    return c;
}

/// The round's own model: the one-round booster, the parsed document, its
/// trees and the leaves of each tree.
struct RoundModel {
    Ref subbooster, doc, trees;
    std::vector<std::vector<long long>> leaves;
};

/// Steps 4-5: the round's model, and the leaves of each tree (one value per
/// leaf: a tree with vector leaves holds all classes at once and is refused).
RoundModel read_round(const Ref& booster, const Ref& current_iteration) {
    RoundModel m;
    m.subbooster = booster.item(current_iteration.get());
    m.doc = json_loads(save_raw_json(m.subbooster.get()).get());
    m.trees = model_trees(m.doc);
    Ref it = Ref::steal(PyObject_GetIter(m.trees.get()));
    while (PyObject* raw_tree = PyIter_Next(it.get())) {
        Ref tree = Ref::steal(raw_tree);
        check_scalar_leaves(tree, current_iteration.get(), Serves::last_round);
        m.leaves.push_back(leaves_of(tree.item("parents"_s)));
    }
    if (PyErr_Occurred()) throw PyErrorSet{};
    // One tree per class: rounds of parallel trees are refused.
    Ref num_class =
        Ref::steal(PyNumber_Long(m.doc.item("learner"_s).item("learner_model_param"_s).item("num_class"_s).get()));
    enforce(rules::check_round_trees(as_long(current_iteration.get()), m.leaves.size(), as_long(num_class.get())));
    return m;
}

/// The labels, checked for the round's `classes` trees before anything is
/// computed from them: read as the data matrix holds them (float32), float64
/// for any other array.
void check_labels(const Ref& label, const Ref& dmatrix, std::size_t classes) {
    const long long rows = as_long(dmatrix.attr("num_row"_s)().get());
    ArrayView v;
    Ref held = label;
    if (!v.open(held.get()) || !rows::floating(v.dtype())) {
        Ref asarray = global("np"_s).attr("asarray"_s);
        held = call(asarray, {label.get()}, {Kw("dtype"_s, global("np"_s).attr("float64"_s))});
        if (!v.open(held.get()) || v.dtype() != Dtype::f64)
            refuse("refine_last_round_xgb_c: the labels of the DMatrix are not one number per row");
    }
    const auto n = static_cast<std::size_t>(v.size());
    const auto nrows = static_cast<std::size_t>(rows < 0 ? 0 : rows);
    if (v.dtype() == Dtype::f32) {
        std::vector<float> buf(n);
        for (std::size_t i = 0; i < n; ++i) buf[i] = rows::at<float>(v, static_cast<std::int64_t>(i));
        enforce(rules::check_round_labels(buf.data(), n, nrows, classes));
    } else {
        std::vector<double> buf(n);
        for (std::size_t i = 0; i < n; ++i) buf[i] = rows::at<double>(v, static_cast<std::int64_t>(i));
        enforce(rules::check_round_labels(buf.data(), n, nrows, classes));
    }
}

/// Round 0 starts from XGBoost's own margin before any tree: the margin the
/// one-round model predicts with every leaf set to 0 (adding a zero leaf
/// changes no float), which is the base score as the objective turns it into
/// a margin, or the data matrix's base margin where it has one. Asked of
/// XGBoost rather than recomputed, as each release forms it its own way
/// (estimated from labels, per class, clamped). The zeros are loaded into the
/// one-round booster itself, which nothing reads afterwards (a new booster
/// would cost a hundred times more to set up). An (n, trees) float32 array:
/// new reference.
Ref start_margin(const RoundModel& m, const Ref& dmatrix) {
    const std::size_t ntrees = m.leaves.size();
    std::vector<Ref> zeroed;
    Ref zero = py_float(0.0);
    for (std::size_t t = 0; t < ntrees; ++t) {
        Ref sc = model_trees(m.doc).item(py_int(static_cast<long long>(t)).get()).item("split_conditions"_s);
        Ref list = Ref::steal(PySequence_List(sc.get()));
        for (long long leaf : m.leaves[t]) list.set_item(py_int(leaf).get(), zero.get());
        zeroed.push_back(list);
    }
    TreeWrites writes;
    for (const Ref& list : zeroed) writes.lists.push_back(list.get());
    writes.positions = [&] {
        std::vector<Ref> positions;
        for (std::size_t t = 0; t < ntrees; ++t) positions.push_back(py_int(static_cast<long long>(t)));
        return positions;
    };
    writes.document_position = [&](std::size_t t) { return py_int(static_cast<long long>(t)); };
    writes.load_first = true;
    Ref blank = write_trees(m.subbooster, writes);
    return call(blank.attr("predict"_s), {dmatrix.get()},
                {Kw("output_margin"_s, Py_True), Kw("strict_shape"_s, Py_True)});
}

/// The probabilities of the start margin in float64: the logistic of a single
/// column, else each row's softmax, shifted by its largest margin. A margin
/// giving 0.5 (or one value for every class) gives 0.5 (1/K) exactly, the
/// start a model with the default base score has always had. New reference.
Ref start_probability(const Ref& margin) {
    Ref np = global("np"_s);
    Ref m = margin.attr("astype"_s)(np.attr("float64"_s));
    Ref exp = np.attr("exp"_s);
    Ref one = py_int(1);
    Ref shape = m.attr("shape"_s);
    if (compare(shape.item(Py_ssize_t{1}).get(), one.get(), Py_EQ).truthy()) {
        Ref e = exp(neg(m.get()));
        return div(one.get(), add(one.get(), e.get()).get());
    }
    Ref top = call(m.attr("max"_s), {}, {Kw("axis"_s, one), Kw("keepdims"_s, Py_True)});
    Ref e = exp(sub(m.get(), top.get()));
    Ref total = call(e.attr("sum"_s), {}, {Kw("axis"_s, one), Kw("keepdims"_s, Py_True)});
    return div(e.get(), total.get());
}

/// Step 9: trees[i]["split_conditions"] for i in range(len(trees)), the lists
/// themselves (edited in place with the new leaf values).
std::vector<Ref> split_conditions_of(const Ref& trees) {
    std::vector<Ref> sc_all;
    Ref n = py_len(trees.get());
    Ref ids = Ref::borrow(builtin_range())(n);
    Ref it = Ref::steal(PyObject_GetIter(ids.get()));
    while (PyObject* raw_i = PyIter_Next(it.get())) {
        Ref i = Ref::steal(raw_i);
        sc_all.push_back(trees.item(i.get()).item("split_conditions"_s));
    }
    if (PyErr_Occurred()) throw PyErrorSet{};
    return sc_all;
}

/// Steps 11-12: the round's lists written into the whole model, where tree k of
/// round r is tree r·T + k, then the training configuration the load reset put
/// back.
void write_round(const Ref& booster, const Ref& current_iteration, RoundModel& model, const std::vector<Ref>& sc_all,
                 const Ref& config_text) {
    TreeWrites writes;
    for (const Ref& sc : sc_all) writes.lists.push_back(sc.get());
    writes.positions = [&] {
        // Plain ints for the faster roads; none for a round below 0 or too
        // large to name a tree, which the document road then meets as Python would.
        std::vector<Ref> positions;
        const long long ntrees = static_cast<long long>(sc_all.size());
        const long long round = PyLong_AsLongLong(current_iteration.get());
        if (round == -1 && PyErr_Occurred())
            PyErr_Clear();
        else if (round >= 0 && round < (1LL << 40)) {
            for (std::size_t t = 0; t < sc_all.size(); ++t)
                positions.push_back(py_int(round * ntrees + static_cast<long long>(t)));
        }
        return positions;
    };
    writes.document_position = [&](std::size_t t) {
        // The whole model's document has just replaced the round's, which
        // goes now, as the rebinding of b_json drops it in the Python.
        if (t == 0) model.doc = Ref();
        Ref i = py_int(static_cast<long long>(t));
        return add(mul(current_iteration.get(), py_len(model.trees.get()).get()).get(), i.get());
    };
    writes.load_first = true;
    write_trees(booster, writes);
    restore_config(booster.get(), config_text.get());
}

/// Steps 1-10: the round's new leaf values; `round` keeps the round's model
/// for the write.
RoundRefinement compute_round(const Ref& booster, const Ref& dmatrix, Ref current_iteration,
                              const EarlierRounds* earlier, RoundModel& round) {
    // 1. Round: the last one by default.
    current_iteration = iteration_or_last(booster, current_iteration);

    // 2. Labels and weights of the rows (no weights: every row counts once).
    Ref label = dmatrix.attr("get_label"_s)();
    Ref weights = dmatrix.attr("get_weight"_s)();

    // 3. Hyperparameters, and the configuration text the write-back puts back.
    const RoundConfig config = read_config(booster, earlier);
    const Hyper& h = config.h;

    // 4-5. The round's own model (one tree per class), the leaves of each
    // tree, and labels that fit it: 0/1, or every class 0..K-1 present.
    round = read_round(booster, current_iteration);
    const Ref& subbooster = round.subbooster;
    const Ref& trees = round.trees;
    const std::vector<std::vector<long long>>& leaves_all = round.leaves;
    check_labels(label, dmatrix, leaves_all.size());
    Ref y = label.attr("astype"_s)(global("int"_s));

    // 6. Leaf of each row: first round, every class group, first parallel tree;
    // from data the booster's features cover.
    check_columns(booster.get(), dmatrix.get(), Serves::last_round);
    Ref predict = subbooster.attr("predict"_s);
    Ref leaf_pred4 = call(predict, {dmatrix.get()}, {Kw("pred_leaf"_s, Py_True), Kw("strict_shape"_s, Py_True)});
    Ref zero = py_int(0);
    Ref leaf_preds = leaf_pred4.item(colon_index({nullptr, zero.get(), nullptr, zero.get()}).get());

    // 7. Labels as columns, and the hessian factor.
    Ref one = py_int(1);
    auto single_tree = [&] { return compare(py_len(trees.get()).get(), one.get(), Py_EQ).truthy(); };
    Ref y_ohe, ct;
    if (single_tree()) {
        Ref atleast_2d = global("np"_s).attr("atleast_2d"_s);
        y_ohe = atleast_2d(y).attr("T"_s);
        ct = py_int(1);
    } else {
        Ref eye = global("np"_s).attr("eye"_s);
        Ref max = global("np"_s).attr("max"_s);
        Ref classes = add(max(y).get(), one.get());
        y_ohe = eye(classes).item(y.get());
        ct = py_int(2);
    }

    // 8. Gradient and hessian of the loss at the probabilities before the
    // round: XGBoost's margin before any tree for round 0, the earlier rounds'
    // prediction after it; then each row's weight on both.
    RoundRefinement out;
    Ref p;
    if (compare(current_iteration.get(), zero.get(), Py_EQ).truthy()) {
        out.start = start_margin(round, dmatrix);
        p = start_probability(out.start);
    } else if (earlier) {
        p = earlier->probability(current_iteration);
    } else {
        Ref upto = Ref::steal(PySlice_New(nullptr, current_iteration.get(), nullptr));
        Ref before = booster.item(upto.get());
        p = call(before.attr("predict"_s), {dmatrix.get()}, {Kw("strict_shape"_s, Py_True)});
    }
    Ref grad = sub(p.get(), y_ohe.get());
    Ref hess = mul(mul(ct.get(), p.get()).get(), sub(one.get(), p.get()).get());
    if (compare(py_len(weights.get()).get(), zero.get(), Py_NE).truthy()) {
        Ref w = weights.item(colon_index({nullptr, Py_None}).get());
        grad = mul(grad.get(), w.get());
        hess = mul(hess.get(), w.get());
    }

    // 9. The split conditions of the round's trees, edited in place below.
    std::vector<Ref> sc_all = split_conditions_of(trees);

    // 10. New leaf values. The native pass needs column i of leaf_preds, grad
    // and hess for every tree i, all of the same rows; numpy does the rest,
    // call for call, and raises its own errors on the way, before anything is
    // written back.
    std::size_t ntrees = std::min(leaves_all.size(), sc_all.size());
    bool native = np_is_original();
    Py_ssize_t n = 0;
    if (native) {
        Py_ssize_t cols = 0, grows = 0, gcols = 0, hrows = 0, hcols = 0;
        native = shape_2d(leaf_preds.get(), n, cols) && shape_2d(grad.get(), grows, gcols) &&
                 shape_2d(hess.get(), hrows, hcols) && grows == n && hrows == n &&
                 static_cast<std::size_t>(std::min({cols, gcols, hcols})) >= ntrees;
    }
    kern::Groups groups;
    for (std::size_t t = 0; t < ntrees; ++t) {
        const std::vector<long long>& leaves = leaves_all[t];
        Ref i = py_int(static_cast<long long>(t));
        Ref col_index = colon_index({nullptr, i.get()});

        ArrayView ids;
        ColumnSums g_col, h_col;
        out.leaf_ids.push_back(leaf_preds.item(col_index.get()));
        bool tree_native = native && ids.open(out.leaf_ids.back().get()) && ids.size() == n &&
                           g_col.open(grad.item(col_index.get()).get(), n) &&
                           h_col.open(hess.item(col_index.get()).get(), n);
        if (tree_native) {
            std::size_t nkeys = leaves.empty() ? 0 : static_cast<std::size_t>(leaves.back()) + 1;
            tree_native = rows::group(ids, nkeys, groups);
        }

        for (long long leaf_id : leaves) {
            Ref leaf = py_int(leaf_id);
            Ref leaf_ids, g_sum, h_sum;
            const std::int64_t* rows = nullptr;
            std::int64_t count = 0;
            if (tree_native) {
                rows = groups.begin(static_cast<std::size_t>(leaf_id));
                count = groups.count(static_cast<std::size_t>(leaf_id));
                // A leaf no row reaches keeps its value.
                if (count == 0) continue;
                g_sum = g_col.sum(rows, count);
                if (!g_sum) {
                    leaf_ids = rows::as_array(groups, static_cast<std::size_t>(leaf_id));
                    g_sum = numpy_sum(grad, leaf_ids, i);
                }
            } else {
                // 10.1-10.2 as written: the rows of this leaf, then the sum.
                Ref where = global("np"_s).attr("where"_s);
                Ref mask = compare(leaf_preds.item(col_index.get()).get(), leaf.get(), Py_EQ);
                leaf_ids = where(mask).item(Py_ssize_t{0});
                if (compare(py_len(leaf_ids.get()).get(), zero.get(), Py_EQ).truthy()) continue;
                g_sum = numpy_sum(grad, leaf_ids, i);
            }
            // 10.3. The L1 term shrinks the gradient sum towards 0 (to 0
            // within reg_alpha of it), as XGBoost's own leaf weights do.
            g_sum = rows::soft_threshold(g_sum.get(), h.reg_alpha.get());
            // 10.4. The hessian sum of the same rows.
            if (tree_native) h_sum = h_col.sum(rows, count);
            if (!h_sum) {
                if (!leaf_ids) leaf_ids = rows::as_array(groups, static_cast<std::size_t>(leaf_id));
                h_sum = numpy_sum(hess, leaf_ids, i);
            }
            // 10.5. -T(G) / (H + reg_lambda) * lr; a leaf whose divisor is 0
            // (rows of weight 0 and no reg_lambda) keeps its value.
            Ref divisor = add(h_sum.get(), h.reg_lambda.get());
            if (compare(divisor.get(), zero.get(), Py_EQ).truthy()) continue;
            Ref value = mul(div(neg(g_sum.get()).get(), divisor.get()).get(), h.lr.get());
            sc_all[t].set_item(leaf.get(), value.get());
        }
    }

    out.iteration = current_iteration;
    out.split_conditions = std::move(sc_all);
    out.config_text = config.text;
    return out;
}

Ref last_round_body(const CallArgs& a) {
    RoundModel round;
    RoundRefinement r = compute_round(Ref::borrow(a[0]), Ref::borrow(a[1]), Ref::borrow(a[2]), nullptr, round);
    // 11-12. Write-back into the whole model, then the configuration.
    write_round(Ref::borrow(a[0]), r.iteration, round, r.split_conditions, r.config_text);

    // 13. The booster is refined in place; nothing is returned.
    return none();
}

}  // namespace

RoundRefinement compute_last_round(const Ref& booster, const Ref& dmatrix, const Ref& current_iteration,
                                   const EarlierRounds* earlier) {
    RoundModel round;
    return compute_round(booster, dmatrix, current_iteration, earlier, round);
}

Ref refine_last_round_xgb_c(const CallArgs& a) {
    try {
        return last_round_body(a);
    } catch (const PyErrorSet&) {
        note_argument_mistakes(a[0], a[1]);
        throw;
    }
}

}  // namespace qv
