"""Group-key tables: what gp leaves behind, what merge brings back to the rows, and what a
failed definition leaves in the container's registries."""
import datetime as dt

import numpy as np
import pandas as pd
import polars as pl
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from kestrova.core.Tabulon import Tabulon

NAN, INF = float("nan"), float("inf")
D0, T0 = dt.date(2021, 3, 1), dt.datetime(2021, 3, 1, 9, 30)

# key kind: (dtype, distinct non-null values, dtype text for set_by_col: "int64" and
# "float64" keep a 64-bit column as it is)
KEY_KINDS = {
    "Int8": (pl.Int8, [-2, 0, 3, 7], "float32"),
    "UInt16": (pl.UInt16, [0, 1, 65535], "float32"),
    "Int32": (pl.Int32, [-(2 ** 31), 0, 5, 2 ** 31 - 1], "float32"),
    "Int64": (pl.Int64, [-(2 ** 40), 0, 5, 2 ** 40], "int64"),
    "UInt64": (pl.UInt64, [0, 2 ** 63 + 5, 2 ** 64 - 1], "int64"),
    "Float32": (pl.Float32, [0.0, -0.0, 1.5, NAN, INF, -1e30], "float32"),
    "Float64": (pl.Float64, [0.0, -0.0, 1e-300, NAN, -INF, 2.5], "float64"),
    "Boolean": (pl.Boolean, [True, False], "float32"),
    "String": (pl.String, ["a", "b", "", "ab"], "float32"),
    "Date": (pl.Date, [D0, D0 + dt.timedelta(days=1), dt.date(1969, 12, 31)], "float32"),
    "Datetime": (pl.Datetime("us"), [T0, T0 + dt.timedelta(microseconds=1), dt.datetime(1900, 1, 1)], "float32"),
    "Duration": (pl.Duration("ms"), [dt.timedelta(0), dt.timedelta(seconds=-3), dt.timedelta(days=2)], "float32"),
    "Time": (pl.Time, [dt.time(0), dt.time(12, 30, 0, 1), dt.time(23, 59, 59)], "float32"),
    "Categorical": (pl.Categorical, ["x", "y", "z"], "float32"),
    "Enum": (pl.Enum(["z", "y", "x"]), ["x", "y", "z"], "float32"),
}
STATS = ["mean", "max", "std", "nonan"]


def _label(v):
    """One text per group as the container forms them: nulls one group, NaN another,
    -0.0 with 0.0."""
    if v is None:
        return "null"
    if isinstance(v, float):
        return "nan" if v != v else repr(v + 0.0)
    return repr(v)


def _container(kind, keys, x, mask=None):
    dtype, _, width = KEY_KINDS[kind]
    dm = Tabulon(pl.DataFrame({"n1": pl.Series(x, dtype=pl.Float32)}))
    dm.set_by_col("k", pl.Series("k", keys, dtype=dtype), "T0", dtype=width)
    if mask is not None:
        dm.set_mask(mask, "m")
    return dm


def _reference(labels, x, stat, mask=None):
    """The statistic of each row's group, from pandas on float64 (ddof 1 for std)."""
    x = np.asarray(x, dtype=np.float64)
    if mask is not None:
        x = np.where(mask, x, np.nan)
    by = pd.Series(x).groupby(pd.Series(labels, dtype=object), sort=False)
    return by.transform("count" if stat == "nonan" else stat).to_numpy(np.float64)


def _check_gp_merge_agg(dm, x, stat, mask):
    item = "" if mask is None else ", mask=m"
    gp = "gp(%s, k, n1%s)" % (stat, item)
    merge = "merge(T0.k, k, k, %s)" % gp
    agg = "agg(%s, k, n1%s)" % (stat, item)
    dm.fe_go([gp, merge, agg], verbose=0)
    labels = [_label(v) for v in dm.df_dict["T0"]["k"].to_list()]  # the keys as stored
    # the key table: the key column's own dtype, one row per group, every group once
    table = dm.df_dict["T0.k"]
    assert table["k"].dtype == dm.df_dict["T0"]["k"].dtype
    table_labels = [_label(v) for v in table["k"].to_list()]
    assert len(table_labels) == len(set(table_labels)) and set(table_labels) == set(labels)
    want = _reference(labels, x, stat, mask)
    got_merge = dm.df_dict["T0"][merge].to_numpy().astype(np.float64)
    got_agg = dm.df_dict["T0"][agg].to_numpy().astype(np.float64)
    np.testing.assert_array_equal(got_merge, got_agg)  # gp + merge gives each row what agg gives it
    np.testing.assert_allclose(got_agg, want, rtol=2e-4, atol=1e-5, equal_nan=True)


