"""Row-block evaluation of the plain operator families: with a tiny block and the
threshold at 0, every operator of the unary, pairwise, ternary and many-column families
gives bit for bit what the whole-array call gives (type, NaN positions, signed zeros),
or raises the same error; columns of every type the container holds, numbers as
operands, errors found in a late block, the floating-point error state of the caller,
forked workers, calls from inside a block, and fe_go end to end."""
import sys
import threading

import numpy as np
import polars as pl
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import kestrova as ks
from _typed_columns import SETTINGS, operand, series
from kestrova.core.op import _blocks
from kestrova.core.op.Evalon import _elementwise, _frame_to_numpy, _many
from kestrova.core.op.op_1 import OP_1
from kestrova.core.op.op_1_numba import OP_1_numba
from kestrova.core.op.op_3 import OP_3
from kestrova.core.op.op_3_numba import OP_3_numba
from kestrova.core.op.op_m import OP_m
from kestrova.core.op.op_m_numba import OP_m_numba
from kestrova.core.op.pairix import Pairix
from kestrova.core.op.pairix_numba import Pairix_numba
from kestrova.util.const import CONST
from kestrova.util.run import run_func

BLOCK = 5
ROWS = 53  # ten full blocks and a short one
# (family, twin, operand count, numbers that follow the operands)
FAMILIES = {
    "OP_1": (OP_1, OP_1_numba, 1, {"fillna_v": (0.5,), "zscore_v": (np.float32(0.25), np.float32(3.0)),
                                   "bin_v": (10, -2.0, 5.0), "clip_v": (-1, 2.5), "linear_v": (0.5, -1),
                                   "power_v": (0.5,), "rank_v": ("dense", "pct")}),
    "Pairix": (Pairix, Pairix_numba, 2, {n: (0.3,) for n in Pairix.op_list if n.endswith("_v")}),
    "OP_3": (OP_3, OP_3_numba, 3, {"wmean3_v": (0.2,)}),
    "OP_m": (OP_m, OP_m_numba, 1, {}),
}


@pytest.fixture
def blocked(monkeypatch):
    """Blocks of BLOCK rows from the first row on, on four threads."""
    monkeypatch.setattr(_blocks, "BLOCK_ROWS", BLOCK)
    monkeypatch.setattr(_blocks, "MIN_ROWS", 0)
    monkeypatch.setattr(CONST, "NUMBA_ALL", False)
    before = ks.set_numba_n_jobs(4)
    yield
    ks.set_numba_n_jobs(before)


def _outcome(call):
    with np.errstate(all="ignore"):
        try:
            return "ok", call()
        except Exception as e:
            return "raised", (type(e), str(e))


def assert_same(got, want, what):
    """Equal outcomes: the same exception, or arrays of one type and shape whose bytes
    (objects: whose items) are equal."""
    assert got[0] == want[0], (what, got, want)
    if got[0] == "raised":
        assert got[1] == want[1], what
        return
    g, w = got[1], want[1]
    assert type(g) is type(w), what
    if not isinstance(w, np.ndarray):
        assert repr(g) == repr(w), what
        return
    assert (g.dtype, g.shape) == (w.dtype, w.shape), what
    if w.dtype == object:
        assert list(map(repr, g)) == list(map(repr, w)), what
    else:
        assert g.tobytes() == w.tobytes(), what


def check(family, op, operands, blocks_expected=False):
    """The dispatch of the feature generator against the family's own whole-array call;
    with ``blocks_expected`` the operator must also have run on blocks only."""
    cls, twin, _, extra = FAMILIES[family]
    args = list(operands) + list(extra.get(op, ()))
    plain = getattr(cls, op)
    lengths = []

    def spy(*a):
        lengths.append(max((len(x) for x in a if isinstance(x, np.ndarray) and x.ndim), default=0))
        return plain(*a)

    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(cls, op, staticmethod(spy))
        got = _outcome(lambda: _elementwise(cls, twin, op, args))
    want = _outcome(lambda: plain(*args))
    what = "%s.%s%s" % (family, op, tuple(getattr(a, "dtype", a) for a in args))
    assert_same(got, want, what)
    if blocks_expected:
        assert max(lengths) <= BLOCK, (what, lengths)


def _special(rng, n, dtype):
    special = np.array([np.nan, np.inf, -np.inf, 0.0, -0.0, 1.0, -1.0, 1e300, -1e300, 0.5, 3.0])
    pick = rng.integers(0, 3, n)
    x = np.choose(pick, [rng.choice(special, n), rng.standard_normal(n) * 10,
                         rng.choice([-1, 1], n) * 10.0 ** rng.uniform(-5, 300, n)])
    with np.errstate(over="ignore"):
        return x.astype(dtype)


