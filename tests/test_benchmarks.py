"""The package's benchmarks at tiny sizes, and the model wrapper they train."""
import re

import numpy as np
import pandas as pd
import pytest

import kestrova as ks
from kestrova.util import test as bench


@pytest.fixture
def keep_threads():
    before = ks.util.util.get_numba_n_jobs()
    yield
    ks.set_numba_n_jobs(before)


def test_model_wrapper():
    lightgbm = pytest.importorskip("lightgbm")
    from kestrova.model import LGBModel

    params = LGBModel.get_params("params_1")
    params["n_estimators"] = 5
    params["n_jobs"] = 1
    assert LGBModel.get_params("params_1")["n_estimators"] != 5  # a copy each time
    rng = np.random.default_rng(0)
    X = rng.random((300, 3))
    Xy = {"X_train": X, "y_train": X.sum(1)}
    model = LGBModel(f_label=None)
    booster = model.train(Xy, params=params, kwargs={"free_Xy": False, "verbose": -1})
    assert isinstance(booster, lightgbm.Booster) and "X_train" in Xy
    assert model.predict(X).shape == (300,)
    with pytest.raises(KeyError):
        LGBModel.get_params("no_such_set")


def test_test_ks_tiny(capsys):
    dm, df_time, name_list = ks.test_ks(shape=(2, 3, 4), verbose=True, times=2)
    out = capsys.readouterr().out
    assert len(dm) == 24
    t0 = dm.get_cols_pandas(["di", "ti", "ii", "date"])
    assert t0["date"].tolist()[:12] == [20100101] * 12 and t0["date"].tolist()[12:] == [20100102] * 12
    assert list(df_time.columns) == ["name", "time"] and df_time["name"].tolist() == name_list
    assert name_list[-1] == "merge(T0.x<di__ ii>, x(di, ii), x(di, ii), gp(mean, x(di, ii), n1))"
    assert not any("median" in n or n.startswith("rank") for n in name_list)
    assert len(re.findall(r"^\[\+\] init = [01] \| ", out, re.M)) == 2
    assert re.search(r"^\[000\] ", out, re.M)
    a = ks.test_ks(shape=(1, 2, 3), times=1)[0].get_cols_numpy(["n1", "n2"])
    b = ks.test_ks(shape=(1, 2, 3), times=1)[0].get_cols_numpy(["n1", "n2"])
    assert np.array_equal(a, b)
    with pytest.raises(ValueError):
        ks.test_ks(times=0)


def test_test_ks_docstring():
    assert bench.test_ks.__doc__ == (
        "\n    dm, df_time, name_list = ks.test_ks(shape = (2, 25, 100), verbose = True, times = 1)"
        "\n    # shape = (1, 20000, 5000), t_mean = 0.1710\n    ")
    doc = bench.test_cpu.__doc__
    assert len(doc) == 1462 and doc.isascii() and doc.startswith("\n") and doc.endswith("\n    ")
    assert len(doc.split("\n")) == 58


def test_test_performerce_small(capsys, keep_threads):
    assert bench.test_performerce(3000.7, n_jobs=2) is None
    out = capsys.readouterr().out
    n = int(re.search(r"^name_list = (\d+)$", out, re.M).group(1))
    assert n > 100
    assert re.search(r"^name_list_log_abs = \d+$", out, re.M)
    for label in ("[+] time_fe_all  = ", "[+] time_log_abs = ", "[+] time_zscore_v = "):
        assert re.search("^" + re.escape(label) + r"[0-9.e-]+$", out, re.M)


def test_test_cpu_small(monkeypatch, keep_threads):
    """All three tasks, shrunk: the rows, their order and the worker counts."""
    from kestrova.model import LGBModel

    real_randn = np.random.randn
    monkeypatch.setattr(np.random, "randn", lambda *s: real_randn(*[min(k, 30) for k in s]))
    real_ks = ks.test_ks
    monkeypatch.setattr(ks, "test_ks", lambda shape, verbose, times: real_ks((1, 2, 3), verbose, times))
    real_rand = ks.util.npy_numba.np_random_randn
    monkeypatch.setattr(ks.util.npy_numba, "np_random_randn", lambda *s: real_rand(*[min(k, 200) for k in s]))
    real_train = LGBModel.train
    trained = []

    def small_train(self, Xy_dict, params=None, kwargs=None):
        trained.append((params["n_estimators"], params["n_jobs"], Xy_dict["X_train"].shape))
        return real_train(self, Xy_dict, params=dict(params, n_estimators=2, n_jobs=1), kwargs=kwargs)

    monkeypatch.setattr(LGBModel, "train", small_train)
    default = bench.test_cpu.__defaults__[0]
    df = bench.test_cpu()
    assert bench.test_cpu.__defaults__[0] is default and default == ["numba", "light", "fe_go"]
    assert list(df.columns) == ["task", "shape", "n_jobs", "time"]
    assert df["task"].tolist() == ["numba"] * 7 + ["light"] * 6 + ["fe_go"] * 9
    assert df["n_jobs"].tolist() == [1, 1, 8, 16, 32, 64, 120, 32, 64, 120, 32, 64, 120, 1] + [16, 32, 64, 120] * 2
    assert df["shape"].tolist()[13:] == [(1, 200, 500)] + [(1, 2000, 5000)] * 4 + [(1, 20000, 5000)] * 4
    assert ks.util.util.get_numba_n_jobs() == 120
    assert [t[:2] for t in trained] == [(500, 32), (500, 64), (500, 120)] * 2
    empty = bench.test_cpu(task_list=[])
    assert empty.empty and list(empty.columns) == ["task", "shape", "n_jobs", "time"]
    order = bench.test_cpu(task_list=["fe_go", "numba"])
    assert order["task"].tolist() == ["numba"] * 7 + ["fe_go"] * 9
