from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import kestrova as ks
from kestrova.util import npy_numba as nn

KERNEL_DTYPES = ["bool", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64",
                 "float32", "float64"]
FALLBACK_DTYPES = ["float16", ">f8", ">i4", "complex64"]
ALL_DTYPES = KERNEL_DTYPES + FALLBACK_DTYPES


def make(rng, shape, dtype, order="C"):
    dt = np.dtype(dtype)
    if dt.kind == "b":
        a = rng.random(shape) < 0.5
    elif dt.kind in "iu":
        info = np.iinfo(dt)
        a = rng.integers(info.min, info.max, size=shape, dtype=dt.newbyteorder("="), endpoint=True)
    else:
        a = rng.standard_normal(shape) * 100
        if dt.kind == "c":
            a = a + 1j * rng.standard_normal(shape)
        a[rng.random(shape) < 0.2] = np.nan
    return np.asarray(a, dtype=dt, order=order)


def positions(rng, n, m, kind):
    """m positions on an axis of n: uint32, int64 with negatives, or int16."""
    if kind == "uint32":
        return rng.integers(0, n, m).astype(np.uint32)
    if kind == "int64":
        return rng.integers(-n, n, m).astype(np.int64)
    return rng.integers(-n, n, m).astype(np.int16)


def same(a, b):
    assert a.shape == b.shape and a.dtype == b.dtype
    assert np.array_equal(a, b, equal_nan=a.dtype.kind in "fc")


@pytest.mark.parametrize("dtype", ALL_DTYPES)
@pytest.mark.parametrize("order", ["C", "F"])
def test_np_get_equals_numpy_indexing(rng, dtype, order):
    a = make(rng, (300, 4, 7), dtype, order)
    for axis, kind in [(0, "uint32"), (1, "int64"), (-1, "int16"), (2, "int64")]:
        idx = positions(rng, a.shape[axis], 200, kind)
        same(nn.np_get(a, idx, axis=axis), np.take(a, idx, axis=axis))
    m = make(rng, (5000, 20), dtype, order)
    idx = positions(rng, 5000, 3000, "uint32")
    out = nn.np_get(m, idx, axis=0)
    same(out, m[idx])
    if dtype in KERNEL_DTYPES:
        assert out.flags.f_contiguous == (order == "F")
    same(nn.np_get(m, np.array([], dtype=np.int64)), m[:0])
    same(nn.np_get(m[:, 0], idx), m[idx, 0])  # a strided view goes through numpy


