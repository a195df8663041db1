"""Random typed columns for the property tests of the operator families.

Every column type the container holds (signed and unsigned integers of each width,
booleans, float32 and float64 with NaN, infinities, signed zeros and huge values), with
nulls, handed to the operators exactly as the feature generator converts them, beside
their values as float64 for the references. The comparison allows for the working
precision: a float32 result is held to float32 rounding, and where the operator's
answer is sensitive to its inputs (cancellation, large arguments of periodic
functions) the tolerance is the spread of the float64 reference under a perturbation of
the inputs of a few units of that precision.
"""
import numpy as np
import polars as pl
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st

from kestrova.core.op.Evalon import _frame_to_numpy, _to_numpy

SETTINGS = settings(max_examples=40, deadline=None, derandomize=True, report_multiple_bugs=False,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])

PL_TYPES = {
    "int8": pl.Int8, "int16": pl.Int16, "int32": pl.Int32, "int64": pl.Int64,
    "uint8": pl.UInt8, "uint16": pl.UInt16, "uint32": pl.UInt32, "uint64": pl.UInt64,
    "bool": pl.Boolean, "float32": pl.Float32, "float64": pl.Float64,
}
TYPES = list(PL_TYPES)
# large enough to stress sums and squares, small enough that the squares stay finite in
# the column's own float type
HUGE = {"float32": float(np.float32(1e18)), "float64": 1e150}


def _values(rng, kind, n):
    """n values of the type: a mixture of small values (ties), the type's extremes,
    values over the whole range and, for floats, NaN, infinities, signed zeros and
    huge values."""
    if kind == "bool":
        return rng.random(n) < 0.5
    pick = rng.integers(0, 4, n)
    if kind.startswith(("int", "uint")):
        info = np.iinfo(kind)
        lo, hi = int(info.min), int(info.max)
        small = rng.integers(max(lo, -3), min(hi, 3), n, endpoint=True)
        edge = rng.choice(np.array([lo, hi, lo + 1, hi - 1], dtype=kind), n)
        wide = rng.integers(lo, hi, n, endpoint=True, dtype=kind)
        out = np.choose(pick, [small.astype(kind), edge, wide, small.astype(kind)])
        return out.astype(kind)
    huge = HUGE[kind]
    special = np.array([np.nan, np.inf, -np.inf, 0.0, -0.0, 1.0, -1.0, huge, -huge, 0.5])
    parts = [rng.choice(special, n), np.round(rng.uniform(-1e3, 1e3, n), 2),
             rng.choice([-1.0, 1.0], n) * 10.0 ** rng.uniform(-3, np.log10(huge), n),
             rng.integers(-3, 4, n).astype(float)]
    return np.choose(pick, parts).astype(kind)


rows = st.sampled_from([0, 1, 3, 17, 64])


@st.composite
def series(draw, n, kind=None):
    """A polars column of ``n`` rows of a random (or the given) type, with nulls in
    about half of the columns."""
    kind = draw(st.sampled_from(TYPES)) if kind is None else kind
    rng = np.random.default_rng(draw(st.integers(0, 2 ** 32 - 1)))
    values = _values(rng, kind, n).tolist()
    if draw(st.booleans()):
        null = rng.random(n) < draw(st.sampled_from([0.1, 0.5, 1.0]))
        values = [None if z else v for v, z in zip(values, null)]
    return pl.Series("c", values, dtype=PL_TYPES[kind])


def operand(s):
    """The column as the feature generator hands it to an operator."""
    return _to_numpy(s)


def frame_operand(frame):
    return _frame_to_numpy(frame)


def values64(s):
    """The column's values as float64, nulls as NaN."""
    return s.cast(pl.Float64).fill_null(np.nan).to_numpy().astype(np.float64)


def working_eps(*arrays):
    """Unit roundoff of the narrowest float type among the operands and results."""
    narrow = any(isinstance(a, np.ndarray) and a.dtype == np.float32 for a in arrays)
    return float(np.finfo(np.float32 if narrow else np.float64).eps)


