"""The numpy formulations: each refinement written as straightforward numpy and
Python statements, one full comparison per leaf, the whole raw JSON model of
XGBoost parsed with json.loads. The module must equal them bit for bit, numpy
scalar types included. The tests compare the module with them, and the
benchmarks time them against it, so both use this one definition.

The libraries are imported where a formulation needs them, so that any of
them can be used in an environment that has only its own library.
"""

import json
import math

import numpy as np


def soft_threshold(s, alpha):
    """The L1 term on a sum, as XGBoost and LightGBM apply it: s - alpha above
    alpha, s + alpha below -alpha, else a zero of the type s + alpha has."""
    if s > alpha:
        return s - alpha
    if s < -alpha:
        return s + alpha
    w = s + alpha
    return w - w


# ---- scikit-learn decision trees ----


def stores_fractions():
    """scikit-learn 1.4 and later keep class fractions in tree_.value, earlier
    versions weighted class counts. Read at every call: tests change the version."""
    import sklearn

    major, minor = (int(p) for p in sklearn.__version__.split(".")[:2])
    return (major, minor) >= (1, 4)


SERVED_TREES = "DecisionTreeRegressor, DecisionTreeClassifier, ExtraTreeRegressor, ExtraTreeClassifier"


def tree_served(model):
    """TypeError for a model without tree_ that is not a decision tree (a
    forest, a boosting model); an unfitted tree goes on to apply()'s error."""
    from sklearn.tree import BaseDecisionTree

    if not hasattr(model, "tree_") and not isinstance(model, BaseDecisionTree):
        raise TypeError(
            f"refine_tree_sklearn refines one decision tree ({SERVED_TREES}) through its tree_; "
            f"a {type(model).__name__} has no tree_"
        )


def grows_medians(model):
    """True for a regression tree grown with the absolute error: its leaves
    hold weighted medians."""
    from sklearn.tree._criterion import MAE

    criterion = getattr(model, "criterion", None)
    return (isinstance(criterion, str) and criterion in ("absolute_error", "mae")) or isinstance(criterion, MAE)


def check_rows(n, y, weights):
    for name, a in (("y", y), ("weights", weights)):
        if len(a) != n:
            raise ValueError(f"{name} has {len(a)} rows, X has {n}")


def check_median_weights(weights):
    """A weighted median needs weights that are finite and not negative."""
    w = np.asarray(weights, dtype=np.float64)
    bad = np.flatnonzero(~(w >= 0) | ~np.isfinite(w))
    if len(bad):
        raise ValueError(
            "weights must be finite and not negative for a tree grown with "
            f"criterion='absolute_error' (its leaves are weighted medians): "
            f"weights[{bad[0]}] is {float(w[bad[0]])!r}"
        )


def finite_rows(targets_, w_):
    """A leaf's labels and weights without the rows whose label is not finite,
    or None when no row is left. Only floating labels can be NaN or infinite."""
    if targets_.dtype.kind != "f":
        return targets_, w_
    finite = np.isfinite(targets_)
    if finite.all():
        return targets_, w_
    if not finite.any():
        return None
    return targets_[finite], w_[finite]


def weighted_median(targets_, w_):
    """The value scikit-learn gives a leaf grown with the absolute error, in
    float64 as it fits: the first label, in ascending order, at which the
    cumulative weight passes half the total; where it meets half exactly, the
    mean of that label and the next one that carries weight."""
    v = np.asarray(targets_, dtype=np.float64)
    w = np.asarray(w_, dtype=np.float64)
    order = np.argsort(v, kind="stable")
    v, cw = v[order], np.cumsum(w[order])
    total = cw[-1]
    if total == 0:
        raise ZeroDivisionError("Weights sum to zero, can't be normalized")
    if not np.isfinite(total):
        raise ValueError("the weights of a leaf's rows sum past the float64 range")
    half = 0.5 * total
    i = np.searchsorted(cw, half, side="left")
    j = np.searchsorted(cw, half, side="right")
    return v[i] if i == j else (v[i] + v[j]) / 2


def tree_refine(model, X, y, weights=None):
    """refine_tree_sklearn: every leaf reached by rows with a finite label gets
    the weighted mean of their labels (the weighted median for a tree grown
    with the absolute error; a classifier its weighted class frequencies).
    Everything is checked and computed before the first write. The numbered
    steps are the ones the body in src/sklearn/tree.cpp names."""
    from sklearn.tree._tree import TREE_LEAF

    y = y if isinstance(y, np.ndarray) else np.asarray(y)
    if weights is not None and not isinstance(weights, np.ndarray):
        weights = np.asarray(weights)
    if weights is None:  # 1.
        weights = np.ones(len(y))
    tree_served(model)
    leaf_ids = model.apply(X)  # 2.
    node_idxs_dict = {}  # 3.
    children = np.where(model.tree_.children_left == TREE_LEAF)[0]  # 4.
    classes = getattr(model, "classes_", None)
    n_outputs = getattr(model, "n_outputs_", None)
    if (
        classes is not None
        or (np.ndim(y) == 2 and y.shape[1] == n_outputs)
        or (isinstance(n_outputs, int) and n_outputs > 1)
    ):
        return tree_refine_per_output(model, y, weights, leaf_ids, children, classes)
    check_rows(len(leaf_ids), y, weights)
    median = grows_medians(model)
    if median:
        check_median_weights(weights)
    for t in children:  # 5.
        node_idxs_dict[t] = np.where(leaf_ids == t)[0]
    values = []
    for node, idxs in node_idxs_dict.items():  # 6.
        if len(idxs) == 0:  # 6.1
            continue
        idxs = node_idxs_dict[node]
        targets_ = y[idxs]  # 6.2
        w_ = weights[idxs]
        kept = finite_rows(targets_, w_)
        if kept is None:
            continue
        targets_, w_ = kept
        values.append((node, weighted_median(targets_, w_) if median else np.average(targets_, weights=w_)))  # 6.3
    for node, value in values:
        model.tree_.value[node] = [value]  # 6.4
    return model  # 7.


