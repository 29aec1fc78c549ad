"""Leaf refinement on data spread over a Dask cluster.

The functions here refine the same models as
:mod:`quorvanite.core.training.refinement`, with the same leaf formulas,
hyperparameters, refusals and write-back, from refinement data held as Dask
collections: dask arrays, or dask DataFrames and Series, partitioned alike.

A leaf's new value needs only sums over its rows. So every partition is
handled where it lives: the model, shipped once to each worker, routes the
partition's rows to their leaves and forms their residuals with the library's
own prediction, and one native pass adds up the partition's per-leaf sums.
Only those sums travel back (one or two hundred bytes per leaf), never rows; the
driver merges them, applies the leaf formula and writes the model.

The sums are exact: every product of residual and weight is formed in float64
and added without rounding into a fixed-size accumulator of integer digits
(``quorvanite.core.training._exact``); accumulators merge exactly, and each
sum is rounded once, to the nearest float64, at the end. The refined model is
therefore the same, bit for bit, however the data is partitioned, however many
workers there are and in whatever order their results arrive, and equal to
what ``math.fsum`` over all rows on one machine followed by the same leaf
formula gives. It can differ in the last bits from what the refinement module
writes, which sums with numpy's pairwise summation in the dtype numpy gives
(float32 for XGBoost's labels and predictions).

Non-finite values follow the refinement module's rules: XGBoost and LightGBM
rows whose residual is NaN or infinite, and decision-tree regressor rows whose
label is, are dropped from their leaf with their weights (they still count as
reaching it); a leaf (an output) left with no row keeps its value, like a leaf
no row reaches. Any other non-finite product enters the sum as IEEE
arithmetic would have it (NaN if a NaN or both infinities occur, else the
infinity), without rounding the finite part. Empty partitions contribute
nothing.

refine_trees_xgb and refine_trees_lgb refine every tree of a booster (or
those of its first n iterations) in order, each against the earlier trees as
refined, which is the model the training callbacks give: each partition keeps
its rows and their running margin on its worker between trees, and per tree
only that tree's per-leaf sums travel to the driver and its new values back.

The decisions of what is served or refused are the refinement module's own:
both take them, with their message texts, from one set of Python-free rules
(compiled into the refinement module and into ``_exact``, which exposes them
here), asked before anything is computed. Models whose leaf rule is a
quantile or median of the leaf's rows, which no sum over partitions gives,
are refused here and served by the refinement module on rows in memory.
"""

import json
import sys
import threading

import dask
import distributed
import numpy as np

from . import _exact
from . import refinement as _qr

__all__ = [
    "refine_tree_sklearn",
    "refine_last_tree_xgb",
    "refine_last_tree_lgb",
    "refine_trees_xgb",
    "refine_trees_lgb",
]

# Partials are merged in groups of this many: a tree of merges, so that no
# single task holds every partition's sums at once.
_MERGE_FAN_IN = 8


# A worker's tasks share the model shipped to it, and each prediction already
# runs on all of the worker's threads; so its tasks predict one at a time.
# LightGBM needs this: a prediction sets the booster's iteration range for
# the duration of the call, so two at once with different ranges (the leaf
# of the last tree, the sum of the earlier ones) give wrong values.
_PREDICT_LOCK = threading.Lock()


# ---- partitions ----


def _soft_threshold(s, alpha):
    """The L1 term on a leaf's sum, as the refinement module applies it: s -
    alpha above alpha, s + alpha below -alpha, else a zero of the type s +
    alpha has."""
    if s > alpha:
        return s - alpha
    if s < -alpha:
        return s + alpha
    w = s + alpha
    return w - w


def _is_dask_array(obj):
    return type(obj).__module__.startswith("dask.array") and hasattr(obj, "chunks")


def _is_dask_frame(obj):
    return type(obj).__module__.startswith("dask.dataframe") and hasattr(obj, "npartitions")


def _blocks(obj, what, matrix=False, columns=False):
    """The partitions of a Dask collection as delayed objects, in order, and
    their row counts where the collection knows them (else None).

    `matrix`: two-dimensional rows of features; `columns`: one column or one
    column per output. A dask array's column chunks are joined into one."""
    if _is_dask_array(obj):
        ndims = (2,) if matrix else (1, 2) if columns else (1,)
        if obj.ndim not in ndims:
            raise ValueError(_exact.dask_ndim(what, " or ".join(map(str, ndims)), obj.ndim))
        if obj.ndim == 2:
            if obj.numblocks[1] != 1:
                obj = obj.rechunk({1: -1})
            blocks = list(obj.to_delayed()[:, 0])
        else:
            blocks = list(obj.to_delayed())
        rows = tuple(obj.chunks[0])
        return blocks, None if any(np.isnan(r) for r in rows) else tuple(int(r) for r in rows)
    if _is_dask_frame(obj):
        return list(obj.to_delayed()), None
    in_memory = isinstance(obj, np.ndarray) or type(obj).__module__.startswith("pandas")
    raise TypeError(_exact.dask_not_a_collection(what, type(obj).__name__, in_memory))


def _aligned(named):
    """The partitions of every collection in `named` ((name, collection, kind)
    triples, collection None for an absent one) after checking that they are
    partitioned alike: the same number of partitions, and the same rows in each
    wherever both sides know them. Rows the collections do not know are
    checked on the workers. Returns {name: list of delayed or None}, and under
    "rows" the row count of each partition where any collection knows it
    (else None)."""
    out, counts, rows = {}, {}, {}
    for name, obj, kind in named:
        if obj is None:
            if name in ("X", "y"):
                raise TypeError(_exact.dask_missing(name))
            out[name] = None
            continue
        blocks, known = _blocks(obj, name, matrix=kind == "matrix", columns=kind == "columns")
        out[name], counts[name], rows[name] = blocks, len(blocks), known
    first = named[0][0]
    for name in counts:
        _exact.dask_check_partition_count(name, counts[name], first, counts[first])
        if rows[name] is not None and rows[first] is not None and rows[name] != rows[first]:
            raise ValueError(_exact.dask_partitioning(name, first, rows[name], rows[first]))
    out["rows"] = next((r for r in rows.values() if r is not None), None)
    return out


def _check_rows(index, X, **parts):
    """Raises ValueError when a partition's labels, weights or margins do not
    have the rows of its features."""
    n = X.shape[0]
    for name, part in parts.items():
        if part is not None:
            _exact.dask_check_partition_rows(index, name, len(part), n)


def _column(v, dtype=None):
    """A partition's labels or weights as a numpy array, by position."""
    a = v.to_numpy() if hasattr(v, "to_numpy") else np.asarray(v)
    return a if dtype is None else a.astype(dtype, copy=False)


def _merge(*partials):
    return _exact.merge(partials)


def _reduce(client, partials, extra=()):
    """Merges the per-partition partials in a tree of tasks and brings back only
    the merged partial; `extra` delayed objects are computed in the same graph
    and stay on the cluster as futures. Returns (partial, futures)."""
    level = list(partials)
    while len(level) > 1:
        level = [
            dask.delayed(_merge, pure=True)(*level[i : i + _MERGE_FAN_IN]) for i in range(0, len(level), _MERGE_FAN_IN)
        ]
    futures = client.compute([level[0], *extra])
    return futures[0].result(), futures[1:]


class _Sums:
    """A finished partial: per reached key (ascending) the rows, and per column
    the rows kept and the sum, correctly rounded; the weight sums when weighted."""

    def __init__(self, partial):
        nkeys, ncols, keys, rows, kept, sums, weights = _exact.finish(partial)
        self.keys = np.frombuffer(keys, np.int64)
        self.rows = np.frombuffer(rows, np.int64)
        self.kept = np.frombuffer(kept, np.int64).reshape(len(self.keys), ncols)
        self.sums = np.frombuffer(sums, np.float64).reshape(len(self.keys), ncols)
        self.weights = None if weights is None else np.frombuffer(weights, np.float64)

    def items(self):
        """(key, position) of every reached key, ascending."""
        return zip(self.keys.tolist(), range(len(self.keys)))


