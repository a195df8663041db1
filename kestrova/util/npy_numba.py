"""Compiled array helpers: gathers and scatters by position, indexed block copies, an
in-place NaN fill, a rolling least-squares fit and a fast normal generator.

Each function gives what the numpy expression in its docstring gives. The work runs
in the C++ module ``kestrova._kernels`` on the shared thread pool with the GIL
released, for C- or Fortran-contiguous arrays of bool, the integer types and
float32/float64 in native byte order, with uint32 or int64 positions (other integer
positions are converted first). Anything else (other dtypes or byte orders, strided
views, index arrays of other shapes, broadcasting) is handed to numpy itself. Every
position is checked before anything is written: an out-of-range position raises
``IndexError`` and leaves the target unchanged. Negative positions count from the end,
as in numpy. Several threads may write disjoint parts of one array at the same time.
"""
from __future__ import annotations

from typing import TYPE_CHECKING, overload

import numpy as np

from .. import _kernels
from .._boundary import FLOAT, NUMERIC, kernel_array, kernel_dtype

if TYPE_CHECKING:
    from typing import SupportsInt

    from .._typing import Array

__all__ = ["np_get", "np_set", "np_set_a_j_x", "np_set_np_get", "np_fill_v_2_inplace", "np_set_idx_cols",
           "np_get_idx_cols", "np_rolling_3d_lr", "np_random_randn"]

_INT64 = np.dtype(np.int64)
_UINT32 = np.dtype(np.uint32)


def _is_contiguous(a):
    return a.flags.c_contiguous or a.flags.f_contiguous


def _kernel_array(a, floats_only=False):
    """``a`` when a kernel can take it as it is (C- or Fortran-contiguous), else None."""
    return a if kernel_array(a, FLOAT if floats_only else NUMERIC, ndim=None, layout="CF") else None


def _positions(idx):
    """Positions as a 1-D uint32 or int64 C-contiguous array, or None when the kernel
    path does not apply (boolean masks, non-integer or multi-dimensional positions)."""
    idx = np.asarray(idx)
    if idx.ndim != 1 or idx.dtype.kind not in "iu":
        return None
    if idx.dtype == _UINT32 or idx.dtype == _INT64:
        return np.ascontiguousarray(idx)
    if idx.dtype.kind == "u" and idx.dtype.itemsize == 8 and idx.size and idx.max() > np.iinfo(np.int64).max:
        return None
    return idx.astype(np.int64)


def _columns(cols, n):
    """Column positions as int64 in [0, n), negative ones counted from the end."""
    cols = np.asarray(cols)
    if cols.ndim != 1 or cols.dtype.kind not in "iu":
        return None
    cols = cols.astype(np.int64)
    bad = (cols < -n) | (cols >= n)
    if bad.any():
        raise IndexError("index %d is out of bounds for axis 1 with size %d" % (cols[bad][0], n))
    return np.where(cols < 0, cols + n, cols)


def _axis_key(ndim, axis, idx):
    """The index tuple that puts ``idx`` on ``axis``; an axis outside [-ndim, ndim)
    raises numpy's AxisError (a key of negative length would index axis 0)."""
    axis = int(axis)
    if not -ndim <= axis < ndim:
        raise np.exceptions.AxisError(axis, ndim)
    if axis < 0:
        axis += ndim
    return (slice(None),) * axis + (idx,)


def _source_for(dst, src):
    """``src`` as an array the kernels can read into ``dst``: same dtype when asked,
    contiguous, and never overlapping ``dst``."""
    if np.may_share_memory(dst, src):
        src = src.copy()
    if not _is_contiguous(src):
        src = np.ascontiguousarray(src)
    return src


def np_get(a, idx, axis=0):
    """Gather along one axis: ``a[(slice(None),) * axis + (idx,)]``, as a new array.

    Parameters
    ----------
    a : numpy.ndarray
    idx : array of int
        Positions along ``axis``, in the order wanted; negative ones count from the end.
    axis : int, default 0

    Returns
    -------
    numpy.ndarray
        The layout of ``a`` (Fortran order stays Fortran order).

    Raises
    ------
    IndexError
        A position out of range.
    numpy.exceptions.AxisError
        An axis ``a`` does not have.
    """
    ka = _kernel_array(a)
    pos = _positions(idx) if ka is not None else None
    if ka is None or pos is None:  # (positions are looked for only in a kernel's array)
        a = np.asarray(a)
        return a[_axis_key(a.ndim, axis, idx)]
    ax = int(axis) + (ka.ndim if int(axis) < 0 else 0)
    if not 0 <= ax < ka.ndim:
        raise np.exceptions.AxisError(int(axis), ka.ndim)
    shape = ka.shape[:ax] + (len(pos),) + ka.shape[ax + 1:]
    order = "F" if ka.flags.f_contiguous and not ka.flags.c_contiguous else "C"
    out = np.empty(shape, dtype=ka.dtype, order=order)
    _kernels._take(out, ka, pos, ax)
    return out


