"""The feature generator: definitions run end to end against numpy/pandas results,
output names, dispatch and twin choice, fitted parameters, operand binding, the
layouts handed to the group and merge operators, and the refusals."""
import subprocess
import sys

import numpy as np
import pandas as pd
import polars as pl
import pytest

import kestrova.core.op.Evalon as ev_module
from kestrova.core.Tabulon import Tabulon
from kestrova.core.op.Evalon import Evalon
from kestrova.util.const import CONST


def _col(dm, name, df_name="T0"):
    return dm.df_dict[df_name][name].to_numpy()


def _table(n=400, seed=7):
    rng = np.random.default_rng(seed)
    n1 = rng.standard_normal(n)
    n1[rng.random(n) < 0.1] = np.nan
    return pd.DataFrame({
        "c1": rng.integers(0, 20, n).astype(np.int32),
        "c2": rng.integers(0, 5, n).astype(np.int64),
        "time": rng.permutation(n).astype(np.int32),
        "n1": n1.astype(np.float32),
        "n2": rng.standard_normal(n).astype(np.float32),
        "n3": rng.integers(0, 2, n).astype(np.float32),
        "n4": rng.standard_normal(n).astype(np.float32),
        "date": pd.Series(pd.date_range("2010-01-01", periods=n, freq="D")).dt.strftime("%Y%m%d").astype(int).astype(np.int32),
        "flag": rng.random(n) < 0.5,
    })


@pytest.fixture
def dm():
    d = Tabulon(_table())
    d.set_mask(np.arange(400) % 3 == 0, "train")
    return d


@pytest.fixture
def numba_all():
    old = CONST.NUMBA_ALL
    yield
    CONST.NUMBA_ALL = old


def _rec(op, args, name=None, name_new=None, df_name="T0"):
    return {"name": name or "%s(%s)" % (op, ", ".join(map(str, args))), "name_new": name_new,
            "df_name": df_name, "op": op, "args": list(args)}


