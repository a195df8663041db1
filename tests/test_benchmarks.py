"""The package's benchmarks at tiny sizes, and the model wrapper they train."""
import re
import types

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
    for bad, error in [(0, ValueError), (-1, ValueError), (1.5, TypeError), ("2", TypeError)]:
        with pytest.raises(error):
            ks.test_ks(shape=(1, 2, 3), times=bad)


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


@pytest.mark.parametrize("n, n_coh", [(5000, 1500), ("4018", 600)])
def test_test_performerce_table_and_steps(monkeypatch, capsys, n, n_coh):
    """The synthetic table, the mask, the sample and the order of steps, against a
    reference drawn independently, with the container and the utilities stubbed."""
    events = []

    class Container:
        def __init__(self, *args, **kwargs):
            events.append(("init", args, kwargs))

        def set_by_df(self, *args, **kwargs):
            events.append(("set_by_df", len(args), kwargs))
            self.df = args[0].copy()

        def sort_values(self, *args, **kwargs):
            events.append(("sort_values", args, kwargs))

        def set_mask(self, mask, mask_name):
            self.mask = np.asarray(mask)
            events.append(("set_mask", mask_name))

        def show_all_info(self):
            print("INFO")

        def fe_go(self, name_list, **kwargs):
            events.append(("fe_go", list(name_list), kwargs))
            print("FE_GO")

        def get_name_list_sel(self, name_list):
            return [x for x in name_list if not x.startswith("txt")]

        def dump(self, *args, **kwargs):
            events.append(("dump", args, kwargs))
            print("DUMP")

    fams = {k: types.SimpleNamespace(name_list=v) for k, v in [
        ("OP_1", ["neg(n1)", "txt(n1)"]), ("Pairix", ["add(n1, n2)"]), ("OP_m", ["sum3(n1, n2, n3)"]),
        ("OP_other", ["dt = to_date(date)"]),
        ("Cohortix", ["gp(mean, c%04d, n1)" % i for i in range(n_coh)])]}
    monkeypatch.setattr(bench, "Tabulon", Container)
    monkeypatch.setattr(bench, "api", types.SimpleNamespace(**fams))
    monkeypatch.setattr(bench, "set_numba_n_jobs", lambda k: events.append(("jobs", k)))
    monkeypatch.setattr(bench, "get_mem_cur", lambda: print("MEMCUR"))
    monkeypatch.setattr(bench, "get_mem_max", lambda: print("MEMMAX"))
    monkeypatch.setattr(bench.time, "sleep", lambda s: print("SLEEP", s))
    dms = []
    real_init = Container.__init__
    monkeypatch.setattr(Container, "__init__", lambda self, *a, **k: (dms.append(self), real_init(self, *a, **k))[1])

    assert bench.test_performerce(n, 3, "some/path") is None
    n = int(n)

    # reference: the same draws in the same order, the dates through datetime64 arithmetic
    np.random.seed(42)
    ref = {"c1": np.random.randint(0, 5000, n), "c2": np.random.randint(0, 100, n),
           "c3": np.random.randint(0, 10, n), "time": np.random.permutation(n),
           "n1": np.random.random(n), "n2": np.random.random(n),
           "n3": np.random.randint(0, 2, n), "n4": np.random.randint(0, 2, n)}
    days = np.arange(np.datetime64("2010-01-01"), np.datetime64("2021-01-01")).astype(str)
    k = n // 4018 + 1
    pos = np.random.permutation(4018 * k)[:n]
    ref_date = days[pos // k]
    np.random.random(42)
    coh = np.array(fams["Cohortix"].name_list)
    sample = sorted(coh[np.random.permutation(n_coh)][:1000].tolist())

    df = dms[0].df
    assert list(df.columns) == ["c1", "c2", "c3", "time", "n1", "n2", "n3", "n4", "date"]
    for col in ["c1", "c2", "c3", "time"]:
        assert df[col].dtype == np.int32 and np.array_equal(df[col].to_numpy(), ref[col])
    for col in ["n1", "n2", "n3", "n4"]:
        assert df[col].dtype == np.float32
        np.testing.assert_array_equal(df[col].to_numpy(), ref[col].astype(np.float32))
    assert df["date"].tolist() == ref_date.tolist()
    assert df["date"].value_counts().max() <= k
    np.testing.assert_array_equal(dms[0].mask, ref["c1"] < 1000)

    head = [e for e in events if e[0] != "fe_go"][:6]
    assert head == [("jobs", 3), ("init", (), {"verbose": False, "keep_space": True}), ("set_by_df", 1, {}),
                    ("sort_values", (["time", "c1"], [False, False]), {}), ("set_mask", "train"),
                    ("dump", ("some/path",), {})]
    fe = [e for e in events if e[0] == "fe_go"]
    names = ["neg(n1)", "txt(n1)", "add(n1, n2)", "sum3(n1, n2, n3)", "dt = to_date(date)"] + sample
    assert [e[1] for e in fe] == [
        names,
        ["numba_log_abs(" + x + ")" for x in names if x != "txt(n1)"],
        ["zscore_v(" + x + ", 0, 1)" for x in names if x != "txt(n1)"]]
    assert [e[2] for e in fe] == [{}, {"keep_name": True}, {"keep_name": True}]

    lines = capsys.readouterr().out.splitlines()
    assert [re.sub(r"^(\[\+\] time_.*= )[0-9.e-]+$", r"\1T", x) for x in lines] == [
        "INFO", "name_list = %d" % len(names), "FE_GO", "name_list_log_abs = %d" % (len(names) - 1),
        "FE_GO", "FE_GO", "INFO", "[+] time_fe_all  = T", "[+] time_log_abs = T", "[+] time_zscore_v = T",
        "DUMP", "SLEEP 5", "MEMCUR", "MEMMAX"]


def test_progress_bar_falls_back_to_the_plain_bar(monkeypatch):
    import tqdm
    import tqdm.notebook

    from kestrova.util import progress

    bar = progress.notebook_tqdm(range(3), total=3, disable=True)
    assert type(bar) is tqdm.tqdm and list(bar) == [0, 1, 2]

    def refuse(*args, **kwargs):
        raise ImportError("no widgets")

    monkeypatch.setattr(progress, "_in_notebook", lambda: True)
    monkeypatch.setattr(tqdm.notebook, "tqdm", refuse)
    bar = progress.notebook_tqdm(range(2), disable=True)
    assert type(bar) is tqdm.tqdm and list(bar) == [0, 1]


def test_test_ks_definition_list_skips_and_substitutions(monkeypatch, capsys):
    import kestrova.core.op

    class Recorder(ks.Tabulon):
        def fe_go(self, name_list, verbose=2, **kwargs):
            self.built = getattr(self, "built", []) + list(name_list)

        def drop(self, cols, verbose=True, **kwargs):
            self.dropped = getattr(self, "dropped", []) + list(cols)

    keys = ["op_1", "op_1_v", "pairix", "pairix_v", "op_3", "op_3_v", "op_m", "x", "roll", "agg", "gp",
            "roll_2", "agg_2", "gp_2", "merge"]
    fake = dict.fromkeys(keys, ())
    fake.update(op_1=["neg", "rank", "logic_q"], op_1_v=["zscore_v", "clip_v", "bin_v", "linear_v", "zscore_v"],
                pairix=["cmp_q"], op_3=["median3"], roll=["median", "mean"])
    monkeypatch.setattr(kestrova.core.op, "OP_DICT", fake)
    monkeypatch.setattr(ks, "Tabulon", Recorder)
    dm, df_time, run_list = ks.test_ks(shape=(1, 2, 2), verbose=True, times=1)
    merge = "merge(T0.x<di__ ii>, x(di, ii), x(di, ii), gp(mean, x(di, ii), n1))"
    expected = ["neg(n1)", "logic_q20(n1)", "zscore_v(n1, 0, 1)", "clip_v(n1, 0, 1)", "bin_v(n1, 100)",
                "linear_v(n1, 0.5, 0.5)", "zscore_v(n1, 0, 1)", "cmp_q(n1, n2)",
                "roll(mean, x(di, ii), n1, ti, 100)", merge]
    assert run_list == expected and df_time["name"].tolist() == expected
    assert dm.built == expected and dm.dropped == expected
    out = capsys.readouterr().out
    positions = re.findall(r"^\[(\d+)\] (.*?) time = \d+\.\d{3}$", out, re.M)
    assert [p for p, _ in positions] == ["000", "002", "003", "004", "005", "006", "007", "008", "011", "012"]
    assert [t.rstrip() for _, t in positions] == expected
    assert all(len(t) == 90 for _, t in positions if len(t.rstrip()) < 90)
    assert len(re.findall(r"^\[\+\] init = 0 \| [0-9.,]+, mean = [0-9.,]+$", out, re.M)) == 1