def tree_refine_per_output(model, y, weights, leaf_ids, children, classes):
    """A classifier (weighted class frequencies, or counts before scikit-learn
    1.4), or a regressor given one column of y per output (one mean, or
    median, each)."""
    if classes is None:
        outputs = [None] * model.n_outputs_
    else:
        outputs = classes if isinstance(classes, (list, tuple)) else [classes]
    Y = y[:, None] if y.ndim == 1 else y
    if Y.ndim != 2 or Y.shape[1] != len(outputs) or (classes is None and y.ndim != 2):
        raise ValueError("y must have one column per output of the tree")
    if weights.ndim != 1:
        raise ValueError("weights must be one-dimensional")
    check_rows(len(leaf_ids), Y, weights)
    for k, cls in enumerate(outputs):
        if cls is not None and not np.isin(Y[:, k], cls).all():
            raise ValueError("y holds labels that are not among model.classes_")
    median = classes is None and grows_medians(model)
    if median:
        check_median_weights(weights)
    fractions = stores_fractions()
    cells = []
    for t in children:
        idxs = np.where(leaf_ids == t)[0]
        if len(idxs) == 0:
            continue
        targets_, w_ = Y[idxs], weights[idxs]
        if classes is None:
            for k in range(len(outputs)):
                kept = finite_rows(targets_[:, k], w_)
                if kept is not None:
                    cells.append(
                        ((t, k, 0), weighted_median(*kept) if median else np.average(kept[0], weights=kept[1]))
                    )
            continue
        total = w_.sum()
        if total == 0:
            raise ZeroDivisionError("Weights sum to zero, can't be normalized")
        for k, cls in enumerate(outputs):
            counts = [w_[targets_[:, k] == c].sum() for c in cls]
            cells.append(((t, k, slice(None, len(cls))), [c / total for c in counts] if fractions else counts))
    for key, value in cells:
        model.tree_.value[key] = value
    return model


# ---- XGBoost ----


def trees_of(doc):
    """The list of trees in a parsed XGBoost JSON model."""
    return doc["learner"]["gradient_booster"]["model"]["trees"]


def xgb_train_param(config):
    """The tree parameters of a parsed training configuration:
    tree_train_param from XGBoost 2.0, before that the train_param of the
    grow_colmaker updater, else of grow_quantile_histmaker, else of the first
    other grow_ updater (grow_histmaker for "approx")."""
    import xgboost as xgb

    gb = config["learner"]["gradient_booster"]
    if xgb.__version__ >= "2.0.0":
        p = gb["tree_train_param"]
    else:
        up = gb["updater"]
        named = [k for k in ("grow_colmaker", "grow_quantile_histmaker") if k in up]
        named += [k for k in up if k.startswith("grow_") and len(k) > 5]
        p = up[named[0]]["train_param"]
    return p


def xgb_hyperparameters(config):
    """(learning_rate, reg_alpha, reg_lambda) as float32 from a parsed training
    configuration's tree parameters (xgb_train_param)."""
    p = xgb_train_param(config)
    return tuple(np.float32(p[k]) for k in ("learning_rate", "reg_alpha", "reg_lambda"))


def xgb_quantile_alpha(config):
    """The quantile a quantile-type objective sets its leaves to, as float32:
    0.5 for reg:absoluteerror, the one configured quantile_alpha for
    reg:quantileerror; None for the other objectives (the mean rule)."""
    objective = config["learner"]["objective"]
    if objective["name"] == "reg:absoluteerror":
        return np.float32(0.5)
    if objective["name"] != "reg:quantileerror":
        return None
    text = objective["quantile_loss_param"]["quantile_alpha"]
    if text.startswith("[") and text.endswith("]"):
        text = text[1:-1]
    (alpha,) = text.split(",")
    return np.float32(alpha)


def xgb_leaf_quantile(t_, w_, alpha, weighted):
    """XGBoost's leaf value before the learning rate for its quantile-type
    objectives: the alpha-quantile of a leaf's residuals t_ (in row order).
    Without weights, linear interpolation between order statistics (the
    difference of the two in their own type, the rest in float64); with
    weights, the first stably sorted residual whose running weight sum (in the
    weights' type) reaches that type's total * alpha."""
    order = np.argsort(t_, kind="stable")
    v = t_[order]
    n = len(v)
    a = float(alpha)
    if not weighted:
        nf = float(n)
        if a <= 1 / (nf + 1):
            return v[0]
        if a >= nf / (nf + 1):
            return v[-1]
        x = a * (nf + 1)
        k = math.floor(x) - 1
        d = (x - 1) - k
        v0, v1 = v[int(k)], v[int(k) + 1]
        return v.dtype.type(float(v0) + d * float(v1 - v0))
    cdf = np.cumsum(w_[order])
    thresh = cdf.dtype.type(float(cdf[-1]) * a)
    reached = np.flatnonzero(cdf >= thresh)
    return v[reached[0] if len(reached) else n - 1]


