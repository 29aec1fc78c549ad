"""The numpy formulations: each refinement written as straightforward numpy and
Python statements, one full comparison per leaf, the whole raw JSON model of
XGBoost parsed with json.loads. The module must equal them bit for bit, numpy
scalar types included. The tests compare the module with them, and the
benchmarks time them against it, so both use this one definition.

The libraries are imported where a formulation needs them, so that any of
them can be used in an environment that has only its own library.
"""
import json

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


def tree_refine(model, X, y, weights=None):
    """refine_tree_sklearn: every reached leaf gets the weighted mean of its rows'
    labels (a classifier its weighted class frequencies)."""
    from sklearn.tree._tree import TREE_LEAF

    y = y if isinstance(y, np.ndarray) else np.asarray(y)
    if weights is not None and not isinstance(weights, np.ndarray):
        weights = np.asarray(weights)
    if weights is None:
        weights = np.ones(len(y))
    leaf_ids = model.apply(X)
    node_idxs_dict = {}
    children = np.where(model.tree_.children_left == TREE_LEAF)[0]
    classes = getattr(model, "classes_", None)
    if classes is not None or (np.ndim(y) == 2 and y.shape[1] == getattr(model, "n_outputs_", None)):
        return tree_refine_per_output(model, y, weights, leaf_ids, children, classes)
    for t in children:
        node_idxs_dict[t] = np.where(leaf_ids == t)[0]
    for node, idxs in node_idxs_dict.items():
        if len(idxs) == 0:
            continue
        idxs = node_idxs_dict[node]
        targets_ = y[idxs]
        w_ = weights[idxs]
        average = np.average(targets_, weights=w_)
        model.tree_.value[node] = [average]
    return model


def tree_refine_per_output(model, y, weights, leaf_ids, children, classes):
    """A classifier (weighted class frequencies, or counts before scikit-learn
    1.4), or a regressor given one column of y per output (one mean each)."""
    if classes is None:
        outputs = [None] * model.n_outputs_
    else:
        outputs = classes if isinstance(classes, (list, tuple)) else [classes]
    Y = y[:, None] if y.ndim == 1 else y
    if Y.ndim != 2 or Y.shape[1] != len(outputs) or (classes is None and y.ndim != 2):
        raise ValueError("y must have one column per output of the tree")
    if weights.ndim != 1 or len(weights) != len(leaf_ids) or len(Y) != len(leaf_ids):
        raise ValueError("y and weights must have the rows of X")
    for k, cls in enumerate(outputs):
        if cls is not None and not np.isin(Y[:, k], cls).all():
            raise ValueError("y holds labels that are not among model.classes_")
    fractions = stores_fractions()
    for t in children:
        idxs = np.where(leaf_ids == t)[0]
        if len(idxs) == 0:
            continue
        targets_, w_ = Y[idxs], weights[idxs]
        if classes is None:
            model.tree_.value[t, :, 0] = [np.average(targets_[:, k], weights=w_) for k in range(len(outputs))]
            continue
        total = w_.sum()
        if total == 0:
            raise ZeroDivisionError("Weights sum to zero, can't be normalized")
        for k, cls in enumerate(outputs):
            counts = [w_[targets_[:, k] == c].sum() for c in cls]
            model.tree_.value[t, k, :len(cls)] = [c / total for c in counts] if fractions else counts
    return model


# ---- XGBoost ----

def trees_of(doc):
    """The list of trees in a parsed XGBoost JSON model."""
    return doc["learner"]["gradient_booster"]["model"]["trees"]


def xgb_hyperparameters(config):
    """(learning_rate, reg_alpha, reg_lambda) as float32 from a parsed training
    configuration: tree_train_param from XGBoost 2.0, before that the
    train_param of the grow_colmaker updater, else of grow_quantile_histmaker."""
    import xgboost as xgb

    gb = config["learner"]["gradient_booster"]
    if xgb.__version__ >= "2.0.0":
        p = gb["tree_train_param"]
    else:
        up = gb["updater"]
        p = up["grow_colmaker" if "grow_colmaker" in up else "grow_quantile_histmaker"]["train_param"]
    return tuple(np.float32(p[k]) for k in ("learning_rate", "reg_alpha", "reg_lambda"))


