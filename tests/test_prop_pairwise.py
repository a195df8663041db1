"""Property tests of the pairwise family and its compiled twin: two random columns of
independent types, or a column and a number (every type the container holds, with
nulls, NaN, infinities, signed zeros, huge values, 0 and 1 rows), every operator
against the float64 formulas of the pairwise tests, with the non-finite handling on
and off."""
import operator

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import kestrova.core.op.pairix as pairix_mod
from _typed_columns import (SETTINGS, assert_matches, assert_unchanged, operand, perturbed, rows, series,
                            values64, working_eps)
from kestrova.core.op.pairix import Pairix
from kestrova.core.op.pairix_numba import Pairix_numba
from test_pairix import NEEDS_ARRAY_X0, NEEDS_ARRAY_X1, REF

COMPARE = {"cmp": np.greater, "gt": np.greater, "lt": np.less, "ge": np.greater_equal,
           "le": np.less_equal, "eq": np.equal}
EXACT = {"cmp": operator.gt, "gt": operator.gt, "lt": operator.lt, "ge": operator.ge, "le": operator.le,
         "eq": operator.eq}
PICKS = {"min", "max"}
# every operator, an alias evaluated as its blend at the default weight
OPS = [(n, n) for n in Pairix.op_list if n in REF] + [(n, n + "_v") for n in Pairix.op_list if n not in REF]


def uses_pick(op):
    return op in PICKS or (len(op) == 3 and ("n" in op[::2] or "x" in op[::2]))


def _exact(s):
    """The column's values as Python numbers (integers exact), NaN for nulls."""
    return np.array([np.nan if v is None else v for v in s.to_list()], dtype=object)


def _compare_ok(op, got, a_obj, b_obj, a, b):
    """A comparison equals either the exact one (integers beyond 2 ** 53 told apart) or
    the one of the float64 values, which numpy uses where a float meets an integer."""
    rel = EXACT[op]
    with np.errstate(invalid="ignore"):
        exact = np.array([bool(rel(x, y)) for x, y in zip(a_obj, b_obj)], dtype=bool)
        rough = COMPARE[op](a, b)
    assert got.dtype == np.int32
    ok = (got == exact) | (got == rough)
    assert ok.all(), (op, got[~ok][:4])


@st.composite
def _pair(draw, name):
    """(x0, x1, their float64 values, their exact values) in one of the forms the
    operator takes: two columns, a column and a number, a number and a column."""
    n = draw(rows)
    forms = ["aa"]
    if name not in NEEDS_ARRAY_X1:
        forms.append("an")
        if name not in NEEDS_ARRAY_X0:
            forms.append("na")
    form = draw(st.sampled_from(forms))
    numbers = st.sampled_from([2.5, -3, 7, 0.5] if name.startswith("hmean") else [0, 2.5, -3, 7, 0.5, 0.0])
    out = []
    for side in (0, 1):
        if form[side] == "a":
            s = draw(series(n))
            out.append((operand(s), values64(s), _exact(s)))
        else:
            v = draw(numbers)
            out.append((v, np.full(n, float(v)), np.array([v] * n, dtype=object)))
    return out


