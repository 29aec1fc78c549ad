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
    train_param of the grow_colmaker updater, else of grow_quantile_histmaker,
    else of the first other grow_ updater (grow_histmaker for "approx")."""
    import xgboost as xgb

    gb = config["learner"]["gradient_booster"]
    if xgb.__version__ >= "2.0.0":
        p = gb["tree_train_param"]
    else:
        up = gb["updater"]
        named = [k for k in ("grow_colmaker", "grow_quantile_histmaker") if k in up]
        named += [k for k in up if k.startswith("grow_") and len(k) > 5]
        p = up[named[0]]["train_param"]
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


def xgb_last_round(booster, dmatrix, current_iteration=None):
    """refine_last_round_xgb_c: the whole-model document it loads into
    `booster` (a Newton step of the logistic or softmax loss per leaf)."""
    if current_iteration is None:
        current_iteration = booster.num_boosted_rounds() - 1
    y = dmatrix.get_label().astype(int)
    config = json.loads(booster.save_config())
    lr = np.float32(config["learner"]["gradient_booster"]["tree_train_param"]["learning_rate"])
    reg_alpha = np.float32(config["learner"]["gradient_booster"]["tree_train_param"]["reg_alpha"])
    reg_lambda = np.float32(config["learner"]["gradient_booster"]["tree_train_param"]["reg_lambda"])
    subbooster = booster[current_iteration]
    b_json = json.loads(subbooster.save_raw(raw_format="json"))
    trees = trees_of(b_json)
    leaves_all = [[i for i in range(len(t["parents"])) if i not in t["parents"]] for t in trees]
    leaf_preds = subbooster.predict(dmatrix, pred_leaf=True, strict_shape=True)[:, 0, :, 0]
    if len(trees) == 1:
        y_ohe = np.atleast_2d(y).T
        ct = 1
    else:
        y_ohe = np.eye(np.max(y) + 1)[y]
        ct = 2
    if current_iteration == 0:
        base_score_p = 0.5 if len(trees) == 1 else 1 / len(trees)
        grad = base_score_p - y_ohe
        hess = ct * base_score_p * (1 - base_score_p) * np.ones_like(y_ohe)
    else:
        p = booster[:current_iteration].predict(dmatrix, strict_shape=True)
        grad = p - y_ohe
        hess = ct * p * (1 - p)
    sc_all = [trees[i]["split_conditions"] for i in range(len(trees))]
    for i, (tree, leaves) in enumerate(zip(trees, leaves_all)):
        for leaf in leaves:
            leaf_ids = np.where(leaf_preds[:, i] == leaf)[0]
            g_sum = grad[leaf_ids, i].sum()
            g_sum = g_sum - reg_alpha * np.sign(g_sum - reg_alpha)
            h_sum = hess[leaf_ids, i].sum()
            sc_all[i][leaf] = -g_sum / (h_sum + reg_lambda) * lr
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