def _client(client):
    return distributed.default_client() if client is None else client


def _ship(client, model):
    """The model on every worker, once: a future of it, scattered by broadcast."""
    return client.scatter(model, broadcast=True, hash=False)


def _worker_threads():
    """The thread count of the worker running the task (1 outside a worker)."""
    try:
        return max(1, int(distributed.get_worker().state.nthreads))
    except (ValueError, AttributeError):
        return 1


# ---- scikit-learn decision trees ----


def _sklearn_layout(model, y):
    """How refine_tree_sklearn reads `y` for `model`: ("mean", None) for one
    mean per leaf, ("outputs", n) for one mean per output, ("classes",
    [classes of each output]) for a classifier. Raises what the refinement
    module raises for a `y` of the wrong shape."""
    classes = getattr(model, "classes_", None)
    if classes is not None:
        outputs = list(classes) if isinstance(classes, (list, tuple)) else [classes]
        _exact.sklearn_y_layout(True, len(outputs), y.shape)
        return "classes", [np.asarray(c) for c in outputs]
    n_outputs = int(model.n_outputs_)
    kind = _exact.sklearn_y_layout(False, n_outputs, y.shape)
    return kind, n_outputs if kind == "outputs" else None


def _class_positions(labels, classes, index, output, several):
    """The position in `classes` of every label; ValueError for one that is none of them."""
    pos = np.searchsorted(classes, labels)
    inside = pos < len(classes)
    ok = np.zeros(len(labels), dtype=bool)
    ok[inside] = classes[pos[inside]] == labels[inside]
    if not ok.all():
        row = int(np.argmin(ok))
        message = _exact.sklearn_unknown_label_message(labels[row], row, output, several)
        raise ValueError(f"{message} of partition {index}")
    return pos.astype(np.int64)


def _class_offsets(nnodes, outputs):
    """Where each output's (leaf, class) keys start after the leaves' own keys,
    and, last, the size of the whole key space."""
    offsets = [nnodes]
    for classes in outputs:
        offsets.append(offsets[-1] + nnodes * len(classes))
    return offsets


def _sklearn_check_model(model):
    """Refuses what refine_tree_sklearn does not serve on Dask data, before
    anything is computed: ensembles and other models without a tree
    (TypeError), and trees whose leaf value is no ratio of sums (ValueError)."""
    import sklearn.ensemble
    import sklearn.tree

    ensembles = [sklearn.ensemble.BaseEnsemble]
    for name in ("HistGradientBoostingRegressor", "HistGradientBoostingClassifier"):
        ensembles.append(getattr(sklearn.ensemble, name))
    if isinstance(model, tuple(ensembles)):
        raise TypeError(_exact.sklearn_ensemble_message(type(model).__name__))
    if not hasattr(model, "tree_") and not isinstance(model, sklearn.tree.BaseDecisionTree):
        raise TypeError(_exact.sklearn_not_served_message(type(model).__name__))
    criterion = getattr(model, "criterion", None)
    if getattr(model, "classes_", None) is None and _exact.sklearn_median_criterion(criterion):
        raise _rows_in_one_place("refine_tree_sklearn", f'a tree of criterion="{criterion}"', "median")


def _sklearn_partial(model, X, y, w, layout, index):
    """The partition's partial, in one pass: per leaf the sums of the finite
    labels (one column per output) and of their weights; for a classifier per
    leaf the weight, and per output the weight of each (leaf, class)."""
    _check_rows(index, X, y=y, weights=w)
    kind, extra = layout
    nnodes = int(model.tree_.node_count)
    y = _column(y)
    if w is not None:
        w = _column(w)
        _exact.sklearn_check_weights_shape(w.shape)
        if w.dtype not in (np.float32, np.float64):
            w = w.astype(np.float64)
    # An empty partition (a filtered frame, a 0-row chunk) reaches no leaf;
    # scikit-learn would refuse to apply the tree to it.
    leaves = np.empty(0, np.int64) if len(y) == 0 else np.ascontiguousarray(model.apply(X), dtype=np.int64)
    if kind == "classes":
        # One pass, each row to its leaf (the leaf's total weight) and to its
        # leaf and class of every output (the class weights).
        Y = y[:, None] if y.ndim == 1 else y
        offsets = _class_offsets(nnodes, extra)
        keys = np.empty((len(leaves), 1 + len(extra)), dtype=np.int64)
        keys[:, 0] = leaves
        for k, classes in enumerate(extra):
            pos = _class_positions(Y[:, k], classes, index, k, len(extra) > 1)
            keys[:, 1 + k] = offsets[k] + leaves * len(classes) + pos
        return _exact.leaf_sums(keys, offsets[-1], (), w, False)
    if y.dtype not in (np.float32, np.float64):
        y = y.astype(np.float64)
    cols = [y] if y.ndim == 1 else [y[:, k] for k in range(y.shape[1])]
    if w is not None:
        # A row whose label is not finite leaves its output's sums with its
        # weight: per output, the weight of the rows kept, as the exact sum of
        # 1 * weight over the rows where that output's label is finite.
        cols += [np.where(np.isfinite(c), 1.0, np.nan) for c in cols]
    return _exact.leaf_sums(leaves, nnodes, cols, w, True)


def _stores_fractions():
    import sklearn

    return _exact.sklearn_stores_fractions(sklearn.__version__)


def _zero_weights():
    return ZeroDivisionError(_exact.sklearn_zero_weights_message())


def refine_tree_sklearn(client, model, X, y, weights=None):
    """Refines a fitted scikit-learn decision tree in place from Dask data, as
    refinement.refine_tree_sklearn does, and returns it.

    client: a dask.distributed.Client, or None for the default client.
    X: a dask array (rows x features) or dask DataFrame; y: a dask array (one
    column, or one per output) or dask Series/DataFrame; weights: optional, a
    dask array or Series. All partitioned alike.

    Each reached leaf gets the weighted mean of its labels (a multi-output
    regressor given one column per output, one mean per output; a classifier
    its weighted class frequencies, or class weights before scikit-learn 1.4),
    with both sums exact and rounded once to float64; a regressor's rows whose
    label is not finite are left out with their weights. Every check runs, and
    every leaf's value is computed, before the first is written: a label that
    is none of the classes, misshapen or misaligned data (a multi-output
    regressor given one column), and a leaf whose weights sum to zero
    (ZeroDivisionError) leave the tree untouched. Ensembles are refused with
    TypeError, criterion="absolute_error" trees (whose leaf value is a
    weighted median) with ValueError."""
    client = _client(client)
    _sklearn_check_model(model)
    parts = _aligned([("X", X, "matrix"), ("y", y, "columns"), ("weights", weights, "vector")])
    layout = _sklearn_layout(model, y)
    shipped = _ship(client, model)
    w_parts = parts["weights"] or [None] * len(parts["X"])
    partials = [
        dask.delayed(_sklearn_partial, pure=True)(shipped, xp, yp, wp, layout, i)
        for i, (xp, yp, wp) in enumerate(zip(parts["X"], parts["y"], w_parts))
    ]
    merged, _ = _reduce(client, partials)
    del shipped

    kind, extra = layout
    value = model.tree_.value
    leaf = model.tree_.children_left == -1
    writes = []
    if kind == "classes":
        sums = _Sums(merged)
        fractions = _stores_fractions()
        nnodes = len(leaf)
        offsets = _class_offsets(nnodes, extra)
        found = dict(sums.items())

        def weight(key):
            i = found.get(key)
            if i is None:
                return np.float64(0.0)
            return np.float64(sums.weights[i]) if sums.weights is not None else np.float64(sums.rows[i])

        for t, i in sums.items():
            if t >= nnodes:
                break
            if not leaf[t]:
                continue
            total = weight(t)
            if total == 0:
                raise _zero_weights()
            for k, classes in enumerate(extra):
                counts = [weight(offsets[k] + t * len(classes) + c) for c in range(len(classes))]
                writes.append(((t, k, slice(0, len(classes))), [c / total for c in counts] if fractions else counts))
    else:
        sums = _Sums(merged)
        outputs = 1 if kind == "mean" else extra
        for t, i in sums.items():
            if not leaf[t]:
                continue
            for k in range(outputs):
                # An output no row with a finite label reaches keeps its value.
                if sums.kept[i, k] == 0:
                    continue
                wsum = (
                    np.float64(sums.sums[i, outputs + k]) if sums.weights is not None else np.float64(sums.kept[i, k])
                )
                if wsum == 0:
                    raise _zero_weights()
                mean = np.float64(sums.sums[i, k]) / wsum
                writes.append(((t, k, 0), mean) if kind == "outputs" else (t, [mean]))
    for index, v in writes:
        value[index] = v
    return model


