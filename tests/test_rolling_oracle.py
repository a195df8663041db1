"""Oracle of the group, rolling and merge kernels: roll, merge_roll (with and without
shifts), agg, and gp brought back by merge, for every statistic the registry lists, over
a table of panel layouts (date-major ascending, descending or with dates permuted,
item-major ascending or descending, shuffled, block-swapped, rows missing, one group
short, one extra date, tied times) x group lengths on each side of the kernels' tile and
lane limits x time types at their limits, against a brute-force float64 reference with
exact integer window bounds written here. Each result must also be the same bits at 1, 3
and 8 threads, on a fresh cache and on a warm rerun."""
import warnings
from dataclasses import dataclass, field

import numpy as np
import polars as pl
import pytest

import kestrova as ks
from kestrova import _kernels
from kestrova.core.op import _stats
from kestrova.core.op._numba import Cohortix_master
from kestrova.core.op._numba_merge_roll import OP_merge_master
from kestrova.core.op.cohortix import Cohortix

COUNTS = _stats.COUNTS
PAIRS = _stats.TWO_COLUMNS
THREADS = (1, 3, 8)


# ---- the reference -----------------------------------------------------------------------------

def set_stats(stat, V, P, Y=None, own=None, own_in=None):
    """Statistic ``stat`` of each row of V (values, NaN: none) in float64; P: 1 where a row
    takes part (counts), Y: the second column, own/own_in: the row's own value and whether
    it is in its set (zscore, rank)."""
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore", RuntimeWarning)
        ok = ~np.isnan(V)
        n = ok.sum(1).astype(np.float64)
        if stat == "count":
            return P.sum(1)
        if stat == "nonan":
            return ok.sum(1)
        if stat == "nan":
            return P.sum(1) - ok.sum(1)
        if stat in PAIRS:
            both = ok & ~np.isnan(Y)
            m = both.sum(1).astype(np.float64)
            a, b = np.where(both, V, np.nan), np.where(both, Y, np.nan)
            da, db = a - centre(a)[:, None], b - centre(b)[:, None]
            sxx, syy, sxy = np.nansum(da * da, 1), np.nansum(db * db, 1), np.nansum(da * db, 1)
            if stat == "cov":
                return np.where(m >= 2, sxy / (m - 1), np.nan)
            if stat == "beta":
                return np.where((m >= 2) & (sxx > 0), sxy / sxx, np.nan)
            r = np.clip(sxy / np.sqrt(sxx * syy), -1, 1)
            return np.where((m >= 2) & (sxx > 0) & (syy > 0), r, np.nan)
        mean = centre(V)
        if stat == "mean":
            return np.where(n > 0, np.nanmean(V, 1), np.nan)
        if stat == "sum":
            return np.where(n > 0, np.nansum(V, 1), np.nan)
        if stat == "min":
            return np.where(n > 0, np.nanmin(np.where(ok, V, np.inf), 1), np.nan)
        if stat == "max":
            return np.where(n > 0, np.nanmax(np.where(ok, V, -np.inf), 1), np.nan)
        if stat == "median":
            return np.nanmedian(V, 1) if V.shape[1] else np.full(len(V), np.nan)
        d = V - mean[:, None]
        m2 = np.nansum(d * d, 1)
        var = np.where(n >= 2, m2 / (n - 1), np.nan)
        if stat == "var":
            return var
        if stat == "std":
            return np.sqrt(var)
        if stat == "zscore":
            z = np.where(var == 0, 0.0, (own - np.nanmean(V, 1)) / np.sqrt(var))
            return np.where(np.isnan(own) | np.isnan(var), np.nan, z)
        if stat == "rank":
            below = np.sum(ok & (V < own[:, None]), 1) + 0.0
            equal = np.sum(ok & (V == own[:, None]), 1) + 0.0
            out = ~own_in.astype(bool)
            count = n + out
            equal = equal + out
            rank = (below + (equal + 1) / 2) / count
            return np.where(np.isnan(own) | (n == 0), np.nan, rank)
        if stat == "skew":
            m3 = np.nansum(d ** 3, 1)
            g = np.sqrt(n * (n - 1)) / (n - 2) * (m3 / n) / (m2 / n) ** 1.5
            return np.where(n < 3, np.nan, np.where(m2 == 0, 0.0, g))
        if stat == "kurt":
            m4 = np.nansum(d ** 4, 1)
            g = ((n * n - 1) * (m4 / n) / (m2 / n) ** 2 - 3 * (n - 1) ** 2) / ((n - 2) * (n - 3))
            return np.where(n < 4, np.nan, np.where(m2 == 0, 0.0, g))
    raise AssertionError("no reference for statistic %r" % stat)


def centre(V):
    """Each row's mean, exactly its value where the row is constant (so that its
    deviations are exact zeros, as the kernels keep them)."""
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore", RuntimeWarning)  # sets without a value give NaN
        lo = np.min(np.where(np.isnan(V), np.inf, V), 1)
        hi = np.max(np.where(np.isnan(V), -np.inf, V), 1)
        return np.where(lo == hi, lo, np.nanmean(V, 1))


