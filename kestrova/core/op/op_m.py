"""Many-column operators: one value per row of a rows x k matrix (the definition's
columns side by side), NaN skipped; integer, boolean and object (booleans with nulls)
matrices are computed in float64.

A row without a valid value gives NaN (0 for ``sum_m``, as numpy's nansum); ``std_m``
is the sample standard deviation (NaN under two values); ``argmin_m``/``argmax_m`` give
the column position of the first extreme as a float, NaN for a row without a valid
value; ``nonan_m`` counts the valid values (int32). The sums run column by column, in
column order, in the matrix's own float type. The loops run over the k columns, never
over rows. Relies on numpy only.
"""
from __future__ import annotations

from typing import TYPE_CHECKING, overload

import numpy as np

from ._oplist import quiet_operators

if TYPE_CHECKING:
    from typing import Literal

    from ..._typing import Array


def _float_matrix(xs):
    xs = np.asarray(xs)
    if xs.ndim != 2:
        raise ValueError("a two-dimensional array (rows x columns) is expected")
    # column order keeps every column pass below on contiguous memory; an object
    # matrix (booleans with nulls) reads None as NaN
    return xs if xs.dtype.kind == "f" else xs.astype(np.float64, order="F")


# Rows per block: the per-column passes of one block stay in cache. As long as a row
# block of the feature generator (whose rows are cache-sized already), so that a row
# block makes each pass in one numpy call: on eight threads the interpreter lock that
# every call takes cost more than the smaller blocks saved in cache.
_BLOCK = 1 << 18


@overload
def _sum_count(xs: Array, counted: Literal[True] = ...) -> tuple[Array, Array]: ...
@overload
def _sum_count(xs: Array, counted: Literal[False]) -> tuple[Array, None]: ...
def _sum_count(xs, counted=True):
    """Row sums of the valid values (column by column, in column order) and their
    count (None unless ``counted``), as a type that divides the sums exactly as the
    matrix's float type would."""
    rows, k = xs.shape
    total = np.zeros(rows, xs.dtype)
    # a byte counter is the cheapest pass while it cannot overflow
    count = np.zeros(rows if counted else 0, np.uint8 if k < 256 else np.int64)
    valid = np.empty(min(rows, _BLOCK), bool)
    part = np.empty(min(rows, _BLOCK), xs.dtype)
    for lo in range(0, rows, _BLOCK):
        hi = min(lo + _BLOCK, rows)
        t, c, v, p = total[lo:hi], count[lo:hi], valid[:hi - lo], part[:hi - lo]
        for j in range(k):
            col = xs[lo:hi, j]
            if counted:
                np.equal(col, col, out=v)
                np.add(c, v.view(np.uint8), out=c, casting="unsafe")
            # A NaN becomes 0 in both halves, any other value lands whole in one
            # half and +-0 in the other; adding a zero never changes a total that
            # starts at +0, so this equals adding the NaN-zeroed column.
            np.add(t, np.fmax(col, 0, out=p), out=t)
            np.add(t, np.fmin(col, 0, out=p), out=t)
    if not counted:
        return total, None
    # small counts convert exactly, so a byte count divides like its float copy
    if np.result_type(xs.dtype, count.dtype) != xs.dtype:
        count = count.astype(xs.dtype)
    return total, count


def _extreme_value(xs, reduce):
    """The largest (``np.fmax``) or smallest (``np.fmin``) valid value of each row,
    NaN for a row without one; a zero extreme takes the sign of the first zero of
    its row, as a scan that keeps the first of equal values would."""
    rows, k = xs.shape
    if k == 0:
        return np.full(rows, np.nan, xs.dtype)
    best = xs[:, 0].copy()
    for lo in range(0, rows, _BLOCK):
        b = best[lo:lo + _BLOCK]
        for j in range(1, k):
            reduce(b, xs[lo:lo + _BLOCK, j], out=b)
    zero = np.flatnonzero(best == 0)
    if zero.size:
        sub = xs[zero]
        best[zero] = sub[np.arange(zero.size), np.argmax(sub == 0, axis=1)]
    return best


