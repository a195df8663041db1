"""The one list of statistics: every family serves what it lists, in the dtype it lists,
and the group and the rolling kernels finish a statistic alike."""
import warnings

import numpy as np
import pandas as pd
import polars as pl
import pytest

from kestrova.core.op import OP_DICT
from kestrova.core.op._numba import Cohortix_master
from kestrova.core.op._numba_merge_roll import OP_merge_master
from kestrova.core.op._stats import STATISTICS

FAMILIES = ("roll", "agg", "gp")


@pytest.fixture(scope="module")
def frame():
    # Groups of 1 to 6 rows; one group without a value.
    rng = np.random.default_rng(7)
    k = np.repeat(np.arange(6), np.arange(1, 7))
    x = rng.normal(size=k.size)
    x[rng.random(k.size) < 0.2] = np.nan
    x[k == 1] = np.nan
    return pl.DataFrame({"k": k, "t": np.arange(k.size), "x": x, "y": rng.normal(size=k.size)})


def _group_op(df, family, stat):
    cols = ["x", "y"] if stat.arity == 2 else ["x"]
    t, k = ("t", 3) if family == "roll" else (None, None)
    return Cohortix_master(df, ["k"], cols, family + "_" + stat.name, t, k, {}, {}, "T0.k", {}, None)


def _merge_roll(df, stat):
    return OP_merge_master(df, ["k"], "t", df, ["k"], "t", "x", "merge_roll_" + stat.name, 3, {}, {}, {},
                           "L", "R", shift_t=1)


@pytest.mark.parametrize("stat", STATISTICS, ids=lambda s: s.name)
def test_each_family_serves_what_the_list_says_in_its_dtype(frame, stat):
    n_groups = frame["k"].n_unique()
    for family in FAMILIES:
        if getattr(stat, family):
            out = _group_op(frame, family, stat)
            assert out.dtype == np.dtype(stat.dtype), family
            assert len(out) == (n_groups if family == "gp" else frame.height), family
        else:
            with pytest.raises(ValueError):
                _group_op(frame, family, stat)
    if stat.merge_roll:
        out = _merge_roll(frame, stat)
        assert out.dtype == np.dtype(stat.dtype) and len(out) == frame.height
    else:
        with pytest.raises(ValueError):
            _merge_roll(frame, stat)
    # the operator dictionary lists exactly what each family serves
    key_of = {"roll": "roll", "agg": "agg", "gp": "gp", "merge_roll": "merge"}
    for family, key in key_of.items():
        listed = stat.name in OP_DICT[key + ("_2" if stat.arity == 2 and key != "merge" else "")]
        assert listed == bool(getattr(stat, family)), family


@pytest.mark.parametrize("offset", [0.0, 1e4])
def test_group_and_window_kernels_finish_alike(rng, offset):
    # The last row of each group sees the whole group in a window wider than the group,
    # so roll there gives the group's value: both kernels must agree to float32 rounding,
    # and both must match the float64 reference.
    sizes = rng.integers(1, 40, 300)
    k = np.repeat(np.arange(sizes.size), sizes)
    x = rng.standard_t(5, size=k.size) + offset
    x[rng.random(k.size) < 0.15] = np.nan
    y = 0.3 * x + rng.normal(size=k.size)
    y[rng.random(k.size) < 0.1] = np.nan
    df = pl.DataFrame({"k": k, "t": np.arange(k.size, dtype=np.float64), "x": x, "y": y})
    last = np.r_[np.flatnonzero(np.diff(k)), k.size - 1]
    frame = pd.DataFrame({"k": k, "x": x, "y": y})
    g = frame.groupby("k")
    pairs = frame[frame.x.notna() & frame.y.notna()].groupby("k")
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore", RuntimeWarning)  # groups under two pairs
        cov = pairs[["x", "y"]].cov().xs("x", level=1)["y"]
        ref = {
            "var": g.x.var(), "std": g.x.std(), "skew": g.x.skew(), "kurt": g.x.apply(lambda v: v.kurt()),
            "zscore": (frame.x.iloc[last].to_numpy() - g.x.mean().to_numpy()) / g.x.std().to_numpy(),
            "rank": g.x.rank(pct=True).iloc[last].to_numpy(),
            "cov": cov,
            "corr": pairs[["x", "y"]].corr().xs("x", level=1)["y"],
            "beta": cov / pairs.x.var(),
        }
    for stat, want in ref.items():
        if not isinstance(want, pd.Series):
            want = pd.Series(want)
        want = want.astype(np.float64).reindex(range(sizes.size)).to_numpy()
        cols = ["x", "y"] if stat in ("corr", "cov", "beta") else ["x"]
        agg = Cohortix_master(df, ["k"], cols, "agg_" + stat, None, None, {}, {}, "T0.k", {}, None)[last]
        roll = Cohortix_master(df, ["k"], cols, "roll_" + stat, "t", 1e9, {}, {}, "T0.k", {}, None)[last]
        if stat == "zscore":  # the reference scores each group's last value; a constant group scores 0
            want = np.where(ref["std"].reindex(range(sizes.size)).to_numpy() == 0, 0.0, want)
        np.testing.assert_array_equal(np.isnan(agg), np.isnan(roll), err_msg=stat)
        np.testing.assert_allclose(roll, agg, rtol=3e-6, atol=3e-6, err_msg=stat)
        np.testing.assert_allclose(agg, want.astype(np.float32), rtol=1e-5, atol=1e-5, err_msg=stat)