# ---- XGBoost ----


def _dict_path(doc, *keys):
    for k in keys:
        if not isinstance(doc, dict) or k not in doc:
            return None
        doc = doc[k]
    return doc


def _xgb_hyperparameters(config):
    """(learning_rate, reg_alpha, reg_lambda) as numpy.float32, read where the
    refinement module reads them: the rules name the entry by the release."""
    import xgboost as xgb

    gb = config["learner"]["gradient_booster"]
    # The updaters are read only when the release keeps the hyperparameters there.
    source = _exact.xgb_hyperparameter_source(xgb.__version__, (name for name in gb["updater"]))
    p = gb[source] if source == "tree_train_param" else gb["updater"][source]["train_param"]
    return tuple(np.float32(p[k]) for k in ("learning_rate", "reg_alpha", "reg_lambda"))


def _xgb_leaf_values(sc, leaves, sums, lr, reg_alpha, reg_lambda):
    """Sets in `sc` (a tree's split_conditions) the value of every leaf of
    `leaves` that a row with a finite residual reaches, as the refinement
    module forms it from its sums: T(S) / (n + reg_lambda) * lr."""
    reached = dict(sums.items())
    for node in leaves:
        i = reached.get(node)
        # A leaf no row reaches, or none with a finite residual, keeps its value.
        if i is None or sums.kept[i, 0] == 0:
            continue
        v = np.float64(sums.sums[i, 0])
        v = _soft_threshold(v, reg_alpha)
        divisor = int(sums.kept[i, 0]) + reg_lambda
        if divisor == 0:
            continue
        sc[node] = v / divisor * lr


def _xgb_tree_max_delta_step(config):
    """The tree parameter max_delta_step as numpy.float32, read where the
    learning rate is; 0 (no clamp) where there is none."""
    import xgboost as xgb

    gb = config["learner"]["gradient_booster"]
    source = _exact.xgb_hyperparameter_source(xgb.__version__, (name for name in gb["updater"]))
    p = gb[source] if source == "tree_train_param" else gb["updater"][source]["train_param"]
    return np.float32(p["max_delta_step"]) if "max_delta_step" in p else np.float32(0)


def _xgb_objective_params(config):
    """(scale_pos_weight, Poisson's max_delta_step, tweedie_variance_power) as
    numpy.float32 from the objective's configuration, XGBoost's defaults for
    the sections it has not."""
    obj = config["learner"]["objective"]

    def read(section, key, default):
        p = obj.get(section)
        return np.float32(p[key]) if isinstance(p, dict) and key in p else np.float32(default)

    return (
        read("reg_loss_param", "scale_pos_weight", 1),
        read("poisson_regression_param", "max_delta_step", 0.7),
        read("tweedie_regression_param", "tweedie_variance_power", 1.5),
    )


def _xgb_newton_leaf_values(sc, leaves, sums, lr, reg_alpha, reg_lambda, max_delta_step):
    """Sets in `sc` the value of every leaf of `leaves` that a row with a
    finite gradient pair reaches, as the refinement module forms it from the
    sums G and H of the pairs: -T(G) / (H + reg_lambda), clamped to
    +-max_delta_step where that is above 0, times lr. A leaf without such rows,
    or whose H + reg_lambda is 0, keeps its value."""
    reached = dict(sums.items())
    for node in leaves:
        i = reached.get(node)
        if i is None or sums.kept[i, 0] == 0:
            continue
        G, H = np.float64(sums.sums[i, 0]), np.float64(sums.sums[i, 1])
        divisor = H + reg_lambda
        if divisor == 0:
            continue
        step = -_soft_threshold(G, reg_alpha) / divisor
        if max_delta_step > 0 and np.abs(step) > max_delta_step:
            step = np.copysign(max_delta_step, step)
        sc[node] = step * lr


def _xgb_base_score(doc):
    return np.float32(_exact.xgb_base_score_text(doc["learner"]["learner_model_param"]["base_score"]))


def _n_columns(X):
    if _is_dask_array(X):
        return X.shape[1] if X.ndim == 2 else None
    return len(X.columns) if hasattr(X, "columns") else None


def _xgb_partial(shipped, X, y, w, margin, iteration, base_score, nnodes, index):
    """The partition's leaf sums of weighted finite residuals, and its residuals."""
    import xgboost as xgb

    booster, sub = shipped.boosters() if isinstance(shipped, _ShippedXGB) else shipped
    _check_rows(index, X, y=y, weights=w, base_margin=margin)
    # What a DMatrix keeps: float32 labels, weights and margins.
    y = _column(y, np.float32)
    w = None if w is None else _column(w, np.float32)
    margin = None if margin is None else _column(margin, np.float32)
    if len(y) == 0:
        # An empty partition (a filtered frame, a 0-row chunk) reaches no
        # leaf; XGBoost would not predict on it.
        leaves = np.empty(0, np.int64)
        earlier = np.empty(0, np.float32)
    else:
        dm = xgb.DMatrix(X, base_margin=margin, nthread=_worker_threads())
        with _PREDICT_LOCK:
            leaves = sub.predict(dm, pred_leaf=True)
            earlier = None if iteration == 0 else booster.predict(dm, iteration_range=(0, iteration))
        leaves = np.ascontiguousarray(leaves.reshape(len(leaves), -1)[:, 0], dtype=np.int64)
    if iteration == 0:
        # Before the first tree the booster predicts the matrix's margin where
        # it has one, else its base score.
        earlier = base_score if margin is None else margin
    targets = y - earlier
    return _exact.leaf_sums(leaves, nnodes, (targets,), w, True), targets


class _ShippedXGB:
    """An XGBoost booster and its one-iteration slice as they travel to the
    workers: raw model bytes, loaded once per worker, predicting on the
    worker's own thread count.

    A worker process receives the loaded pair (the pickle loads it). Workers
    that are threads of the client's process receive this object itself,
    never pickled, and load the pair once from it, for all of them."""

    def __init__(self, booster, sub):
        self.raw = bytes(booster.save_raw(raw_format="ubj"))
        self.sub = bytes(sub.save_raw(raw_format="ubj"))
        self._loaded = None
        self._lock = threading.Lock()

    def __reduce__(self):
        return _load_xgb, (self.raw, self.sub)

    def boosters(self):
        """The (booster, slice) pair, loaded at the first call."""
        with self._lock:
            if self._loaded is None:
                self._loaded = _load_xgb(self.raw, self.sub)
            return self._loaded