def xgb_last_tree(booster, dmatrix, current_iteration=None, hyper=None):
    """refine_last_tree_xgb up to the write-back: (targets, the iteration's new
    split_conditions with numpy scalars at the refined leaves). Iteration 0
    starts from the matrix's base margin where it has one, else from the base
    score. A leaf no row reaches, or none of whose rows has a finite
    residual, keeps its value. Quantile-type objectives give each leaf
    XGBoost's quantile of its residuals times the learning rate (the quantile
    alone before XGBoost 2.0, as it grew them); the others
    the regularised weighted mean. `hyper` stands for the hyperparameters
    the configuration gives."""
    if current_iteration is None:
        current_iteration = booster.num_boosted_rounds() - 1
    weights = dmatrix.get_weight()
    y = dmatrix.get_label()
    weighted = len(weights) != 0
    if not weighted:
        weights = np.ones(len(y))
    config = json.loads(booster.save_config())
    lr, reg_alpha, reg_lambda = hyper or xgb_hyperparameters(config)
    alpha = xgb_quantile_alpha(config)
    # XGBoost before 2.0 set these leaves to the quantile itself, without
    # the learning rate.
    import xgboost as xgb

    unscaled_quantiles = xgb.__version__ < "2.0.0"
    sub = booster[current_iteration]
    b_json = json.loads(sub.save_raw(raw_format="json"))
    last_tree = trees_of(b_json)[-1]
    parents = last_tree["parents"]
    children = [i for i in range(len(parents)) if i not in parents]
    text = b_json["learner"]["learner_model_param"]["base_score"]
    if text.startswith("[") and text.endswith("]"):
        text = text[1:-1]
    base_score = np.float32(text)
    leaf_ids = sub.predict(dmatrix, pred_leaf=True)
    node_idxs = {t: np.where(leaf_ids == t)[0] for t in children}
    if current_iteration == 0:
        base_margin = dmatrix.get_base_margin()
        targets = y - (base_margin if len(base_margin) else base_score)
    else:
        targets = y - booster.predict(dmatrix, iteration_range=(0, current_iteration))
    sc = last_tree["split_conditions"]
    for node, idxs in node_idxs.items():
        if len(idxs) == 0:
            continue
        t_, w_ = targets[idxs], weights[idxs]
        keep = ~(np.isnan(t_) | np.isinf(t_))
        t_, w_ = t_[keep], w_[keep]
        if len(t_) == 0:
            continue
        if alpha is not None:
            q = xgb_leaf_quantile(t_, w_, alpha, weighted)
            sc[node] = q * lr if unscaled_quantiles is False else q
            continue
        v = np.sum(t_ * w_)
        v = soft_threshold(v, reg_alpha)
        divisor = len(t_) + reg_lambda
        if divisor == 0:
            continue
        sc[node] = v / divisor * lr
    return targets, sc


def xgb_round_labels(y, rows, classes):
    """The labels a round of `classes` trees (one per class; 1 for
    binary:logistic) is refined on: one per row, 0 or 1 for one tree, else
    integers 0 .. classes-1 with every class held by a row."""
    name = "refine_last_round_xgb_c"
    if len(y) == 0 and rows > 0:
        raise ValueError(
            f"{name}: the DMatrix has no labels; the step needs each row's class (xgb.DMatrix(X, label=y))"
        )
    if len(y) != rows:
        raise ValueError(f"{name}: the DMatrix has {len(y)} labels for {rows} rows; pass one class label per row")
    if classes == 1:
        bad = np.flatnonzero(~((y == 0) | (y == 1)))
        if len(bad):
            raise ValueError(
                f"{name}: a binary:logistic round is refined on labels 0 and 1; row {bad[0]} has "
                f"label {float(y[bad[0]]):.9g}"
            )
        return
    bad = np.flatnonzero(~((y >= 0) & (y < classes) & (np.floor(y) == y)))
    if len(bad):
        raise ValueError(
            f"{name}: a round of {classes} classes is refined on integer labels 0 to {classes - 1}; "
            f"row {bad[0]} has label {float(y[bad[0]]):.9g}"
        )
    missing = np.setdiff1d(np.arange(classes), y.astype(int))
    if len(missing):
        raise ValueError(
            f"{name}: no row of the DMatrix has class {missing[0]}; a round of {classes} classes is "
            f"refined on rows of every class (labels 0 to {classes - 1})"
        )


def xgb_round_start_margin(subbooster, dmatrix):
    """XGBoost's own margin before any tree, per row and class: the prediction
    of the one-round model with every leaf set to 0 (the base score as a
    margin, or the matrix's base margin where it has one). The zeros are
    loaded into `subbooster` itself."""
    doc = json.loads(subbooster.save_raw(raw_format="json"))
    for tree in trees_of(doc):
        for leaf in [i for i in range(len(tree["parents"])) if i not in tree["parents"]]:
            tree["split_conditions"][leaf] = 0.0
    xgb_load_document(subbooster, doc)
    return subbooster.predict(dmatrix, output_margin=True, strict_shape=True)


