from datetime import date as date, datetime as datetime, timedelta as timedelta
from typing import Any, Iterable as Iterable, List as List, Optional, Union as Union
import ctypes as ctypes
import json as json

import lightgbm as lgb
import numpy as np
import xgboost as xgb

TREE_LEAF: int
__test__: dict

def find_positions_in_array(a: Iterable, b: Iterable) -> np.ndarray:
    """For each element of `b`, its position in `a` (both are taken as arrays)."""

class NpEncoder(json.JSONEncoder):
    """JSON encoder that also writes numpy scalars and arrays, dates and durations."""

    def default(self, obj: Any) -> Any:
        """A JSON-encodable stand-in for a numpy, date or duration object; TypeError otherwise."""

def get_split_conditions(booster: xgb.Booster, tree_idx: int) -> Optional[List]:
    """Tree `tree_idx`'s per-node `split_conditions` (leaf values at leaves) from the raw JSON model."""

def set_split_conditions(
    split_conditions: List[float], booster: xgb.Booster, tree_idx: int, copy: bool = False
) -> xgb.Booster:
    """Replaces tree `tree_idx`'s `split_conditions`; in place, or in a new booster with `copy=True`."""

def refine_last_tree_xgb(
    booster: xgb.Booster, dmatrix: xgb.DMatrix, current_iteration: Optional[int] = None
) -> np.ndarray:
    """Refines the tree of one iteration (default: the newest) of a single-output booster, in
    place: regression objectives from the DMatrix's weighted residuals (returned), logistic,
    Poisson, gamma and Tweedie objectives by XGBoost's Newton step on its own gradients
    (the rows' weighted float32 gradients returned, NaN where a row was left out)."""

def refine_last_round_xgb_c(
    booster: xgb.Booster, dmatrix: xgb.DMatrix, current_iteration: Optional[int] = None
) -> None:
    """Refines every tree of one round (default: the last) of a `binary:logistic` or
    `multi:softprob` classifier by a Newton step on the log loss, in place."""

class RefinementCallbackXGB(xgb.callback.TrainingCallback):
    """`xgb.train` callback that refines the tree of every iteration, or of the first n.

    Training grows its trees as plain training does; the refined leaves are
    computed after each selected iteration and written when training ends."""

    def __init__(
        self, dmatrix: xgb.DMatrix, model_params: dict, n_refinement_steps: Union[int, str] = "all"
    ) -> None: ...
    def before_training(self, model: xgb.Booster) -> xgb.Booster:
        """Begins this training's refinements; returns the model."""
    def before_iteration(self, model: xgb.Booster, epoch: int, evals_log: Any) -> bool:
        """Keeps the configuration the iteration's tree is grown with; never stops training."""
    def after_iteration(self, model: xgb.Booster, epoch: int, evals_log: Any) -> None:
        """Computes iteration `epoch`'s refined leaves when selected, against the earlier trees as refined."""
    def after_training(self, model: xgb.Booster) -> xgb.Booster:
        """Writes every refined tree the model has, in one write; returns the model."""
    def __deepcopy__(self, memo: dict) -> "RefinementCallbackXGB":
        """An independent callback sharing the refinement matrix."""

def lgb_set_leaf_output(self: lgb.Booster, tree_id: int, leaf_id: int, value: float) -> lgb.Booster:
    """Sets one leaf value of a LightGBM booster through its native library; returns the booster."""

def refine_last_tree_lgb(
    booster: lgb.Booster, X: Any, y: Any, weights: Any = None, current_iteration: Optional[int] = None
) -> None:
    """Refines the last iteration of a LightGBM booster from X, y, in place: a regression
    tree from the weighted residuals, a classifier's or count model's trees (one per
    class for multiclass) by the Newton step of LightGBM's own gradients and hessians."""

class RefinementCallbackLGB:
    """`lgb.train` callback that refines the newest iteration's trees after every iteration, or the first n."""

    def __init__(
        self, X: Any, y: Any, sample_weight: Any = None, n_refinement_steps: Union[int, str] = "all"
    ) -> None: ...
    def __call__(self, env: Any) -> None:
        """Refines the booster's last iteration when `env.iteration` is selected."""

def refine_tree_sklearn(model: Any, X: Any, y: Any, weights: Any = None) -> Any:
    """Sets every reached leaf of a fitted scikit-learn tree to the weighted mean of its
    rows' labels (class frequencies for a classifier), in place; returns the model."""