def _load_xgb(*raws):
    import xgboost as xgb

    boosters = []
    for raw in raws:
        b = xgb.Booster(model_file=bytearray(raw))
        b.set_param({"nthread": _worker_threads()})
        boosters.append(b)
    return tuple(boosters)


def refine_last_tree_xgb(client, booster, X, y, weights=None, base_margin=None, current_iteration=None):
    """Refines the tree of one iteration of an XGBoost booster in place from
    Dask data, as refinement.refine_last_tree_xgb does with a DMatrix of the
    same rows, and returns (booster, residuals).

    X: a dask array or DataFrame of features (each partition becomes a DMatrix
    on its worker, missing values NaN); y, weights, base_margin: dask arrays or
    Series, partitioned like X. Labels and weights are taken as float32, as a
    DMatrix stores them. current_iteration: the newest by default.

    Leaf value T(S) / (n + reg_lambda) * learning_rate from the booster's
    configuration, with S the exact weighted sum of the leaf's finite residuals
    rounded once to float64, n their count and T the soft threshold at
    reg_alpha; a leaf with no finite residual keeps its value. The residuals
    (labels less the earlier iterations' prediction; for iteration 0, less the
    base margin where one is given, else the base score) are returned as a float32 dask array backed by the partitions
    computed on the workers, which keep them while it is referenced.

    The same boosters as the refinement module's are refused with the same
    ValueError before anything is computed or written, and so are the
    objectives reg:absoluteerror and reg:quantileerror (their leaf rule is a
    quantile); rows whose lengths differ between X, y, weights and base_margin
    raise ValueError before anything is written."""
    try:
        return _refine_last_tree_xgb(client, booster, X, y, weights, base_margin, current_iteration)
    except Exception as e:
        _note_xgb_wrapper(e, booster)
        raise


def _note_xgb_wrapper(e, booster):
    """The note the refinement module gives when the booster is one of
    XGBoost's scikit-learn wrappers (xgboost.dask's among them)."""
    xgb = sys.modules.get("xgboost")
    model = getattr(xgb, "XGBModel", None)
    if isinstance(model, type) and isinstance(booster, model):
        note = _exact.xgb_wrapper_note(type(booster).__name__)
        if note not in getattr(e, "__notes__", ()):
            e.add_note(note)


def _rows_in_one_place(function, what, rule, in_memory=None):
    """The refusal of a model whose leaf rule ("quantile", "median") no sum
    over partitions gives; `in_memory`: what serves it on rows in memory, where
    that is not the refinement module's namesake of `function`."""
    return ValueError(_exact.dask_rows_in_one_place(function, what, rule, in_memory or function))


def _refine_last_tree_xgb(client, booster, X, y, weights, base_margin, current_iteration):
    import xgboost as xgb

    client = _client(client)
    # The refinement module's steps and refusals, in its order, before any row is read.
    if current_iteration is None:
        current_iteration = booster.num_boosted_rounds() - 1
    rounds = getattr(booster, "num_boosted_rounds", None)
    if rounds is not None:
        _exact.xgb_check_iteration(current_iteration, rounds())
    config_text = booster.save_config()
    getattr(booster, "load_config")  # a booster without it fails here, as in the refinement module
    config = json.loads(config_text)
    objective = _dict_path(config, "learner", "objective", "name")
    _exact.xgb_check_kind(_dict_path(config, "learner", "gradient_booster", "name"), objective)
    if isinstance(objective, str) and _exact.xgb_leaf_rule(objective) == "quantile":
        raise _rows_in_one_place("refine_last_tree_xgb", f"objective {objective!r}", "quantile")
    lr, reg_alpha, reg_lambda = _xgb_hyperparameters(config)
    sub = booster[current_iteration]
    _exact.xgb_check_version(xgb.__version__)
    doc = json.loads(sub.save_raw(raw_format="json"))
    trees = doc["learner"]["gradient_booster"]["model"]["trees"]
    _exact.xgb_check_trees(current_iteration, len(trees))
    tree = trees[-1]
    _exact.xgb_check_leaf_vector(current_iteration, _dict_path(tree, "tree_param", "size_leaf_vector"))
    parents = tree["parents"]
    is_parent = set(parents)
    leaves = [i for i in range(len(parents)) if i not in is_parent]
    base_score = _xgb_base_score(doc)
    columns, features = _n_columns(X), booster.num_features()
    if columns is not None:
        _exact.xgb_check_columns(columns, features)
    parts = _aligned(
        [("X", X, "matrix"), ("y", y, "vector"), ("weights", weights, "vector"), ("base_margin", base_margin, "vector")]
    )

    shipped = _ship(client, _ShippedXGB(booster, sub))
    n = len(parts["X"])
    none = [None] * n
    outs = [
        dask.delayed(_xgb_partial, pure=True, nout=2)(
            shipped, xp, yp, wp, mp, int(current_iteration), base_score, len(parents), i
        )
        for i, (xp, yp, wp, mp) in enumerate(
            zip(parts["X"], parts["y"], parts["weights"] or none, parts["base_margin"] or none)
        )
    ]
    merged, residual_futures = _reduce(client, [o[0] for o in outs], [o[1] for o in outs])
    del shipped
    sums = _Sums(merged)

    sc = tree["split_conditions"]
    _xgb_leaf_values(sc, leaves, sums, lr, reg_alpha, reg_lambda)

    _qr.set_split_conditions(split_conditions=sc, booster=booster, tree_idx=current_iteration, copy=False)
    booster.load_config(config_text)

    import dask.array as da

    rows = parts["rows"] or [np.nan] * len(residual_futures)
    residuals = da.concatenate(
        [da.from_delayed(f, shape=(r,), dtype=np.float32) for f, r in zip(residual_futures, rows)]
    )
    return booster, residuals


# ---- LightGBM ----


def _lgb_initial_score(tree, boost_from_average):
    """The initial score LightGBM folded into tree 0 (its dump entry), or None,
    read where the rules say the refinement module reads it."""
    if not isinstance(tree, dict) or "tree_structure" not in tree or "num_leaves" not in tree:
        return None
    structure = tree["tree_structure"]
    field = _exact.lgb_initial_score_field(tree["num_leaves"] == 1, tree.get("shrinkage") == 1, boost_from_average)
    value = structure.get(field) if field is not None and isinstance(structure, dict) else None
    if type(value) not in (float, int):
        return None
    score = float(value)
    return score if _exact.lgb_keeps_initial_score(score) else None


def _lgb_hyperparameter(booster, key, text):
    """booster.params[key]; where it is missing, LightGBM's own name and
    aliases for it in booster.params; then the value the parameters section
    of the model text `text` holds, as a float; only where none exists, the
    KeyError of the exact key, with the refinement module's note."""
    params = booster.params
    try:
        return params[key]
    except KeyError as e:
        for name in _exact.lgb_param_names(key):
            if name in params:
                return params[name]
        value = _exact.lgb_model_text_param(text, key)
        if value is not None:
            return float(value)
        for note in _exact.lgb_missing_hyperparameter_notes(key):
            e.add_note(note)
        raise


