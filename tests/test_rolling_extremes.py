"""Rolling moments and co-moments over float64 values across the whole range of the type
(1e-300 to 1e300, mixed within a window, with and without infinities), against an exact
reference in fractions on every path of the route; scaling the data by a power of two
leaves the scale-free statistics' bits unchanged and scales the others exactly; one NaN
bit pattern on every path and thread count; and the rows recounted stay linear in the
rows whatever the values."""
import math
import warnings
from fractions import Fraction

import numpy as np
import polars as pl
import pytest

import kestrova as ks
from kestrova import _kernels
from kestrova.core.op._numba import Cohortix_master
from kestrova.core.op._numba_merge_roll import OP_merge_master

MOMENTS = ("mean", "sum", "var", "std", "zscore", "skew", "kurt")
MERGED = ("mean", "sum", "var", "std", "skew", "kurt")  # the moments merge_roll offers
PAIRS = ("corr", "cov", "beta")
FREE = ("zscore", "skew", "kurt", "corr")  # unchanged by scaling the data
PATHS = (None, "tile", "grid", "gathered", "in_place", "moved", "per_item")
NAN32 = 0x7FC00000
WINDOW = 7


# ---- the exact reference --------------------------------------------------------------------------

def to_float(q):
    """The Fraction q rounded once to float64 (infinite beyond its range)."""
    try:
        return float(q)
    except OverflowError:
        return -math.inf if q < 0 else math.inf


def root(q):
    """sqrt of the Fraction q >= 0 in float64, within an ulp or two, at any magnitude."""
    if q == 0:
        return 0.0
    e = (q.numerator.bit_length() - q.denominator.bit_length()) // 2
    return math.ldexp(math.sqrt(to_float(q / Fraction(2) ** (2 * e))), e)


def signed_root(num, den):
    """num / sqrt(den) for Fractions, den > 0."""
    r = root(num * num / den)
    return -r if num < 0 else r


def exact_stat(stat, xs, ys=None, own=math.nan):
    """The statistic of the window's values xs (float64, NaN: none; ys: the second column)."""
    if stat in PAIRS:
        pairs = [(a, b) for a, b in zip(xs, ys) if a == a and b == b]
        if any(math.isinf(a) or math.isinf(b) for a, b in pairs):
            return math.nan
        n = len(pairs)
        if n < 2:
            return math.nan
        u = [Fraction(a) for a, _ in pairs]
        v = [Fraction(b) for _, b in pairs]
        mu, mv = sum(u) / n, sum(v) / n
        sxx = sum((a - mu) ** 2 for a in u)
        syy = sum((b - mv) ** 2 for b in v)
        sxy = sum((a - mu) * (b - mv) for a, b in zip(u, v))
        if stat == "cov":
            return to_float(sxy / (n - 1))
        if sxx == 0:
            return math.nan
        if stat == "beta":
            return to_float(sxy / sxx)
        return math.nan if syy == 0 else max(-1.0, min(1.0, signed_root(sxy, sxx * syy)))
    vals = [a for a in xs if a == a]
    n = len(vals)
    if any(math.isinf(a) for a in vals):
        if stat in ("mean", "sum"):
            signs = {a for a in vals if math.isinf(a)}
            return signs.pop() if len(signs) == 1 else math.nan
        return math.nan
    if n == 0:
        return math.nan
    q = [Fraction(a) for a in vals]
    mean = sum(q) / n
    if stat == "mean":
        return to_float(mean)
    if stat == "sum":
        return to_float(sum(q))
    m2 = sum((a - mean) ** 2 for a in q)
    if stat in ("var", "std", "zscore") and n < 2:
        return math.nan
    if stat == "var":
        return to_float(m2 / (n - 1))
    if stat == "std":
        return root(m2 / (n - 1))
    if stat == "zscore":
        if own != own:
            return math.nan
        return 0.0 if m2 == 0 else signed_root(Fraction(own) - mean, m2 / (n - 1))
    if stat == "skew":
        if n < 3:
            return math.nan
        m3 = sum((a - mean) ** 3 for a in q)
        return 0.0 if m2 == 0 else n * math.sqrt(n - 1) / (n - 2) * signed_root(m3, m2 ** 3)
    if n < 4:
        return math.nan
    m4 = sum((a - mean) ** 4 for a in q)
    if m2 == 0:
        return 0.0
    return to_float(Fraction(n * (n + 1) * (n - 1)) * m4 / ((n - 2) * (n - 3) * m2 * m2)
                    - Fraction(3 * (n - 1) ** 2, (n - 2) * (n - 3)))


