"""Property tests of the many-column family and its compiled twin: frames of one to
five random columns of independent types (every type the container holds, with nulls,
NaN, infinities, signed zeros, huge values, 0 and 1 rows), converted to one matrix as
the feature generator does, each operator against a float64 reference written here."""
import numpy as np
import polars as pl
import pytest
from hypothesis import given
from hypothesis import strategies as st

from _typed_columns import (SETTINGS, assert_matches, assert_unchanged, frame_operand, perturbed, rows, series, values64,
                            working_eps)
from kestrova.core.op.op_m import OP_m
from kestrova.core.op.op_m_numba import OP_m_numba


def _valid(m):
    return ~np.isnan(m)


def _count(m):
    return _valid(m).sum(axis=1).astype(float)


def _sum(m):
    return np.where(_valid(m), m, 0.0).sum(axis=1)


def _mean(m):
    with np.errstate(invalid="ignore", divide="ignore"):
        return _sum(m) / _count(m)


def _std(m):
    c = _count(m)
    mean = _mean(m)
    with np.errstate(invalid="ignore", divide="ignore"):
        d = np.where(_valid(m), m - mean[:, None], 0.0)  # inf - inf stays NaN
        out = np.sqrt((d * d).sum(axis=1) / (c - 1))
    return np.where(c < 2, np.nan, out)


def _extreme(m, pick):
    filled = np.where(_valid(m), m, np.inf if pick is np.min else -np.inf)
    out = pick(filled, axis=1) if m.shape[1] else np.full(len(m), np.nan)
    return np.where(_count(m) == 0, np.nan, out)


def _position(m, pick):
    best = _extreme(m, pick)
    hit = (m == best[:, None]) & _valid(m)
    return np.where(hit.any(axis=1), np.argmax(hit, axis=1), np.nan)


def _median(m):
    srt = np.sort(m, axis=1)  # NaN last
    c = _count(m).astype(int)
    rows = np.arange(len(m))
    lo = srt[rows, np.maximum(c - 1, 0) // 2]
    hi = srt[rows, np.maximum(c // 2, 0).clip(max=m.shape[1] - 1)]
    return np.where(c == 0, np.nan, np.where(c % 2 == 1, lo, (lo + hi) / 2))


# name -> (reference on the float64 matrix, compared exactly)
REFS = {
    "mean_m": (_mean, False),
    "sum_m": (_sum, False),
    "std_m": (_std, False),
    "min_m": (lambda m: _extreme(m, np.min), True),
    "max_m": (lambda m: _extreme(m, np.max), True),
    "median_m": (_median, False),
    "range_m": (lambda m: _extreme(m, np.max) - _extreme(m, np.min), False),
    "argmin_m": (lambda m: _position(m, np.min), True),
    "argmax_m": (lambda m: _position(m, np.max), True),
    "nonan_m": (_count, True),
}


@pytest.mark.parametrize("cls", [OP_m, OP_m_numba], ids=["plain", "twin"])
@SETTINGS
@given(data=st.data())
def test_many_column_operators_on_typed_frames(cls, data):
    n = data.draw(rows)
    k = data.draw(st.integers(1, 5))
    cols = [data.draw(series(n)).alias("c%d" % j) for j in range(k)]
    xs = frame_operand(pl.DataFrame(cols))
    m = np.stack([values64(s) for s in cols], axis=1).reshape(n, k)
    before = xs.copy()
    for op, (ref, exact) in REFS.items():
        with np.errstate(all="ignore"):  # numpy's own warnings are not faults here
            got = getattr(cls, op)(xs)
        eps = working_eps(xs, got)
        # each column moves on its own: the perturbation runs over the columns
        with np.errstate(all="ignore"):
            want, spread, stable = perturbed(lambda *c: ref(np.stack(c, axis=1).reshape(n, k)),
                                             [m[:, j] for j in range(k)], eps)
        what = "%s on %s (%s)" % (op, xs.dtype, [s.dtype for s in cols])
        if exact:
            assert_matches(got, want, eps=eps, exact=True, what=what)
        else:
            assert_matches(got, want, eps=eps, spread=spread, stable=stable, what=what)
    assert_unchanged(xs, before)


@pytest.mark.parametrize("cls", [OP_m, OP_m_numba], ids=["plain", "twin"])
def test_std_of_a_row_with_an_infinity_is_nan(cls):
    for dtype in (np.float32, np.float64):
        xs = np.array([[1.0, np.inf, 2.0], [1.0, -np.inf, np.nan], [np.inf, np.nan, np.nan],
                       [1.0, 2.0, 4.0]], dtype)
        want = [np.nan, np.nan, np.nan, np.std([1.0, 2.0, 4.0], ddof=1)]
        with np.errstate(invalid="ignore"):
            np.testing.assert_allclose(cls.std_m(xs), want, rtol=1e-6, equal_nan=True)
            np.testing.assert_allclose(cls.std_m(np.asfortranarray(xs)), want, rtol=1e-6, equal_nan=True)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_compiled_rows_span_many_blocks_and_both_orders():
    """The compiled pass works on blocks of rows one column at a time: over a matrix of
    several blocks plus a partial one, in both memory orders, with all-NaN rows, ties of
    the extremes and signed zeros, every operator equals the plain family bit for bit."""
    rng = np.random.default_rng(7)
    n, k = 1237, 5
    m = rng.integers(-3, 4, (n, k)).astype(np.float32)  # small integers: many ties
    m[rng.random((n, k)) < 0.2] = np.nan
    m[::97] = np.nan
    m[5] = [-0.0, 0.0, -0.0, 0.0, -0.0]
    m[6] = [np.inf, -np.inf, 1, np.nan, 2]
    for name in OP_m.op_list:
        for xs in (m, np.asfortranarray(m), m.astype(np.float64)):
            got, want = getattr(OP_m_numba, name)(xs), getattr(OP_m, name)(xs)
            assert got.dtype == want.dtype, name
            assert np.array_equal(got, want, equal_nan=True), name
            if got.dtype.kind == "f":
                numbers = ~np.isnan(got)
                assert np.array_equal(np.signbit(got[numbers]), np.signbit(want[numbers])), name