def perturbed(ref, inputs, eps):
    """Spread of ``ref`` when each input moves by 8 units of ``eps``, in four sign
    patterns (all up, all down, alternating both ways), and whether every perturbed
    value kept the NaN state of the unperturbed one."""
    want = np.asarray(ref(*inputs), dtype=np.float64)
    spread = np.zeros(want.shape)
    stable = np.ones(want.shape, bool)
    d = 8 * eps
    for pattern in ([1] * len(inputs), [-1] * len(inputs),
                    [(-1) ** i for i in range(len(inputs))], [-((-1) ** i) for i in range(len(inputs))]):
        moved = [x * (1 + s * d) if isinstance(x, np.ndarray) else x for x, s in zip(inputs, pattern)]
        other = np.asarray(ref(*moved), dtype=np.float64)
        stable &= np.isnan(other) == np.isnan(want)
        stable &= ~(np.isfinite(want) & ~np.isfinite(other))
        with np.errstate(invalid="ignore"):
            gap = np.abs(other - want)
        spread = np.fmax(spread, np.where(np.isfinite(gap), gap, 0))
    # Rounding inside the formula (cancellation after a rounded transform or quotient):
    # the same formula evaluated with all, or one, of the inputs in float32 (numpy then
    # computes that input's terms in float32, as the operators do for a float32
    # column) differs from the float64 one by about what float32 rounding can do;
    # scaled to the working precision it bounds that rounding too.
    eps32 = float(np.finfo(np.float32).eps)
    arrays = [i for i, x in enumerate(inputs) if isinstance(x, np.ndarray)]
    for narrowed in [arrays] + [[i] for i in arrays] * (len(arrays) > 1):
        moved = [x.astype(np.float32) if i in narrowed else x for i, x in enumerate(inputs)]
        other = np.asarray(ref(*moved), dtype=np.float64)
        if eps >= eps32:
            stable &= np.isfinite(other) == np.isfinite(want)
        gap = np.abs(other - want)
        spread = spread + np.where(np.isfinite(gap), gap, 0) * (eps / eps32)
    return want, spread, stable


def assert_matches(got, want, *, eps, spread=None, stable=None, exact=False, what=""):
    """``got`` equals the float64 reference ``want`` up to the working precision: same
    shape, a numeric type that is not float16, NaN and infinities in the same places,
    finite values within 8 units of ``eps`` plus the perturbation spread. ``stable``
    marks the rows where the reference was well conditioned; others are not compared.
    ``exact`` asks for equality after the reference is cast to the result's type."""
    got = np.asarray(got)
    assert got.dtype.kind in "biuf" and got.dtype != np.float16, (what, got.dtype)
    assert got.shape == want.shape, (what, got.shape, want.shape)
    if got.dtype == np.float32:
        with np.errstate(over="ignore"):
            want = want.astype(np.float32).astype(np.float64)
    g = got.astype(np.float64)
    keep = np.ones(want.shape, bool) if stable is None else stable
    g, w = g[keep], want[keep]
    np.testing.assert_array_equal(np.isnan(g), np.isnan(w), err_msg="NaN: %s" % what)
    inf = np.isinf(w) | np.isinf(g)
    np.testing.assert_array_equal(g[inf], w[inf], err_msg="inf: %s" % what)
    fin = np.isfinite(w)
    if exact:
        np.testing.assert_array_equal(g[fin], w[fin], err_msg=what)
        return
    tol = 8 * eps * np.abs(w[fin])
    if spread is not None:
        tol = tol + 2 * spread[keep][fin]
    bad = np.abs(g[fin] - w[fin]) > tol
    assert not bad.any(), (what, g[fin][bad][:4], w[fin][bad][:4])



def assert_unchanged(x, before):
    """The operand still holds what it held (object arrays compared by their texts)."""
    if x.dtype == object:
        assert list(map(repr, x.ravel())) == list(map(repr, before.ravel()))
    else:
        np.testing.assert_array_equal(x, before)