def in_sets(values, lo, hi, fill):
    """values[lo[i]:hi[i]] as the rows of a matrix padded with fill."""
    width = max(1, int(np.max(hi - lo, initial=0)))  # one column at least: reductions need one
    idx = lo[:, None] + np.arange(width)[None, :]
    inside = idx < hi[:, None]
    return np.where(inside, values[np.minimum(idx, max(len(values) - 1, 0))] if len(values) else fill, fill)


def window_bounds(g_s, t_s, g_q, t_q, k, shift_t=0, shift_k=0):
    """For queries (g_q, t_q) the positions [lo, hi) of the sources (g_s, t_s), sorted by
    group then time, whose time lies in (t - shift_t - k, t - shift_t], less the newest
    shift_k. Integer times are compared exactly (k, shift_t: integers there)."""
    lo, hi = np.zeros(len(g_q), np.int64), np.zeros(len(g_q), np.int64)
    starts = np.searchsorted(g_s, g_q, "left")
    ends = np.searchsorted(g_s, g_q, "right")
    for grp in np.unique(g_q):
        at = np.flatnonzero(g_q == grp)
        a, b = starts[at[0]], ends[at[0]]
        ts, tq = t_s[a:b], t_q[at]
        if np.issubdtype(ts.dtype, np.floating):
            lo[at] = a + np.searchsorted(ts, (tq - shift_t) - k, "right")
            hi[at] = a + np.searchsorted(ts, tq - shift_t, "right")
        else:  # exact: bounds in Python integers, clamped to the time type's range
            info = np.iinfo(ts.dtype)

            lowest, highest = int(info.min), int(info.max)

            def at_or_below(v):  # sources with a time <= v, v Python integers of any size
                under = (v < lowest).astype(bool)
                v = np.minimum(np.maximum(v, lowest), highest).astype(ts.dtype)
                return np.where(under, 0, np.searchsorted(ts, v, "right"))
            upper = tq.astype(object) - int(shift_t)
            lo[at] = a + at_or_below(upper - int(k))
            hi[at] = a + at_or_below(upper)
    hi = np.maximum(lo, hi - shift_k)
    return lo, hi


@dataclass
class Panel:
    g: np.ndarray        # int32 group ids
    t: pl.Series         # the time column
    t_num: np.ndarray    # its values as numbers compared exactly (int64/uint64/float64)
    x: np.ndarray        # float32 values with NaN
    y: np.ndarray        # float32 second column
    mask: np.ndarray     # bool, or None
    k: object            # the window, in the time column's unit
    shift_t: int
    shift_k: int
    bounds: dict = field(default_factory=dict)  # the windows, shifted or not

    def frame(self):
        return pl.DataFrame([pl.Series("g", self.g), self.t.alias("t"), pl.Series("x", self.x),
                             pl.Series("y", self.y)])


def sorted_rows(p):
    return np.lexsort((np.arange(len(p.g)), p.t_num, p.g))


def reference_roll(stat, p, merged=False, shifted=False):
    """roll, or merge_roll of the panel against itself (merged; no mask), in row order."""
    order = sorted_rows(p)
    if shifted not in p.bounds:
        shift_t, shift_k = (p.shift_t, p.shift_k) if shifted else (0, 0)
        p.bounds[shifted] = window_bounds(p.g[order], p.t_num[order], p.g, p.t_num, p.k, shift_t, shift_k)
    lo, hi = p.bounds[shifted]
    take = np.ones(len(p.g), bool) if p.mask is None or merged else p.mask
    x = np.where(take, p.x.astype(np.float64), np.nan)[order]
    V, P = in_sets(x, lo, hi, np.nan), in_sets(take[order].astype(np.float64), lo, hi, 0.0)
    Y = in_sets(p.y.astype(np.float64)[order], lo, hi, np.nan) if stat in PAIRS else None
    return set_stats(stat, V, P, Y, p.x.astype(np.float64), take)


def own_against_set(stat, values, own, own_in):
    """zscore or rank of each own value against one set of values (NaN: none)."""
    with np.errstate(all="ignore"):
        v = np.sort(values[~np.isnan(values)])
        n = len(v)
        if stat == "zscore":
            var = set_stats("var", values[None, :], None)[0]
            z = 0.0 if var == 0 else (own - centre(values[None, :])[0]) / np.sqrt(var)
            return np.where(np.isnan(own) | np.isnan(var), np.nan, z)
        below = np.searchsorted(v, own, "left") + 0.0
        equal = np.searchsorted(v, own, "right") - below
        out = ~own_in.astype(bool)
        rank = (below + (equal + out + 1) / 2) / (n + out)
        return np.where(np.isnan(own) | (n == 0), np.nan, rank)


def reference_groups(stat, p):
    """The statistic of each group (ascending ids) and of each row's group (agg)."""
    take = np.ones(len(p.g), bool) if p.mask is None else p.mask
    ids = np.unique(p.g)
    per_row, per_group = np.full(len(p.g), np.nan), []
    for grp in ids:
        at = np.flatnonzero(p.g == grp)
        x = np.where(take[at], p.x[at].astype(np.float64), np.nan)[None, :]
        Y = p.y[at].astype(np.float64)[None, :] if stat in PAIRS else None
        if stat in ("zscore", "rank"):  # each row's own value against its group's
            v = own_against_set(stat, x[0], p.x[at].astype(np.float64), take[at])
            per_row[at] = v
            continue
        v = set_stats(stat, x, take[at][None, :].astype(np.float64), Y)
        per_row[at] = v[0]
        per_group.append(v[0])
    return per_row, np.array(per_group)