def _check(cls, op, target, x0, x1, a, b, a_obj, b_obj, flag, v):
    args = (x0, x1) if v is None else (x0, x1, v)
    with np.errstate(all="ignore"):
        got = getattr(cls, op)(*args)
    got = np.asarray(got)
    what = "%s.%s(%s, %s) v=%r flag=%r" % (cls.__name__, op, getattr(x0, "dtype", x0), getattr(x1, "dtype", x1),
                                          v, flag)
    assert got.shape == a.shape, what
    if op in COMPARE:
        return _compare_ok(op, got, a_obj, b_obj, a, b)
    formula = REF[target][0]
    weight = 0.5 if v is None else v
    eps = working_eps(x0, x1, got)
    with np.errstate(all="ignore"):
        want, spread, stable = perturbed(lambda p, q: formula(p, q, flag, weight), [a, b], eps)
    if op == "mod" and got.dtype.kind in "iu":
        # integers exactly (Python's remainder takes the divisor's sign, as numpy's);
        # numpy's integer remainder by zero is 0 and is left out
        keep = b_obj != 0
        want = np.array([float(x % y) if k else np.nan for x, y, k in zip(a_obj, b_obj, keep)])
        return assert_matches(got[keep], want[keep], eps=eps, exact=True, what=what)
    if (uses_pick(op) and isinstance(x0, np.ndarray) and x0.dtype == np.float32):
        # the pick is a copy of x0 and keeps its type: a value of x1 that float32 cannot
        # hold is rounded there, as the family specifies
        with np.errstate(over="ignore"):
            stable = stable & ((b.astype(np.float32) == b) | np.isnan(b))
    exact = op in PICKS or op in ("_and", "_or", "_xor", "sand", "sor", "sxor")
    if exact:
        assert_matches(got, want, eps=eps, exact=True, what=what)
    else:
        assert_matches(got, want, eps=eps, spread=spread, stable=stable, what=what)


@pytest.mark.parametrize("cls", [Pairix, Pairix_numba], ids=["plain", "twin"])
@settings(SETTINGS, max_examples=20)  # each example runs all 161 operators
@given(data=st.data())
def test_pairwise_operators_on_typed_columns(cls, data):
    flag = data.draw(st.booleans(), label="INF_AS_NA")
    old = pairix_mod.INF_AS_NA
    pairix_mod.INF_AS_NA = flag
    try:
        for op, target in OPS:
            (x0, a, a_obj), (x1, b, b_obj) = data.draw(_pair(op), label=op)
            before = [x.copy() for x in (x0, x1) if isinstance(x, np.ndarray)]
            weights = [None, data.draw(st.sampled_from([0.3, 1, 0, 2]))] if op.endswith("_v") else [None]
            for v in weights:
                _check(cls, op, target, x0, x1, a, b, a_obj, b_obj, flag, v)
            for x, k in zip([x for x in (x0, x1) if isinstance(x, np.ndarray)], before):
                assert_unchanged(x, k)
    finally:
        pairix_mod.INF_AS_NA = old


@pytest.mark.parametrize("cls", [Pairix, Pairix_numba], ids=["plain", "twin"])
@pytest.mark.parametrize("op", ["min", "max"])
def test_pick_of_an_empty_boolean_column(cls, op):
    """An empty column of the frame library may carry no data buffer: picking between
    a float column and such a boolean column must not touch it."""
    import polars as pl

    f = operand(pl.Series([], dtype=pl.Float32))
    t = operand(pl.Series([], dtype=pl.Boolean))
    for x0, x1 in ((f, t), (t, f), (t, t)):
        got = getattr(cls, op)(x0, x1)
        assert got.shape == (0,) and got.dtype.kind in "bf"


@pytest.mark.parametrize("cls", [Pairix, Pairix_numba], ids=["plain", "twin"])
def test_integer_products_do_not_wrap(cls):
    a = np.array([46341, -2 ** 31, 2 ** 31 - 1], np.int32)
    b = np.array([0, 2 ** 31 - 1, -2 ** 31], np.int32)
    av, bv = a.astype(np.float64), b.astype(np.float64)
    for op, want in [("ptp", av * av - bv * bv), ("pap", av * av + bv * bv), ("ama", (av + bv) ** 2),
                     ("amp", av * bv * bv), ("oma", av * (av + bv)), ("nmx", np.minimum(av, bv) * np.maximum(av, bv))]:
        got = getattr(cls, op)(a, b)
        np.testing.assert_allclose(got.astype(np.float64), want, rtol=1e-15, err_msg=op)
    small = getattr(cls, "ptp")(np.array([3, 4], np.int8), np.array([1, 2], np.int8))
    assert small.dtype == np.int64 and small.tolist() == [8, 12]
    t = np.array([True, True, False])
    np.testing.assert_array_equal(cls.oma(t, t), [2, 2, 0])  # a * (a + b), not a logical or