def _columns(rng, kind, k):
    """k operand columns of ROWS rows of one kind, as the feature generator reads them."""
    if kind in ("float64", "float32"):
        return [_special(rng, ROWS, kind) for _ in range(k)]
    if kind == "int32":
        # small values in the first blocks, the type's extremes in the last one: an
        # operator whose result type follows the largest magnitude sees another
        # magnitude in every block
        out = []
        for _ in range(k):
            x = rng.integers(-3, 4, ROWS).astype(np.int32)
            x[-3:] = [2 ** 31 - 1, -(2 ** 31), 46341]
            out.append(x)
        return out
    if kind == "uint8":
        return [rng.integers(0, 256, ROWS).astype(np.uint8) for _ in range(k)]
    if kind == "bool":
        return [rng.random(ROWS) < 0.5 for _ in range(k)]
    # a boolean column with nulls arrives as an object array
    return [operand(pl.Series([None if v < 0.2 else bool(v < 0.6) for v in rng.random(ROWS)]))
            for _ in range(k)]


KINDS = ["float64", "float32", "int32", "uint8", "bool", "object"]


@pytest.mark.parametrize("family", list(FAMILIES))
def test_every_operator_blocked_equals_whole(blocked, family, rng):
    cls, _, k, _ = FAMILIES[family]
    for kind in KINDS:
        cols = _columns(rng, kind, 4 if family == "OP_m" else k)
        if family == "OP_m":
            forms = [[_frame_to_numpy(pl.DataFrame({"c%d" % i: c for i, c in enumerate(cols)}))]]
        else:
            # columns, then a literal number in each position in turn
            forms = [cols] + [cols[:i] + [2.5 if i % 2 else -3] + cols[i + 1:] for i in range(k)]
        for operands in forms:
            for op in cls.op_list:
                if op in ("rank", "rank_v"):
                    continue
                # float columns, nothing to raise: the operator ran on blocks only
                expected = kind.startswith("float") and operands is forms[0]
                check(family, op, operands, blocks_expected=expected)


@pytest.mark.parametrize("kind", ["float32", "float64"])
def test_many_column_blocks_build_their_own_matrix(blocked, kind, rng):
    """Columns of one float type, nulls among them, go to the operator by row blocks
    without the whole matrix: the same result as the frame library's matrix."""
    cols = {"c%d" % i: pl.Series(_special(rng, ROWS, kind)) for i in range(5)}
    cols["c1"] = cols["c1"].scatter([0, 9, ROWS - 1], None)
    frame = pl.DataFrame(cols)
    for width in (1, 3, 5):
        part = frame[:, :width]
        for op in OP_m.op_list:
            want = _outcome(lambda: getattr(OP_m, op)(_frame_to_numpy(part)))
            assert_same(_outcome(lambda: _many(op, part)), want, (op, kind, width))


@pytest.mark.parametrize("family", list(FAMILIES))
@settings(SETTINGS, suppress_health_check=list(SETTINGS.suppress_health_check) + [HealthCheck.function_scoped_fixture])
@given(data=st.data())
def test_random_typed_columns_blocked_equal_whole(blocked, family, data):
    """Columns of independent types, nulls included, and numbers."""
    cls, _, k, _ = FAMILIES[family]
    op = data.draw(st.sampled_from([n for n in cls.op_list if n not in ("rank", "rank_v")]))
    if family == "OP_m":
        frame = pl.DataFrame([data.draw(series(ROWS)).alias("c%d" % i) for i in range(data.draw(st.integers(1, 5)))])
        operands = [_frame_to_numpy(frame)]
    else:
        operands = [operand(data.draw(series(ROWS))) if data.draw(st.booleans()) or i == 0
                    else data.draw(st.sampled_from([0, 7, -2.5, 1e300]))
                    for i in range(k)]
    check(family, op, operands)


def test_ranks_and_short_columns_run_whole(blocked, monkeypatch, rng):
    x = rng.standard_normal(ROWS)
    x[::7] = np.nan
    check("OP_1", "rank", [pl.Series(x)])
    check("OP_1", "rank_v", [pl.Series(x)])
    monkeypatch.setattr(_blocks, "MIN_ROWS", ROWS + 1)
    seen = []
    _blocks.run_rows(lambda a: seen.append(len(a)) or a + 1, [x])
    assert seen == [ROWS]


def test_errors_surface_as_the_whole_call_raises(blocked, rng):
    x = rng.standard_normal(ROWS)
    # a text in the last block only: the whole call's conversion error, from whichever
    # block met it first
    words = np.array([True] * (ROWS - 2) + ["no", "number"], dtype=object)
    for op in ("abs", "sigmoid", "bin_v"):
        check("OP_1", op, [words])
    check("Pairix", "add", [x, words])
    check("OP_3", "sum3", [x, x, words])
    # operands of different lengths, and a number where an array is needed
    check("Pairix", "add", [x, x[:-1]])
    check("Pairix", "_and", [x, 1])
    # different lengths are not cut into blocks
    check("Pairix", "add", [x, x[:-1]])
    check("Pairix", "_and", [x, 1])