def _lgb_partial(booster, X, y, w, num_trees, first_tree, init, num_leaves, index):
    """The partition's leaf sums of (weighted) finite targets."""
    _check_rows(index, X, y=y, weights=w)
    y = _column(y)
    if len(y) == 0:
        # An empty partition reaches no leaf; LightGBM would not predict on it.
        leaves, earlier = np.empty(0, np.int64), np.empty(0, np.float64)
    else:
        threads = _worker_threads()
        with _PREDICT_LOCK:
            leaves = booster.predict(
                X, start_iteration=num_trees - 1, num_iteration=1, pred_leaf=True, num_threads=threads
            )
            earlier = (
                None
                if first_tree
                else booster.predict(X, start_iteration=0, num_iteration=num_trees - 1, num_threads=threads)
            )
        leaves = np.ascontiguousarray(np.asarray(leaves).reshape(len(leaves), -1)[:, 0], dtype=np.int64)
    if first_tree:
        targets = y if init is None else y - init
    else:
        targets = y - earlier
    targets = np.asarray(targets)
    if targets.dtype not in (np.float32, np.float64):
        targets = targets.astype(np.float64)
    w = None if w is None else _column(w)
    if w is not None and w.dtype not in (np.float32, np.float64):
        w = w.astype(np.float64)
    return _exact.leaf_sums(leaves, num_leaves, (targets,), w, True)


def _lgb_leaf_values(sums, lr, reg_alpha, reg_lambda, init):
    """(leaf, value) of every leaf a row with a finite target reaches, as the
    refinement module forms it from its sums: T(S) / (n + reg_lambda) * lr,
    plus the initial score `init` where the tree holds one."""
    values = []
    for leaf_id, i in sums.items():
        kept = int(sums.kept[i, 0])
        # A leaf no row with a finite target reaches keeps its value.
        if kept == 0:
            continue
        v = np.float64(sums.sums[i, 0])
        v = _soft_threshold(v, reg_alpha)
        denominator = kept + reg_lambda
        v = (v / denominator) * lr
        if init is not None:
            v = init + v
        values.append((leaf_id, v))
    return values


def _lgb_param(booster, key, text, otherwise):
    """An objective's parameter as the refinement module reads it: under
    `key`, LightGBM's name or an alias in booster.params, else the model
    text's parameters section; a number as a float, a flag's text true/false
    as 1/0; `otherwise` where none is given."""
    params = getattr(booster, "params", None) or {}
    names = [name for name in (key, *_exact.lgb_param_names(key)) if name in params]
    v = params[names[0]] if names else _exact.lgb_model_text_param(text, key)
    if v is None:
        return otherwise
    if isinstance(v, str):
        t = v.strip()
        if t in ("true", "True"):
            return 1.0
        if t in ("false", "False"):
            return 0.0
    return float(v)


def _lgb_newton_leaf_values(sums, lr, reg_alpha, reg_lambda, max_delta_step, init):
    """(leaf, value) of every leaf a row with a finite gradient and hessian
    reaches, as the refinement module forms it from their sums G and H:
    -(T(G) / (H + reg_lambda)), clamped to +-max_delta_step where that is
    above 0, times lr, plus the initial score `init` where the tree holds one;
    a leaf whose H + reg_lambda is 0 keeps its value."""
    values = []
    for leaf_id, i in sums.items():
        if int(sums.kept[i, 0]) == 0:
            continue
        G, H = np.float64(sums.sums[i, 0]), np.float64(sums.sums[i, 1])
        denominator = H + reg_lambda
        if denominator == 0:
            continue
        v = -(_soft_threshold(G, reg_alpha) / denominator)
        if max_delta_step > 0 and abs(v) > max_delta_step:
            v = np.sign(v) * max_delta_step
        v = v * lr
        if init is not None:
            v = init + v
        values.append((leaf_id, v))
    return values


def _lgb_model_text(booster, last_only=False):
    """The booster's tree count and model text (of its last iteration alone
    with `last_only`); an LGBMModel passed for the booster gets the note
    naming booster_."""
    try:
        num_trees = booster.num_trees()
        if last_only:
            return num_trees, booster.model_to_string(num_iteration=1, start_iteration=num_trees - 1)
        return num_trees, booster.model_to_string()
    except AttributeError as e:
        import lightgbm as lgb

        if isinstance(booster, lgb.LGBMModel):
            e.add_note(_exact.lgb_wrapper_note())
        raise


def refine_last_tree_lgb(client, booster, X, y, weights=None):
    """Refines the last tree of a LightGBM booster in place from Dask data, as
    refinement.refine_last_tree_lgb does, and returns the booster.

    X: a dask array or DataFrame of features; y and weights (optional): dask
    arrays or Series partitioned like X, taken by position.

    Leaf value T(S) / (n + reg_lambda) * learning_rate, the three read from
    booster.params under those names, else under LightGBM's own name or an
    alias of it, else from the model text's parameters section; S is the exact
    (weighted) sum of the leaf's finite targets rounded once to float64, n
    their count and T the soft threshold at reg_alpha; a leaf with no finite
    target keeps its value. For the booster's first tree the initial score it
    holds is taken off the labels and added back. The same boosters as the
    refinement module's are refused with the same ValueError, and so are the
    objectives regression_l1, quantile and mape (their leaf rule is a
    quantile); misaligned data raises ValueError; all before anything is
    written. Leaves are then written one by one through
    refinement.lgb_set_leaf_output."""
    client = _client(client)
    num_trees, text = _lgb_model_text(booster, last_only=True)
    objective, rule, boost_from_average = _exact.lgb_check_model_text(text)
    if rule == "quantile":
        raise _rows_in_one_place("refine_last_tree_lgb", f"objective '{objective}'", "quantile")
    first_tree = num_trees == 1
    tree_info = booster.dump_model(start_iteration=num_trees - 1, num_iteration=1)["tree_info"]
    num_leaves = int(tree_info[0]["num_leaves"])
    init = _lgb_initial_score(tree_info[0], boost_from_average) if first_tree else None
    lr = _lgb_hyperparameter(booster, "learning_rate", text)
    reg_lambda = _lgb_hyperparameter(booster, "reg_lambda", text)
    reg_alpha = _lgb_hyperparameter(booster, "reg_alpha", text)
    parts = _aligned([("X", X, "matrix"), ("y", y, "vector"), ("weights", weights, "vector")])

    shipped = _ship(client, booster)
    none = [None] * len(parts["X"])
    partials = [
        dask.delayed(_lgb_partial, pure=True)(shipped, xp, yp, wp, num_trees, first_tree, init, num_leaves, i)
        for i, (xp, yp, wp) in enumerate(zip(parts["X"], parts["y"], parts["weights"] or none))
    ]
    merged, _ = _reduce(client, partials)
    del shipped
    sums = _Sums(merged)

    for leaf_id, v in _lgb_leaf_values(sums, lr, reg_alpha, reg_lambda, init):
        _qr.lgb_set_leaf_output(booster, tree_id=num_trees - 1, leaf_id=leaf_id, value=v)
    return booster


# ---- every tree in order ----
#
# refine_trees_xgb and refine_trees_lgb refine the trees of iterations 0, 1,
# ... in order, each against the earlier trees as refined, as the training
# callbacks do. Each partition is read once, where dask computes it, and its
# rows stay on that worker from then on: a partition's state is its rows and
# their running margin, the prediction of the trees refined so far in the
# library's own order and precision. Per tree, every worker holding
# partitions runs one task over them: it adds the previous tree's new values
# to the margins (by the leaves it kept), routes the rows through this tree
# alone, and forms the per-leaf exact sums; a second task hands only those
# sums to the driver, which merges them, applies the leaf formula and ships
# the tree's new values with the next tree's task.
#
# The states are futures of the worker's tasks, pinned to it while it lives
# (allow_other_workers: where it is lost, dask recomputes them elsewhere from
# their lineage, the partition's inputs and the values shipped with each
# step). They pickle without their library objects (an XGBoost DMatrix is
# built again where one is unpickled), so spilling them to disk works.
#
# What the leaves need is a rule's: on the workers, the columns whose
# per-leaf exact sums it takes from a partition's labels and running margin
# (`columns`), and how a tree's values advance the margin (`advance`); on the
# driver, the leaf values from the merged sums. The regression objectives
# served take one column, the residuals, and the regularised mean of the
# one-tree functions. An objective refined by a Newton step takes two, its
# gradient and hessian at the margin, each row's weight already in them as
# the library puts it there (so the sums take them unweighted:
# `folds_weights`), and its leaf values from the two sums: the partials, the
# merge and the loop stay as they are.

