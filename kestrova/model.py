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
    def __init__(self, f_label=None):
        self.f_label = f_label
        self.model = None

    @classmethod
    def get_params(cls, name="params_1"):
        if name not in _PARAMS:
            raise KeyError("unknown parameter set %r (known: %s)" % (name, ", ".join(sorted(_PARAMS))))
        return dict(_PARAMS[name])

    def train(self, Xy_dict, params=None, kwargs=None):
        import lightgbm as lgb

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

    def predict(self, X):
        if self.model is None:
            raise RuntimeError("LGBModel.predict: the model is not trained yet")
        return self.model.predict(X)
