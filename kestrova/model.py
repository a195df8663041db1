"""Model wrapper used by the machine benchmark and the example scripts: a thin layer
over gradient-boosted trees (lightgbm, the optional extra ``lgb``, imported only when a
model is trained) with named parameter sets.

``LGBModel(f_label)``: ``f_label`` names the features (None: lightgbm's defaults).
``LGBModel.get_params(name)``: a fresh copy of a named parameter set, which the caller
may change ("n_estimators" is the number of boosting rounds, "n_jobs" the threads).
``train(Xy_dict, params, kwargs)``: trains on ``Xy_dict["X_train"]``/``["y_train"]``
(and validates on "X_valid"/"y_valid" when present); ``kwargs["free_Xy"]`` true drops the
training arrays from the dictionary once the data set is built; ``kwargs["verbose"]`` > 0
logs the validation metric every that many rounds. ``predict(X)`` uses the trained model.
"""
from __future__ import annotations

from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from collections.abc import Mapping, MutableMapping, Sequence

    from numpy.typing import ArrayLike

    from ._typing import Array

_INSTALL_HINT = 'LGBModel needs lightgbm: install the extra with `pip install "kestrova[lgb]"`'


def _lightgbm() -> Any:
    """The lightgbm module, or ImportError naming the extra that installs it."""
    try:
        import lightgbm
    except ImportError as e:
        raise ImportError(_INSTALL_HINT) from e
    return lightgbm

_PARAMS = {
    "params_1": {
        "objective": "regression",
        "metric": "rmse",
        "boosting_type": "gbdt",
        "num_leaves": 255,
        "learning_rate": 0.05,
        "feature_fraction": 0.5,
        "bagging_fraction": 0.5,
        "bagging_freq": 1,
        "max_bin": 255,
        "seed": 42,
        "verbosity": -1,
        "n_estimators": 100,
        "n_jobs": -1,
    },
}


class LGBModel:
    """Gradient-boosted trees (lightgbm) behind two calls, ``train`` and ``predict``.

    Parameters
    ----------
    f_label : sequence of str, optional
        The feature names, one per column of the training matrix (None: lightgbm's
        own "Column_0", "Column_1", ...).

    Attributes
    ----------
    model : lightgbm.Booster or None
        The trained model, None until ``train`` has run.
    """

    def __init__(self, f_label: Sequence[str] | None = None) -> None:
        self.f_label = f_label
        self.model = None

    @classmethod
    def get_params(cls, name: str = "params_1") -> dict[str, Any]:
        """A fresh copy of the named parameter set, for the caller to change.

        "params_1": regression on the root mean squared error, 255 leaves, learning
        rate 0.05, half the features and rows per tree, seed 42; "n_estimators" is the
        number of boosting rounds (100), "n_jobs" the threads (-1: every core).
        Raises KeyError naming the known sets for an unknown ``name``.
        """
        if name not in _PARAMS:
            raise KeyError("unknown parameter set %r (known: %s)" % (name, ", ".join(sorted(_PARAMS))))
        return dict(_PARAMS[name])

    def train(self, Xy_dict: MutableMapping[str, Any], params: Mapping[str, Any] | None = None,
              kwargs: Mapping[str, Any] | None = None) -> Any:
        """Train on ``Xy_dict["X_train"]`` (rows x features) and ``["y_train"]``.

        Parameters
        ----------
        Xy_dict : dict
            "X_train" and "y_train"; with "X_valid" and "y_valid" as well, the model
            reports its metric on them (see ``kwargs["verbose"]``).
        params : dict, optional
            lightgbm parameters (None: ``get_params()``); "n_estimators" is the number
            of boosting rounds (default 100) and "n_jobs" the thread count.
        kwargs : dict, optional
            "free_Xy": True drops "X_train" and "y_train" from ``Xy_dict`` once the
            training set is built (to free their memory); "verbose": n > 0 logs the
            validation metric every n rounds.

        Returns
        -------
        lightgbm.Booster
            The trained model, also kept as ``self.model``.

        Raises
        ------
        ImportError
            lightgbm is not installed (``pip install "kestrova[lgb]"``).
        KeyError
            ``Xy_dict`` lacks "X_train" or "y_train".
        """
        lgb = _lightgbm()

        params = dict(self.get_params() if params is None else params)
        kwargs = dict(kwargs or {})
        num_boost_round = int(params.pop("n_estimators", 100))
        if "n_jobs" in params:
            params["num_threads"] = params.pop("n_jobs")
        feature_name = "auto" if self.f_label is None else list(self.f_label)
        ds_train = lgb.Dataset(Xy_dict["X_train"], Xy_dict["y_train"], feature_name=feature_name,
                               free_raw_data=bool(kwargs.get("free_Xy", False)))
        valid_sets, callbacks = [], []
        if "X_valid" in Xy_dict and "y_valid" in Xy_dict:
            valid_sets.append(lgb.Dataset(Xy_dict["X_valid"], Xy_dict["y_valid"], reference=ds_train))
            verbose = int(kwargs.get("verbose", -1))
            if verbose > 0:
                callbacks.append(lgb.log_evaluation(verbose))
        if kwargs.get("free_Xy", False):
            ds_train.construct()
            for key in ("X_train", "y_train"):
                Xy_dict.pop(key, None)
        self.model = lgb.train(params, ds_train, num_boost_round=num_boost_round,
                               valid_sets=valid_sets, callbacks=callbacks)
        return self.model

    def predict(self, X: ArrayLike) -> Array:
        """Predictions of the trained model for the rows of ``X`` (one value per row,
        float64). Raises RuntimeError before ``train`` has run."""
        if self.model is None:
            raise RuntimeError("LGBModel.predict: the model is not trained yet")
        return self.model.predict(X)