_NO_LEAVES = np.empty(0, np.int64)


class _Rows:
    """A partition's rows on its worker: features as given, labels and
    weights as the library reads them; an XGBoost DMatrix of the features,
    built at first use and never pickled."""

    def __init__(self, X, y, w):
        self.X, self.y, self.w = X, y, w
        self.n = len(y)
        self._dmatrix = None
        self._lock = threading.Lock()

    def __getstate__(self):
        return {"X": self.X, "y": self.y, "w": self.w, "n": self.n}

    def __setstate__(self, state):
        self.__dict__.update(state)
        self._dmatrix = None
        self._lock = threading.Lock()

    def dmatrix(self):
        import xgboost as xgb

        with self._lock:
            if self._dmatrix is None:
                self._dmatrix = xgb.DMatrix(self.X, nthread=_worker_threads())
            return self._dmatrix

    def __sizeof__(self):
        size = sum(getattr(a, "nbytes", 0) for a in (self.X, self.y, self.w))
        # A DMatrix keeps about as many bytes again as dense float features.
        return size + (0 if self._dmatrix is None else getattr(self.X, "nbytes", 0))


class _State:
    """A partition between two trees: its rows, the running margin of the
    trees refined so far (None before the first, where the rule knows the
    start), and each row's leaf in the tree refined last."""

    __slots__ = ("rows", "margin", "leaves")

    def __init__(self, rows, margin, leaves):
        self.rows, self.margin, self.leaves = rows, margin, leaves

    def __getstate__(self):
        return (self.rows, self.margin, self.leaves)

    def __setstate__(self, state):
        self.rows, self.margin, self.leaves = state

    def __sizeof__(self):
        return sys.getsizeof(self.rows) + sum(getattr(a, "nbytes", 0) for a in (self.margin, self.leaves))


class _Shard:
    """The partitions one worker holds, after a tree: their states and the
    merged partial of their per-leaf sums for that tree."""

    def __init__(self, states, partial):
        self.states, self.partial = states, partial

    def __sizeof__(self):
        return sum(sys.getsizeof(s) for s in self.states) + len(self.partial)


class _XgbResiduals:
    """XGBoost's leaf rule for the objectives served, on the workers: the
    residual of label less margin, both float32 as XGBoost holds them; the
    margin starts at the base margin (else the base score) and adds each
    tree's float32 value in tree order, in float32, as XGBoost's predictor
    adds them."""

    folds_weights = False

    @staticmethod
    def columns(y, margin):
        return (y - margin,)

    @staticmethod
    def advance(margin, values, leaves):
        return margin + values[leaves]


class _LgbResiduals:
    """LightGBM's leaf rule for the objectives served, on the workers: the
    residual of label less margin in float64 (before the first tree, the
    label less the initial score tree 0 holds, in the label's type as the
    one-tree function forms it); the margin adds each tree's value to 0.0 in
    tree order, in double, as LightGBM's predictor does."""

    folds_weights = False

    def __init__(self, init):
        self.init = init

    def columns(self, y, margin):
        if margin is None:
            targets = y if self.init is None else y - self.init
        else:
            targets = y - margin
        targets = np.asarray(targets)
        if targets.dtype not in (np.float32, np.float64):
            targets = targets.astype(np.float64)
        return (targets,)

    @staticmethod
    def advance(margin, values, leaves):
        return (0.0 if margin is None else margin) + values[leaves]


class _XgbNewton:
    """XGBoost's Newton step, on the workers: each row's float32 gradient
    pair at the running margin, weighted, from the refinement module's row
    formulas; the margin starts at XGBoost's own margin before the trees and
    advances as for the residuals."""

    folds_weights = True

    def __init__(self, objective, params):
        self.objective, self.params = objective, tuple(float(p) for p in params)

    def columns(self, y, margin, w):
        c = np.ascontiguousarray
        w = None if w is None else c(w, np.float32)
        g, h = _exact.xgb_gradients(self.objective, *self.params, c(margin, np.float32), c(y, np.float32), w)
        return (np.frombuffer(g, np.float32), np.frombuffer(h, np.float32))

    advance = staticmethod(_XgbResiduals.advance)


class _LgbNewton:
    """LightGBM's Newton step of a single-output objective, on the workers:
    each row's double gradient and hessian at the running margin (the initial
    score tree 0 holds, else 0, before the first tree), labels and weights in
    float32 as LightGBM holds them; `counts` (positives, negatives) over every
    refinement row, for a binary loss's label weights."""

    folds_weights = True

    def __init__(self, objective, params, init):
        self.objective, self.params, self.init = objective, params, init
        self.counts = (0, 0)

    def columns(self, y, margin, w):
        c = np.ascontiguousarray
        if margin is None:
            margin = np.full(len(y), 0.0 if self.init is None else self.init, np.float64)
        w = None if w is None else c(w, np.float32)
        g, h = _exact.lgb_gradients(
            self.objective, *self.params, *self.counts, c(margin, np.float64), c(y, np.float32), w
        )
        return (np.frombuffer(g, np.float64), np.frombuffer(h, np.float64))

    advance = staticmethod(_LgbResiduals.advance)


def _label_counts(state):
    """(positives, rows) of a partition's labels as LightGBM counts them (float32 > 0)."""
    y = np.asarray(state.rows.y).astype(np.float32)
    return int(np.count_nonzero(y > 0)), len(y)


def _step(shard, values, rule, nkeys, route):
    """One tree on one worker's partitions (`shard`: a _Shard, or before the
    first tree the partitions' first states): the margins advance by the
    previous tree's `values` (None: no tree before), `route(rows)` gives
    each row's leaf in this tree, and the rule's columns are summed per leaf."""
    states = shard if isinstance(shard, list) else shard.states
    out, partials = [], []
    for s in states:
        margin = s.margin if values is None else rule.advance(s.margin, values, s.leaves)
        # An empty partition (a filtered frame, a 0-row chunk) reaches no
        # leaf; the libraries would not predict on it.
        leaves = route(s.rows) if s.rows.n else _NO_LEAVES
        if rule.folds_weights:
            # The weights are in the gradients already: the sums take them as they are.
            columns, w = rule.columns(s.rows.y, margin, s.rows.w), None
        else:
            columns, w = rule.columns(s.rows.y, margin), s.rows.w
        partials.append(_exact.leaf_sums(leaves, nkeys, columns, w, True))
        out.append(_State(s.rows, margin, leaves))
    return _Shard(out, _exact.merge(partials))


def _partial_of(shard):
    return shard.partial


def _leaf_column(leaves):
    return np.ascontiguousarray(np.asarray(leaves).reshape(len(leaves), -1)[:, 0], dtype=np.int64)


def _xgb_step(shard, values, rule, nnodes, raw):
    """A tree of XGBoost (`raw`: its one-iteration slice as a binary model)."""
    loaded = []

    def route(rows):
        if not loaded:
            loaded.extend(_load_xgb(raw))
        with _PREDICT_LOCK:
            return _leaf_column(loaded[0].predict(rows.dmatrix(), pred_leaf=True))

    return _step(shard, values, rule, nnodes, route)


def _lgb_step(shard, values, rule, num_leaves, booster, tree):
    """Tree `tree` of the LightGBM `booster`."""

    def route(rows):
        with _PREDICT_LOCK:
            leaves = booster.predict(
                rows.X, start_iteration=tree, num_iteration=1, pred_leaf=True, num_threads=_worker_threads()
            )
        return _leaf_column(leaves)

    return _step(shard, values, rule, num_leaves, route)