def _first_position(xs, best):
    """Column position (as a float) of the first value equal to the row's extreme,
    NaN where the extreme is NaN."""
    rows, k = xs.shape
    if 0 < k < 255:
        # byte arithmetic instead of masked writes, whose cost follows the data:
        # walking back, pos -= hit * (pos - j) sets pos to j exactly where hit
        pos = np.full(rows, k, np.uint8)
        hit = np.empty(min(rows, _BLOCK), bool)
        step = np.empty(min(rows, _BLOCK), np.uint8)
        for lo in range(0, rows, _BLOCK):
            hi = min(lo + _BLOCK, rows)
            p, h, st = pos[lo:hi], hit[:hi - lo], step[:hi - lo]
            for j in range(k - 1, -1, -1):
                np.equal(xs[lo:hi, j], best[lo:hi], out=h)
                np.subtract(p, np.uint8(j), out=st)
                np.multiply(st, h.view(np.uint8), out=st)
                np.subtract(p, st, out=p)
        table = np.arange(k + 1, dtype=xs.dtype)
        table[k] = np.nan
        return np.take(table, pos)
    pos = np.full(xs.shape[0], np.nan, xs.dtype)
    hit = np.empty(xs.shape[0], bool)
    for j in range(xs.shape[1] - 1, -1, -1):
        np.equal(xs[:, j], best, out=hit)
        np.copyto(pos, j, where=hit)
    return pos