@st.composite
def _frames(draw, kind):
    pool = KEY_KINDS[kind][1] + [None]
    n = draw(st.integers(0, 30))
    keys = draw(st.lists(st.sampled_from(pool), min_size=n, max_size=n))
    x = draw(st.lists(st.one_of(st.just(NAN), st.floats(-100, 100, width=32)), min_size=n, max_size=n))
    mask = draw(st.one_of(st.none(), st.lists(st.booleans(), min_size=n, max_size=n).map(np.array)))
    return keys, x, draw(st.sampled_from(STATS)), mask


@pytest.mark.parametrize("kind", list(KEY_KINDS))
@settings(max_examples=12, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(data=st.data())
def test_gp_and_merge_give_every_row_what_agg_gives_it(kind, data):
    keys, x, stat, mask = data.draw(_frames(kind))
    _check_gp_merge_agg(_container(kind, keys, x, mask), x, stat, mask)


@pytest.mark.parametrize("kind", ["Boolean", "Float32", "Date", "Categorical", "Enum", "Int64"])
def test_key_table_of_each_kind_holds_the_key_values(kind):
    """A fixed frame where every kind has its null, and floats NaN and both zeros."""
    dtype, pool, _ = KEY_KINDS[kind]
    keys = [pool[i % len(pool)] if i % 5 else None for i in range(23)]
    x = np.linspace(-1, 1, 23).astype(np.float32)
    x[3] = np.nan
    dm = _container(kind, keys, x)
    _check_gp_merge_agg(dm, x, "mean", None)
    # the same keys in merge_roll's tables, on another key name
    dm.set_by_col("k2", dm.df_dict["T0"]["k"], "T0", dtype=KEY_KINDS[kind][2])
    dm.set_by_col("t", np.arange(23, dtype=np.int32), "T0")
    dm.fe_go(["merge_roll(mean, T0, k2, k2, t, t, n1, 4)"], verbose=0)
    table = dm.df_dict["T0.k2"]
    assert table["k2"].dtype == dm.df_dict["T0"]["k"].dtype
    assert sorted(map(_label, table["k2"].to_list())) == sorted(set(map(_label, dm.df_dict["T0"]["k"].to_list())))


@pytest.mark.parametrize("definition, twin", [
    ("agg(mean, c1, c1)", "agg(mean, c1, c1b)"),
    ("agg(corr, c1, n1, n1)", "agg(corr, c1, n1, n1b)"),
    ("agg(count, c1, n1, n1)", None),
    ("gp(mean, c1, c1)", "gp(mean, c1, c1b)"),
    ("gp(cov, c1, n1, n1)", "gp(cov, c1, n1, n1b)"),
    ("roll(corr, c1, n1, n1, t, 3)", "roll(corr, c1, n1, n1b, t, 3)"),
    ("roll(mean, c1, t, t, 3)", "roll(mean, c1, tb, t, 3)"),
    ("merge_roll(mean, T0, c1, c1, t, t, t, 3)", "merge_roll(mean, T0, c1, c1, t, t, tb, 3)"),
])
def test_a_column_named_twice_is_read_once(definition, twin):
    """A definition naming one column twice gives what it gives on two equal columns."""
    rng = np.random.default_rng(2)
    n = 60
    n1 = rng.standard_normal(n).astype(np.float32)
    n1[::7] = np.nan
    c1 = rng.integers(0, 5, n).astype(np.int32)
    t = rng.permutation(n).astype(np.int32)
    dm = Tabulon(pl.DataFrame({"c1": c1, "c1b": c1, "n1": n1, "n1b": n1, "t": t, "tb": t}))
    if twin is None:  # agg takes two or more columns as a list of value columns
        with pytest.raises(ValueError, match="value column"):
            dm.fe_go([definition], verbose=0)
        assert definition not in dm.df_dict["T0"].columns
        return
    dm.fe_go([definition, twin], verbose=0)
    frame = dm.df_dict["T0.c1" if definition.startswith("gp") else "T0"]
    np.testing.assert_array_equal(frame[definition].to_numpy(), frame[twin].to_numpy())


def _registries(dm):
    caches = tuple(dict(c) for c in dm.idxer.get_DICT())
    frames = {name: frame.clone() for name, frame in dm.df_dict.items()}
    return caches, frames, dict(dm.namer.name_exist)


def _assert_same_registries(before, after):
    for cache_before, cache_after in zip(before[0], after[0]):
        assert cache_before.keys() == cache_after.keys()
        assert all(cache_before[k] is cache_after[k] for k in cache_before)
    assert before[1].keys() == after[1].keys()
    for name, frame in before[1].items():
        assert frame.equals(after[1][name], null_equal=True), name
    assert before[2] == after[2]


@pytest.mark.parametrize("failure", ["in the kernel", "storing the result"])
def test_a_failed_definition_leaves_the_registries_as_they_were(failure, monkeypatch):
    """After a key column is rewritten, a definition that fails once its grouping is
    rebuilt (or once its stale key table is replaced) must leave the caches, the key
    table and the built marks as they were, so that a later gp + merge sees new keys."""
    rng = np.random.default_rng(8)
    n = 80
    t = pd.DataFrame({"k": rng.integers(0, 4, n).astype(np.int32), "n1": rng.standard_normal(n).astype(np.float32),
                      "s": ["x"] * n, "ti": np.arange(n, dtype=np.int32)})
    dm = Tabulon(t)
    dm.fe_go(["gp(mean, k, n1)", "merge(T0.k, k, k, gp(mean, k, n1))", "roll(mean, k, n1, ti, 5)"], verbose=0)
    t["k"] = (t.k + 1).astype(np.int32)  # as many groups, keys shifted by one
    dm.set_by_col("k", t.k.to_numpy(), "T0")
    before = _registries(dm)
    if failure == "in the kernel":
        bad = "roll(mean, k, n1, s, 3)"  # the text time column fails after the grouping
        with pytest.raises(Exception, match="s"):
            dm.fe_go([bad], verbose=0)
    else:
        bad = "gp(sum, k, n1)"
        store = Tabulon.set_by_col

        def failing_store(self, col, x, *args, **kwargs):
            if col == bad:
                raise MemoryError("no room for %s" % col)
            return store(self, col, x, *args, **kwargs)

        monkeypatch.setattr(Tabulon, "set_by_col", failing_store)
        with pytest.raises(MemoryError):
            dm.fe_go([bad], verbose=0)
        monkeypatch.undo()
    after = _registries(dm)
    after[2].pop(bad, None)  # the driver's own mark of the failed definition
    _assert_same_registries(before, after)
    dm.fe_go(["gp(max, k, n1)", "merge(T0.k, k, k, gp(max, k, n1))"], verbose=0)
    np.testing.assert_allclose(dm.df_dict["T0"]["merge(T0.k, k, k, gp(max, k, n1))"].to_numpy(),
                               t.groupby("k").n1.transform("max"), rtol=1e-6)
    # the table made for the old keys is gone with its columns, and they build again on the new keys
    assert "gp(mean, k, n1)" not in dm.df_dict["T0.k"].columns
    dm.fe_go(["gp(mean, k, n1)"], verbose=0)
    np.testing.assert_allclose(dm.df_dict["T0.k"]["gp(mean, k, n1)"].to_numpy(), t.groupby("k").n1.mean(),
                               rtol=1e-5)


def test_merge_roll_replaces_a_key_table_its_rebuilt_grouping_made_stale():
    rng = np.random.default_rng(9)
    n = 50
    t = pd.DataFrame({"k": rng.integers(0, 4, n).astype(np.int32), "n1": rng.standard_normal(n).astype(np.float32),
                      "ti": np.arange(n, dtype=np.int32)})
    dm = Tabulon(t)
    dm.fe_go(["gp(mean, k, n1)"], verbose=0)
    t["k"] = (t.k * 10).astype(np.int32)
    dm.set_by_col("k", t.k.to_numpy(), "T0")
    dm.fe_go(["merge_roll(mean, T0, k, k, ti, ti, n1, 3)"], verbose=0)  # rebuilds the grouping of T0.k
    assert dm.df_dict["T0.k"]["k"].to_list() == [0, 10, 20, 30]
    dm.fe_go(["gp(max, k, n1)", "merge(T0.k, k, k, gp(max, k, n1))"], verbose=0)
    np.testing.assert_allclose(dm.df_dict["T0"]["merge(T0.k, k, k, gp(max, k, n1))"].to_numpy(),
                               t.groupby("k").n1.transform("max"), rtol=1e-6)


@pytest.mark.parametrize("keys_L, keys_R", [([NAN], [NAN]), ([NAN, 1.5, None], [None, NAN, 1.5])])
def test_merge_roll_matches_nan_and_null_keys_across_frames(keys_L, keys_R):
    dm = Tabulon(pl.DataFrame({"k": pl.Series(keys_L, dtype=pl.Float32), "t": [5] * len(keys_L)}))
    dm.set_by_df(pl.DataFrame({"k": pl.Series(keys_R, dtype=pl.Float32), "t": [4] * len(keys_R),
                               "n1": np.arange(1.0, len(keys_R) + 1)}), df_name="T1")
    dm.fe_go(["merge_roll(sum, T1, k, k, t, t, n1, 10)"], verbose=0)
    by_key = {_label(k): v for k, v in zip(dm.df_dict["T1"]["k"].to_list(), dm.df_dict["T1"]["n1"].to_list())}
    want = [by_key[_label(k)] for k in dm.df_dict["T0"]["k"].to_list()]
    np.testing.assert_array_equal(dm.df_dict["T0"]["merge_roll(sum, T1, k, k, t, t, n1, 10)"].to_numpy(), want)