def _blocks_seen(x):
    """(threads that ran blocks, the divide error modes the blocks ran under). From its
    second block on, the caller's thread holds its block until a helper thread has run
    one (10 s at most, once), so that the helpers are seen however loaded the machine:
    left to their speed, the caller may take every block before a helper wakes."""
    seen = []
    caller = threading.get_ident()
    helper_ran = threading.Event()
    waited = []

    def slow(a):
        me = threading.get_ident()
        seen.append((me, np.geterr()["divide"]))
        if me != caller:
            helper_ran.set()
        elif not waited and sum(t == caller for t, _ in seen) > 1:
            waited.append(helper_ran.wait(10))
        return a + 1

    assert _blocks.run_rows(slow, [x]).tobytes() == (x + 1).tobytes()
    return len({t for t, _ in seen}), {mode for _, mode in seen}


def test_blocks_run_on_threads_under_the_callers_error_state(blocked, rng):
    x = rng.standard_normal(ROWS)
    with np.errstate(divide="raise"):
        threads, modes = _blocks_seen(x)
    assert threads > 1 and modes == {"raise"}
    # a zero divisor in a late block raises as in the whole call, whichever thread
    # meets it
    y = np.ones(ROWS)
    y[BLOCK::BLOCK] = 0.0
    with np.errstate(divide="raise"):
        with pytest.raises(FloatingPointError):
            _elementwise(Pairix, Pairix_numba, "ddiv", [x, y])


def test_a_block_never_starts_blocks(blocked, rng):
    x = rng.standard_normal(ROWS)
    inner = []

    def outer(a):
        return _blocks.run_rows(lambda b: inner.append(len(b)) or b * 2, [a])

    np.testing.assert_array_equal(_blocks.run_rows(outer, [x]), x * 2)
    assert sum(inner) == ROWS and max(inner) <= BLOCK


def _child_blocked(x):
    ks.set_numba_n_jobs(4)  # the parent's count: its executor would fit it
    return _blocks.run_rows(Pairix.logmean, [x, x[::-1].copy()]), _blocks_seen(x)[0]


def test_forked_workers_run_blocks_on_threads_of_their_own(blocked, rng):
    x = rng.standard_normal(ROWS)
    want = Pairix.logmean(x, x[::-1].copy())
    assert _blocks_seen(x)[0] > 1  # the parent's threads exist before the fork
    got = run_func(_child_blocked, [((x,), {}), ((x,), {})], n_jobs=2, mode="lk", verbose=False)
    for values, threads in got:
        assert values.tobytes() == want.tobytes() and threads > 1


DEFS = ["add(n1, n2)", "div(n1, i1)", "oma(i1, i2)", "amp(i1, 3)", "mod(u1, 3)", "_and(b1, n2)",
        "max(n1, f1)", "gmean_v(n1, f1, 0.2)", "sqrt(f1)", "zscore_v(n1, mean, std)", "bin_v(f1, 7)",
        "isnan(b1)", "rank(n1)", "where3(n1, n2, i1)", "std3(n1, f1, i1)", "mean_m(n1, n2, f1, b1)",
        "argmax_m(n1, i1, u1)", "median_m(n1, f1, g1)", "std_m(n2, g1)", "log_ret(n1, 0)"]


def _container(rng, n):
    n1 = _special(rng, n, np.float64)
    return ks.Tabulon(pl.DataFrame({
        "n1": n1, "n2": rng.standard_normal(n), "f1": _special(rng, n, np.float32),
        "i1": np.where(rng.random(n) < 0.05, 2 ** 20, rng.integers(-5, 6, n)).astype(np.int32),
        "i2": rng.integers(-5, 6, n).astype(np.int32), "u1": rng.integers(0, 200, n).astype(np.uint8),
        "b1": pl.Series([None if v < 0.1 else bool(v < 0.5) for v in rng.random(n)]),
        "g1": pl.Series(rng.standard_normal(n), dtype=pl.Float32).scatter([1, 50, n - 1], None)}))


def test_fe_go_blocked_equals_whole(blocked, monkeypatch):
    frames = []
    for min_rows in (0, 10 ** 9):
        monkeypatch.setattr(_blocks, "MIN_ROWS", min_rows)
        dm = _container(np.random.default_rng(7), 200)
        with np.errstate(all="ignore"):
            dm.fe_go(DEFS, verbose=0)
        frames.append(dm.df_dict["T0"])
    blocked_frame, whole_frame = frames
    assert blocked_frame.schema == whole_frame.schema
    for name in DEFS:
        g, w = blocked_frame[name].to_numpy(), whole_frame[name].to_numpy()
        assert g.tobytes() == w.tobytes(), name


