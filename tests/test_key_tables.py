"""Group-key tables: what gp leaves behind, what merge brings back to the rows, and what a
failed definition leaves in the container's registries."""
import datetime as dt
import re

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


# ---- merges by group ids of two calls ----

def _colliding_keys():
    """Two (date, ticker) keys whose tuple texts share a group id, found by brute force:
    (the key that keeps the id, the key moved to the next one, the id)."""
    import hashlib

    seen = {}
    for d in range(400):
        for t in range(400):
            v = int(hashlib.md5(str((d, t)).encode()).hexdigest()[:7], 16)
            if v in seen:
                first, second = sorted([seen[v], (d, t)], key=str)
                return first, second, v
            seen[v] = (d, t)
    raise AssertionError("no colliding keys in the range")


@pytest.fixture(scope="module")
def colliding():
    return _colliding_keys()


def _panel_and_fund(colliding, fund_keys_too=True):
    """T0 holds both colliding keys and one more; FUND only the moved key and the extra one,
    with ids of its own call of x (where the moved key keeps the shared id)."""
    from kestrova.core.op.cohortix import Cohortix

    keeper, mover, _ = colliding
    other = (401, 7)
    t0 = pl.DataFrame({"date": [keeper[0], mover[0], other[0], keeper[0]],
                       "ticker": [keeper[1], mover[1], other[1], keeper[1]], "n1": [1.0, 2.0, 3.0, 4.0]})
    dm = Tabulon(t0.with_columns(pl.col("date", "ticker").cast(pl.Int32)))
    with pytest.warns(RuntimeWarning):
        dm.fe_go(["x(date, ticker)"], verbose=1)
    fund = pl.DataFrame({"date": [mover[0], other[0]], "ticker": [mover[1], other[1]], "eps": [20.0, 30.0]},
                        schema={"date": pl.Int32, "ticker": pl.Int32, "eps": pl.Float64})
    fund = fund.with_columns(pl.Series("x(date, ticker)", Cohortix.x(fund.select("date", "ticker"))))
    if not fund_keys_too:
        fund = fund.drop("date", "ticker")
    dm.set_by_df(fund, df_name="FUND")
    return dm


def test_merge_by_ids_of_two_calls_joins_on_the_key_columns(colliding):
    # By ids alone the keeper's rows would take the moved key's value (both ids equal the
    # shared one in their own calls); the key columns give each row its own key's value.
    keeper, mover, shared = colliding
    dm = _panel_and_fund(colliding)
    t0, fund = dm.df_dict["T0"], dm.df_dict["FUND"]
    assert t0["x(date, ticker)"][0] == shared == fund["x(date, ticker)"][0]  # the trap
    dm.fe_go(["merge(FUND, x(date, ticker), x(date, ticker), eps)"], verbose=0)
    got = dm.df_dict["T0"]["merge(FUND, x(date, ticker), x(date, ticker), eps)"].to_numpy()
    np.testing.assert_array_equal(got, [NAN, 20.0, 30.0, NAN])
    # a plain id column in the other frame: the key columns decide as well
    dm.df_dict["FUND"] = fund.rename({"x(date, ticker)": "gid"})
    dm.fe_go(["merge(FUND, x(date, ticker), gid, eps)"], verbose=0)
    np.testing.assert_array_equal(dm.df_dict["T0"]["merge(FUND, x(date, ticker), gid, eps)"].to_numpy(),
                                  [NAN, 20.0, 30.0, NAN])


def test_merge_by_ids_of_two_calls_without_key_columns_is_refused(colliding):
    dm = _panel_and_fund(colliding, fund_keys_too=False)
    with pytest.raises(ValueError, match=r"not made by one call of x.*key columns date, ticker"):
        dm.fe_go(["merge(FUND, x(date, ticker), x(date, ticker), eps)"], verbose=0)
    assert "merge(FUND, x(date, ticker), x(date, ticker), eps)" not in dm.df_dict["T0"].columns