# definition, independent reference on the pandas table, tolerance
END_TO_END = [
    ("log_abs(n1)", lambda t: np.sign(t.n1) * np.log1p(t.n1.abs())),
    ("sigmoid(n2)", lambda t: 1 / (1 + np.exp(-t.n2.astype(float)))),
    ("clip_v(n1, 0, 1)", lambda t: t.n1.clip(0, 1)),
    ("linear_v(n1, 0.5, 0.5)", lambda t: t.n1 * 0.5 + 0.5),
    ("zscore_v(n1, 0, 2)", lambda t: t.n1 / 2),
    ("zscore_v(n2, mean, std)", lambda t: (t.n2 - t.n2.mean()) / t.n2.std(ddof=0)),
    ("fillna_v(n1, -1)", lambda t: t.n1.fillna(-1)),
    ("rank(n2)", lambda t: t.n2.rank(pct=True)),
    ("numba_sqrt(n3)", lambda t: np.sqrt(t.n3)),
    ("sum3(n1, n2, n3)", lambda t: t.n1 + t.n2 + t.n3),
    ("median3(n1, n2, n4)", lambda t: t[["n1", "n2", "n4"]].median(axis=1, skipna=False)),
    ("where3(n3, n1, n2)", lambda t: t.n1.where(t.n3 > 0, t.n2)),
    ("wmean3_v(n1, n2, n3, 0.2)", lambda t: 0.2 * t.n1 + 0.4 * t.n2 + 0.4 * t.n3),
    ("mean_m(n1, n2, n3, n4)", lambda t: t[["n1", "n2", "n3", "n4"]].mean(axis=1)),
    ("std_m(n4, n1)", lambda t: t[["n4", "n1"]].std(axis=1)),
    ("median_m(n1, n2, n3, n4)", lambda t: t[["n1", "n2", "n3", "n4"]].median(axis=1)),
    ("nonan_m(n1, n2)", lambda t: t[["n1", "n2"]].notna().sum(axis=1)),
    ("year(to_datetime(date))", lambda t: t.date // 10000),
    ("days_diff(to_datetime(date), 20100101)", lambda t: pd.Series(np.arange(len(t)), dtype=float)),
    ("substr(date_str(to_datetime(date)), 5, 7)", lambda t: (t.date // 100 % 100).map("%02d".__mod__)),
]


@pytest.mark.parametrize("numba", [False, True])
@pytest.mark.parametrize("definition,ref", END_TO_END, ids=[d for d, _ in END_TO_END])
def test_end_to_end_against_pandas(dm, numba_all, definition, ref, numba):
    CONST.NUMBA_ALL = numba
    t = _table()
    dm.fe_go([definition], verbose=0)
    got = dm.df_dict["T0"][definition]
    want = pd.Series(ref(t))
    if got.dtype == pl.Utf8:
        assert got.to_list() == want.to_list()
        return
    assert got.dtype in (pl.Float32, pl.Int32), got.dtype  # narrowed by the store
    np.testing.assert_allclose(got.to_numpy().astype(float), want.to_numpy(dtype=float),
                               rtol=2e-6, atol=2e-6, equal_nan=True)


def test_output_names_and_keep_name(dm):
    fe = _rec("neg", ["n2"], name="neg(n2)")
    Evalon.fe_generator(dm, fe)
    assert "neg(n2)" in dm.df_dict["T0"].columns
    Evalon.fe_generator(dm, dict(fe, name_new="m2"), keep_name=-1)
    np.testing.assert_array_equal(_col(dm, "m2"), -_table().n2)
    before = _col(dm, "n1").copy()
    Evalon.fe_generator(dm=dm, fe=dict(fe, name_new="alias"), keep_name=True)  # name_new loses
    np.testing.assert_array_equal(_col(dm, "n2"), -_table().n2)
    Evalon.fe_generator(dm, _rec("sum3", ["n4", "n3", "n1"]), np.int64(2))
    np.testing.assert_allclose(_col(dm, "n1"), _table().n4 + _table().n3 + before, equal_nan=True)
    Evalon.fe_generator(dm, _rec("neg", ["n3"], name="keep"), np.bool_(True))
    assert "keep" in dm.df_dict["T0"].columns  # numpy's boolean counts as no name choice
    with pytest.raises(TypeError, match="fe_generator"):
        Evalon.fe_generator(dm, fe, True, 0)
    with pytest.raises(TypeError, match="fe_generator"):
        Evalon.fe_generator(dm, fe, verbose=1)


def test_refusal_stores_nothing_and_holds_without_assertions(dm):
    cols = dm.df_dict["T0"].columns
    with pytest.raises(AssertionError, match=r"^bogus\(n1\), \[bogus\] is not valid!$"):
        Evalon.fe_generator(dm, _rec("bogus", ["n1"]))
    assert dm.df_dict["T0"].columns == cols
    code = ("import pytest, polars as pl\n"
            "from kestrova.core.op.Evalon import Evalon\n"
            "with pytest.raises(AssertionError):\n"
            "    Evalon.fe_generator(None, {'name': 'a', 'name_new': None, 'df_name': 'T0', 'op': 'bogus', 'args': []})\n")
    subprocess.run([sys.executable, "-O", "-c", code], check=True)


def test_zscore_agg_rewrite_matches_agg(dm, monkeypatch):
    calls = []

    class FakeCohortix:
        def agg(df, keys, cols, op, col_time, k, a, b, name, a_keys_DICT, mask):
            calls.append((df.columns, keys, cols, op))
            a.setdefault(name, True)
            a_keys_DICT[name] = np.unique(df[keys[0]].to_numpy())
            return np.zeros(len(df), np.float32)

    monkeypatch.setattr(ev_module, "Cohortix", FakeCohortix)
    fe = _rec("zscore_agg", ["n1", "c1", "mask=train"], name="za")
    Evalon.fe_generator(dm, fe)
    Evalon.fe_generator(dm, _rec("agg", ["zscore", "c1", "n1", "mask=train"], name="ag"))
    assert calls[0] == calls[1] == (["c1", "n1"], ["c1"], ["n1"], "agg_zscore")
    assert fe["args"] == ["n1", "c1", "mask=train"]  # the record keeps its own list
    Evalon.fe_generator(dm, dict(fe, name="zb"), True)
    assert "n1" in dm.df_dict["T0"].columns and _col(dm, "n1").max() == 0


def test_dispatch_order_and_twin_choice(dm, numba_all, monkeypatch):
    seen = []

    def spy(cls_name):
        def op(*a):
            seen.append(cls_name)
            return np.zeros(len(a[0]), np.float32)
        return op

    class FakePairix:
        op_list = ["abs", "add"]
        abs = add = staticmethod(spy("Pairix"))

    class FakePairixTwin:
        add = staticmethod(spy("Pairix_numba"))

    monkeypatch.setattr(ev_module, "Pairix", FakePairix)
    monkeypatch.setattr(ev_module, "Pairix_numba", FakePairixTwin)
    monkeypatch.setattr(ev_module.OP_1, "abs", spy("OP_1"))
    monkeypatch.setattr(ev_module.OP_1_numba, "abs", spy("OP_1_numba"))
    for flag in (False, True, False):
        CONST.NUMBA_ALL = flag
        Evalon.fe_generator(dm, _rec("abs", ["n1"]))  # listed by both: the unary family wins
        Evalon.fe_generator(dm, _rec("add", ["n1", "n2"]))
    assert seen == ["OP_1", "Pairix", "OP_1_numba", "Pairix_numba", "OP_1", "Pairix"]


def test_pairwise_operand_binding(dm, monkeypatch):
    got = []

    class FakePairix:
        op_list = ["div", "amean_v"]

        def div(x0, x1):
            got.append((x0, x1))
            return np.ones(len(x0) if isinstance(x0, np.ndarray) else len(x1), np.float64)

        def amean_v(x0, x1, v=0.5):
            got.append((x0, x1, v))
            return v * x0 + (1 - v) * x1

    monkeypatch.setattr(ev_module, "Pairix", FakePairix)
    Evalon.fe_generator(dm, _rec("div", ["n1", 1]))
    assert isinstance(got[-1][0], np.ndarray) and got[-1][1] == 1
    # missing values of the stored column arrive as NaN, in the column's own type
    assert got[-1][0].dtype == np.float32
    np.testing.assert_array_equal(got[-1][0], _table().n1)
    assert dm.df_dict["T0"]["div(n1, 1)"].dtype == pl.Float32
    Evalon.fe_generator(dm, _rec("div", [1, "n1"]))
    assert got[-1][0] == 1 and isinstance(got[-1][1], np.ndarray)
    Evalon.fe_generator(dm, _rec("amean_v", ["n1", "n2", 0.25]))
    assert got[-1][2] == 0.25
    n = len(got)
    with pytest.raises(KeyError, match="n9"):  # a misspelt column never reaches the operator
        Evalon.fe_generator(dm, _rec("div", ["n1", "n9"]))
    with pytest.raises(IndexError):
        Evalon.fe_generator(dm, _rec("div", ["n1"]))
    with pytest.raises(KeyError, match="n2"):  # columns of "T0" only bind on "T0"
        dm.df_dict["G"] = pl.DataFrame({"a": [1.0, 2.0]})
        Evalon.fe_generator(dm, _rec("div", ["a", "n2"], df_name="G"))
    assert len(got) == n


def test_zscore_fit_cache_and_masks(dm):
    t = _table()
    Evalon.fe_generator(dm, _rec("zscore_v", ["n2", 0, 1], name="z0"))
    assert dm.scaler.scale_DICT["T0.n2"] == {"mean": 0.0, "std": 1.0}
    Evalon.fe_generator(dm, _rec("zscore_v", ["n2", "mean", "std"], name="z1"))
    np.testing.assert_array_equal(_col(dm, "z1"), _col(dm, "z0"))  # the cache wins
    # masked fit on an int, a bool and a float column: whole column scored, mask rows fitted
    train = np.arange(400) % 3 == 0
    for c in ("c1", "flag", "n1"):
        Evalon.fe_generator(dm, _rec("zscore_v", [c, "mean", "std", "mask = train"], name="z_" + c))
        v = t[c].astype(float)
        mean, std = np.float32(v[train].mean()), np.float32(v[train].std(ddof=0))
        assert dm.scaler.scale_DICT["T0.%s.train" % c] == {"mean": float(mean), "std": float(std)}
        np.testing.assert_allclose(_col(dm, "z_" + c), (v - mean) / std, rtol=1e-5, equal_nan=True)
        np.testing.assert_array_equal(_col(dm, c), t[c])  # the operand column is untouched
    vs = Evalon.get_vs_zscore_v(dm, "T0", "x", "n4", [1.5, "std"])
    with pd.option_context("compute.use_bottleneck", False):  # sums as numpy sums them
        assert vs == (np.float32(1.5), np.float32(t.n4.std(ddof=0)))
    with pytest.raises(KeyError, match="nomask"):
        Evalon.get_vs_zscore_v(dm, "T0", "x", "n4", ["mean", "std", "mask=nomask"])
    with pytest.raises(ValueError):
        Evalon.get_vs_zscore_v(dm, "T0", "x", "n4", ["mean"])
    # a boolean column with nulls is fitted on its values, nulls left out
    dm.df_dict["T0"] = dm.df_dict["T0"].with_columns(
        pl.Series("bn", [True, None, False, True] * 100, dtype=pl.Boolean))
    assert Evalon.get_vs_zscore_v(dm, "T0", "x", "bn", ["mean", "std"]) == (np.float32(2 / 3),
                                                                         np.float32(np.std([1, 0, 1])))
    # a constant column has std 0: its z-score is 0, not an infinity
    dm.df_dict["T0"] = dm.df_dict["T0"].with_columns(pl.lit(3.0, pl.Float32).alias("k"))
    for flag in (False, True):
        CONST.NUMBA_ALL = flag
        try:
            Evalon.fe_generator(dm, _rec("zscore_v", ["k", "mean", "std"], name="zk"))
        finally:
            CONST.NUMBA_ALL = False
        np.testing.assert_array_equal(_col(dm, "zk"), 0)


def test_bin_bounds(dm):
    t = _table()
    Evalon.fe_generator(dm, _rec("bin_v", ["n2", 4]))
    train = np.arange(400) % 3 == 0
    lo, hi = t.n2[train].min(), t.n2[train].max()
    assert dm.scaler.scale_DICT["T0.bin_v(n2, 4)"] == {"min": float(lo), "max": float(hi)}
    want = np.clip(np.floor((t.n2 - lo) / (hi - lo) * 4), 0, 3)
    np.testing.assert_array_equal(_col(dm, "bin_v(n2, 4)"), want)
    Evalon.fe_generator(dm, _rec("bin_v", ["n2", 8]))
    assert "T0.bin_v(n2, 8)" in dm.scaler.scale_DICT
    # another frame fits on all its rows
    dm.df_dict["G"] = pl.DataFrame({"n2": [0.0, 10.0, 5.0]})
    assert Evalon.get_vs_bin_v(dm, "G", "b", "n2", [2]) == [2, 0.0, 10.0]


def test_group_id(dm, monkeypatch):
    seen = []

    class FakeCohortix:
        def x(df_keys):
            seen.append(df_keys.columns)
            return np.arange(len(df_keys), dtype=np.int32)

    monkeypatch.setattr(ev_module, "Cohortix", FakeCohortix)
    Evalon.fe_generator(dm, _rec("x", ["c2"]))  # one Int64 key: itself, as Int32
    assert dm.df_dict["T0"]["x(c2)"].dtype == pl.Int32
    np.testing.assert_array_equal(_col(dm, "x(c2)"), _table().c2)
    Evalon.fe_generator(dm, _rec("x", ["n3"]))
    Evalon.fe_generator(dm, _rec("x", ["c1", "c2"]))
    assert seen == [["n3"], ["c1", "c2"]]


class GroupSpy:
    """Stands in for the group family: records each call, groups by the key column."""

    def __init__(self):
        self.calls = []

    def __call__(self, df, keys, cols, op, col_time, k, idx, idx_p, name, a_keys_DICT, mask):
        self.calls.append(dict(columns=df.columns, keys=keys, cols=cols, op=op, col_time=col_time,
                               k=k, name=name, mask=mask))
        uniq = np.unique(df[keys[0]].to_numpy())
        if name not in idx:
            idx[name] = True
        a_keys_DICT[name] = uniq  # listed on every call, as the kernels list them
        if op.startswith("gp_"):
            return np.arange(len(uniq), dtype=np.float64)
        return np.zeros(len(df), np.float32)


@pytest.fixture
def group_spy(monkeypatch):
    spy = GroupSpy()

    class FakeCohortix:
        roll = agg = gp = staticmethod(spy)

    monkeypatch.setattr(ev_module, "Cohortix", FakeCohortix)
    return spy


# args, expected columns read, cols handed over, col_time, k, op text
GROUP_LAYOUTS = [
    ("roll", ["mean", "c1", "n1", "time", 100], ["c1", "n1", "time"], ["n1"], "time", 100, "roll_mean"),
    ("roll", ["corr", "c1", "n1", "n2", "time", 5], ["c1", "n1", "n2", "time"], ["n1", "n2"], "time", 5, "roll_corr"),
    ("roll", ["mean", "c1", "time", 5], ["c1", "time"], [], "time", 5, "roll_mean"),
    ("roll", ["mean", "c1", "n1", "n2", "n3", "time", 5], ["c1", "n1", "n2", "n3", "time"], ["n1", "n2", "n3"], "time", 5, "roll_mean"),
    ("roll", ["sum", "c1", "time", "n1", "time", 5], ["c1", "time", "n1"], ["time", "n1"], "time", 5, "roll_sum"),
    ("agg", ["mean", "c1", "n1", "mask=train"], ["c1", "n1"], ["n1"], None, None, "agg_mean"),
    ("agg", ["count", "c1", "c1"], ["c1"], ["c1"], None, None, "agg_count"),
    ("agg", ["cov", "c1", "n1", "n2"], ["c1", "n1", "n2"], ["n1", "n2"], None, None, "agg_cov"),
    ("agg", ["mean", "c1", "n1", "n2", "n3"], ["c1", "n1", "n2", "n3"], ["n1", "n2", "n3"], None, None, "agg_mean"),
    ("gp", ["mean", "c1", "n1"], ["c1", "n1"], ["n1"], None, None, "gp_mean"),
    ("gp", ["corr", "c1", "n1", "n2"], ["c1", "n1", "n2"], ["n1", "n2"], None, None, "gp_corr"),
]


@pytest.mark.parametrize("op,args,read,cols,col_time,k,op_text", GROUP_LAYOUTS)
def test_group_layouts(dm, group_spy, op, args, read, cols, col_time, k, op_text):
    Evalon.fe_generator(dm, _rec(op, args, name="f"))
    call = group_spy.calls[-1]
    assert (call["columns"], call["keys"], call["cols"], call["col_time"], call["k"], call["op"]) == (
        read, ["c1"], cols, col_time, k, op_text)
    assert call["name"] == "T0.c1"
    assert (call["mask"] is dm.masker.mask_DICT["train"]) == ("mask=train" in args)
    target = "T0.c1" if op == "gp" else "T0"
    assert "f" in dm.df_dict[target].columns
    assert dm.df_dict["T0.c1"]["c1"].dtype == pl.Int32  # key table typed like the key


def test_group_key_tables_and_frame_items(dm, group_spy):
    key = "x(c1, c2)"
    dm.df_dict["T0"] = dm.df_dict["T0"].with_columns((pl.col("c1") * 10 + pl.col("c2")).cast(pl.Int32).alias(key))
    Evalon.fe_generator(dm, _rec("gp", ["mean", key, "n1", "df_name = G1"], name="g1"))
    assert "T0.x<c1__ c2>" not in dm.df_dict and dm.df_dict["G1"].columns == [key, "g1"]
    assert dm.df_dict["G1"]["g1"].dtype == pl.Float64  # gp keeps the width of its result
    Evalon.fe_generator(dm, _rec("gp", ["mean", key, "n1", "n2", "G2"], name="g2"))
    # the key was grouped before: the new frame still gets its key column
    assert dm.df_dict["G2"].columns == [key, "g2"]
    Evalon.fe_generator(dm, _rec("agg", ["mean", key, "n2"], name="a2"))
    assert "T0.x<c1__ c2>" not in dm.df_dict and "a2" in dm.df_dict["T0"].columns


def test_group_argument_count_errors(dm, group_spy):
    cases = [
        ("gp", ["mean", "c1", "n1", "n2", "n3", "n4"]),
        ("gp", ["mean", "c1"]),
        ("agg", ["count", "c1", "n1", "n2", "n3"]),
        ("agg", ["nan", "c1"]),
        ("roll", ["mean"]),
    ]
    for op, args in cases:
        with pytest.raises(ValueError, match=r"^%s\(" % op):
            Evalon.fe_generator(dm, _rec(op, args))
    with pytest.raises(KeyError, match="nomask"):
        Evalon.fe_generator(dm, _rec("agg", ["mean", "c1", "n1", "mask=nomask"]))
    assert group_spy.calls == [] and "T0.c1" not in dm.df_dict


def test_get_df_name_keys():
    assert Evalon.get_df_name_keys("T0", ["x(di, ii)"]) == "T0.x<di__ ii>"
    assert Evalon.get_df_name_keys("T0", ["n1"]) == "T0.n1"
    assert Evalon.get_df_name_keys("f(a,b)", ["k"]) == "f<a__b>.k"
    with pytest.raises(TypeError):
        Evalon.get_df_name_keys("T0", [1])


class MergeSpy:
    def __init__(self):
        self.calls = []

    def merge_roll(self, df_L, keys_L, t_L, df_R, keys_R, t_R, col, op, win_k, idx, idx_p,
                   a_keys_DICT, name_L, name_R, shift_t, shift_k):
        self.calls.append(dict(L=df_L.columns, R=df_R.columns, keys_R=keys_R, op=op, win_k=win_k,
                               name_L=name_L, name_R=name_R, shift=(shift_t, shift_k), nR=len(df_R)))
        a_keys_DICT[name_L] = np.unique(df_L[keys_L[0]].to_numpy())
        a_keys_DICT[name_R] = np.unique(df_R[keys_R[0]].to_numpy())
        return np.zeros(len(df_L), np.float64)

    def merge(self, df_L, df_R, left_on, right_on, col):
        return df_L.join(df_R, left_on=left_on, right_on=right_on, how="left",
                         maintain_order="left")[col].to_numpy()


@pytest.fixture
def merge_spy(monkeypatch):
    spy = MergeSpy()
    monkeypatch.setattr(ev_module, "Cohortix", spy)
    return spy


def test_merge_roll_layouts(dm, merge_spy):
    Evalon.fe_generator(dm, _rec("merge_roll", ["mean", "c1", "time", "time", "n1", 5, 1, 2], name="m1"))
    c = merge_spy.calls[-1]
    assert (c["L"], c["R"], c["op"], c["win_k"], c["shift"]) == (
        ["c1", "time"], ["c1", "time", "n1"], "merge_roll_mean", 5, (1, 2))
    assert c["name_L"] == c["name_R"] == "T0.c1" and "T0.c1" in dm.df_dict
    assert dm.df_dict["T0"]["m1"].dtype == pl.Float32
    with pytest.raises(KeyError):  # 2.0 is no int: c1 is read as a frame name
        Evalon.fe_generator(dm, _rec("merge_roll", ["mean", "c1", "time", "time", "n1", 5, 1, 2.0]))
    Evalon.fe_generator(dm, _rec("merge_roll", ["max", "T0", "c1", "c1", "time", "time", "n2", 9, 3]))
    assert merge_spy.calls[-1]["shift"] == (3, 0)
    # another right-hand frame: its key table is named after it and typed from it
    dm.df_dict["R"] = pl.DataFrame({"k": pl.Series([1, 2, 3], dtype=pl.Int16),
                                    "t": [0, 1, 2], "v": [1.0, 2.0, 3.0]})
    Evalon.fe_generator(dm, _rec("merge_roll", ["sum", "R", "c1", "k", "time", "t", "v", 3, 0, 1]))
    c = merge_spy.calls[-1]
    assert (c["name_L"], c["name_R"], c["nR"], c["shift"]) == ("T0.c1", "R.k", 3, (0, 1))
    assert dm.df_dict["R.k"]["k"].dtype == pl.Int16
    n = len(merge_spy.calls)
    for args in (["mean"] * 7, ["mean"] * 11):
        with pytest.raises(ValueError, match="merge_roll"):
            Evalon.fe_generator(dm, _rec("merge_roll", args))
    assert len(merge_spy.calls) == n


def test_merge_brings_group_values_back(dm, merge_spy):
    dm.df_dict["T0.c1"] = pl.DataFrame({"c1": np.arange(20, dtype=np.int32),
                                        "g": np.arange(20, dtype=np.float64) * 2})
    Evalon.fe_generator(dm, _rec("merge", ["T0.c1", "c1", "c1", "g"], name="back"))
    np.testing.assert_array_equal(_col(dm, "back"), _table().c1 * 2)
    assert dm.df_dict["T0"]["back"].dtype == pl.Float32
    with pytest.raises(ValueError):
        Evalon.fe_generator(dm, _rec("merge", ["T0.c1", "c1", "c1"]))


def test_date_operand_forms(dm, monkeypatch):
    seen = {}

    class FakeOther:
        def year(s):
            seen["year"] = type(s)
            return np.zeros(len(s))

        def to_datetime(s):
            seen["to_datetime"] = type(s)
            return s

        def days_diff(s0, s1):
            seen["days_diff"] = (type(s0), s1 if not isinstance(s1, pd.Series) else type(s1))
            return np.zeros(len(s0))

    monkeypatch.setattr(ev_module, "OP_other", FakeOther)
    Evalon.fe_generator(dm, _rec("year", ["date", "ignored"]))
    Evalon.fe_generator(dm, _rec("to_datetime", ["date"]))
    Evalon.fe_generator(dm, _rec("days_diff", ["date", "nocol"]))
    assert seen == {"year": pd.Series, "to_datetime": pl.Series, "days_diff": (pd.Series, "nocol")}
    with pytest.raises(ValueError):
        Evalon.fe_generator(dm, _rec("substr", ["date", 1]))


def test_old_unary_receives_caches_and_arguments(dm, monkeypatch):
    got = []

    def numba_1(op, x, df_name, a, b, *vs):
        got.append((op, df_name, a is dm.idxer.idx_all_DICT, b is dm.idxer.idx_all_p1p2_DICT, vs))
        return x

    monkeypatch.setattr(ev_module.OP_1_numba_old, "numba_1", numba_1)
    Evalon.fe_generator(dm, _rec("numba_abs", ["n1", 5]))
    assert got == [("numba_abs", "T0", True, True, (5,))]


def _brute_window(t, key, time_col, val, lo_off, hi_off):
    """Mean of ``val`` over the rows of the same key with time in (t - lo_off, t - hi_off]."""
    k, tm, v = t[key].to_numpy(), t[time_col].to_numpy(), t[val].to_numpy().astype(float)
    out = np.empty(len(t))
    for i in range(len(t)):
        sel = (k == k[i]) & (tm > tm[i] - lo_off) & (tm <= tm[i] - hi_off) & ~np.isnan(v)
        out[i] = v[sel].mean() if sel.any() else np.nan
    return out


def test_group_and_merge_definitions_end_to_end(dm):
    t = _table()
    train = np.arange(400) % 3 == 0
    by = t.groupby("c1")
    masked = t.n1.where(train)
    std = by.n1.transform("std")
    cases = [
        ("agg(mean, c1, n1)", by.n1.transform("mean")),
        ("agg(mean, c1, n1, mask=train)", masked.groupby(t.c1).transform("mean")),
        ("zscore_agg(n1, c1)", ((t.n1 - by.n1.transform("mean")) / std).where(std != 0, 0).where(t.n1.notna())),
        ("merge(T0.c1, c1, c1, gp(sum, c1, n2))", by.n2.transform("sum")),
        ("roll(mean, c1, n2, time, 30)", _brute_window(t, "c1", "time", "n2", 30, 0)),
        ("merge_roll(mean, c1, time, time, n2, 30, 1, 0)", _brute_window(t, "c1", "time", "n2", 31, 1)),
        ("add(n1, n2)", t.n1 + t.n2),
        ("div(n1, 2)", t.n1 / 2),
        ("amean_v(n1, n2, 0.25)", 0.25 * t.n1 + 0.75 * t.n2),
    ]
    dm.fe_go([d for d, _ in cases], verbose=0)
    for definition, want in cases:
        got = _col(dm, definition).astype(float)
        np.testing.assert_allclose(got, np.asarray(want, float), rtol=1e-5, atol=1e-5, equal_nan=True,
                                   err_msg=definition)
    assert dm.df_dict["T0.c1"].columns == ["c1", "gp(sum, c1, n2)"]
    # hashed group ids: one id per distinct key row, and the key order enters the digest
    dm.fe_go(["x(c1, c2)", "x(c2, c1)"], verbose=0)
    ids = _col(dm, "x(c1, c2)")
    codes = pd.factorize(pd.MultiIndex.from_arrays([t.c1, t.c2]))[0]
    assert len(np.unique(ids)) == codes.max() + 1
    assert (pd.Series(ids).groupby(codes).nunique() == 1).all()
    assert (ids != _col(dm, "x(c2, c1)"))[t.c1.to_numpy() != t.c2.to_numpy()].all()


def test_every_operator_dictionary_entry_builds_in_its_template():
    """Each name of OP_DICT, written as the operator benchmark writes it, builds on a small
    panel and leaves its column."""
    from kestrova.core.op import OP_DICT

    templates = {"op_1": ("", "(n1)"), "op_1_v": ("", "(n1, 0.5)"), "pairix": ("", "(n1, n2)"),
                 "pairix_v": ("", "(n1, n2, 0.5)"), "op_3": ("", "(n1, n2, n3)"),
                 "op_3_v": ("", "(n1, n2, n3, 0.5)"), "op_m": ("", "(n1, n2, n3, n4)"),
                 "x": ("", "(di, ii)"), "roll": ("roll(", ", x(di, ii), n1, ti, 100)"),
                 "agg": ("agg(", ", x(di, ti), n1)"), "gp": ("gp(", ", x(di, ti), n1)"),
                 "roll_2": ("roll(", ", x(di, ii), n1, n2, ti, 100)"), "agg_2": ("agg(", ", x(di, ti), n1, n2)"),
                 "gp_2": ("gp(", ", x(di, ti), n1, n2)"),
                 "merge": ("merge_roll(", ", T0, x(di, ii), x(di, ii), ti, ti, n1, 100)")}
    substitutions = {"linear_v": "linear_v(n1, 0.5, 0.5)", "zscore_v": "zscore_v(n1, 0, 1)",
                     "clip_v": "clip_v(n1, 0, 1)", "bin_v": "bin_v(n1, 100)"}
    grid = pd.MultiIndex.from_product([range(2), range(5), range(20)], names=["di", "ti", "ii"]).to_frame(index=False)
    rng = np.random.default_rng(42)
    grid["date"] = 20100101 + grid.di
    for i in range(1, 5):
        grid["n%d" % i] = rng.standard_normal(len(grid))
    dm = Tabulon(grid.astype({"di": np.int32, "ti": np.int32, "ii": np.int32}))
    definitions = []
    for key, (before, after) in templates.items():
        for entry in OP_DICT[key]:
            text = before + str(entry) + after
            definitions.append(next((v for k, v in substitutions.items() if text.startswith(k)), text))
    definitions.append("merge(T0.x<di__ ii>, x(di, ii), x(di, ii), gp(mean, x(di, ii), n1))")
    for text in definitions:
        dm.fe_go([text], verbose=0)
        target = "T0.x<di__ ti>" if text.startswith("gp(") else "T0"
        assert len(dm.df_dict[target][text]) == len(dm.df_dict[target]), text


def test_columns_with_nulls_read_as_nan():
    from kestrova import _kernels
    from kestrova.core.op.Evalon import _to_numpy

    x = np.arange(1000, dtype=np.float32)
    x[np.r_[1:40:3, 500, 997:1000]] = np.nan
    s = pl.from_pandas(pd.Series(x))  # NaN become nulls
    assert s.null_count() == 17
    pieces = [s, s[3:], s[13:22], s[5:6], pl.concat([s[:7], s[11:]], rechunk=False),
              s.cast(pl.Float64)[9:], pl.Series([1, None, 3])]
    for piece in pieces:
        got = _to_numpy(piece)
        want = piece.to_numpy()
        assert got.dtype == want.dtype
        np.testing.assert_array_equal(got, want)
    with pytest.raises(IndexError):
        _kernels.nulls_to_nan(x, np.zeros(2, np.uint8), 0, 1000)


@pytest.mark.parametrize("dtype", ["Int32", "UInt8", "Int64"])
def test_group_stat_on_an_integer_key_with_nulls(dtype):
    rng = np.random.default_rng(3)
    n = 300
    keys = pd.array(rng.integers(1, 9, n), dtype=dtype)
    keys[rng.random(n) < 0.15] = pd.NA
    n1 = rng.standard_normal(n).astype(np.float32)
    n1[rng.random(n) < 0.1] = np.nan
    t = pd.DataFrame({"k": keys, "n1": n1})
    dm = Tabulon(pl.from_pandas(t))
    defs = ["gp(mean, k, n1)", "merge(T0.k, k, k, gp(mean, k, n1))", "agg(mean, k, n1)"]
    dm.fe_go(defs, verbose=0)
    table = dm.df_dict["T0.k"]
    want = t.groupby("k", dropna=False).n1.mean()  # ascending, the null group last
    assert table["k"].to_list() == [None if pd.isna(v) else int(v) for v in want.index]
    assert table["k"].dtype == dm.df_dict["T0"]["k"].dtype
    np.testing.assert_allclose(table[defs[0]].to_numpy(), want.to_numpy(), rtol=1e-5, equal_nan=True)
    # rows with a null key form their own group in agg and meet its table row in the merge
    by_row = t.groupby("k", dropna=False).n1.transform("mean").to_numpy()
    np.testing.assert_allclose(_col(dm, defs[1]), by_row, rtol=1e-5, equal_nan=True)
    np.testing.assert_allclose(_col(dm, defs[2]), by_row, rtol=1e-5, equal_nan=True)


def _rekey(dm, t, how, rng):
    if how == "sorted rows":
        t = t.sort_values("n1", kind="stable", ignore_index=True)
        dm.set_by_df(pl.from_pandas(t), df_name="T0")
        return t
    if how == "same group count":
        new = t.k * 3 + 1
    elif how == "fewer groups":
        new = t.k // 2
    else:  # "more groups"
        new = pd.Series(rng.integers(0, 40, len(t)), dtype=np.int32)
    t = t.assign(k=new.astype(np.int32))
    dm.set_by_col("k", t.k.to_numpy(), "T0")
    return t


@pytest.mark.parametrize("how", ["same group count", "fewer groups", "more groups", "sorted rows"])
def test_group_key_table_follows_a_changed_key_column(how):
    rng = np.random.default_rng(5)
    n = 250
    t = pd.DataFrame({"k": rng.integers(0, 10, n).astype(np.int32), "n1": rng.standard_normal(n).astype(np.float32)})
    dm = Tabulon(t)
    defs = ["gp(mean, k, n1)", "merge(T0.k, k, k, gp(mean, k, n1))"]
    dm.fe_go(defs + ["gp(sum, k, n1)"], verbose=0)
    table_before = dm.df_dict["T0.k"]
    dm.fe_go(["gp(max, k, n1)"], verbose=0)  # an unchanged frame leaves the stored keys alone
    assert dm.df_dict["T0.k"].columns == ["k", "gp(mean, k, n1)", "gp(sum, k, n1)", "gp(max, k, n1)"]
    assert dm.df_dict["T0.k"]["k"].equals(table_before["k"])
    t = _rekey(dm, t, how, rng)
    dm.fe_go(defs, verbose=0, again=True)
    table = dm.df_dict["T0.k"]
    want = t.groupby("k").n1.mean()
    assert table["k"].to_list() == want.index.tolist()
    np.testing.assert_allclose(table[defs[0]].to_numpy(), want.to_numpy(), rtol=1e-5)
    np.testing.assert_allclose(_col(dm, defs[1]), t.groupby("k").n1.transform("mean"), rtol=1e-5)
    # the keys of a sorted frame are the same: the columns made before still stand;
    # otherwise they are gone, and asking for one builds it on the new keys
    assert ("gp(sum, k, n1)" in table.columns) == (how == "sorted rows")
    dm.fe_go(["gp(sum, k, n1)"], verbose=0)
    np.testing.assert_allclose(dm.df_dict["T0.k"]["gp(sum, k, n1)"].to_numpy(), t.groupby("k").n1.sum(),
                               rtol=1e-4, atol=1e-5)


# ---------------------------------------------------------------- the entry's argument errors

@pytest.mark.parametrize("call, message", [
    (lambda f, dm, fe: f(dm, fe, True, 0), "fe_generator() takes at most 3 positional arguments (4 given)"),
    (lambda f, dm, fe: f(dm), "fe_generator() takes at least 2 positional arguments (1 given)"),
    (lambda f, dm, fe: f(), "fe_generator() takes at least 2 positional arguments (0 given)"),
    (lambda f, dm, fe: f(fe=fe), "fe_generator() takes at least 2 positional arguments (0 given)"),
    (lambda f, dm, fe: f(dm, keep_name=True), "fe_generator() takes at least 2 positional arguments (1 given)"),
    (lambda f, dm, fe: f(dm=dm, keep_name=True), "fe_generator() takes at least 2 positional arguments (1 given)"),
    (lambda f, dm, fe: f(dm, fe, True, keep_name=False),
     "fe_generator() got multiple values for keyword argument 'keep_name'"),
    (lambda f, dm, fe: f(dm, fe, fe=fe), "fe_generator() got multiple values for keyword argument 'fe'"),
    (lambda f, dm, fe: f(dm, fe, verbose=1), "fe_generator() got an unexpected keyword argument 'verbose'"),
])
def test_entry_refusals_use_the_builtin_wording(dm, call, message):
    cols = dm.df_dict["T0"].columns
    with pytest.raises(TypeError) as info:
        call(Evalon.fe_generator, dm, _rec("neg", ["n2"], name="refused"))
    assert str(info.value) == message
    assert dm.df_dict["T0"].columns == cols


def test_entry_binds_by_position_and_keyword(dm):
    import inspect
    fe = _rec("neg", ["n2"], name="bound")
    assert Evalon.fe_generator(dm, keep_name=False, fe=fe) is None
    assert Evalon.fe_generator(fe=dict(fe, name="kw"), dm=dm) is None
    assert {"bound", "kw"} <= set(dm.df_dict["T0"].columns)
    assert str(inspect.signature(Evalon.fe_generator)) == "(dm, fe, keep_name=False)"
    assert Evalon.fe_generator.__defaults__ == (False,)
    with pytest.raises(IndexError, match="keep_name=5 selects argument 5, the definition has 1"):
        Evalon.fe_generator(dm, fe, 5)


def test_one_group_key_table_name_function():
    from kestrova.core.op import cohortix
    assert Evalon.get_df_name_keys is cohortix.get_df_name_keys
    assert Evalon.get_df_name_keys(1, ["a"]) == "1.a"
    assert Evalon.get_df_name_keys("T0", ["x(di, ii)"]) == "T0.x<di__ ii>"


def test_pairwise_flag_is_copied_once_not_on_reload():
    code = ("import importlib\n"
            "from kestrova.util.const import CONST\n"
            "import kestrova.core.op.pairix as p\n"
            "first = p.INF_AS_NA\n"
            "CONST.INF_AS_NA = not first\n"
            "importlib.reload(p)\n"
            "print(p.INF_AS_NA == first)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["True"]