def _xgb_first_state(X, y, w, margin, index, base_score):
    """A partition's state before XGBoost's first tree: float32 labels and
    weights, as a DMatrix keeps them, and the base margin (else the base score)."""
    _check_rows(index, X, y=y, weights=w, base_margin=margin)
    y = _column(y, np.float32)
    w = None if w is None else _column(w, np.float32)
    start = np.full(len(y), base_score, np.float32) if margin is None else _column(margin, np.float32)
    return _State(_Rows(X, y, w), start, None)


def _lgb_first_state(X, y, w, index):
    """A partition's state before LightGBM's first tree: labels and weights
    by position, as the one-tree function reads them."""
    _check_rows(index, X, y=y, weights=w)
    y = _column(y)
    if w is not None:
        w = _column(w)
        if w.dtype not in (np.float32, np.float64):
            w = w.astype(np.float64)
    return _State(_Rows(X, y, w), None, None)


def _pinned(client, address, fn, *args):
    return client.submit(fn, *args, workers=[address], allow_other_workers=True, pure=False)


def _lost_note(e):
    """A note for the errors a worker lost mid-way gives."""
    import asyncio
    import concurrent.futures

    if isinstance(e, (distributed.KilledWorker, asyncio.CancelledError, concurrent.futures.CancelledError)):
        e.add_note(
            "a worker holding refinement rows was lost and they could not be computed again; nothing was written "
            "into the model: call again"
        )


def _in_order(client, first_states, count, submit_step, finish_tree, prepare=None):
    """Refines trees 0 to count - 1 in order.

    first_states: a delayed state per partition. submit_step(address, shard,
    values, k) submits tree k's task on the worker at `address`, given the
    worker's shard future (a list of state futures before the first tree) and
    the previous tree's values (None for k = 0). finish_tree(k, sums) turns
    tree k's merged sums into (values to ship, driver work to run while the
    workers compute the next tree, or None). prepare(futures), where given,
    runs on the computed first states before the first tree."""
    futures = client.compute(first_states)
    try:
        for f in futures:
            # Waits for the partition without bringing it back; its own error
            # (bad rows) raises here, before anything is written.
            if f.exception() is not None:
                f.result()
        if prepare is not None:
            prepare(futures)
        where = client.who_has(futures)
        shards = {}
        for f in futures:
            shards.setdefault(sorted(where[f.key])[0], []).append(f)
        del futures
        values, pending = None, None
        for k in range(count):
            shards = {a: submit_step(a, s, values, k) for a, s in shards.items()}
            partials = [_pinned(client, a, _partial_of, s) for a, s in shards.items()]
            if pending is not None:
                pending()
            values, pending = finish_tree(k, _Sums(_exact.merge(client.gather(partials))))
            del partials
        if pending is not None:
            pending()
    except BaseException as e:
        _lost_note(e)
        raise


def refine_trees_xgb(client, booster, X, y, weights=None, base_margin=None, n_refinement_steps="all"):
    """Refines the trees of an XGBoost booster's iterations in order, each
    against the earlier trees as refined, in place from Dask data, and
    returns the booster: what refinement.refine_last_tree_xgb on a DMatrix of
    the same rows gives for current_iteration = 0, 1, ... in turn, and so
    what RefinementCallbackXGB gives a training, with the sums exact.

    n_refinement_steps: "all" (every iteration), or a number n, refining the
    iterations below n as the training callbacks count them. X, y, weights
    and base_margin as for refine_last_tree_xgb.

    Each partition's rows stay on the worker that computes them, with their
    running margin (float32, from the base margin or base score, adding each
    refined tree's value in tree order, as XGBoost's predictor does); per
    tree, the workers route their rows through that tree only and send back
    per-leaf exact sums. Leaf value T(S) / (n + reg_lambda) * learning_rate
    from the booster's configuration, as refine_last_tree_xgb forms it; a
    leaf with no finite residual keeps its value. The objectives
    refine_last_tree_xgb refines by XGBoost's Newton step (binary:logistic,
    reg:logistic, binary:logitraw, count:poisson, reg:gamma, reg:tweedie) get
    it here too: each row's float32 gradient pair at the running margin
    (which starts at XGBoost's own margin before the trees), G and H their
    exact sums rounded once to float64, leaf value -T(G) / (H + reg_lambda)
    clamped to +-max_delta_step where that is above 0, times learning_rate;
    a leaf with no finite pair, or whose H + reg_lambda is 0, keeps its
    value. The refinements and checks
    are refine_last_tree_xgb's, made for every refined iteration before any
    row is read; nothing is written into the booster until every tree is
    refined, then all of it in one load, with the configuration put back."""
    try:
        return _refine_trees_xgb(client, booster, X, y, weights, base_margin, n_refinement_steps)
    except Exception as e:
        _note_xgb_wrapper(e, booster)
        raise


def _refine_trees_xgb(client, booster, X, y, weights, base_margin, steps):
    import xgboost as xgb

    client = _client(client)
    _exact.check_refinement_steps(steps)
    rounds = booster.num_boosted_rounds()
    _exact.xgb_check_iteration(0, rounds)
    config_text = booster.save_config()
    getattr(booster, "load_config")  # a booster without it fails here, as in the refinement module
    config = json.loads(config_text)
    objective = _dict_path(config, "learner", "objective", "name")
    _exact.xgb_check_kind(_dict_path(config, "learner", "gradient_booster", "name"), objective, True)
    if isinstance(objective, str) and _exact.xgb_leaf_rule(objective) == "quantile":
        raise _rows_in_one_place(
            "refine_trees_xgb", f"objective {objective!r}", "quantile", "refine_last_tree_xgb, iteration by iteration"
        )
    newton = isinstance(objective, str) and _exact.xgb_newton_objective(objective)
    lr, reg_alpha, reg_lambda = _xgb_hyperparameters(config)
    max_delta_step = _xgb_tree_max_delta_step(config)
    _exact.xgb_check_version(xgb.__version__)
    count = _exact.refined_count(steps, rounds)
    doc = json.loads(booster.save_raw(raw_format="json"))
    trees = doc["learner"]["gradient_booster"]["model"]["trees"]
    per_iteration = len(trees) // rounds if len(trees) % rounds == 0 else len(trees)
    for k in range(count):
        _exact.xgb_check_trees(k, per_iteration)
        _exact.xgb_check_leaf_vector(k, _dict_path(trees[k], "tree_param", "size_leaf_vector"))
    base_score = _xgb_base_score(doc)
    columns, features = _n_columns(X), booster.num_features()
    if columns is not None:
        _exact.xgb_check_columns(columns, features)
    parts = _aligned(
        [("X", X, "matrix"), ("y", y, "vector"), ("weights", weights, "vector"), ("base_margin", base_margin, "vector")]
    )
    if count == 0:
        return booster

    if newton:
        # XGBoost's margin before the trees: the base score as its objective
        # turns it into a margin, asked of XGBoost (the first tree with zero
        # leaves predicts it); a base margin given stands in for it.
        rule = _XgbNewton(objective, _xgb_objective_params(config))
        zeroed = booster[0]
        sc0 = list(trees[0]["split_conditions"])
        is_parent = set(trees[0]["parents"])
        for i in range(len(sc0)):
            if i not in is_parent:
                sc0[i] = 0.0
        _qr.set_split_conditions(split_conditions=sc0, booster=zeroed, tree_idx=0, copy=False)
        one = xgb.DMatrix(np.zeros((1, features), np.float32))
        base_score = np.float32(zeroed.predict(one, output_margin=True).reshape(-1)[0])
        del zeroed, one
    else:
        rule = _XgbResiduals()
    none = [None] * len(parts["X"])
    first = [
        dask.delayed(_xgb_first_state, pure=True)(xp, yp, wp, mp, i, base_score)
        for i, (xp, yp, wp, mp) in enumerate(
            zip(parts["X"], parts["y"], parts["weights"] or none, parts["base_margin"] or none)
        )
    ]
    slices = {}

    def tree_slice(k):
        if k not in slices:
            slices[k] = booster[k]
        return slices[k]

    def submit_step(address, shard, values, k):
        raw = bytes(tree_slice(k).save_raw(raw_format="ubj"))
        return _pinned(client, address, _xgb_step, shard, values, rule, len(trees[k]["parents"]), raw)

    # The new trees go into a copy, each while the workers compute the next;
    # the booster gets them all at the end.
    work = booster.copy()

    def finish_tree(k, sums):
        tree = trees[k]
        parents = tree["parents"]
        is_parent = set(parents)
        leaves = [i for i in range(len(parents)) if i not in is_parent]
        sc = tree["split_conditions"]
        if newton:
            _xgb_newton_leaf_values(sc, leaves, sums, lr, reg_alpha, reg_lambda, max_delta_step)
        else:
            _xgb_leaf_values(sc, leaves, sums, lr, reg_alpha, reg_lambda)
        # The values XGBoost stores for them (float32, as its reader makes
        # them of what the write gives it) are what its prediction adds:
        # written into the tree's own slice and read back from there.
        sub = slices.pop(k)
        _qr.set_split_conditions(split_conditions=sc, booster=sub, tree_idx=0, copy=False)
        stored = _exact.xgb_stored_values(bytes(sub.save_raw(raw_format="ubj")))
        if stored is None or len(stored) != 1:
            raise ValueError("XGBoost's binary model of a tree is not one this module reads")
        values = np.frombuffer(stored[0], np.float32)
        return values, lambda: _qr.set_split_conditions(split_conditions=sc, booster=work, tree_idx=k, copy=False)

    _in_order(client, first, count, submit_step, finish_tree)
    booster.load_model(bytearray(work.save_raw(raw_format="ubj")))
    booster.load_config(config_text)
    return booster