# ---- panels ---------------------------------------------------------------------------------------

def magnitudes(rng, n, regime):
    """n float64 values: random signs and mantissas at powers of two the regime picks."""
    lo, hi = {"mixed": (-1000, 1000), "tiny": (-1070, -900), "huge": (900, 1020),
              "float32": (-110, 110), "jumps": (-20, 20)}[regime]
    e = rng.integers(lo, hi, n)
    if regime == "jumps":  # ordinary values with a lone one far above or below them
        far = rng.random(n) < .08
        e[far] = rng.choice([-990, -600, 300, 660, 1000], far.sum())
    x = np.ldexp(rng.uniform(1, 2, n) * rng.choice([-1.0, 1.0], n), e)
    return x


def frame(x, y, n_groups, layout):
    """One row per (group, date) with n_groups groups, date-major, item-major or shuffled
    (rows in no order)."""
    length = len(x) // n_groups
    g = np.repeat(np.arange(n_groups), length).astype(np.int32)
    t = np.tile(np.arange(length), n_groups).astype(np.int32)
    order = {"date_major": lambda: np.lexsort((g, t)), "item_major": lambda: np.arange(len(g)),
             "shuffled": lambda: np.random.default_rng(len(g)).permutation(len(g))}[layout]()
    return pl.DataFrame({"g": g[order], "t": t[order], "x": x[order], "y": y[order]})


def extreme_panel(regime, layout, seed, infinities=False, n_groups=40, length=24):
    rng = np.random.default_rng(seed)
    n = n_groups * length
    x, y = magnitudes(rng, n, regime), magnitudes(rng, n, regime)
    x[rng.random(n) < .08] = np.nan
    y[rng.random(n) < .05] = np.nan
    if infinities:
        x[rng.random(n) < .03] = np.inf
        x[rng.random(n) < .02] = -np.inf
    return frame(x, y, n_groups, layout)


def reference(df, stat, window, rows=None):
    """The exact statistic of each row's window (the rows of its group whose time lies in
    (t - window, t]), rounded to float64, in row order; rows: of these rows alone (a mask)."""
    g, t, x, y = (df[c].to_numpy() for c in ("g", "t", "x", "y"))
    out = np.full(len(g), np.nan)
    for grp in np.unique(g if rows is None else g[rows]):
        at = np.flatnonzero(g == grp)
        at = at[np.argsort(t[at], kind="stable")]
        for j, i in enumerate(at):
            if rows is not None and not rows[i]:
                continue
            lo = np.searchsorted(t[at], t[i] - window, "right")
            w = at[lo:j + 1]
            out[i] = exact_stat(stat, x[w], y[w] if stat in PAIRS else None, x[i])
    return out if rows is None else out[rows]


def roll(df, stat, window, path=None, n_jobs=1):
    cols = ["x", "y"] if stat in PAIRS else ["x"]
    try:
        ks.set_numba_n_jobs(n_jobs)
        _kernels.roll_force_path(path)
        return Cohortix_master(df, ["g"], cols, "roll_" + stat, "t", window, {}, {}, "T0.g", {}, None)
    finally:
        _kernels.roll_force_path(None)
        ks.set_numba_n_jobs(-1)


def merge_roll(df, stat, window, n_jobs=1):
    try:
        ks.set_numba_n_jobs(n_jobs)
        return OP_merge_master(df, ["g"], "t", df, ["g"], "t", "x", "merge_roll_" + stat, window, {}, {}, {},
                               "T0.g", "T0.g", 0, 0)
    finally:
        ks.set_numba_n_jobs(-1)