@pytest.mark.parametrize("dtype", ALL_DTYPES)
@pytest.mark.parametrize("order", ["C", "F"])
def test_np_set_equals_numpy_assignment(rng, dtype, order):
    # 3-D on the first and last axis: the dimensions on either side of the axis differ
    # in order between a C and a Fortran array
    for axis, shape, kind in [(0, (400, 6), "uint32"), (-1, (400, 6), "int64"), (1, (30, 9, 5), "int16"),
                              (0, (30, 9, 5), "int64"), (2, (6, 9, 30), "uint32")]:
        dst = make(rng, shape, dtype, order)
        # distinct positions: with repeats numpy leaves the winner unspecified
        idx = rng.permutation(shape[axis])[: shape[axis] // 2].astype(positions(rng, 1, 1, kind).dtype)
        src_shape = list(shape)
        src_shape[axis] = len(idx)
        src = make(rng, tuple(src_shape), dtype, "F" if order == "C" else "C")
        ref = dst.copy(order="K")
        key = (slice(None),) * (axis % len(shape)) + (idx,)
        ref[key] = src
        assert nn.np_set(dst, idx, src, axis=axis) is None
        same(dst, ref)


def test_np_set_converts_and_handles_overlap(rng):
    dst = make(rng, (100, 8), "float32", "F")
    src = make(rng, (100, 3), "float64")
    ref = dst.copy()
    ref[:, [5, 1, 2]] = src
    nn.np_set(dst, np.array([5, 1, 2]), src, axis=-1)
    same(dst, ref)
    # the source is a view of the target: values are read before they are overwritten
    a = np.arange(20.0).reshape(10, 2)
    ref = a.copy()
    ref[np.arange(1, 10)] = ref[:9].copy()
    nn.np_set(a, np.arange(1, 10), a[:9], axis=0)
    same(a, ref)


@pytest.mark.parametrize("src_dtype", [d for d in ALL_DTYPES if d != "complex64"])
@pytest.mark.parametrize("dst_dtype, order", [("float32", "F"), ("float32", "C"), ("float64", "F")])
def test_block_copies_equal_numpy(rng, src_dtype, dst_dtype, order):
    n = 3000
    x = make(rng, n, src_dtype)
    a = make(rng, (n, 5), dst_dtype, order)
    ref = a.copy(order="K")
    ref[:, 3] = x
    nn.np_set_a_j_x(a, 3, x)
    same(a, ref)

    x2d = make(rng, (n, 2), src_dtype, "F")
    rows = positions(rng, n, 1200, "uint32")
    a = make(rng, (1200, 5), dst_dtype, order)
    ref = a.copy(order="K")
    ref[:, [4, 0]] = x2d[rows]
    nn.np_set_np_get(a, np.array([4, -5]), x2d, rows)
    same(a, ref)

    dst = make(rng, (n, 6), dst_dtype, order)
    rows = rng.permutation(n)[:700]
    cols = np.array([5, 2, 0])
    src = make(rng, (700, 3), src_dtype)
    ref = dst.copy(order="K")
    ref[np.ix_(rows, cols)] = src
    nn.np_set_idx_cols(dst, rows, cols, src)
    same(dst, ref)

    a = make(rng, (n, 6), src_dtype, order)
    rows = positions(rng, n, 900, "int64")
    same(nn.np_get_idx_cols(a, rows, [1, -1, 1]), a[np.ix_(rows, [1, -1, 1])])


@pytest.mark.parametrize("dtype, order", [("float32", "F"), ("float64", "C"), ("float16", "C"), ("int32", "C")])
def test_fill_nan_in_place(rng, dtype, order):
    a = make(rng, (2000, 3), dtype, order)
    ref = a.copy()
    if ref.dtype.kind == "f":
        ref[np.isnan(ref)] = -1.5
    assert nn.np_fill_v_2_inplace(a, -1.5) is a
    same(a, ref)


def _bad_calls(rng):
    f = make(rng, (50, 4), "float32", "F")
    return [
        (f, lambda: nn.np_get(f, np.array([0, 50], dtype=np.uint32))),
        (f, lambda: nn.np_get(f, np.array([-51]), axis=0)),
        (f, lambda: nn.np_get(f, np.array([4]), axis=-1)),
        (f, lambda: nn.np_set(f, np.array([1, 60]), np.zeros((2, 4), np.float32), axis=0)),
        (f, lambda: nn.np_set(f, np.array([0, -5]), np.zeros((50, 2), np.float32), axis=-1)),
        (f, lambda: nn.np_set_a_j_x(f, 4, np.zeros(50))),
        (f, lambda: nn.np_set_np_get(f, np.array([0]), np.zeros((10, 1)), np.array([3, 10], dtype=np.uint32))),
        (f, lambda: nn.np_set_np_get(f, np.array([7]), np.zeros((10, 1)), np.array([3]))),
        (f, lambda: nn.np_set_idx_cols(f, np.array([49, 50]), np.array([0]), np.zeros((2, 1)))),
        (f, lambda: nn.np_set_idx_cols(f, np.array([0]), np.array([-5]), np.zeros((1, 1)))),
        (f, lambda: nn.np_get_idx_cols(f, np.array([0, -51]), np.array([0]))),
        (f, lambda: nn.np_get(np.zeros((0, 3)), np.array([0]))),
    ]


def test_out_of_range_positions_raise_and_write_nothing(rng):
    for target, call in _bad_calls(rng):
        before = target.copy()
        with pytest.raises(IndexError):
            call()
        same(target, before)


def test_concurrent_disjoint_writes_into_one_matrix(rng):
    n, k = 200_000, 16
    data = make(rng, (n, k), "float64")
    out = np.full((n, k), np.nan, dtype=np.float32, order="F")
    idx = rng.integers(0, n, n).astype(np.uint32)
    got = np.empty((n, k), dtype=np.float32, order="F")

    def piece(p1, p2):
        cols = np.arange(p1, p2)
        nn.np_set(out, cols, data[:, p1:p2].astype(np.float32), axis=-1)
        for c in range(p1, p2):
            nn.np_set_np_get(got, np.arange(c, c + 1), data[:, c].reshape(-1, 1), idx)

    with ThreadPoolExecutor(8) as ex:
        list(ex.map(lambda p: piece(*p), [(i, i + 1) for i in range(0, k, 2)] + [(i, i + 1) for i in range(1, k, 2)]))
    same(out, data.astype(np.float32))
    same(got, data[idx].astype(np.float32))


def _lr_reference(y, X, K):
    T, N, P = X.shape
    beta = np.full((T, N, P), np.nan)
    for t in range(T):
        for n in range(N):
            s = slice(max(0, t - K + 1), t + 1)
            yy, xx = y[s, n], X[s, n]
            ok = np.isfinite(yy) & np.isfinite(xx).all(axis=1)
            if ok.sum() >= P:
                beta[t, n] = np.linalg.lstsq(xx[ok], yy[ok], rcond=None)[0]
    return beta


def test_rolling_least_squares_against_lstsq(rng):
    T, N, P, K = 120, 5, 3, 15
    X = rng.standard_normal((T, N, P))
    y = (X * np.array([1.0, -2.0, 0.5])).sum(axis=2) + 0.1 * rng.standard_normal((T, N))
    X[rng.random((T, N, P)) < 0.03] = np.nan
    y[rng.random((T, N)) < 0.03] = np.nan
    ref = _lr_reference(y, X, K)
    for increment in (True, False):
        got = nn.np_rolling_3d_lr(y, X, K, increment=increment)
        assert got.shape == (T, N, P)
        np.testing.assert_allclose(got, ref, rtol=1e-7, atol=1e-9, equal_nan=True)


def test_random_normal_shape_seed_and_threads():
    before = ks.util.util.get_numba_n_jobs()
    try:
        np.random.seed(7)
        a = nn.np_random_randn(300, 1000)
        ks.set_numba_n_jobs(1)
        np.random.seed(7)
        b = nn.np_random_randn(300, 1000)
    finally:
        ks.set_numba_n_jobs(before)
    assert a.shape == (300, 1000) and a.dtype == np.float64
    same(a, b)
    assert abs(a.mean()) < 0.01 and abs(a.std() - 1) < 0.01
    assert abs((a > 2).mean() - 0.02275) < 0.002 and abs((a < -1).mean() - 0.15866) < 0.004
    assert nn.np_random_randn(5).shape == (5,) and isinstance(nn.np_random_randn(), float)


@pytest.mark.parametrize("dtype", [d for d in KERNEL_DTYPES if not d.startswith("float")])
@pytest.mark.parametrize("order", ["C", "F"])
def test_block_copies_keep_integer_and_bool_dtypes(rng, dtype, order):
    dst = make(rng, (800, 5), dtype, order)
    rows = rng.permutation(800)[:300]
    src = make(rng, (300, 2), dtype)
    ref = dst.copy(order="K")
    ref[np.ix_(rows, [4, 1])] = src
    nn.np_set_idx_cols(dst, rows, [4, 1], src)
    same(dst, ref)
    same(nn.np_get_idx_cols(dst, rows, [0, 4]), dst[np.ix_(rows, [0, 4])])
    x2d = make(rng, (800, 1), dtype)
    ref = dst.copy(order="K")
    ref[:300, [2]] = x2d[rows]
    nn.np_set_np_get(dst, [2], x2d, rows.astype(np.uint32))
    same(dst, ref)


def test_axis_below_minus_ndim_is_refused(rng):
    # kernel path (contiguous) and numpy path (strided view): nothing may land on axis 0
    for dst in (np.zeros((3, 4)), np.zeros((3, 8))[:, ::2], np.zeros((2, 3, 4), np.float32)):
        before = dst.copy()
        nd = dst.ndim
        for axis in (-nd - 1, -nd - 5, nd):
            with pytest.raises(np.exceptions.AxisError):
                nn.np_set(dst, [0], np.ones(dst.shape[:0] + (1,) + dst.shape[1:]), axis=axis)
            with pytest.raises(np.exceptions.AxisError):
                nn.np_get(dst, [0], axis=axis)
        same(dst, before)
        # the lowest valid axis still counts from the end
        nn.np_set(dst, [1], np.full((1,) + dst.shape[1:], 7.0, dst.dtype), axis=-nd)
        assert (dst[1] == 7).all() and (dst[0] == 0).all()


def _odd_bools(rng, shape):
    """A bool array whose true entries are stored as bytes other than 1 (numpy lets them
    in through views)."""
    raw = rng.choice(np.array([0, 1, 2, 10, 128, 255], np.uint8), size=shape)
    return raw.view(bool)


@pytest.mark.parametrize("order", ["C", "F"])
def test_bool_bytes_other_than_one_read_as_true(rng, order):
    b = np.asarray(_odd_bools(rng, (40, 6)), order=order)
    want = b.astype(np.float32)  # numpy: any non-zero byte is True, 1.0
    rows = rng.integers(0, 40, 25)
    cols = np.array([5, 0, 3])
    out = np.zeros((25, 3), np.float32)
    nn.np_set_idx_cols(out, np.arange(25), np.arange(3), b[rows][:, cols])
    same(out, want[rows][:, cols])
    out = np.zeros((25, 3), np.float64)
    nn.np_set_np_get(out, np.arange(3), b[:, cols], rows)
    same(out, want[rows][:, cols].astype(np.float64))
    out = np.zeros((40, 2), np.float32, order=order)
    nn.np_set_a_j_x(out, 1, b[:, 4])
    same(out[:, 1], want[:, 4])
    # bool to bool keeps the stored bytes, as numpy's own copies do
    for axis in (0, 1):
        g = nn.np_get(b, rows if axis == 0 else cols, axis=axis)
        ref = np.take(b, rows if axis == 0 else cols, axis=axis)
        assert np.array_equal(g.view(np.uint8), ref.view(np.uint8))
    dst = np.zeros((40, 6), bool, order=order)
    nn.np_set(dst, np.arange(6)[::-1].copy(), b, axis=1)
    assert np.array_equal(dst.view(np.uint8), b[:, ::-1].view(np.uint8))