def np_set(dst, idx, src, axis=-1):
    """Scatter along one axis, in place: ``dst[(slice(None),) * axis + (idx,)] = src``.

    Entry j of ``src`` along ``axis`` goes to position ``idx[j]``, converted to the dtype
    of ``dst``; several threads may fill disjoint positions of one ``dst`` at once.

    Parameters
    ----------
    dst : numpy.ndarray
    idx : array of int
    src : array_like
    axis : int, default -1

    Returns
    -------
    None

    Raises
    ------
    IndexError
        A position out of range (``dst`` unchanged).
    ValueError
        Shapes that do not match.
    """
    ka = _kernel_array(dst)
    pos = _positions(idx) if ka is not None and dst.flags.writeable else None
    src_a = np.asarray(src)
    ax = None
    if ka is not None and pos is not None:
        ax = int(axis) + (ka.ndim if int(axis) < 0 else 0)
        want = ka.shape[:ax] + (len(pos),) + ka.shape[ax + 1:] if 0 <= ax < ka.ndim else None
        if want is None or src_a.shape != want or src_a.dtype.kind not in "biuf":
            pos = None
    if ka is None or pos is None or ax is None:  # (a pos is kept only with the other two)
        dst[_axis_key(np.ndim(dst), axis, idx)] = src
        return None
    if src_a.dtype != ka.dtype:
        src_a = src_a.astype(ka.dtype)
    src_a = _source_for(ka, src_a)
    if ka.ndim > 2:
        # The kernel walks the dimensions before the axis, and those after it, as one
        # run each: then both arrays must order their elements alike.
        src_a = np.asarray(src_a, order="C" if ka.flags.c_contiguous else "F")
    _kernels._put(ka, pos, src_a, ax)
    return None


def _set_2d(dst, src, rows, rows_on, cols, cols_on, what):
    """Kernel path of the 2-D block copies; False when it does not apply."""
    kd = _kernel_array(dst)
    ks = _kernel_array(src)
    if kd is None or ks is None or kd.ndim != 2 or ks.ndim != 2 or not kd.flags.writeable:
        return False
    if not kernel_dtype(kd.dtype, FLOAT) and ks.dtype != kd.dtype:
        return False  # only float targets convert inside the kernel
    if rows is not None:
        rows = _positions(rows)
        if rows is None:
            return False
    if cols is not None:
        n_cols = (kd if cols_on == 1 else ks).shape[1]
        cols = _columns(cols, n_cols)
        if cols is None:
            return False
    _kernels._set_2d(kd, _source_for(kd, ks), rows, rows_on, cols, cols_on, what)
    return True


def np_set_a_j_x(a, j, x):
    """In place: ``a[:, j] = x``, converting to the dtype of ``a``.

    Parameters
    ----------
    a : numpy.ndarray
        Two-dimensional.
    j : int
    x : array_like
        One-dimensional, ``a.shape[0]`` entries.

    Returns
    -------
    None

    Raises
    ------
    IndexError, ValueError
        ``j`` out of range or a length other than ``a.shape[0]``.
    """
    x_a = np.asarray(x)
    if (isinstance(a, np.ndarray) and a.ndim == 2 and x_a.ndim == 1 and len(x_a) == a.shape[0]
            and isinstance(j, (int, np.integer))):
        if _set_2d(a, x_a.reshape(-1, 1), None, 0, np.array([j]), 1, "np_set_a_j_x"):
            return None
    a[:, j] = x
    return None


def np_set_np_get(a, cols, x2d, rows):
    """In place: element (r, ``cols[c]``) of ``a`` receives element (``rows[r]``, c) of
    ``x2d``: ``a[:len(rows)][:, cols] = x2d[rows]``, converting to the dtype of ``a``.

    Parameters
    ----------
    a : numpy.ndarray
        Two-dimensional target.
    cols : array of int
        Target columns, one per column of ``x2d``.
    x2d : numpy.ndarray
        Two-dimensional source.
    rows : array of int
        Source rows, one per target row.

    Returns
    -------
    None

    Raises
    ------
    IndexError
        A row or column out of range (``a`` unchanged).
    """
    x_a = np.asarray(x2d)
    cols_a = np.asarray(cols)
    rows_a = np.asarray(rows)
    if (isinstance(a, np.ndarray) and a.ndim == 2 and x_a.ndim == 2 and cols_a.ndim == 1 and rows_a.ndim == 1
            and x_a.shape[1] == len(cols_a) and a.shape[0] >= len(rows_a)):
        if _set_2d(a, x_a, rows_a, 2, cols_a, 1, "np_set_np_get"):
            return None
    a[:len(rows_a)][:, cols] = x_a[rows]
    return None