def test_merge_roll_by_ids_of_two_calls_needs_them_to_agree(colliding):
    # The ids disagree on the moved key: refused. Frames whose ids agree key by key roll.
    dm = _panel_and_fund(colliding)
    dm.set_by_col("t", np.arange(4, dtype=np.int32))
    dm.set_by_col("t", np.arange(2, dtype=np.int32), df_name="FUND")
    definition = "merge_roll(mean, FUND, x(date, ticker), x(date, ticker), t, t, eps, 5)"
    with pytest.raises(ValueError, match="not made by one call of x"):
        dm.fe_go([definition], verbose=0)
    from kestrova.core.op.cohortix import Cohortix

    fund = dm.df_dict["FUND"].filter(pl.col("date") == 401)
    dm.df_dict["FUND"] = fund.with_columns(pl.Series("x(date, ticker)", Cohortix.x(fund.select("date", "ticker"))))
    dm.fe_go([definition], verbose=0)
    np.testing.assert_array_equal(dm.df_dict["T0"][definition].to_numpy(), [NAN, NAN, 30.0, NAN])


def test_gp_table_merge_of_the_same_call_still_matches_by_id(colliding):
    dm = _panel_and_fund(colliding)
    merge = "merge(T0.x<date__ ticker>, x(date, ticker), x(date, ticker), gp(mean, x(date, ticker), n1))"
    dm.fe_go([merge], verbose=0)
    np.testing.assert_array_equal(dm.df_dict["T0"][merge].to_numpy(), [2.5, 2.0, 3.0, 2.5])


def test_group_id_collision_note_follows_verbose(colliding):
    import warnings

    from kestrova.core.op.cohortix import GroupIdCollisionWarning

    keeper, mover, _ = colliding
    frame = pl.DataFrame({"date": [keeper[0], mover[0]], "ticker": [keeper[1], mover[1]]})
    for verbose, n_notes in ((0, 0), (1, 1)):
        dm = Tabulon(frame)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            dm.fe_go(["x(date, ticker)"], verbose=verbose)
        assert sum(issubclass(w.category, GroupIdCollisionWarning) for w in caught) == n_notes


def _held_frame(dm, keys):
    """A frame of the user's: the distinct keys of "T0"."k" in reverse order of first
    appearance, the last one left out, each with its label beside it."""
    first = {}
    for i, v in enumerate(dm.df_dict["T0"]["k"].to_list()):
        first.setdefault(_label(v), i)
    rows = sorted(first.values(), reverse=True)[:-1]
    held = dm.df_dict["T0"]["k"].gather(rows)
    dm.set_by_col("k", held, "G", dtype="int64")  # stored as it is
    dm.set_by_col("name", pl.Series([_label(v) for v in held.to_list()]), "G")
    return dm.df_dict["G"]


@pytest.mark.parametrize("kind", ["Int32", "Int64", "Float32", "String", "Date", "Datetime", "Categorical"])
@pytest.mark.parametrize("cached", [False, True])
def test_gp_into_a_frame_the_user_holds_places_the_groups_by_key(kind, cached):
    pool = KEY_KINDS[kind][1]
    keys = [pool[i % len(pool)] if i % 7 else None for i in range(29)]
    x = np.linspace(-3, 5, 29).astype(np.float32)
    dm = _container(kind, keys, x)
    before = _held_frame(dm, keys)
    if cached:  # the grouping comes from the cache, the key table from another definition
        dm.fe_go(["agg(mean, k, n1)"], verbose=0)
    gp = "gp(mean, k, n1, df_name=G)"
    merge, agg = "merge(G, k, k, %s)" % gp, "agg(mean, k, n1)"
    dm.fe_go([gp, merge, agg], verbose=0)
    held = dm.df_dict["G"]
    assert held.columns == ["k", "name", gp]
    assert held.select("k", "name").equals(before)  # the user's columns as they were
    labels = [_label(v) for v in dm.df_dict["T0"]["k"].to_list()]
    per_group = dict(zip(labels, _reference(labels, x, "mean")))
    np.testing.assert_allclose(held[gp].to_numpy().astype(np.float64), [per_group[n] for n in held["name"]],
                               rtol=2e-4, atol=1e-5)
    # every row whose group the frame holds gets what agg gives it; the left-out group nothing
    in_held = np.isin(labels, held["name"].to_list())
    got = dm.df_dict["T0"][merge].to_numpy()
    np.testing.assert_array_equal(got[in_held], dm.df_dict["T0"][agg].to_numpy()[in_held])
    assert np.isnan(got[~in_held]).all() and (~in_held).any()