def assert_canonical_nan(got, what):
    bits = got.view(np.uint32)[np.isnan(got)]
    assert (bits == NAN32).all(), "%s: NaN bits %s" % (what, sorted({hex(b) for b in bits}))


def assert_close(got, want, stat, what):
    """got (float32) against the exact value rounded to float64: the same float32, or within a
    few float32 ulps where the kernel's sums are rounded."""
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore", RuntimeWarning)
        want32 = want.astype(np.float32)
        rtol = 1e-4 if stat in ("skew", "kurt") else 2e-5
        close = np.abs(got.astype(np.float64) - want32) <= rtol * np.abs(want32) + 1e-44
    bad = ~((np.isnan(got) & np.isnan(want32)) | (got == want32) | close)
    assert not bad.any(), "%s %s: %d rows wrong, first rows %s: got %s want %s" % (
        stat, what, bad.sum(), np.flatnonzero(bad)[:4], got[bad][:4], want[bad][:4])
    assert_canonical_nan(got, "%s %s" % (stat, what))


# ---- the exact reference on every path -----------------------------------------------------------

def test_one_huge_value_in_a_short_group():
    # a value whose square overflows, in a window that holds the whole group
    x = np.array([0.5, -1, 2, 1e200, 0.25, -0.75, 1.5, 0])
    df = pl.DataFrame({"g": np.zeros(8, np.int32), "t": np.arange(8, dtype=np.int32), "x": x, "y": x * 3})
    for stat in MOMENTS + PAIRS:
        assert_close(roll(df, stat, 100), reference(df, stat, 100), stat, "one group")


@pytest.mark.parametrize("regime, infinities", [
    ("mixed", False), ("mixed", True), ("tiny", False), ("huge", True), ("float32", False), ("jumps", False)])
@pytest.mark.parametrize("layout", ["date_major", "item_major", "shuffled"])
def test_magnitudes_across_the_range_on_every_path(regime, infinities, layout):
    df = extreme_panel(regime, layout, seed=len(regime) + infinities, infinities=infinities)
    for stat in MOMENTS + PAIRS:
        want = reference(df, stat, WINDOW)
        for path in PATHS:
            assert_close(roll(df, stat, WINDOW, path), want, stat, "%s %s path %s" % (regime, layout, path))
        if stat in MERGED:
            assert_close(merge_roll(df, stat, WINDOW), want, stat, "merge_roll %s %s" % (regime, layout))


# ---- scaling by powers of two --------------------------------------------------------------------

def ordinary_panel(layout, seed, n_groups=40, length=64):
    rng = np.random.default_rng(seed)
    n = n_groups * length
    x = rng.normal(0, 3, n)
    y = 0.5 * x + rng.normal(0, 1, n)
    x[rng.random(n) < .1] = np.nan
    y[rng.random(n) < .05] = np.nan
    return frame(x, y, n_groups, layout)


def scaled(df, k):
    return df.with_columns(pl.col("x") * 2.0 ** k, pl.col("y") * 2.0 ** k)


@pytest.mark.parametrize("layout", ["date_major", "item_major"])
def test_scale_free_statistics_keep_their_bits_under_powers_of_two(layout):
    df = ordinary_panel(layout, seed=5)
    for stat in FREE:
        base = roll(df, stat, WINDOW)
        for k in (-500, -300, -180, 60, 201, 400, 500):
            for path in PATHS:
                got = roll(scaled(df, k), stat, WINDOW, path)
                np.testing.assert_array_equal(got.view(np.uint32), base.view(np.uint32),
                                              err_msg="%s scaled by 2^%d path %s" % (stat, k, path))


@pytest.mark.parametrize("layout", ["date_major", "item_major"])
def test_other_moments_scale_exactly_under_powers_of_two(layout):
    # ordinary values with tiny ones among them (which take the windows off the usual sums),
    # scaled by 2^k within what float32 results hold: the results scale by 2^k (var and
    # cov by 2^2k) exactly
    df = ordinary_panel(layout, seed=6)
    tiny = np.random.default_rng(6).random(len(df)) < .05
    df = df.with_columns(pl.when(pl.Series(tiny)).then(pl.col("x") * 1e-250).otherwise(pl.col("x")).alias("x"))
    for stat, power in (("mean", 1), ("sum", 1), ("std", 1), ("var", 2), ("cov", 2), ("beta", 0)):
        base = roll(df, stat, WINDOW)
        for k in (-50, -17, 23, 50):
            for path in PATHS:
                got = roll(scaled(df, k), stat, WINDOW, path).astype(np.float64)
                back = np.ldexp(got, -power * k).astype(np.float32)
                np.testing.assert_array_equal(back.view(np.uint32), base.view(np.uint32),
                                              err_msg="%s scaled by 2^%d path %s" % (stat, k, path))