def test_fe_go_failure_in_a_late_block_stores_nothing(blocked):
    dm = _container(np.random.default_rng(8), 60)
    dm.set_by_col("t1", pl.Series([True] * 58 + ["x", "y"], dtype=pl.Object), dtype="int64")
    before = dm.df_dict["T0"].columns
    with pytest.raises(ValueError):
        dm.fe_go(["add(n1, t1)"], verbose=0)
    assert dm.df_dict["T0"].columns == before


@pytest.mark.parametrize("n_jobs", [1, 4])
def test_long_columns_fill_a_recycled_result_bit_for_bit(monkeypatch, n_jobs, rng):
    """Columns long enough for a recycled result block, cut at, one short of and one past
    a block edge, on one thread (the caller runs every block) and on four: the whole-array
    result bit for bit, for float, integer and boolean results; the block goes back to
    the cache when the result is dropped."""
    from kestrova import _kernels

    block = 1 << 16
    monkeypatch.setattr(_blocks, "BLOCK_ROWS", block)
    monkeypatch.setattr(_blocks, "MIN_ROWS", 0)
    monkeypatch.setattr(CONST, "NUMBA_ALL", False)
    before = ks.set_numba_n_jobs(n_jobs)
    try:
        calls = [("Pairix", "ddiv"), ("Pairix", "gt"), ("Pairix", "omn"), ("OP_1", "isnan"),
                 ("OP_1", "sigmoid"), ("Pairix", "_xor")]
        for rows, dtype in [(16 * block, np.float32), (16 * block + 1, np.float64), (16 * block - 1, np.float32)]:
            cols = [_special(rng, rows, dtype) for _ in range(2)]
            cols[1][::5] = 0.0
            ints = [rng.integers(-9, 9, rows).astype(np.int32), rng.random(rows) < 0.5]
            for family, op in calls:
                for operands in (cols, ints):
                    cls, twin, k, _ = FAMILIES[family]
                    with np.errstate(all="ignore"):
                        got = _elementwise(cls, twin, op, operands[:k])
                        want = getattr(cls, op)(*operands[:k])
                    assert (got.dtype, got.shape) == (want.dtype, want.shape), (op, rows)
                    assert got.tobytes() == want.tobytes(), (op, rows, dtype)
                    # (two integer operands of a product code run whole, in numpy's array)
                    if got.nbytes >= 1 << 22 and operands is cols:
                        _kernels._clear_result_cache()
                        del got
                        assert _kernels._result_cache_bytes() >= want.nbytes, (op, rows)
    finally:
        ks.set_numba_n_jobs(before)


def test_failure_in_a_late_block_of_a_long_column_frees_its_result(monkeypatch, rng):
    from kestrova import _kernels

    monkeypatch.setattr(_blocks, "BLOCK_ROWS", 1 << 16)
    monkeypatch.setattr(_blocks, "MIN_ROWS", 0)
    rows = 1 << 21
    x = rng.standard_normal(rows)
    late = np.full(rows, 2.0)
    late[-1] = 0.0

    def fails_late(a, b):
        if (b == 0).any():
            raise ZeroDivisionError("a zero divisor")
        return a / b

    _kernels._clear_result_cache()
    for n_jobs in (1, 4):
        before = ks.set_numba_n_jobs(n_jobs)
        try:
            with pytest.raises(ZeroDivisionError):
                _blocks.run_rows(fails_late, [x, late])
        finally:
            ks.set_numba_n_jobs(before)
        # the result block of the abandoned blocks is free again, not held by anyone
        assert _kernels._result_cache_bytes() >= x.nbytes


def test_the_pool_keeps_no_hold_on_a_returned_result(monkeypatch, rng):
    """A helper's work item may outlive the run in the pool (a finished one until its
    worker drops it, a cancelled one until a worker takes it off the queue): the caller's
    reference to the result must be the only one, every time, or dropping the result
    does not free its block."""
    monkeypatch.setattr(_blocks, "BLOCK_ROWS", 1 << 12)
    monkeypatch.setattr(_blocks, "MIN_ROWS", 0)
    x = rng.standard_normal(1 << 16).astype(np.float32)
    before = ks.set_numba_n_jobs(8)
    try:
        # the pool's timing decides, so many short runs (a lingering hold showed up in
        # about one run in thirty)
        for i in range(1500):
            got = _blocks.run_rows(np.add, [x, x])
            assert sys.getrefcount(got) == 2, i
    finally:
        ks.set_numba_n_jobs(before)