def _lgb_num_leaves(text, count):
    """The leaf counts of trees 0 to count - 1, from the model text."""
    import re

    found = dict(re.findall(r"^Tree=(\d+)\nnum_leaves=(\d+)$", text, flags=re.M))
    return [int(found[str(k)]) for k in range(count)]


def refine_trees_lgb(client, booster, X, y, weights=None, n_refinement_steps="all"):
    """Refines the trees of a LightGBM booster in order, each against the
    earlier trees as refined, in place from Dask data, and returns the
    booster: what RefinementCallbackLGB gives a training (whose trees LightGBM
    grows from its unrefined scores), with the sums exact.

    n_refinement_steps: "all" (every tree), or a number n, refining the trees
    of the iterations below n as the training callbacks count them. X, y and
    weights as for refine_last_tree_lgb.

    Each partition's rows stay on the worker that computes them, with their
    running margin (double, each refined tree's value added in tree order, as
    LightGBM's predictor does); per tree, the workers route their rows
    through that tree only and send back per-leaf exact sums. Leaf value
    T(S) / (n + reg_lambda) * learning_rate, the three read as
    refine_last_tree_lgb reads them; tree 0's targets are the labels less the
    initial score it holds, which its refined leaves keep; a leaf with no
    finite target keeps its value. The single-output objectives
    refine_last_tree_lgb refines by LightGBM's Newton step (binary,
    cross_entropy, poisson, gamma, tweedie) get it here too: each row's double
    gradient and hessian at the running margin (the initial score before tree
    0; binary's label weights from the label counts of every refinement row),
    G and H their exact sums rounded once to float64, leaf value
    -(T(G) / (H + reg_lambda)) clamped to +-max_delta_step where that is
    above 0, times learning_rate, plus tree 0's initial score; multiclass
    boosters are refused. The refusals and checks are
    refine_last_tree_lgb's, made before any row is read; the leaves are
    written through refinement.lgb_set_leaf_output once every tree is refined."""
    client = _client(client)
    _exact.check_refinement_steps(n_refinement_steps)
    num_trees, text = _lgb_model_text(booster)
    objective, rule, boost_from_average = _exact.lgb_check_model_text(text, True)
    if rule == "quantile":
        raise _rows_in_one_place(
            "refine_trees_lgb", f"objective '{objective}'", "quantile", "RefinementCallbackLGB, during training"
        )
    lr = _lgb_hyperparameter(booster, "learning_rate", text)
    reg_lambda = _lgb_hyperparameter(booster, "reg_lambda", text)
    reg_alpha = _lgb_hyperparameter(booster, "reg_alpha", text)
    count = _exact.refined_count(n_refinement_steps, num_trees)
    num_leaves = _lgb_num_leaves(text, count)
    init = None
    if count:
        tree0 = booster.dump_model(start_iteration=0, num_iteration=1)["tree_info"][0]
        init = _lgb_initial_score(tree0, boost_from_average)
    parts = _aligned([("X", X, "matrix"), ("y", y, "vector"), ("weights", weights, "vector")])
    if count == 0:
        return booster

    none = [None] * len(parts["X"])
    first = [
        dask.delayed(_lgb_first_state, pure=True)(xp, yp, wp, i)
        for i, (xp, yp, wp) in enumerate(zip(parts["X"], parts["y"], parts["weights"] or none))
    ]
    prepare = None
    if rule == "newton":
        import lightgbm as lgb

        version = lgb.__version__
        params = (
            _lgb_param(booster, "sigmoid", text, 1.0),
            _lgb_param(booster, "scale_pos_weight", text, 1.0),
            _lgb_param(booster, "is_unbalance", text, 0.0) != 0.0,
            _lgb_param(booster, "poisson_max_delta_step", text, 0.7),
            _lgb_param(booster, "tweedie_variance_power", text, 1.5),
            not version < "4.0.0",
            not version < "4.4.0",
        )
        max_delta_step = _lgb_param(booster, "max_delta_step", text, 0.0)
        leaf_rule = _LgbNewton(objective, params, init)

        def prepare(futures):
            # is_unbalance weighs a binary loss's classes by their counts over
            # every refinement row: counted on the workers before the first
            # tree (no other gradient needs them).
            if not params[2]:
                return
            counts = client.gather([client.submit(_label_counts, f, pure=False) for f in futures])
            positives = sum(p for p, _ in counts)
            leaf_rule.counts = (positives, sum(n for _, n in counts) - positives)

    else:
        leaf_rule = _LgbResiduals(init)
    shipped = _ship(client, booster)
    writes = []

    def submit_step(address, shard, values, k):
        return _pinned(client, address, _lgb_step, shard, values, leaf_rule, num_leaves[k], shipped, k)

    def finish_tree(k, sums):
        if rule == "newton":
            new = _lgb_newton_leaf_values(sums, lr, reg_alpha, reg_lambda, max_delta_step, init if k == 0 else None)
        else:
            new = _lgb_leaf_values(sums, lr, reg_alpha, reg_lambda, init if k == 0 else None)
        values = np.array([booster.get_leaf_output(k, leaf) for leaf in range(num_leaves[k])], np.float64)
        for leaf, v in new:
            values[leaf] = v
            writes.append((k, leaf, v))
        return values, None

    _in_order(client, first, count, submit_step, finish_tree, prepare)
    for k, leaf, v in writes:
        _qr.lgb_set_leaf_output(booster, tree_id=k, leaf_id=leaf, value=v)
    return booster