def xgb_last_tree(booster, dmatrix, current_iteration=None, hyper=None):
    """refine_last_tree_xgb up to the write-back: (targets, the iteration's new
    split_conditions with numpy scalars at the refined leaves). A leaf no row
    reaches, or whose divisor (finite rows + reg_lambda) is 0, keeps its value.
    `hyper` stands for the hyperparameters the configuration gives."""
    if current_iteration is None:
        current_iteration = booster.num_boosted_rounds() - 1
    weights = dmatrix.get_weight()
    y = dmatrix.get_label()
    if len(weights) == 0:
        weights = np.ones(len(y))
    lr, reg_alpha, reg_lambda = hyper or xgb_hyperparameters(json.loads(booster.save_config()))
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
        targets = y - base_score
    else:
        targets = y - booster.predict(dmatrix, iteration_range=(0, current_iteration))
    sc = last_tree["split_conditions"]
    for node, idxs in node_idxs.items():
        if len(idxs) == 0:
            continue
        t_, w_ = targets[idxs], weights[idxs]
        keep = ~(np.isnan(t_) | np.isinf(t_))
        t_, w_ = t_[keep], w_[keep]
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
        raise ValueError(f"{name}: the DMatrix has no labels; the step needs each row's class "
                         "(xgb.DMatrix(X, label=y))")
    if len(y) != rows:
        raise ValueError(f"{name}: the DMatrix has {len(y)} labels for {rows} rows; pass one class label per row")
    if classes == 1:
        bad = np.flatnonzero(~((y == 0) | (y == 1)))
        if len(bad):
            raise ValueError(f"{name}: a binary:logistic round is refined on labels 0 and 1; row {bad[0]} has "
                             f"label {float(y[bad[0]]):.9g}")
        return
    bad = np.flatnonzero(~((y >= 0) & (y < classes) & (np.floor(y) == y)))
    if len(bad):
        raise ValueError(f"{name}: a round of {classes} classes is refined on integer labels 0 to {classes - 1}; "
                         f"row {bad[0]} has label {float(y[bad[0]]):.9g}")
    missing = np.setdiff1d(np.arange(classes), y.astype(int))
    if len(missing):
        raise ValueError(f"{name}: no row of the DMatrix has class {missing[0]}; a round of {classes} classes is "
                         f"refined on rows of every class (labels 0 to {classes - 1})")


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
        raise ValueError(f"refine_last_round_xgb_c refines classifiers with one tree per class and round; round "
                         f"{current_iteration} has {len(trees)} trees for {max(num_class, 1)} "
                         f"class{'es' if num_class > 1 else ''} (num_parallel_tree={len(trees) // max(num_class, 1)})")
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


def lgb_last_tree(booster, X, y, weights=None, current_iteration=None, write=None, scored=None, initial=True,
                  predict_kw=None):
    """refine_last_tree_lgb; each leaf written as `write(tree_id=, leaf_id=, value=)`
    (booster.set_leaf_output by default).

    `current_iteration` decides nothing: the targets of the booster's first tree
    are the labels less the initial score it holds (the labels themselves with
    initial=False), those of any later tree the residuals of the trees before
    it. `scored` is the booster to read that score from when `booster` is a
    copy (a copy through the model text keeps internal values to six digits
    only). `predict_kw` goes to both predicts (a thread count: values do not
    depend on it). A leaf no row reaches, or without a finite target under
    reg_lambda 0, keeps its value."""
    y = y if isinstance(y, np.ndarray) else np.asarray(y)
    weights = weights if weights is None or isinstance(weights, np.ndarray) else np.asarray(weights)
    predict_kw = predict_kw or {}
    num_trees = booster.num_trees()
    tree_info = booster.dump_model(start_iteration=num_trees - 1, num_iteration=1)["tree_info"]
    num_leaves = tree_info[0]["num_leaves"]
    lr = booster.params["learning_rate"]
    reg_lambda = booster.params["reg_lambda"]
    reg_alpha = booster.params["reg_alpha"]
    predicted_leaves = booster.predict(X, start_iteration=num_trees - 1, num_iteration=1, pred_leaf=True,
                                       **predict_kw)
    if scored is not None:
        tree_info = scored.dump_model(start_iteration=num_trees - 1, num_iteration=1)["tree_info"]
    init = lgb_initial_score(scored or booster, tree_info[0]) if num_trees == 1 and initial else None
    if num_trees == 1:
        targets = y if init is None else y - init
    else:
        targets = y - booster.predict(X, start_iteration=0, num_iteration=booster.num_trees() - 1, **predict_kw)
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
        v = np.sum(targets_) if w_ is None else np.sum(targets_ * w_)
        v = soft_threshold(v, reg_alpha)
        # The module's choice: no finite target and no L2 term leaves the leaf alone.
        if len(targets_) == 0 and len(targets_) + reg_lambda == 0:
            continue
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