# ---- one NaN, and the same bits, everywhere -----------------------------------------------------

def test_one_nan_bit_pattern_on_every_path_and_thread_count():
    # item-major groups with null times, enough of them for the lanes of one run; a few
    # infinities and huge values, whose windows take the sums apart
    rng = np.random.default_rng(11)
    n_groups, length = 48, 40
    n = n_groups * length
    t = pl.Series("t", np.tile(np.arange(length), n_groups).astype(np.int64))
    t = t.scatter(np.flatnonzero(rng.random(n) < .1), None)
    x = rng.normal(0, 1, n).round(1)
    x[rng.random(n) < .15] = np.nan
    x[rng.random(n) < .01] = np.inf
    x[rng.random(n) < .03] = 1e200
    df = pl.DataFrame({"g": np.repeat(np.arange(n_groups), length).astype(np.int32), "t": t, "x": x,
                       "y": rng.normal(0, 1, n)})
    for stat in MOMENTS + PAIRS:
        first = None
        for path in PATHS:
            for n_jobs in (1, 3, 8):
                got = roll(df, stat, 5, path, n_jobs)
                assert_canonical_nan(got, "%s path %s at %d threads" % (stat, path, n_jobs))
                if first is None:
                    first = got
                np.testing.assert_array_equal(got.view(np.uint32), first.view(np.uint32),
                                              err_msg="%s path %s at %d threads" % (stat, path, n_jobs))


# ---- the work stays linear ----------------------------------------------------------------------