def xgb_round_start_probability(margin):
    """The probabilities of a start margin, in float64: the logistic of one
    column, else the softmax of each row (a margin that gives 0.5, or the same
    value for every class, gives 0.5 and 1/K exactly)."""
    m = margin.astype(np.float64)
    if m.shape[1] == 1:
        return 1 / (1 + np.exp(-m))
    e = np.exp(m - m.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


def xgb_last_round(booster, dmatrix, current_iteration=None):
    """refine_last_round_xgb_c: the whole-model document it loads into
    `booster` (a Newton step of the logistic or softmax loss per leaf, the
    rows' gradients and hessians weighted by the matrix's weights). A leaf no
    row reaches, or whose hessian sum + reg_lambda is 0, keeps its value."""
    if current_iteration is None:
        current_iteration = booster.num_boosted_rounds() - 1
    label = dmatrix.get_label()
    weights = dmatrix.get_weight()
    config = json.loads(booster.save_config())
    lr, reg_alpha, reg_lambda = xgb_hyperparameters(config)
    subbooster = booster[current_iteration]
    b_json = json.loads(subbooster.save_raw(raw_format="json"))
    trees = trees_of(b_json)
    num_class = int(b_json["learner"]["learner_model_param"]["num_class"])
    if len(trees) > max(num_class, 1):
        raise ValueError(
            f"refine_last_round_xgb_c refines classifiers with one tree per class and round; round "
            f"{current_iteration} has {len(trees)} trees for {max(num_class, 1)} "
            f"class{'es' if num_class > 1 else ''} (num_parallel_tree={len(trees) // max(num_class, 1)})"
        )
    xgb_round_labels(label, dmatrix.num_row(), len(trees))
    y = label.astype(int)
    leaves_all = [[i for i in range(len(t["parents"])) if i not in t["parents"]] for t in trees]
    leaf_preds = subbooster.predict(dmatrix, pred_leaf=True, strict_shape=True)[:, 0, :, 0]
    if len(trees) == 1:
        y_ohe = np.atleast_2d(y).T
        ct = 1
    else:
        y_ohe = np.eye(np.max(y) + 1)[y]
        ct = 2
    if current_iteration == 0:
        p = xgb_round_start_probability(xgb_round_start_margin(subbooster, dmatrix))
    else:
        p = booster[:current_iteration].predict(dmatrix, strict_shape=True)
    grad = p - y_ohe
    hess = ct * p * (1 - p)
    if len(weights):
        grad = grad * weights[:, None]
        hess = hess * weights[:, None]
    sc_all = [trees[i]["split_conditions"] for i in range(len(trees))]
    for i, (tree, leaves) in enumerate(zip(trees, leaves_all)):
        for leaf in leaves:
            leaf_ids = np.where(leaf_preds[:, i] == leaf)[0]
            if len(leaf_ids) == 0:
                continue
            g_sum = soft_threshold(grad[leaf_ids, i].sum(), reg_alpha)
            h_sum = hess[leaf_ids, i].sum()
            divisor = h_sum + reg_lambda
            if divisor == 0:
                continue
            sc_all[i][leaf] = -g_sum / divisor * lr
    b_json = json.loads(booster.save_raw(raw_format="json"))
    for i, sc in enumerate(sc_all):
        trees_of(b_json)[current_iteration * len(trees) + i]["split_conditions"] = sc
    return b_json


def xgb_load_document(booster, doc):
    """Loads a parsed whole-model document into `booster`, written by json.dumps
    with the module's NpEncoder."""
    from quorvanite.core.training import refinement as r

    booster.load_model(bytearray(json.dumps(doc, cls=r.NpEncoder).encode()))
    return booster


def xgb_get_split_conditions(booster, tree_idx):
    """get_split_conditions."""
    return trees_of(json.loads(booster.save_raw(raw_format="json")))[tree_idx]["split_conditions"]


def xgb_set_split_conditions(split_conditions, booster, tree_idx):
    """set_split_conditions (in place)."""
    b_json = json.loads(booster.save_raw(raw_format="json"))
    old_sc = trees_of(b_json)[tree_idx]["split_conditions"]
    if len(old_sc) != len(split_conditions):
        raise ValueError("Length of old split conditions must match the length of new split conditions")
    trees_of(b_json)[tree_idx]["split_conditions"] = split_conditions
    return xgb_load_document(booster, b_json)


# ---- LightGBM ----


def lgb_initial_score(booster, tree):
    """The initial score LightGBM folded into tree 0 (its dump `tree`), or None.

    A tree without a split holds it as its leaf; otherwise, when LightGBM added
    it (it then sets the tree's shrinkage to 1), the root's internal value
    carries it."""
    if "tree_structure" not in tree:
        return None
    if tree["num_leaves"] == 1:
        v = tree["tree_structure"]["leaf_value"]
    elif tree.get("shrinkage") == 1 and "[boost_from_average: 0]" not in getattr(booster, "model_to_string", str)():
        v = tree["tree_structure"]["internal_value"]
    else:
        return None
    return float(v) if v else None


LGB_ALIASES = {
    "learning_rate": ["learning_rate", "shrinkage_rate", "eta"],
    "reg_alpha": ["lambda_l1", "reg_alpha", "l1_regularization"],
    "reg_lambda": ["lambda_l2", "reg_lambda", "lambda", "l2_regularization"],
    "alpha": ["alpha"],
}


def lgb_model_text(booster):
    """The text of the booster's last iteration, or None without model_to_string."""
    if not hasattr(booster, "model_to_string"):
        return None
    n = booster.num_trees()
    return booster.model_to_string(num_iteration=1, start_iteration=n - 1)


def lgb_hyperparameter(booster, key, text):
    """booster.params[key]; else the first of LightGBM's own name and aliases
    for it in params; else float() of the model text's [name: value] line;
    else the KeyError of params[key]."""
    params = booster.params
    try:
        return params[key]
    except KeyError as missing:
        for alias in LGB_ALIASES[key]:
            if alias != key and alias in params:
                return params[alias]
        name = LGB_ALIASES[key][0]
        section = text.split("\nparameters:", 1)[1] if text and "\nparameters:" in text else ""
        for line in section.splitlines():
            line = line.strip()
            if line.startswith("[" + name + ":") and line.endswith("]"):
                return float(line[len(name) + 2 : -1].strip())
        raise missing


def lgb_objective(booster, text):
    """The objective as LightGBM names it: the model text's objective line, else params."""
    if text is not None:
        for line in text.splitlines():
            if line.startswith("objective="):
                return line[len("objective=") :].strip()
            if line.startswith("Tree="):
                break
        return ""
    o = getattr(booster, "params", {}).get("objective", "")
    o = o.lower() if isinstance(o, str) else ""
    return {
        "l1": "regression_l1",
        "mae": "regression_l1",
        "mean_absolute_error": "regression_l1",
        "mean_absolute_percentage_error": "mape",
    }.get(o, o)


def lgb_percentile(vals, weights, alpha, alpha_is_float, since_4_1, since_4_7=True):
    """LightGBM's percentile of a leaf's residuals (its PercentileFun, or
    WeightedPercentileFun when weights are given), on float64 arrays: the
    interpolations of LightGBM 4.1 (unweighted) and 4.7 (weighted) on, or
    those before."""
    n = len(vals)
    if n <= 1:
        return vals[0]
    if weights is None:
        d = np.sort(vals, kind="stable")[::-1]  # descending
        if since_4_1:
            float_pos = float(n - 1) * (1.0 - alpha)
            pos = int(float_pos) + 1
            bias = float_pos - (pos - 1)
        else:
            if alpha_is_float:
                float_pos = float((np.float32(1.0) - np.float32(alpha)) * np.float32(n))
            else:
                float_pos = (1.0 - alpha) * n
            pos = int(float_pos)
            bias = float_pos - pos
        if pos < 1:
            return d[0]
        if pos >= n:
            return d[-1]
        v1, v2 = d[pos - 1], d[pos]
        return v1 - (v1 - v2) * bias
    order = np.argsort(vals, kind="stable")
    cdf = np.cumsum(weights[order])
    threshold = cdf[-1] * alpha
    pos = min(int(np.searchsorted(cdf, threshold, side="right")), n - 1)
    if pos == 0 or pos == n - 1:
        return vals[order[pos]]
    v1, v2 = vals[order[pos - 1]], vals[order[pos]]
    if since_4_7:
        if cdf[pos] - cdf[pos - 1] >= 1.0:
            return (threshold - cdf[pos - 1]) / (cdf[pos] - cdf[pos - 1]) * (v2 - v1) + v1
        return v1
    if cdf[pos + 1] - cdf[pos] >= 1.0:
        return (threshold - cdf[pos]) / (cdf[pos + 1] - cdf[pos]) * (v2 - v1) + v1
    return v2


def lgb_last_tree(
    booster,
    X,
    y,
    weights=None,
    current_iteration=None,
    write=None,
    scored=None,
    initial=True,
    predict_kw=None,
    since_4_1=None,
    since_4_7=None,
):
    """refine_last_tree_lgb; each leaf written as `write(tree_id=, leaf_id=, value=)`
    (booster.set_leaf_output by default).

    `current_iteration` decides nothing: the targets of the booster's first tree
    are the labels less the initial score it holds (the labels themselves with
    initial=False), those of any later tree the residuals of the trees before
    it. `scored` is the booster to read that score from when `booster` is a
    copy (a copy through the model text keeps internal values to six digits
    only). `predict_kw` goes to both predicts (a thread count: values do not
    depend on it). A leaf no row reaches, or without a finite target, keeps
    its value. regression_l1, quantile and mape leaves get LightGBM's
    percentile of their residuals times the learning rate (no L1/L2 term),
    interpolated as the installed LightGBM does unless `since_4_1` and
    `since_4_7` say how."""
    import lightgbm as lgb

    y = y if isinstance(y, np.ndarray) else np.asarray(y)
    weights = weights if weights is None or isinstance(weights, np.ndarray) else np.asarray(weights)
    predict_kw = predict_kw or {}
    num_trees = booster.num_trees()
    text = lgb_model_text(booster)
    objective = lgb_objective(booster, text)
    percentile = objective in ("regression_l1", "quantile", "mape")
    tree_info = booster.dump_model(start_iteration=num_trees - 1, num_iteration=1)["tree_info"]
    num_leaves = tree_info[0]["num_leaves"]
    lr = lgb_hyperparameter(booster, "learning_rate", text)
    alpha, alpha_is_float = 0.5, False
    if not percentile:
        reg_lambda = lgb_hyperparameter(booster, "reg_lambda", text)
        reg_alpha = lgb_hyperparameter(booster, "reg_alpha", text)
    elif objective == "quantile":
        alpha, alpha_is_float = float(np.float32(float(lgb_hyperparameter(booster, "alpha", text)))), True
    if getattr(X, "shape", (1,))[0] == 0 or (isinstance(X, list) and not X):
        raise ValueError("refine_last_tree_lgb: X has no rows, so there is nothing to refine the leaves from")
    predicted_leaves = booster.predict(X, start_iteration=num_trees - 1, num_iteration=1, pred_leaf=True, **predict_kw)
    for name, v in (("y", y), ("weights", weights)):
        if v is not None and len(v) != len(predicted_leaves):
            raise ValueError(f"refine_last_tree_lgb: {name} has {len(v)} rows, but X has {len(predicted_leaves)}")
    if scored is not None:
        tree_info = scored.dump_model(start_iteration=num_trees - 1, num_iteration=1)["tree_info"]
    init = lgb_initial_score(scored or booster, tree_info[0]) if num_trees == 1 and initial else None
    if num_trees == 1:
        targets = y if init is None else y - init
    else:
        targets = y - booster.predict(X, start_iteration=0, num_iteration=booster.num_trees() - 1, **predict_kw)
    if since_4_1 is None:
        since_4_1 = not (lgb.__version__ < "4.1.0")
    if since_4_7 is None:
        since_4_7 = not (lgb.__version__ < "4.7.0")
    for leaf_id in range(num_leaves):
        idxs = np.where(predicted_leaves == leaf_id)[0]
        if len(idxs) == 0:
            continue
        targets_ = targets[idxs]
        w_ = weights[idxs] if weights is not None else None
        mask = ~(np.isnan(targets_) | np.isinf(targets_))
        targets_ = targets_[mask]
        if w_ is not None:
            w_ = w_[mask]
        if len(targets_) == 0:
            continue  # no finite target: the leaf keeps its value
        if percentile:
            if objective == "mape":
                lw = 1.0 / np.maximum(1.0, np.abs(y[idxs][mask]))
                w_ = lw if w_ is None else lw * w_
            vals = np.ascontiguousarray(targets_, dtype=np.float64)
            ws = None if w_ is None else np.ascontiguousarray(w_, dtype=np.float64)
            v = np.float64(lgb_percentile(vals, ws, alpha, alpha_is_float, since_4_1, since_4_7)) * lr
        else:
            v = np.sum(targets_) if w_ is None else np.sum(targets_ * w_)
            v = soft_threshold(v, reg_alpha)
            v = (v / (len(targets_) + reg_lambda)) * lr
        if init is not None:
            v = init + v
        (write or booster.set_leaf_output)(tree_id=num_trees - 1, leaf_id=leaf_id, value=v)


def lgb_leaf_values(booster, tree=-1):
    """Leaf index -> leaf value of one tree, read back from the model dump."""
    out = {}

    def walk(node):
        if "leaf_value" in node:  # a tree without a split has a leaf without an index
            out[node.get("leaf_index", 0)] = node["leaf_value"]
        else:
            walk(node["left_child"])
            walk(node["right_child"])

    walk(booster.dump_model()["tree_info"][tree]["tree_structure"])
    return out


# ---- XGBoost: the Newton step of transformed objectives ----
#
# binary:logistic, reg:logistic, binary:logitraw, count:poisson, reg:gamma and
# reg:tweedie: each leaf of the refined tree gets XGBoost's own Newton step on
# the gradient pairs its objective computes in float32 at the earlier trees'
# float32 margin. Every operation below is float32 as in XGBoost's source,
# except exp: numpy's float32 exp is not the C library's expf (up to 2 units
# in the last place apart); exp of the float64 value rounded to float32 is
# within 1 unit of it. Pass the C library's expf as `exp` for bit equality.

XGB_NEWTON = {
    "binary:logistic": "logistic",
    "reg:logistic": "logistic",
    "binary:logitraw": "logitraw",
    "count:poisson": "poisson",
    "reg:gamma": "gamma",
    "reg:tweedie": "tweedie",
}


def exp32(x):
    """exp of float32 values, through float64, rounded to float32."""
    return np.exp(np.asarray(x, np.float32).astype(np.float64)).astype(np.float32)


def xgb_objective_params(config):
    """(scale_pos_weight, Poisson's max_delta_step, tweedie_variance_power) as
    float32 from a parsed configuration, XGBoost's defaults where the
    objective has no such section."""
    obj = config["learner"]["objective"]

    def read(section, key, default):
        return np.float32(obj[section][key]) if section in obj else np.float32(default)

    return (
        read("reg_loss_param", "scale_pos_weight", 1),
        read("poisson_regression_param", "max_delta_step", 0.7),
        read("tweedie_regression_param", "tweedie_variance_power", 1.5),
    )


def xgb_tree_max_delta_step(config):
    """The tree parameter max_delta_step as float32, read where the learning
    rate is (0 where there is none)."""
    return np.float32(xgb_train_param(config).get("max_delta_step", 0))


def xgb_sigmoid(x, exp=exp32):
    """XGBoost's float32 sigmoid: 1 / (exp(min(-x, 88.7)) + 1 + 1e-16)."""
    f = np.float32
    return f(1) / ((exp(np.minimum(-x, f(88.7))) + f(1)) + f(1e-16))


def xgb_gradient_pairs(kind, params, margin, y, w, exp=exp32):
    """The float32 gradient pairs (g * w, h * w) XGBoost's objective `kind`
    gives each row at `margin` for labels `y` and weights `w` (None: 1),
    scale_pos_weight on the weight of rows labelled 1 for the logistic
    objectives and reg:gamma; NaN in both where either is not finite."""
    f = np.float32
    spw, poisson_mds, rho = params
    m = np.asarray(margin, f).ravel()
    y = np.asarray(y, f)
    w = np.ones(len(y), f) if w is None else np.asarray(w, f)
    if kind in ("logistic", "logitraw", "gamma"):
        w = np.where(y == f(1), w * spw, w)
    with np.errstate(all="ignore"):
        if kind in ("logistic", "logitraw"):
            p = xgb_sigmoid(m, exp)
            g, h = p - y, np.fmax(p * (f(1) - p), f(1e-16))
        elif kind == "poisson":
            g, h = exp(m) - y, exp(m + poisson_mds)
        elif kind == "gamma":
            p = exp(m)
            g, h = f(1) - y / p, y / p
        else:
            a, b = f(1) - rho, f(2) - rho
            g = -y * exp(a * m) + exp(b * m)
            h = -y * a * exp(a * m) + b * exp(b * m)
        g, h = g * w, h * w
    bad = ~(np.isfinite(g) & np.isfinite(h))
    g[bad] = np.nan
    h[bad] = np.nan
    return g, h


def xgb_newton_leaf(g_, h_, lr, reg_alpha, reg_lambda, max_delta_step):
    """One leaf's value from its rows' pairs (non-finite ones left out), or
    None when it keeps its value: -T(G) / (H + reg_lambda), clamped to
    +-max_delta_step when above 0, times the learning rate; G and H the
    float32 pairs summed in float64."""
    keep = ~(np.isnan(g_) | np.isinf(g_))
    g_, h_ = g_[keep], h_[keep]
    if len(g_) == 0:
        return None
    ones = np.ones(len(g_))
    G, H = np.sum(g_ * ones), np.sum(h_ * ones)
    divisor = H + reg_lambda
    if divisor == 0:
        return None
    step = -soft_threshold(G, reg_alpha) / divisor
    if max_delta_step > 0 and np.abs(step) > max_delta_step:
        step = np.copysign(max_delta_step, step)
    return step * lr


def xgb_newton_last_tree(booster, dmatrix, current_iteration=None, exp=exp32, earlier_margin=None):
    """refine_last_tree_xgb for the Newton-step objectives up to the
    write-back: (the rows' weighted gradients, the iteration's new
    split_conditions). The margin before tree 0 is XGBoost's own (the one-tree
    model with zero leaves, base margin included); later, the earlier trees'
    output margin (`earlier_margin` stands for it)."""
    if current_iteration is None:
        current_iteration = booster.num_boosted_rounds() - 1
    config = json.loads(booster.save_config())
    kind = XGB_NEWTON[config["learner"]["objective"]["name"]]
    lr, reg_alpha, reg_lambda = xgb_hyperparameters(config)
    mds = xgb_tree_max_delta_step(config)
    params = xgb_objective_params(config)
    weights = dmatrix.get_weight()
    y = dmatrix.get_label()
    sub = booster[current_iteration]
    b_json = json.loads(sub.save_raw(raw_format="json"))
    last_tree = trees_of(b_json)[-1]
    parents = last_tree["parents"]
    children = [i for i in range(len(parents)) if i not in parents]
    leaf_ids = sub.predict(dmatrix, pred_leaf=True)
    if current_iteration == 0:
        margin = xgb_round_start_margin(sub, dmatrix)[:, 0]
    elif earlier_margin is not None:
        margin = earlier_margin
    else:
        margin = booster.predict(dmatrix, iteration_range=(0, current_iteration), output_margin=True)
    g, h = xgb_gradient_pairs(kind, params, margin, y, weights if len(weights) else None, exp)
    sc = last_tree["split_conditions"]
    for node in children:
        idxs = np.where(leaf_ids == node)[0]
        if len(idxs) == 0:
            continue
        v = xgb_newton_leaf(g[idxs], h[idxs], lr, reg_alpha, reg_lambda, mds)
        if v is not None:
            sc[node] = v
    return g, sc


# ---- LightGBM: the Newton step of classifiers and count models ----
#
# binary, cross_entropy, poisson, gamma, tweedie, multiclass, multiclassova:
# each reached leaf of the last iteration's trees becomes
#     v = -T(G, reg_alpha) / (H + reg_lambda), clamped to +-max_delta_step (> 0),
#     v = v * learning_rate, and for tree 0 initial score + v,
# with G and H the np.sum (float64, pairwise) of the weighted gradients and
# hessians of the leaf's rows in row order, rows whose gradient or hessian is
# not finite left out. The gradients are LightGBM's expressions in double, on
# the labels and weights as LightGBM holds them (float32), at the raw margin of
# the earlier iterations (the initial scores for the first). A leaf no row
# reaches, with no finite row, or whose H + reg_lambda is 0 keeps its value.
#
# Exactness: every step is an IEEE operation the native code does in the same
# order, so with exp=libm_exp (the C library's exp, as the module calls it) the
# leaves are bit for bit; numpy's own np.exp may differ from the C library's by
# up to 1 ulp per call (its SIMD exp on some CPUs; measured), so with
# exp=np.exp a leaf agrees to LGB_NEWTON_RTOL (64 ulp of 1) times its scale
# lr * sum(|g| + |h| + |w| (1 + |y|)) / (H + lambda) over its rows, which bounds
# what an ulp of each exp moves G and H (see lgb_newton_scale).

LGB_NEWTON = ("binary", "cross_entropy", "poisson", "gamma", "tweedie", "multiclass", "multiclassova")
LGB_NEWTON_RTOL = 64 * 2.0**-52
LGB_NEWTON_PARAMS = {
    "max_delta_step": (["max_delta_step", "max_tree_output", "max_leaf_output"], 0.0),
    "sigmoid": (["sigmoid"], 1.0),
    "scale_pos_weight": (["scale_pos_weight"], 1.0),
    "is_unbalance": (["is_unbalance", "unbalance", "unbalanced_sets"], 0.0),
    "poisson_max_delta_step": (["poisson_max_delta_step"], 0.7),
    "tweedie_variance_power": (["tweedie_variance_power"], 1.5),
}


def _libm_exp(x):
    try:
        return math.exp(x)
    except OverflowError:
        return math.inf


libm_exp = np.vectorize(_libm_exp, otypes=[np.float64])


def libm_expf(x):
    """The C library's expf (what XGBoost and the module call), element by
    element, as float32: numpy's float32 exp may differ from it by an ulp."""
    import ctypes
    import ctypes.util

    f = ctypes.CDLL(ctypes.util.find_library("m") or "libm.so.6").expf
    f.restype, f.argtypes = ctypes.c_float, [ctypes.c_float]
    x = np.asarray(x, np.float32)
    return np.array([f(float(v)) for v in x.ravel()], np.float32).reshape(x.shape)


def lgb_newton_param(booster, key, text):
    """params[key] or under an alias, else the model text's [key: value], else
    LightGBM's default; as a float (a flag's text true/false as 1/0)."""
    names, default = LGB_NEWTON_PARAMS[key]
    params = getattr(booster, "params", None) or {}
    v = next((params[n] for n in [key, *names] if n in params), None)
    if v is None:
        section = text.split("\nparameters:", 1)[1] if text and "\nparameters:" in text else ""
        for line in section.splitlines():
            line = line.strip()
            if line.startswith("[" + key + ":") and line.endswith("]"):
                v = line[len(key) + 2 : -1].strip()
    if v is None:
        return default
    if isinstance(v, str) and v.strip() in ("true", "True", "false", "False"):
        return 1.0 if v.strip() in ("true", "True") else 0.0
    return float(v)


def lgb_label_weights(is_pos, p):
    """(negative, positive) weights of a binary loss: LightGBM's label_weights_."""
    pos = int(np.count_nonzero(is_pos))
    neg = len(is_pos) - pos
    wn, wp = 1.0, 1.0
    if p["is_unbalance"] and pos > 0 and neg > 0:
        if pos > neg:
            wn = pos / neg
        else:
            wp = neg / pos
    return wn, wp * p["scale_pos_weight"]


def lgb_newton_gradients(objective, margin, label, w, p, exp=np.exp, since_4_0=True, since_4_4=True):
    """Weighted gradients and hessians, (n,) or (n, K) like `margin` (float64).
    `label` and `w` float32 (w None: 1), `p` the objective's parameters."""
    lab = label.astype(np.float64)
    w = np.ones(len(label)) if w is None else w.astype(np.float64)
    s = margin
    if objective in ("binary", "multiclassova"):
        sig = p["sigmoid"]
        cols = [s] if objective == "binary" else [s[:, k] for k in range(s.shape[1])]
        gs, hs = [], []
        for k, sk in enumerate(cols):
            if objective == "binary":
                is_pos = label > 0
            else:
                ok = np.isfinite(label) & (np.abs(label) < 2.0**31)
                is_pos = ok & (np.trunc(np.where(ok, label, 0)) == k)
            wn, wp = lgb_label_weights(is_pos, p)
            lv = np.where(is_pos, 1, -1)
            lw = np.where(is_pos, wp, wn)
            response = -lv * sig / (1.0 + exp(lv * sig * sk))
            a = np.abs(response)
            gs.append(response * lw * w)
            hs.append(a * (sig - a) * lw * w)
        return (gs[0], hs[0]) if objective == "binary" else (np.stack(gs, 1), np.stack(hs, 1))
    if objective == "cross_entropy":
        if not since_4_4:
            z = 1.0 / (1.0 + exp(-s))
            return (z - lab) * w, z * (1.0 - z) * w
        hi = s > -37.0
        e = exp(np.where(hi, -s, s))
        one_minus = (np.float32(1.0) - label).astype(np.float64)  # a float subtraction in LightGBM
        g = np.where(hi, (one_minus - lab * e) / (1.0 + e) * w, (e - lab) * w)
        h = np.where(hi, e / ((1 + e) * (1 + e)) * w, e * w)
        return g, h
    if objective == "poisson":
        mds = p["poisson_max_delta_step"]
        if not since_4_0:
            return (exp(s) - lab) * w, exp(s + mds) * w
        e = exp(s)
        return (e - lab) * w, e * exp(np.float64(mds)) * w
    if objective == "gamma":
        e = exp(-s)
        return (1.0 - lab * e) * w, lab * e * w
    if objective == "tweedie":
        rho = p["tweedie_variance_power"]
        e1, e2 = exp((1 - rho) * s), exp((2 - rho) * s)
        return (-lab * e1 + e2) * w, (-lab * (1 - rho) * e1 + (2 - rho) * e2) * w
    if objective == "multiclass":
        K = s.shape[1]
        c = np.trunc(np.where(np.isfinite(label), label, -1))
        if np.any((c < 0) | (c >= K)):
            raise ValueError("refine_last_tree_lgb: a multiclass booster's labels are class numbers")
        wmax = s[:, 0]
        for k in range(1, K):
            wmax = np.where(s[:, k] < wmax, wmax, s[:, k])
        e = [exp(s[:, k] - wmax) for k in range(K)]
        wsum = np.zeros(len(s))
        for k in range(K):
            wsum = wsum + e[k]
        factor = K / np.float64(np.float32(K) - np.float32(1.0))
        g = np.stack([np.where(c == k, e[k] / wsum - 1.0, e[k] / wsum) * w for k in range(K)], 1)
        h = np.stack([(factor * (e[k] / wsum) * (1.0 - e[k] / wsum)) * w for k in range(K)], 1)
        return g, h
    raise ValueError(objective)


def lgb_newton_scale(g, h, label, w, lr, reg_lambda):
    """The scale of a leaf of these rows for the np.exp bound."""
    lab = np.abs(label.astype(np.float64))
    w = np.ones(len(lab)) if w is None else np.abs(w.astype(np.float64))
    den = np.sum(h) + reg_lambda
    return abs(lr) * np.sum(np.abs(g) + np.abs(h) + w * (1 + lab)) / abs(den)


def lgb_newton_last_tree(booster, X, y, weights=None, exp=np.exp, write=None, predict_kw=None):
    """refine_last_tree_lgb for the Newton objectives; each leaf written as
    `write(tree_id=, leaf_id=, value=)` (booster.set_leaf_output by default)."""
    import lightgbm as lgb

    predict_kw = predict_kw or {}
    num_trees = booster.num_trees()
    text = booster.model_to_string() if hasattr(booster, "model_to_string") else None
    objective = lgb_objective(booster, text).split(" ")[0]
    assert objective in LGB_NEWTON
    if not objective.startswith("multi"):
        K = 1
    elif text is not None:
        K = int(text.split("num_tree_per_iteration=", 1)[1].split("\n", 1)[0])
    else:
        K = int(booster.params["num_class"])
    iterations = num_trees // K
    tree_info = booster.dump_model(start_iteration=iterations - 1, num_iteration=1)["tree_info"]
    lr = lgb_hyperparameter(booster, "learning_rate", text)
    reg_lambda = lgb_hyperparameter(booster, "reg_lambda", text)
    reg_alpha = lgb_hyperparameter(booster, "reg_alpha", text)
    p = {key: lgb_newton_param(booster, key, text) for key in LGB_NEWTON_PARAMS}
    mds = p["max_delta_step"]
    leaves = booster.predict(X, start_iteration=iterations - 1, num_iteration=1, pred_leaf=True, **predict_kw)
    leaves = np.asarray(leaves, dtype=np.int64).reshape(len(leaves), K)
    label = np.ascontiguousarray(y, dtype=np.float32).reshape(-1)
    w = None if weights is None else np.ascontiguousarray(weights, dtype=np.float32).reshape(-1)
    n = len(leaves)
    if iterations == 1:
        inits = [lgb_initial_score(booster, tree_info[k]) for k in range(K)]
        margin = np.stack([np.full(n, v or 0.0) for v in inits], 1)
    else:
        inits = [None] * K
        raw = booster.predict(X, start_iteration=0, num_iteration=iterations - 1, raw_score=True, **predict_kw)
        margin = np.asarray(raw, dtype=np.float64).reshape(n, K)
    version = lgb.__version__
    g, h = lgb_newton_gradients(
        objective,
        margin[:, 0] if K == 1 else margin,
        label,
        w,
        p,
        exp=exp,
        since_4_0=not (version < "4.0.0"),
        since_4_4=not (version < "4.4.0"),
    )
    g, h = g.reshape(n, K), h.reshape(n, K)
    writes = []
    for k in range(K):
        finite = np.isfinite(g[:, k]) & np.isfinite(h[:, k])
        for leaf_id in range(tree_info[k]["num_leaves"]):
            rows = np.where((leaves[:, k] == leaf_id) & finite)[0]
            if len(rows) == 0:
                continue
            G, H = np.sum(g[rows, k]), np.sum(h[rows, k])
            den = H + reg_lambda
            if den == 0:
                continue
            v = -(soft_threshold(G, reg_alpha) / den)
            if mds > 0 and abs(v) > mds:
                v = np.sign(v) * mds
            v = v * lr
            if inits[k] is not None:
                v = inits[k] + v
            writes.append((num_trees - K + k, leaf_id, v))
    for tree_id, leaf_id, v in writes:
        (write or booster.set_leaf_output)(tree_id=tree_id, leaf_id=leaf_id, value=v)