# ---- the table of cases ------------------------------------------------------------------------

# Time types as (dtype, first time as a function of the steps, step); the times end at the
# type's upper limit (int8 starts at its lower one), so window bounds fall beyond it.
def time_column(kind, steps):
    """(polars Series, exact numbers, unit step) for integer steps >= 0."""
    top = int(steps.max()) if len(steps) else 0
    s = steps.astype(np.int64)
    if kind in ("int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"):
        info = np.iinfo(kind)
        if kind == "int8":
            vals = (info.min + s).astype(kind)
        elif kind == "uint64":
            vals = (np.uint64(info.max) - np.uint64(top) + s.astype(np.uint64)).astype(kind)
        else:
            vals = (info.max - top + s).astype(kind)
        return pl.Series("t", vals), vals, 1
    if kind == "float64":
        vals = s * 0.25 - 1000.125
        return pl.Series("t", vals), vals, 0.25
    if kind == "date":
        vals = 10_957 + s
        return pl.Series("t", vals.astype(np.int32)).cast(pl.Date), vals, 1
    unit = kind.split("_")[1]
    step = {"us": 1_000_000, "ns": 1_000_000_000}[unit]
    vals = 1_700_000_000 * step + s * step
    return pl.Series("t", vals).cast(pl.Datetime(unit)), vals, step