def recount_values(values, n, rng):
    x = rng.normal(0, 1, n)
    if values == "one_huge":
        x[10] = 1e200
    elif values == "falling_steps":  # each value far above every one after it, over and over
        x = np.ldexp(1.0 + rng.random(n), 1000 - 230 * (np.arange(n) % 9))
    else:
        x[(np.arange(n) // 50) % 2 == 1] *= 1e-250
    return x


@pytest.mark.parametrize("values", ["one_huge", "falling_steps", "tiny_runs"])
def test_rows_recounted_stay_linear_whatever_the_values(values):
    n = 60_000
    x = recount_values(values, n, np.random.default_rng(2))
    df = pl.DataFrame({"g": np.zeros(n, np.int32), "t": np.arange(n, dtype=np.int32), "x": x, "y": x[::-1].copy()})
    for stat, window in (("std", n), ("kurt", 1000), ("corr", n), ("zscore", 300)):
        _kernels.roll_recounted_rows()
        roll(df, stat, window)
        assert _kernels.roll_recounted_rows() <= 30 * n, (stat, window)


@pytest.mark.parametrize("values", ["one_huge", "falling_steps", "tiny_runs"])
def test_rows_recounted_stay_linear_on_the_lanes(values):
    # the same values in 40 groups side by side, which the lanes step with their scales
    n_groups, length = 40, 3000
    x = np.tile(recount_values(values, length, np.random.default_rng(2)), n_groups)
    df = frame(x, x, n_groups, "date_major")
    for stat, window in (("std", length), ("kurt", 1000), ("zscore", 300)):
        _kernels.roll_recounted_rows()
        _kernels.roll_paths_taken()
        roll(df, stat, window)
        assert _kernels.roll_recounted_rows() <= 30 * len(x), (stat, window)
        assert {name for name, n in _kernels.roll_paths_taken().items() if n} == {"grid"}, (stat, window)


def held_scale_panel(layout, n_groups=48, length=600):
    """Half the groups scaled at 2^300 and held there only by values at the bound of a fall,
    2^(300 - 200) and up to four times it: 2^300 every 300 steps, a tiny value every 50 (the
    lane stays scaled between them), 1.1 * 2^102 90 steps after each 2^300 and the others in
    [2^100, 2^102). The last half ordinary, with a spike of 1e30 every 300 steps."""
    rng = np.random.default_rng(3)
    steps = np.arange(length)
    x = np.ldexp(rng.uniform(1, 2, (n_groups, length)), rng.integers(100, 102, (n_groups, length)))
    x[:, steps % 300 == 0] = 1.5 * 2.0 ** 300
    x[:, steps % 50 == 25] = 2.0 ** -300
    x[:, steps % 300 == 90] = 1.1 * 2.0 ** 102
    half = n_groups // 2
    x[half:] = rng.normal(0, 1, (n_groups - half, length))
    x[half:, steps % 300 == 7] = 1e30
    return frame(x.ravel(), x.ravel().copy(), n_groups, layout)


@pytest.mark.parametrize("layout", ["date_major", "item_major"])
def test_the_lanes_recount_the_rows_the_window_drivers_recount(layout):
    # The window drivers recount a window when its largest value left and at every window
    # whose sums removals left to rounding: here when each 2^300 or 1e30 leaves. The lanes
    # must recount the same rows, and but for the one row each lane reads back per column as
    # it turns scaled, no more: a lane whose step marked the values holding its scale up
    # against a bound even 4 times too high would let the scale fall once the 1.1 * 2^102
    # left, and recount its window again.
    n_groups = 48  # the pass per group: a batch scaled, one half scaled, one never scaled
    df = held_scale_panel(layout, n_groups)
    for stat in ("std", "zscore", "kurt", "corr"):
        _kernels.roll_recounted_rows()
        tile = roll(df, stat, 100, "tile")
        want = _kernels.roll_recounted_rows()
        _kernels.roll_paths_taken()
        got = roll(df, stat, 100)
        rows = _kernels.roll_recounted_rows()
        taken = {name for name, n in _kernels.roll_paths_taken().items() if n}
        assert "tile" not in taken, (stat, taken)
        np.testing.assert_array_equal(got.view(np.uint32), tile.view(np.uint32), err_msg=stat)
        sides = 2 if stat in PAIRS else 1
        assert want <= rows <= want + sides * n_groups, (stat, taken, rows, want)


# ---- values outside the band stay on the lanes ----------------------------------------------------

def outside_panel(regime, layout, n_groups, length, seed):
    """Ordinary values with values outside the sums' usual band in every group: huge, tiny,
    subnormal, at the band's edges (2^200, 2^-200 and the doubles just past them, beside a
    few far above it), or all of these with runs falling far below one another; NaN besides."""
    rng = np.random.default_rng(seed)
    n = n_groups * length
    x, y = rng.normal(0, 3, n), rng.normal(0, 1, n)
    at = rng.random(n)
    if regime == "huge":
        x[at < .04] = np.ldexp(rng.uniform(1, 2, n), rng.integers(600, 1020, n))[at < .04]
    elif regime == "tiny":
        x[at < .3] *= 1e-250
    elif regime == "edges":  # one large one a group: two would leave the rest no digit
        tiny = np.array([2.0 ** -200, np.nextafter(2.0 ** -200, 0)])
        for v in (x, y):
            pick = rng.random(n) < .2
            v[pick] = (rng.choice(tiny, n) * rng.choice([-1.0, 1.0], n))[pick]
        large = np.arange(0, n, length) + rng.integers(0, length, n_groups)
        x[large] = np.where(np.arange(n_groups) % 2, 2.0 ** 200, -np.nextafter(2.0 ** 200, np.inf))
        y[large[::3]] = np.nextafter(2.0 ** 200, np.inf)
        x[np.minimum(large[::5] + 1, n - 1)] = 1.5 * 2.0 ** 700
    elif regime == "subnormal":
        x[at < .1] = np.ldexp(rng.uniform(-1, 1, n), rng.integers(-1074, -1022, n))[at < .1]
    else:
        x, y = magnitudes(rng, n, "mixed"), magnitudes(rng, n, "mixed")
        x[at < .2] = 0
        first = (np.arange(n) % length) < 8  # raises at the start of each group, and falls
        x[first] = np.ldexp(rng.uniform(1, 2, n), rng.integers(990, 1000, n))[first]
    x[0::length] = 1e-300  # one in the first step of every group: every batch holds one
    x[rng.random(n) < .08] = np.nan
    y[rng.random(n) < .05] = np.nan
    return frame(x, y, n_groups, layout)


def assert_on_the_lanes(df, path, whole, exact_rows=None, exact_whole=None, item_pass=None):
    """Every moment and pair statistic of df at the short window and over whole groups of
    whole rows, at 1, 3 and 8 threads: path among the paths taken (item_pass for the
    statistics of ITEM_PASS, the only path taken), the same bits as the tile path, and the
    exact value over the rows exact_rows picks at the short window and exact_whole over
    whole groups (None: none; the exact sums cost a window's length a row)."""
    for stat in MOMENTS + PAIRS:
        for window, rows in ((WINDOW, exact_rows), (whole, exact_whole)):
            want = None if rows is None else reference(df, stat, window, rows)
            tile = roll(df, stat, window, "tile")
            for n_jobs in (1, 3, 8):
                _kernels.roll_paths_taken()
                got = roll(df, stat, window, None, n_jobs)
                taken = {name for name, n in _kernels.roll_paths_taken().items() if n}
                what = "%s window %d at %d threads" % (path, window, n_jobs)
                if item_pass and stat in ITEM_PASS:
                    assert taken == {item_pass}, (stat, what, taken)
                else:
                    assert path in taken, (stat, what, taken)
                np.testing.assert_array_equal(got.view(np.uint32), tile.view(np.uint32), err_msg="%s %s" % (stat, what))
                if want is not None:
                    assert_close(got[rows], want, stat, what)


# 37 groups date by date: grid batches with lanes past the last vector; the same groups
# in no order: their rows moved step-major beforehand, then stepped as lanes; 40 groups
# of 520 rows stored item by item: the size from which they are read one pass per group
# (the statistics of ITEM_PASS), the others as the lanes of their in-place run, fed where
# they lie; 16 groups of 512 rows: too few for the lanes, and float64 rows of 4 KiB would
# crowd the pass's lanes into one cache set: read one group at a time where they lie.
ITEM_PASS = ("mean", "sum", "var", "std", "zscore")


@pytest.mark.parametrize("regime", ["huge", "tiny", "subnormal", "edges", "mixed"])
@pytest.mark.parametrize("layout, n_groups, length, path", [
    ("date_major", 37, 40, "grid"), ("shuffled", 37, 40, "moved"), ("item_major", 40, 520, "in_place_lanes"),
    ("item_major", 16, 512, "in_place")])
def test_values_outside_the_band_stay_on_the_lanes(regime, layout, n_groups, length, path):
    df = outside_panel(regime, layout, n_groups, length, seed=len(regime))
    # The exact values: date by date over every row at the short window and the first
    # groups over whole groups; in no order (the same rows) over the first groups; item by
    # item the first two groups at the short window and every 32nd row of the first over
    # whole groups (their windows hold up to 520 rows), and one group at a time none; the
    # tile path's bits everywhere.
    g, t = df["g"].to_numpy(), df["t"].to_numpy()
    first = g < 4
    exact = {"grid": (g >= 0, first), "moved": (first, first), "in_place_lanes": (g < 2, (g == 0) & (t % 32 == 31)),
             "in_place": (None, None)}[path]
    item_pass = "per_item" if path == "in_place_lanes" else None
    assert_on_the_lanes(df, path, length, *exact, item_pass=item_pass)


def test_values_outside_the_band_across_grid_batches():
    # 2,100 groups date by date: grid batches of 1,024 lanes at one thread (344 at three,
    # 128 at eight), the last of 52; huge and tiny values in groups on both sides of each
    # batch's edge, in the last lanes of the first batch and the first of the next (and
    # none at the same lanes of the batch after: a scale left over would show there)
    n_groups, length = 2100, 12
    rng = np.random.default_rng(8)
    x, y = rng.normal(0, 3, (n_groups, length)), rng.normal(0, 1, (n_groups, length))
    far = [0, 127, 128, 343, 344, 1022, 1023, 1024, 1025, 2047, 2048, 2099]
    x[far, rng.integers(0, length, len(far))] = np.ldexp(1.5, rng.integers(700, 1020, len(far)))
    x[far[::3], length - 2] = 3e-300
    x[rng.random(x.shape) < .08] = np.nan
    y[rng.random(y.shape) < .05] = np.nan
    df = frame(x.reshape(-1), y.reshape(-1), n_groups, "date_major")
    g = df["g"].to_numpy()
    exact = np.isin(g, far + [1, 1021, 1026, 2046, 2049, 2050])
    assert_on_the_lanes(df, "grid", length, exact, exact)


@pytest.mark.parametrize("layout, length, path", [
    ("date_major", 48, "grid"), ("shuffled", 48, "moved"), ("item_major", 520, "in_place_lanes")])
def test_scaled_lanes_crowding_a_batch_step_as_the_others(layout, length, path):
    # 64 groups, one value outside the band in each of the first 12 at every third step
    # (huge and tiny in turn, of both signs): over whole groups a batch holds 1 to 12
    # scaled lanes, below and past the share from which every vector of a batch steps at
    # its lanes' scales (one lane in eight, where vectors hold eight lanes); at the short
    # window never more than three, all stepped beside the others
    eight = "AVX512_SKX" in _kernels.cpu_features()
    n_groups, first = 64, np.arange(12)
    rng = np.random.default_rng(12)
    x, y = rng.normal(1, 3, (n_groups, length)), rng.normal(0, 1, (n_groups, length))
    x[first, 3 * first] = np.where(first % 2, np.ldexp(1.5, 660 + first), -np.ldexp(1.25, -700 - first))
    x[first[::4], 3 * first[::4] + 1] = -np.ldexp(1.5, 900)
    x[rng.random(x.shape) < .05] = np.nan
    y[rng.random(y.shape) < .05] = np.nan
    df = frame(x.reshape(-1), y.reshape(-1), n_groups, layout)
    for window, crowded in ((WINDOW, False), (length, eight)):
        _kernels.roll_scaled_steps()
        roll(df, "kurt", window)  # on the lanes on every layout (not one pass per group)
        steps = _kernels.roll_scaled_steps()
        assert steps["mixed"] > 0 and (steps["crowded"] > 0) == crowded, (window, steps)
    g, t = df["g"].to_numpy(), df["t"].to_numpy()
    exact = {"grid": (g >= 0, g < 16), "moved": (g < 16, g < 16),
             "in_place_lanes": (g < 2, (g < 12) & (t % 32 == 31))}[path]
    item_pass = "per_item" if path == "in_place_lanes" else None
    assert_on_the_lanes(df, path, length, *exact, item_pass=item_pass)


def crowded_panel(n_groups, length, seed, layout="date_major"):
    """Values outside the band crowded into neighbouring groups after some steps of ordinary
    ones: several enter one vector of lanes at the same step (first ones, raises, values into
    empty windows), while the windows of their neighbours let theirs go and fall; scales
    just above the band, held up by values within it; NaN besides."""
    rng = np.random.default_rng(seed)

    def column(sd):
        v = rng.normal(0, sd, (n_groups, length))
        far, e = rng.random((n_groups, length)), rng.integers(600, 1020, (n_groups, length))
        e[far >= .18] = rng.integers(201, 400, (n_groups, length))[far >= .18]  # just above the band
        e[far >= .24] = rng.integers(100, 200, (n_groups, length))[far >= .24]  # within it, reaching those
        pick = (far < .12) | ((far >= .18) & (far < .32))
        v[pick] = np.ldexp(rng.uniform(1, 2, (n_groups, length)) * rng.choice([-1.0, 1.0], (n_groups, length)), e)[pick]
        v[(far >= .12) & (far < .18)] *= 1e-250
        v[:, :12] = rng.normal(0, sd, (n_groups, 12))  # an ordinary start: the first ones come to full windows
        return v

    x, y = column(2), column(1)
    x[:6, 14] = [1e200, -1e250, 3e220, 1e-280, 1e300, 5e-300]  # six events in one vector at once
    x[:3, 20] = [1e300, np.nan, 1e201]  # a raise while its neighbour's values leave
    x[rng.random((n_groups, length)) < .08] = np.nan
    y[rng.random((n_groups, length)) < .05] = np.nan
    return frame(x.ravel(), y.ravel(), n_groups, layout)


def assert_crowded_bits_of_the_tiles(df, stats, window, path):
    """Each statistic over df at 1, 3 and 8 threads takes path alone and gives the tiles' bits."""
    for stat in stats:
        tile = roll(df, stat, window, "tile")
        for n_jobs in (1, 3, 8):
            _kernels.roll_paths_taken()
            got = roll(df, stat, window, None, n_jobs)
            assert {name for name, n in _kernels.roll_paths_taken().items() if n} == {path}, (stat, window)
            np.testing.assert_array_equal(got.view(np.uint32), tile.view(np.uint32),
                                          err_msg="%s window %d at %d threads" % (stat, window, n_jobs))


# 35 groups: four vectors of eight lanes and three past them.
@pytest.mark.parametrize("window", [1, 2, 6, 48])
def test_crowded_values_outside_the_band_keep_the_bits_of_the_tiles(window):
    assert_crowded_bits_of_the_tiles(crowded_panel(35, 48, seed=window), MOMENTS + PAIRS, window, "grid")


# The same crowding stored item by item (40 groups of 520 rows), read one pass per group:
# where a vector of its lanes meets a rare event, the lanes it may touch (values outside the
# band, values entering scaled lanes) are stepped one at a time and the others by the
# vector's step, the values of each kind finished their own way; the lanes flagged for a
# settle are settled alone.
@pytest.mark.parametrize("window", [2, 6, 48])
def test_crowded_values_outside_the_band_on_the_pass_per_group(window):
    df = crowded_panel(40, 520, seed=window, layout="item_major")
    assert_crowded_bits_of_the_tiles(df, ITEM_PASS, window, "per_item")


# Times with a gap: at time 20 the rows of times 0 to 4 leave a window of 10 (17) together,
# one move after another within the step. A scaled lane whose value outside the band is the
# first to leave keeps its scale for the moves after it, though no neighbour in its vector
# holds such a value: on the grid, on the rows moved step-major (the same groups in no
# order), on the lanes of an in-place run (40 groups stored item by item) and, for the
# statistics of ITEM_PASS, on the pass per group those groups are read by.
@pytest.mark.parametrize("far", [1e-250, 1e200])
@pytest.mark.parametrize("layout, n_groups, length, path", [
    ("date_major", 37, 30, "grid"), ("shuffled", 37, 30, "moved"), ("item_major", 40, 600, "in_place_lanes")])
def test_a_lane_left_without_values_outside_the_band_stays_scaled_through_its_step(far, layout, n_groups, length,
                                                                                    path):
    rng = np.random.default_rng(3)
    x, y = rng.normal(0, 1, (n_groups, length)), rng.normal(0, 1, (n_groups, length))
    x[[3, 12], [0, 1]] = far  # a lane of the first vector and one of the second, nothing else near
    y[20, 0] = far
    df = frame(x.ravel(), y.ravel(), n_groups, layout)
    times = np.r_[0:5, 20:20 + length - 5].astype(np.int32)
    df = df.with_columns(pl.Series("t", times[df["t"].to_numpy()]))
    for stat in MOMENTS + PAIRS:
        for window in (10, 17):
            tile = roll(df, stat, window, "tile")
            _kernels.roll_paths_taken()
            got = roll(df, stat, window)
            taken = {name for name, n in _kernels.roll_paths_taken().items() if n}
            if path == "in_place_lanes" and stat in ITEM_PASS:
                assert taken == {"per_item"}, (stat, taken)
            else:
                assert path in taken, (stat, taken)
            np.testing.assert_array_equal(got.view(np.uint32), tile.view(np.uint32),
                                          err_msg="%s window %d" % (stat, window))