def np_set_idx_cols(dst, rows, cols, src):
    """In place: ``dst[np.ix_(rows, cols)] = src``, converting to the dtype of ``dst``.

    Parameters
    ----------
    dst : numpy.ndarray
        Two-dimensional target.
    rows, cols : array of int
    src : array_like
        Shape (len(rows), len(cols)).

    Returns
    -------
    None

    Raises
    ------
    IndexError
        A row or column out of range (``dst`` unchanged).
    """
    s_a = np.asarray(src)
    rows_a = np.asarray(rows)
    cols_a = np.asarray(cols)
    if (isinstance(dst, np.ndarray) and dst.ndim == 2 and rows_a.ndim == 1 and cols_a.ndim == 1
            and s_a.shape == (len(rows_a), len(cols_a))):
        if _set_2d(dst, s_a, rows_a, 1, cols_a, 1, "np_set_idx_cols"):
            return None
    dst[np.ix_(rows_a, cols_a)] = src
    return None


def np_get_idx_cols(a, rows, cols):
    """A new array ``a[np.ix_(rows, cols)]``.

    Parameters
    ----------
    a : array_like
        Two-dimensional.
    rows, cols : array of int

    Returns
    -------
    numpy.ndarray

    Raises
    ------
    IndexError
        A row or column out of range.
    """
    a_a = np.asarray(a)
    rows_a = np.asarray(rows)
    cols_a = np.asarray(cols)
    if a_a.ndim == 2 and rows_a.ndim == 1 and cols_a.ndim == 1 and kernel_dtype(a_a.dtype):
        order = "F" if a_a.flags.f_contiguous and not a_a.flags.c_contiguous else "C"
        out = np.empty((len(rows_a), len(cols_a)), dtype=a_a.dtype, order=order)
        if _set_2d(out, a_a, rows_a, 2, cols_a, 2, "np_get_idx_cols"):
            return out
    return a_a[np.ix_(rows_a, cols_a)]


def np_fill_v_2_inplace(a, v):
    """Replace every NaN of ``a`` by ``v`` in place (``a[np.isnan(a)] = v``).

    Parameters
    ----------
    a : numpy.ndarray
        Arrays without NaN (integers, bools) are left as they are.
    v : number

    Returns
    -------
    numpy.ndarray
        ``a`` itself.
    """
    ka = _kernel_array(a, floats_only=True)
    if ka is not None and ka.flags.writeable and isinstance(v, (int, float, np.integer, np.floating)):
        _kernels._fill_nan(ka, float(v))
        return a
    if np.asarray(a).dtype.kind in "fc":
        a[np.isnan(a)] = v
    return a


def np_rolling_3d_lr(y, X, K, increment=True):
    """Rolling least squares within each series, without an intercept.

    Parameters
    ----------
    y : array_like
        Shape (T, N).
    X : array_like
        Shape (T, N, P).
    K : int
        Window: the rows s in (t - K, t] where y and X are all finite.
    increment : bool, default True
        Keep running sums of the normal equations (rebuilt every K steps); False
        sums each window afresh (same values up to rounding, K times the work).

    Returns
    -------
    numpy.ndarray
        float64, shape (T, N, P); NaN where fewer than P rows are valid or the fit
        is singular.

    Raises
    ------
    ValueError
        Shapes that do not match.
    """
    y = np.ascontiguousarray(y, dtype=np.float64)
    X = np.ascontiguousarray(X, dtype=np.float64)
    return _kernels._rolling_3d_lr(y, X, int(K), bool(increment))


@overload
def np_random_randn() -> float: ...
@overload
def np_random_randn(first: SupportsInt, /, *shape: SupportsInt) -> Array: ...
def np_random_randn(*shape):
    """Standard-normal draws made on the thread pool.

    The stream is seeded from numpy's global generator, so ``np.random.seed`` makes it
    repeatable; the values do not depend on the thread count (they differ from
    ``np.random.randn``).

    Parameters
    ----------
    *shape : int
        The shape; none gives one float.

    Returns
    -------
    numpy.ndarray or float
        float64.
    """
    out = np.empty(tuple(int(s) for s in shape), dtype=np.float64)
    seed = int(np.random.randint(0, np.iinfo(np.int64).max, dtype=np.int64))
    _kernels._randn_fill(out, seed)
    if not shape:
        return float(out[()])
    return out