@pytest.mark.parametrize("frame, problem", [
    ({"name": ["a", "b"]}, "holds no key column 'ii'"),
    ({"ii": [2, 1, 2], "name": ["a", "b", "c"]}, "holds the key ii = 2 more than once"),
    ({"ii": [2, 7, 0], "name": ["a", "b", "c"]}, "holds the key ii = 7, which is no group"),
    ({"ii": [2, None, 0], "name": ["a", "b", "c"]}, "holds the key ii = None, which is no group"),
    ({"ii": [2.0, 1.5, 0.0], "name": ["a", "b", "c"]}, "cannot hold exactly"),
])
@pytest.mark.parametrize("cached", [False, True])
def test_gp_into_a_frame_the_user_holds_refuses_keys_it_cannot_place(frame, problem, cached):
    dm = Tabulon(pl.DataFrame({"ii": [0, 1, 2, 0, 1, 2], "v": [1.0, 2, 3, 4, 5, 6]}))
    dm.set_by_df(pl.DataFrame(frame), df_name="G")
    if cached:
        dm.fe_go(["agg(mean, ii, v)"], verbose=0)
    before = dm.df_dict["G"].clone()
    with pytest.raises(ValueError, match=r"gp\(mean, ii, v, df_name=G\): the frame 'G' .*" + re.escape(problem)):
        dm.fe_go(["gp(mean, ii, v, df_name=G)"], verbose=0)
    assert dm.df_dict["G"].equals(before)
    # a frame that gp itself lays out keeps taking further groups by row
    dm.fe_go(["gp(mean, ii, v, df_name=H)", "gp(max, ii, v, df_name=H)"], verbose=0)
    assert dm.df_dict["H"]["gp(max, ii, v, df_name=H)"].to_list() == [4.0, 5.0, 6.0]


def test_a_kept_grouping_lays_out_the_key_table_a_later_gp_names():
    # the grouping was first built for a gp into another frame: the plain gp after it
    # still finds its table with the key column, as a fresh container lays it out
    frame = pl.DataFrame({"g": [0, 1, 2, 0, 1, 2], "n1": [1.0, 2, 3, 4, 5, 6]})
    d = "merge(T0.g, g, g, gp(mean, g, n1))"
    dm = Tabulon(frame)
    dm.fe_go(["gp(mean, g, n1, df_name=GP)", d], verbose=0)
    fresh = Tabulon(frame)
    fresh.fe_go([d], verbose=0)
    np.testing.assert_array_equal(dm.get_col_numpy(d), fresh.get_col_numpy(d))
    assert dm.df_dict["T0.g"]["g"].to_list() == [0, 1, 2]


@pytest.mark.parametrize("before, after", [
    # the table laid out by a gp into a named frame, asked for again
    (["gp(mean, g, n1, df_name=GP)"], ["gp(mean, g, n1, df_name=GP)"]),
    # the grouping rebuilt by a gp into a named frame: the default table follows it
    (["gp(mean, g, n1)"], ["gp(sum, g, n1, df_name=GP)", "gp(mean, g, n1)"]),
    # ... and rebuilt by another definition before the gp asks for its table
    (["gp(mean, g, n1, df_name=GP)"], ["agg(mean, g, n1)", "gp(mean, g, n1, df_name=GP)"]),
    (["gp(mean, g, n1)", "gp(sum, g, n1, df_name=GP)"], ["agg(mean, g, n1)", "gp(mean, g, n1)",
                                                         "gp(sum, g, n1, df_name=GP)"]),
])
@pytest.mark.parametrize("g", [[0, 0, 0, 0], [2, 1, 0, 3]])
def test_a_key_table_laid_out_before_its_key_column_changed_is_laid_out_again(before, after, g):
    frame = pl.DataFrame({"g": [0, 1, 0, 1], "n1": [1.0, 2, 3, 4]})
    dm = Tabulon(frame)
    dm.fe_go(before, verbose=0)
    dm.set_by_col("g", np.array(g), dtype="int64")
    dm.fe_go(after, verbose=0)
    fresh = Tabulon(frame.with_columns(pl.Series("g", g)))
    fresh.fe_go(after, verbose=0)
    for table in ("T0.g", "GP"):
        if table in fresh.df_dict:
            for col in fresh.df_dict[table].columns:
                assert dm.df_dict[table][col].equals(fresh.df_dict[table][col], null_equal=True), (table, col)


def _same_values_new_buffers(dm):
    table = dm.df_dict["T0.g"]
    dm.df_dict["T0.g"] = table.with_columns(pl.Series("g", table["g"].to_list(), dtype=table["g"].dtype))


