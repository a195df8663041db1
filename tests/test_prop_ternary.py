"""Property tests of the three-operand family and its compiled twin: three random
columns of independent types (every type the container holds, with nulls, NaN,
infinities, signed zeros, huge values, 0 and 1 rows), each operator against a float64
reference written here."""
import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

from _typed_columns import (SETTINGS, assert_matches, assert_unchanged, operand, perturbed, rows, series, values64,
                            working_eps)
from kestrova.core.op.op_3 import OP_3
from kestrova.core.op.op_3_numba import OP_3_numba


def _any_nan(a, b, c):
    return np.isnan(a) | np.isnan(b) | np.isnan(c)


def _stack(a, b, c):
    return np.stack([a, b, c], axis=1) if a.ndim else np.array([a, b, c])[None]


def _std(a, b, c):
    m = _stack(a, b, c)
    with np.errstate(invalid="ignore"):
        return np.std(m, axis=1, ddof=1)  # inf or NaN anywhere gives NaN


# name -> (reference on float64 values, compared exactly)
REFS = {
    "sum3": (lambda a, b, c: a + b + c, False),
    "mean3": (lambda a, b, c: (a + b + c) / 3.0, False),
    "min3": (lambda a, b, c: np.where(_any_nan(a, b, c), np.nan, np.min(_stack(a, b, c), axis=1)), True),
    "max3": (lambda a, b, c: np.where(_any_nan(a, b, c), np.nan, np.max(_stack(a, b, c), axis=1)), True),
    "median3": (lambda a, b, c: np.where(_any_nan(a, b, c), np.nan, np.median(_stack(a, b, c), axis=1)), True),
    "std3": (_std, False),
    "where3": (lambda a, b, c: np.where(a > 0, b, c), True),
    "clip3": (lambda a, b, c: np.where(_any_nan(a, b, c), np.nan, np.minimum(np.maximum(a, b), c)), True),
}


def _wmean(v):
    w = (1 - v) / 2
    return lambda a, b, c: v * a + w * b + w * c


@pytest.mark.parametrize("cls", [OP_3, OP_3_numba], ids=["plain", "twin"])
@SETTINGS
@given(data=st.data())
def test_ternary_operators_on_typed_columns(cls, data):
    n = data.draw(rows)
    cols = [data.draw(series(n)) for _ in range(3)]
    xs = [operand(s) for s in cols]
    vs = [values64(s) for s in cols]
    before = [x.copy() for x in xs]
    v = data.draw(st.sampled_from([0.5, 0.3, 1, 0, 2.5]))
    cases = [(op, ref, exact, ()) for op, (ref, exact) in REFS.items()]
    cases.append(("wmean3_v", _wmean(v), False, (v,)))
    for op, ref, exact, extra in cases:
        with np.errstate(all="ignore"):  # numpy's own warnings are not faults here
            got = getattr(cls, op)(*xs, *extra)
        eps = working_eps(*xs, got)
        with np.errstate(all="ignore"):
            want, spread, stable = perturbed(ref, vs, eps)
        what = "%s%r on %s" % (op, extra, [x.dtype for x in xs])
        if exact:
            assert_matches(got, want, eps=eps, exact=True, what=what)
        else:
            assert_matches(got, want, eps=eps, spread=spread, stable=stable, what=what)
    for x, b in zip(xs, before):
        assert_unchanged(x, b)  # operands are never written


@pytest.mark.parametrize("cls", [OP_3, OP_3_numba], ids=["plain", "twin"])
def test_three_true_are_three(cls):
    t = np.ones(4, bool)
    np.testing.assert_array_equal(cls.sum3(t, t, t), 3)
    np.testing.assert_array_equal(cls.mean3(t, t, ~t), 2 / 3)
    big = np.full(2, 2 ** 31 - 1, np.int32)
    np.testing.assert_array_equal(cls.sum3(big, big, big), 3.0 * (2 ** 31 - 1))