def _median_from(ordered, count):
    """The median of rows whose columns ``ordered`` are sorted, NaN last."""
    k = len(ordered)
    lo = np.choose(np.maximum(count - 1, 0) // 2, ordered)
    hi = np.choose(np.minimum(count // 2, k - 1), ordered)
    out = np.where(count % 2 == 1, lo, (lo + hi) / 2)
    out[count == 0] = np.nan
    return out


def _median_sorted(xs):
    srt = np.sort(xs, axis=1)  # NaN sort last
    count = (~np.isnan(xs)).sum(axis=1)
    return _median_from(list(srt.T), count).astype(xs.dtype)


def _median_network(xs):
    """Median of each row of a few columns through an odd-even transposition network:
    fmin keeps the valid one of a valid value and a NaN, maximum the NaN, so NaN
    ends up last as in a row sort."""
    k = xs.shape[1]
    cols = [xs[:, j].copy() for j in range(k)]
    low = np.empty(xs.shape[0], xs.dtype)
    for r in range(k):
        for j in range(r % 2, k - 1, 2):
            a, b = cols[j], cols[j + 1]
            np.fmin(a, b, out=low)
            np.maximum(a, b, out=b)
            cols[j], low = low, a
    count = np.zeros(xs.shape[0], np.int64)
    for c in cols:
        count += c == c
    return _median_from(cols, count).astype(xs.dtype)


def _mean(xs):
    total, count = _sum_count(xs)
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.divide(total, count, out=total)


class OP_m:
    """The many-column operators, used as a namespace of plain functions.

    Each takes one two-dimensional array ``xs`` (rows x columns: the definition's
    columns side by side, as the frame library's ``to_numpy`` gives them; integer,
    boolean and object matrices are read as float64 with NaN for nulls) and returns one
    value per row, NaN skipped. Raises ValueError for an array that is not
    two-dimensional.

    Attributes
    ----------
    op_list : list of str, the operator names the feature generator dispatches here.
    name_list : list of str, example definitions.
    """
    op_list: list[str] = ["mean_m", "sum_m", "std_m", "min_m", "max_m", "median_m", "range_m",
               "argmin_m", "argmax_m", "nonan_m"]
    name_list: list[str] = [name + "(n1, n2, n3, n4)" for name in op_list]

    @staticmethod
    def mean_m(xs):
        """Mean of the valid values of each row (NaN for a row without one), in the
        matrix's float type."""
        return _mean(_float_matrix(xs))

    @staticmethod
    def sum_m(xs):
        """Sum of the valid values of each row (0 for a row without one)."""
        return _sum_count(_float_matrix(xs), counted=False)[0]

    @staticmethod
    def std_m(xs):
        """Sample standard deviation (divisor n - 1) of the valid values of each row:
        NaN under two values and for a row holding an infinity, as numpy gives."""
        xs = _float_matrix(xs)
        total, count = _sum_count(xs)
        with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
            mean = np.divide(total, count, out=total)
            rows = xs.shape[0]
            ss = np.zeros(rows, xs.dtype)
            buf = np.empty(min(rows, _BLOCK), xs.dtype)
            for lo in range(0, rows, _BLOCK):
                hi = min(lo + _BLOCK, rows)
                s, m, d = ss[lo:hi], mean[lo:hi], buf[:hi - lo]
                for j in range(xs.shape[1]):
                    np.subtract(xs[lo:hi, j], m, out=d)
                    np.multiply(d, d, out=d)
                    # a square is +0 or more, so fmax only turns NaN into 0
                    np.fmax(d, 0, out=d)
                    np.add(s, d, out=s)
            few = count < 2
            np.subtract(count, 1, out=count)
            out = np.sqrt(np.divide(ss, count, out=ss), out=ss)
            # The fmax above also zeroes the NaN of inf - inf: a row whose mean is not
            # finite gives NaN when it holds an infinity or a NaN mean, and inf when
            # only its sum overflowed, as numpy's deviations from that mean give.
            odd = np.flatnonzero(~np.isfinite(mean))
            if odd.size:
                held = np.isinf(xs[odd]).any(axis=1) | np.isnan(mean[odd])
                out[odd] = np.where(held, np.nan, np.inf)
        out[few] = np.nan
        return out

    @staticmethod
    def min_m(xs):
        """Smallest valid value of each row (NaN for a row without one)."""
        return _extreme_value(_float_matrix(xs), np.fmin)

    @staticmethod
    def max_m(xs):
        """Largest valid value of each row (NaN for a row without one)."""
        return _extreme_value(_float_matrix(xs), np.fmax)

    @staticmethod
    def range_m(xs):
        """max_m - min_m of each row."""
        xs = _float_matrix(xs)
        hi = _extreme_value(xs, np.fmax)
        with np.errstate(invalid="ignore"):
            return np.subtract(hi, _extreme_value(xs, np.fmin), out=hi)

    @staticmethod
    def argmin_m(xs):
        """Column position (as a float) of the first smallest valid value of each row,
        NaN for a row without one."""
        xs = _float_matrix(xs)
        return _first_position(xs, _extreme_value(xs, np.fmin))

    @staticmethod
    def argmax_m(xs):
        """Column position (as a float) of the first largest valid value of each row,
        NaN for a row without one."""
        xs = _float_matrix(xs)
        return _first_position(xs, _extreme_value(xs, np.fmax))

    @staticmethod
    def median_m(xs):
        """Median of the valid values of each row (the mean of the middle two for an
        even count; NaN for a row without one)."""
        xs = _float_matrix(xs)
        if xs.shape[1] == 0:
            return np.full(xs.shape[0], np.nan, xs.dtype)
        if xs.shape[1] > 16:
            return _median_sorted(xs)
        out = np.empty(xs.shape[0], xs.dtype)
        for lo in range(0, xs.shape[0], _BLOCK):
            out[lo:lo + _BLOCK] = _median_network(xs[lo:lo + _BLOCK])
        # equal values sit in any order in the network: only the sign of a zero
        # median can tell, so those rows take the row sort
        zero = np.flatnonzero(out == 0)
        if zero.size:
            out[zero] = _median_sorted(xs[zero])
        return out

    @staticmethod
    def nonan_m(xs):
        """Number of valid (not NaN, not null) values of each row, int32."""
        xs = _float_matrix(xs)
        count = np.zeros(xs.shape[0], np.int32)
        valid = np.empty(xs.shape[0], bool)
        for j in range(xs.shape[1]):
            np.equal(xs[:, j], xs[:, j], out=valid)
            np.add(count, valid, out=count)
        return count


quiet_operators(OP_m)