def panel_rows(layout, n_groups, length, rng):
    """(group ids, date steps) in the row order of the layout."""
    g = np.repeat(np.arange(n_groups), length)
    d = np.tile(np.arange(length), n_groups)
    if layout == "tied":
        d = d // 2
    if layout == "one_extra_date":
        g, d = np.append(g, 0), np.append(d, length)
    if layout == "one_group_short" and length > 1:
        g, d = g[:-1], d[:-1]
    if layout in ("date_major", "one_group_short", "one_extra_date"):
        order = np.lexsort((g, d))
    elif layout == "date_major_desc":
        order = np.lexsort((g, -d))
    elif layout == "date_major_permuted":
        order = np.lexsort((g, rng.permutation(d.max() + 1)[d]))
    elif layout == "item_major_desc":
        order = np.lexsort((-d, g))
    elif layout == "shuffled":
        order = rng.permutation(len(g))
    elif layout == "block_swapped":
        blocks = np.array_split(np.lexsort((d, g)), 4)
        order = np.concatenate([blocks[2], blocks[0], blocks[3], blocks[1]])
    else:  # item_major, rows_missing, tied
        order = np.lexsort((d, g))
    if layout == "rows_missing":
        order = np.sort(rng.choice(order, max(1, len(order) - max(1, len(order) // 30)), replace=False))
        order = order[np.lexsort((d[order], g[order]))]
    # group ids that do not follow the groups' order, as hashed ids do
    ids = rng.permutation(n_groups).astype(np.int32) * 7 - 5
    return ids[g[order]], d[order]


def make_panel(layout, n_groups, length, kind, window, masked, seed):
    rng = np.random.default_rng(seed)
    g, d = panel_rows(layout, n_groups, length, rng)
    n = len(g)
    t, t_num, step = time_column(kind, d)
    x = rng.normal(0, 3, n).round(1)
    x[rng.random(n) < .1] = np.nan
    y = (0.5 * np.nan_to_num(x) + rng.normal(0, 1, n)).round(2)
    y[rng.random(n) < .05] = np.nan
    mask = rng.random(n) < .8 if masked else None
    k = window * step
    shift_t = 1 * step if not isinstance(step, float) else 0.5
    return Panel(g.astype(np.int32), t, t_num, x.astype(np.float32), y.astype(np.float32), mask, k, shift_t, 2)


# (layout, groups, rows a group, time type, window in steps, masked). Each layout meets
# each group length class (1, 63-65, 255-257, 2^15 - 1 .. 2^15 + 1 with groups sharing
# their times), each time type and each thread count at least once.
CASES = [
    ("date_major", 50, 1, "int64", 3, False),
    ("item_major", 40, 64, "int8", 5, True),
    ("shuffled", 40, 63, "uint8", 7, False),
    ("date_major_desc", 40, 65, "int16", 4, True),
    ("date_major_permuted", 40, 256, "float64", 9, False),
    ("item_major_desc", 40, 255, "uint16", 6, True),
    ("block_swapped", 40, 257, "int32", 3, False),
    ("rows_missing", 40, 64, "uint32", 5, True),
    ("one_group_short", 40, 255, "date", 8, False),
    ("one_extra_date", 40, 257, "datetime_us", 4, True),
    ("tied", 40, 65, "datetime_ns", 3, False),
    ("item_major", 30, 1, "uint64", 2, True),
    ("shuffled", 30, 256, "int64", 40, True),
    ("block_swapped", 50, 63, "datetime_ns", 1, True),
    ("tied", 40, 257, "uint64", 10, True),
    ("date_major", 12, 256, "int64", 1000, True),
    ("one_group_short", 40, 1, "float64", 1, True),
    ("one_extra_date", 40, 63, "int32", 2, False),
    ("rows_missing", 40, 256, "int64", 3, False),
    ("date_major_desc", 40, 1, "date", 5, False),
    ("date_major_permuted", 40, 64, "uint16", 5, True),
    ("item_major_desc", 40, 1, "int16", 3, False),
]
BIG_CASES = [
    ("item_major", 2, 32769, "int32", 3, False),
    ("date_major", 3, 32768, "int64", 2, True),
    ("item_major_desc", 2, 32767, "float64", 4, True),
    ("shuffled", 2, 32769, "datetime_us", 2, False),
    ("block_swapped", 3, 32769, "uint32", 3, True),
    ("date_major_desc", 2, 32769, "int64", 5, False),
    ("date_major_permuted", 2, 32769, "int32", 2, True),
    ("rows_missing", 2, 32769, "int64", 3, False),
    ("one_group_short", 2, 32769, "int64", 2, False),
    ("one_extra_date", 2, 32768, "int32", 3, True),
    ("tied", 2, 32769, "int64", 4, False),
    ("date_major", 2, 32769, "int64", 3, False),
]


def case_id(case):
    return "%s-%dx%d-%s-w%s%s" % (case[0], case[1], case[2], case[3], case[4], "-masked" if case[5] else "")


# ---- running the kernels -----------------------------------------------------------------------

def runs(call):
    """call(caches) at 1, 3 and 8 threads, each on fresh caches and again warm: the results,
    which must be the same bits."""
    results = []
    try:
        for n_jobs in THREADS:
            ks.set_numba_n_jobs(n_jobs)
            caches = ({}, {})
            results.append(call(*caches))
            results.append(call(*caches))
    finally:
        ks.set_numba_n_jobs(-1)
    first = results[0]
    for other in results[1:]:
        assert other.dtype == first.dtype and other.tobytes() == first.tobytes(), "results differ across threads or reruns"
    return first


def check(got, want, stat, what):
    want = np.asarray(want, np.float64)
    assert got.shape == want.shape, what
    if stat in COUNTS:
        assert got.dtype == np.int32, what
        bad = got != want
    else:
        assert got.dtype == np.float32, what
        with np.errstate(all="ignore"):
            want32 = want.astype(np.float32)
            tol = 2e-3 if stat in ("skew", "kurt") else 1e-4
            close = np.abs(got.astype(np.float64) - want32) <= tol * (1 + np.abs(want32))
        bad = ~((np.isnan(got) & np.isnan(want32)) | (got == want32) | close)
    assert not bad.any(), "%s: %d rows wrong, first %s: got %s want %s" % (
        what, bad.sum(), np.flatnonzero(bad)[:5], got[bad][:5], want[bad][:5])


def check_windows(p, what):
    """roll and merge_roll (with and without shifts) of every statistic against the reference."""
    df = p.frame()
    name = "T0.g"
    for stat in _stats.names("roll"):
        cols = ["x", "y"] if stat in PAIRS else ["x"]
        got = runs(lambda a, b: Cohortix_master(df, ["g"], cols, "roll_" + stat, "t", p.k, a, b, name, {}, p.mask))
        check(got, reference_roll(stat, p), stat, "roll %s %s" % (stat, what))
    for stat in _stats.names("merge_roll"):
        for shifted in (False, True):
            sh = (p.shift_t, p.shift_k) if shifted else (0, 0)
            got = runs(lambda a, b: OP_merge_master(df, ["g"], "t", df, ["g"], "t", "x", "merge_roll_" + stat, p.k,
                                                    a, b, {}, name, name, *sh))
            check(got, reference_roll(stat, p, True, shifted), stat, "merge_roll %s shifts %s %s" % (stat, sh, what))


def check_panel(p, what):
    check_windows(p, what)
    df = p.frame()
    name = "T0.g"
    ids = np.unique(p.g)
    for stat in _stats.names("agg") + tuple("gp:" + s for s in _stats.names("gp")):
        gp = stat.startswith("gp:")
        stat = stat[3:] if gp else stat
        cols = ["x", "y"] if stat in PAIRS else ["x"]
        per_row, per_group = reference_groups(stat, p)
        if not gp:
            got = runs(lambda a, b: Cohortix_master(df, ["g"], cols, "agg_" + stat, None, None, a, b, name, {}, p.mask))
            check(got, per_row, stat, "agg %s %s" % (stat, what))
            continue
        keys = {}
        got = runs(lambda a, b: Cohortix_master(df, ["g"], cols, "gp_" + stat, None, None, a, b, name, keys, p.mask))
        assert np.array_equal(keys[name]["g"], ids), what
        check(got, per_group, stat, "gp %s %s" % (stat, what))
        back = Cohortix.merge(df.select("g"), pl.DataFrame({"g": ids, "v": got}), "g", "g", "v")
        check(np.asarray(back), per_row, stat, "merge of gp %s %s" % (stat, what))


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_layouts_against_reference(case):
    check_panel(make_panel(*case, seed=len(case_id(case))), case_id(case))


@pytest.mark.slow
@pytest.mark.parametrize("case", BIG_CASES, ids=case_id)
def test_groups_longer_than_a_tile_against_reference(case):
    # two or more groups sharing their times, each at the tile's limit or one over it
    check_panel(make_panel(*case, seed=len(case_id(case))), case_id(case))


# ---- every path of the rolling route -------------------------------------------------------------

def case_named(name):
    return next(c for c in CASES + BIG_CASES if case_id(c) == name)


# Each path, forced, over layouts it serves; with it forced, the batches it cannot serve
# take a tile (a moved run is taken as gathered batches).
PATHS = [
    ("tile", "item_major-40x64-int8-w5-masked"),
    ("tile", "shuffled-40x63-uint8-w7"),
    ("tile", "date_major_permuted-40x256-float64-w9"),
    ("grid", "date_major_desc-40x65-int16-w4-masked"),
    ("grid", "one_extra_date-40x63-int32-w2"),
    ("gathered", "item_major-40x64-int8-w5-masked"),
    ("gathered", "shuffled-40x63-uint8-w7"),
    ("gathered", "date_major_permuted-40x64-uint16-w5-masked"),
    ("in_place", "rows_missing-40x64-uint32-w5-masked"),
    ("in_place", "block_swapped-50x63-datetime_ns-w1-masked"),
    ("in_place", "tied-40x65-datetime_ns-w3"),
    ("in_place", "item_major-40x64-int8-w5-masked"),  # lanes of shared times fed where they lie
    ("moved", "shuffled-40x63-uint8-w7"),
    ("moved", "item_major_desc-40x255-uint16-w6-masked"),
    ("moved", "block_swapped-50x63-datetime_ns-w1-masked"),
    ("per_item", "item_major-40x64-int8-w5-masked"),  # two sets of lanes and one padded
    ("per_item", "rows_missing-40x64-uint32-w5-masked"),  # runs of one group, steps with gaps
    ("per_item", "tied-40x65-datetime_ns-w3"),  # several rows in and out in one step
    ("per_item", "block_swapped-50x63-datetime_ns-w1-masked"),
    pytest.param("piece", "item_major-2x32769-int32-w3", marks=pytest.mark.slow),
]


# With in_place forced, the lanes of the in-place runs are read where they lie too,
# counted apart, as moved runs are counted as gathered batches; the cases above whose
# in-place runs reach the lanes:
COUNTED_WITH = {"moved": {"gathered"}, "in_place": {"in_place_lanes"}}
LANES_IN_PLACE = {"item_major-40x64-int8-w5-masked", "tied-40x65-datetime_ns-w3"}


@pytest.fixture
def forced_path():
    def force(path):
        _kernels.roll_force_path(path)
        _kernels.roll_paths_taken()  # counts from here on
    yield force
    _kernels.roll_force_path(None)


@pytest.mark.parametrize("path, case", PATHS)
def test_every_path_against_reference(path, case, forced_path):
    forced_path(path)
    assert _kernels.roll_force_path() == path
    check_windows(make_panel(*case_named(case), seed=len(case)), "%s forced %s" % (case, path))
    taken = {name for name, n in _kernels.roll_paths_taken().items() if n}
    assert path in taken, taken
    assert taken <= {path, "tile", "piece"} | COUNTED_WITH.get(path, set()), taken
    if path == "in_place":
        assert ("in_place_lanes" in taken) == (case in LANES_IN_PLACE), taken


# The route reads groups of an in-place run one pass per group from 512 rows and 16 groups
# on (plan.hpp: kItemMinRows, kItemLanes), for the statistics the usual moment step
# finishes, unless the groups' float32 rows are about a multiple of 4 KiB long (1,024
# values: the lanes' rows crowd into one set of the first-level cache); each side of those
# lines against the reference.
@pytest.mark.parametrize("n_groups, length, one_pass", [
    (16, 511, False), (16, 512, True), (17, 513, True), (15, 512, False), (16, 1024, False), (16, 1023, False),
    (16, 1000, True)])
def test_groups_read_one_pass_each_from_their_threshold(n_groups, length, one_pass):
    p = make_panel("item_major", n_groups, length, "int32", 40, length == 513, seed=length)
    _kernels.roll_paths_taken()
    check_windows(p, "item_major-%dx%d" % (n_groups, length))
    taken = {name for name, n in _kernels.roll_paths_taken().items() if n}
    assert ("per_item" in taken) == one_pass, taken


# One pass per group holds up to a tile (2**15 rows) a group: a longer group runs in
# pieces, whose windows start again, so it stays with the lanes (32,768 rows itself
# crowds one cache set, so the line is tested just below it).
@pytest.mark.slow
@pytest.mark.parametrize("length, one_pass", [(32760, True), (32769, False)])
def test_groups_read_one_pass_each_up_to_a_tile(length, one_pass):
    p = make_panel("item_major", 16, length, "int32", 40, False, seed=length)
    df = p.frame()
    _kernels.roll_paths_taken()
    got = runs(lambda a, b: Cohortix_master(df, ["g"], ["x"], "roll_std", "t", p.k, a, b, "T0.g", {}, p.mask))
    check(got, reference_roll("std", p), "std", "item_major-16x%d" % length)
    taken = {name for name, n in _kernels.roll_paths_taken().items() if n}
    assert ("per_item" in taken) == one_pass, taken


@pytest.mark.parametrize("value", [np.inf, -np.inf, 1e200])
def test_groups_read_one_pass_each_leave_odd_values_to_the_lanes(value):
    # an infinity: the batch runs as lanes, the same bits; a value beyond the sums' range
    # stays on the pass per group, at a scale of its own
    n_groups, length = 20, 600
    x = np.random.default_rng(3).normal(0, 1, n_groups * length)
    x[5 * length + 300] = value
    df = pl.DataFrame({"g": np.repeat(np.arange(n_groups), length).astype(np.int32),
                       "t": np.tile(np.arange(length), n_groups).astype(np.int32), "x": x})
    out = {}
    try:
        for path in (None, "tile"):
            _kernels.roll_force_path(path)
            _kernels.roll_paths_taken()
            out[path] = Cohortix_master(df, ["g"], ["x"], "roll_std", "t", 50, {}, {}, "T0.g", {}, None)
            taken = {name for name, n in _kernels.roll_paths_taken().items() if n}
            assert ("per_item" in taken) == (path is None and np.isfinite(value)), taken
    finally:
        _kernels.roll_force_path(None)
    np.testing.assert_array_equal(out[None].view(np.uint32), out["tile"].view(np.uint32))


@pytest.mark.parametrize("dtype, times", [(np.float32, "steps"), (np.float64, "steps"),
                                          (np.float32, "gaps, nulls at the end"), (np.float64, "gaps, nulls at the end")])
def test_groups_read_one_pass_each_eight_steps_at_once(dtype, times):
    # unmasked groups whose windows move one row a step take eight steps at once on the four-
    # and the eight-lane pass (windows that grow one row a step: on the eight-lane pass only,
    # one step at a time on four lanes): the same bits as a tile, for windows that slide and
    # windows from the group's start, with lanes padded (19 groups), NaN, a stretch of large
    # values whose leaving asks for recounts mid-way, and (float64) values beyond the usual band
    # in both vectors of a pass, from which the pass goes on at the lanes' own scales (one of
    # them followed by values near its scale; two in one lane, the first leaving while the
    # second stays, as a third enters another lane) and back to the usual steps once the last
    # has left (window 40), to meet the next; times with gaps (windows that move by other counts
    # between the eights) and null times at each group's end (the last eight cut short), at 1
    # and 8 threads
    n_groups, length = 19, 600
    rng = np.random.default_rng(12)
    x = rng.normal(0, 1, (n_groups, length))
    x[rng.random(x.shape) < .05] = np.nan
    x[4, 100:150] = 1e6 + rng.normal(0, 1, 50)
    x[17, 203:260] = -3e5
    if dtype == np.float64:
        x[9, [333, 351]] = 1e200, -5e199
        x[2, 374] = 1e180
        x[5, 201] = 2e90
        x[5, 202:290] *= 3e31
    t = np.arange(length)
    if times != "steps":
        t = np.cumsum(np.where(rng.random(length) < .1, 3, 1))
    t = pl.Series("t", np.tile(t, n_groups).astype(np.int32))
    if times != "steps":
        t = t.scatter(np.flatnonzero(np.tile(np.arange(length) >= length - 13, n_groups)), None)
    df = pl.DataFrame({"g": np.repeat(np.arange(n_groups), length).astype(np.int32), "t": t,
                       "x": x.reshape(-1).astype(dtype)})
    try:
        for k in (40, 10 ** 6):
            for stat in ("mean", "sum", "std", "var", "zscore"):
                out = {}
                for path, n_jobs in ((None, 1), (None, 8), ("tile", 1)):
                    ks.set_numba_n_jobs(n_jobs)
                    _kernels.roll_force_path(path)
                    _kernels.roll_paths_taken()
                    out[path, n_jobs] = Cohortix_master(df, ["g"], ["x"], "roll_" + stat, "t", k, {}, {}, "T0.g", {},
                                                        None)
                    taken = {name for name, n in _kernels.roll_paths_taken().items() if n}
                    assert ("per_item" in taken) == (path is None), taken
                for got in (out[None, 1], out[None, 8]):
                    np.testing.assert_array_equal(got.view(np.uint32), out["tile", 1].view(np.uint32),
                                                  err_msg="%s window %d" % (stat, k))
    finally:
        _kernels.roll_force_path(None)
        ks.set_numba_n_jobs(-1)


@pytest.mark.parametrize("t_dtype", [pl.Int32, pl.Int64, pl.Float64])
def test_groups_read_one_pass_each_take_the_windows_of_their_own_times(t_dtype):
    # blocks of 112 groups sharing their times, each read in two batches (96 groups of 600
    # rows, then 16) one pass per group, one batch after the other on one thread: a batch
    # has the times of the batch before, or others (spaced out; the same with null times
    # at the end; the first block's again), and its windows are those of its own times
    length, per = 600, 112
    base = np.arange(length, dtype=np.float64)
    blocks = [(base, 0), (3 * base, 0), (base, 13), (base, 0)]
    rng = np.random.default_rng(5)
    t = pl.concat([pl.Series("t", np.tile(b, per)).scatter(
        np.flatnonzero(np.tile(np.arange(length) >= length - nulls, per)), None) for b, nulls in blocks])
    n = per * len(blocks)
    df = pl.DataFrame({"g": np.repeat(np.arange(n), length).astype(np.int32), "t": t.cast(pl.Float64).cast(t_dtype),
                       "x": rng.normal(0, 1, n * length)})
    try:
        for stat in ("mean", "zscore"):
            out = {}
            for path in (None, "tile"):
                ks.set_numba_n_jobs(1)
                _kernels.roll_force_path(path)
                _kernels.roll_paths_taken()
                out[path] = Cohortix_master(df, ["g"], ["x"], "roll_" + stat, "t", 40, {}, {}, "T0.g", {}, None)
                taken = _kernels.roll_paths_taken()
                # (float times: the block with null times is read in place, not one pass per group)
                assert taken["per_item"] == ((6 if t_dtype == pl.Float64 else 8) if path is None else 0), taken
            np.testing.assert_array_equal(out[None].view(np.uint32), out["tile"].view(np.uint32), err_msg=stat)
    finally:
        _kernels.roll_force_path(None)
        ks.set_numba_n_jobs(-1)


def test_path_switch_names_its_paths(forced_path):
    with pytest.raises(ValueError, match="roll_force_path: path: expected None or one of 'tile'.*got 'grids'"):
        _kernels.roll_force_path("grids")
    assert _kernels.roll_force_path() is None
    forced_path("grid")
    assert _kernels.roll_force_path("") == "grid"


def test_long_groups_sharing_times_item_major():
    # two items x 32,769 dates sorted by item, then date: every roll of width 1 is the value
    g = np.repeat([0, 1], 32769).astype(np.int32)
    t = np.tile(np.arange(32769), 2).astype(np.int32)
    v = np.arange(2 * 32769, dtype=np.float32)
    df = pl.DataFrame({"g": g, "t": t, "v": v})
    for stat, want in (("max", v), ("sum", v), ("count", np.ones(len(v)))):
        got = Cohortix_master(df, ["g"], ["v"], "roll_" + stat, "t", 1, {}, {}, "T0.g", {}, None)
        np.testing.assert_array_equal(got, want, err_msg=stat)
    got = OP_merge_master(df, ["g"], "t", df, ["g"], "t", "v", "merge_roll_sum", 3, {}, {}, {}, "T0.g", "T0.g", 1, 0)
    want = np.where(t >= 1, v - 1, 0) + np.where(t >= 2, v - 2, 0) + np.where(t >= 3, v - 3, 0)
    np.testing.assert_array_equal(got, np.where(t >= 1, want, np.nan).astype(np.float32))


# ---- values whose scale falls away ---------------------------------------------------------------

def decays(n_groups, length, per_row, rng):
    """float32 values falling by per_row a row from 1e30 (all normal), started over every
    time they would leave the normal range, in groups that share their times."""
    span = int(np.floor(51 / np.log10(per_row))) + 1
    steps = np.arange(length) % span
    x = (1e30 / per_row ** steps[None, :]) * rng.uniform(1, 2, (n_groups, length))
    return x.astype(np.float32)


@pytest.mark.parametrize("layout", ["one_group", "date_major", "item_major", "item_major_one_pass"])
def test_cancelling_windows_against_reference(layout, forced_path):
    if layout == "item_major_one_pass":  # the recounts of groups read one pass each
        forced_path("per_item")
        layout = "item_major"
    rng = np.random.default_rng(7)
    if layout == "one_group":
        x = np.array([1e30 / 1000.0 ** i for i in range(18)], np.float32)[None, :]
    else:
        x = decays(40, 400, 1000.0, rng)
    n_groups, length = x.shape
    g = np.repeat(np.arange(n_groups), length).astype(np.int32)
    d = np.tile(np.arange(length), n_groups)
    order = np.lexsort((g, d)) if layout == "date_major" else np.arange(len(g))
    t_series, t_num, _ = time_column("int64", d[order])
    p = Panel(g[order], t_series, t_num, x.reshape(-1)[order], x.reshape(-1)[order][::-1].copy(), None, 12, 0, 0)
    df = p.frame()
    for stat in ("mean", "sum", "std", "var", "skew", "kurt", "zscore", "corr", "cov", "beta"):
        cols = ["x", "y"] if stat in PAIRS else ["x"]
        got = runs(lambda a, b: Cohortix_master(df, ["g"], cols, "roll_" + stat, "t", 12, a, b, "T0.g", {}, None))
        check(got, reference_roll(stat, p), stat, "roll %s %s" % (stat, layout))
    if layout == "one_group":  # the window at row 16 is one large value and 11 tiny ones
        got = Cohortix_master(df, ["g"], ["x"], "roll_skew", "t", 12, {}, {}, "T0.g", {}, None)
        assert got[16] == pytest.approx(np.sqrt(12), rel=1e-4)
        got = Cohortix_master(df, ["g"], ["x"], "roll_kurt", "t", 12, {}, {}, "T0.g", {}, None)
        assert got[16] == pytest.approx(12.0, rel=1e-4)


# ---- counts beyond float32's integers --------------------------------------------------------------

@pytest.mark.slow
def test_counts_beyond_two_to_the_24():
    n = (1 << 24) + 5
    x = np.ones(n, np.float32)
    x[-2] = np.nan
    df = pl.DataFrame({"g": np.zeros(n, np.int32), "t": np.arange(n, dtype=np.int64), "x": x})
    rows = np.arange(1, n + 1)
    nans = (np.arange(n) >= n - 2).astype(np.int64)
    want = {"count": rows, "nonan": rows - nans, "nan": nans}
    tail = slice(n - 8, n)
    for stat in COUNTS:
        got = Cohortix_master(df, ["g"], ["x"], "roll_" + stat, "t", 1e9, {}, {}, "T0.g", {}, None)
        assert got.dtype == np.int32
        np.testing.assert_array_equal(got[tail], want[stat][tail], err_msg="roll " + stat)
        before = np.r_[0, want[stat]][:n]  # the rows up to the one before
        got = OP_merge_master(df, ["g"], "t", df, ["g"], "t", "x", "merge_roll_" + stat, 1e9, {}, {}, {},
                              "T0.g", "T0.g", 0, 1)
        assert got.dtype == np.int32
        np.testing.assert_array_equal(got[tail], before[tail], err_msg="merge_roll shifted " + stat)
        right = df.with_columns(pl.col("t") + 1)
        got = OP_merge_master(df, ["g"], "t", right, ["g"], "t", "x", "merge_roll_" + stat, 1e9, {}, {}, {},
                              "T0.g", "R.g")
        assert got.dtype == np.int32
        np.testing.assert_array_equal(got[tail], before[tail], err_msg="merge_roll " + stat)


# ---- time columns in other units -----------------------------------------------------------------

# (left type, right type, physical units of each in the finer one)
UNIT_PAIRS = [
    (pl.Datetime("us"), pl.Datetime("ns"), 1000, 1),
    (pl.Datetime("ns"), pl.Datetime("us"), 1, 1000),
    (pl.Date, pl.Datetime("ms"), 86_400_000, 1),
    (pl.Datetime("ms"), pl.Date, 1, 86_400_000),
]


@pytest.mark.parametrize("left, right, unit_l, unit_r", UNIT_PAIRS, ids=str)
def test_merge_roll_across_time_units(left, right, unit_l, unit_r):
    # the same instants in two units; the window and shift count in the left column's unit
    rng = np.random.default_rng(3)
    n_l, n_r = 300, 400
    base = 18_000 if pl.Date in (left, right) else 1_700_000_000_000
    # times on both sides in the coarser unit, written in each side's own
    t_l, t_r = base + rng.integers(0, 60, n_l), base + rng.integers(0, 60, n_r)
    coarse = max(unit_l, unit_r)
    g_l, g_r = rng.integers(0, 4, n_l).astype(np.int32), rng.integers(0, 4, n_r).astype(np.int32)
    x = rng.normal(0, 1, n_r).astype(np.float32)
    phys_l, phys_r = t_l * (coarse // unit_l), t_r * (coarse // unit_r)  # in each side's unit

    def as_time(v, dt):
        return pl.Series("t", v.astype(np.int32 if dt == pl.Date else np.int64)).cast(dt)
    df_l = pl.DataFrame([pl.Series("g", g_l), as_time(phys_l, left)])
    df_r = pl.DataFrame([pl.Series("g", g_r), as_time(phys_r, right), pl.Series("x", x)])
    common_l, common_r = phys_l * unit_l, phys_r * unit_r  # in the finer unit
    k, shift_t = 5 * (coarse // unit_l), 1 * (coarse // unit_l)
    order = np.lexsort((np.arange(n_r), common_r, g_r))
    lo, hi = window_bounds(g_r[order], common_r[order], g_l, common_l, k * unit_l, shift_t * unit_l)
    V = in_sets(x.astype(np.float64)[order], lo, hi, np.nan)
    for stat in ("sum", "count", "mean"):
        got = OP_merge_master(df_l, ["g"], "t", df_r, ["g"], "t", "x", "merge_roll_" + stat, k, {}, {}, {},
                              "L.g", "R.g", shift_t, 0)
        check(got, set_stats(stat, V, in_sets(np.ones(n_r), lo, hi, 0.0)), stat,
              "merge_roll %s %s vs %s" % (stat, left, right))
    assert np.isfinite(got).mean() > .5


def test_merge_roll_refuses_times_it_cannot_convert_exactly():
    # microseconds far beyond the nanoseconds' range: no exact common unit
    df_l = pl.DataFrame({"g": [0, 0], "tl": pl.Series([1, 2]).cast(pl.Datetime("ns"))})
    df_r = pl.DataFrame({"g": [0, 0], "tr": pl.Series([1, 2**62]).cast(pl.Datetime("us")), "x": [1.0, 2.0]})
    with pytest.raises(ValueError, match=r"(?s)tl.*ns.*tr.*us"):
        OP_merge_master(df_l, ["g"], "tl", df_r, ["g"], "tr", "x", "merge_roll_sum", 5, {}, {}, {}, "L.g", "R.g")