@pytest.mark.parametrize("change, compared", [
    (None, 0),
    # a key column stored anew: the grouping is rebuilt and lays the table out again
    (lambda dm: dm.set_by_col("g", np.array([2, 2, 0, 5, 0]), dtype="int64"), 1),
    (lambda dm: dm.set_by_col("g", np.array([3, 1, 3, 2, 1]), dtype="int64"), 1),  # the same values
    # the table itself changed: sorted out of key order, or its keys in other buffers
    (lambda dm: dm.sort_values("gp(mean, g, n1)", df_name="T0.g"), 1),
    (_same_values_new_buffers, 1),
], ids=["unchanged", "key rewritten", "key stored anew", "table sorted", "table keys copied"])
def test_a_cached_gp_finds_its_key_table_unchanged_without_comparing_it(change, compared, monkeypatch):
    from kestrova.core.op import Evalon as evalon

    frame = pl.DataFrame({"g": [3, 1, 3, 2, 1], "n1": [1.0, 2, 3, NAN, 5]})
    dm = Tabulon(frame)
    dm.fe_go(["gp(mean, g, n1)"], verbose=0)
    if change is not None:
        change(dm)
    listed = []
    real = evalon._key_table
    monkeypatch.setattr(evalon, "_key_table", lambda *a: listed.append(a) or real(*a))
    dm.fe_go(["gp(mean, g, n1)"], verbose=0, again=True)
    assert len(listed) == compared
    # once found to hold the keys, the table is not compared again
    dm.fe_go(["gp(mean, g, n1)", "gp(max, g, n1)"], verbose=0, again=True)
    assert len(listed) == compared
    fresh = Tabulon(frame.with_columns(dm.df_dict["T0"]["g"]))
    fresh.fe_go(["gp(mean, g, n1)", "gp(max, g, n1)"], verbose=0)
    assert dm.df_dict["T0.g"].equals(fresh.df_dict["T0.g"], null_equal=True)


@pytest.mark.parametrize("how", ["drop", "assign"])
def test_a_gp_table_emptied_by_the_user_holds_the_user_s_columns_next(how):
    # once its last column is gone, the table a gp laid out is the user's frame: the gp
    # places its groups by key there, as in a new container, and loses none of its columns
    dm = Tabulon(pl.DataFrame({"g": [0, 1, 0, 2, 1, 0], "n1": [1.0, 2, 3, 4, 5, 6]}))
    gp = "gp(mean, g, n1, df_name=G)"
    dm.df_dict["G"] = pl.DataFrame()
    dm.fe_go([gp], verbose=0)
    if how == "drop":
        dm.drop(list(dm.df_dict["G"].columns), df_name="G", verbose=False)
    else:
        dm.df_dict["G"] = pl.DataFrame()
    dm.set_by_col("g", np.array([2, 0, 1]), df_name="G", dtype="int64")
    dm.set_by_col("w", np.array([5.0, 6.0, 7.0]), df_name="G")
    mine = dm.df_dict["G"].clone()
    dm.fe_go([gp], verbose=0, again=True)
    assert dm.df_dict["G"].select("g", "w").equals(mine)
    np.testing.assert_allclose(dm.df_dict["G"][gp].to_numpy(), [4.0, 10 / 3, 3.5], rtol=1e-6)
    # a key the frame holds that no group has is refused, the frame kept as it is
    dm.set_by_col("g", np.array([0, 1, 3, 3, 1, 0]), dtype="int64")
    with pytest.raises(ValueError, match="holds the key g = 2, which is no group"):
        dm.fe_go([gp], verbose=0)
    assert dm.df_dict["G"].select("g", "w").equals(mine)


def test_a_frame_left_with_gp_results_alone_is_laid_out_as_an_empty_one():
    # the user's columns dropped, the frame holds only what gp stored there: asked for
    # again, gp lays it out as it lays out an empty frame in a new container
    frame = pl.DataFrame({"g": [0, 1, 0, 2, 1, 0], "n1": [1.0, 2, 3, 4, 5, 6]})
    gps = ["gp(mean, g, n1, df_name=G)", "gp(max, g, n1, df_name=G)"]
    dm = Tabulon(frame)
    dm.set_by_df(pl.DataFrame({"g": [2, 0, 1], "w": [1.0, 2, 3]}), df_name="G")
    dm.fe_go(gps, verbose=0)
    dm.drop(["g", "w"], df_name="G", verbose=False)
    dm.fe_go(gps[:1], verbose=0, again=True)
    fresh = Tabulon(frame)
    fresh.df_dict["G"] = pl.DataFrame()
    fresh.fe_go(gps[:1], verbose=0)
    assert dm.df_dict["G"].equals(fresh.df_dict["G"])
