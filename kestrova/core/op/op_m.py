"""Many-column operators: one value per row of a rows x k matrix (the definition's
columns side by side), NaN skipped.

A row without a valid value gives NaN (0 for ``sum_m``, as numpy's nansum); ``std_m``
is the sample standard deviation (NaN under two values); ``argmin_m``/``argmax_m`` give
the column position of the first extreme as a float, NaN for a row without a valid
value; ``nonan_m`` counts the valid values (int32). The sums run column by column, in
column order, in the matrix's own float type. The loops run over the k columns, never
over rows. Relies on numpy only.
"""
import numpy as np


def _float_matrix(xs):
    xs = np.asarray(xs)
    if xs.ndim != 2:
        raise ValueError("a two-dimensional array (rows x columns) is expected")
    # column order keeps every column pass below on contiguous memory
    return xs if xs.dtype.kind == "f" else xs.astype(np.float64, order="F")


def _sum_count(xs):
    """Row sums of the valid values (column by column, in column order) and their
    count, in the matrix's float type."""
    rows, k = xs.shape
    total = np.zeros(rows, xs.dtype)
    # a byte counter is the cheapest pass while it cannot overflow
    count = np.zeros(rows, np.uint8 if k < 256 else np.int64)
    valid = np.empty(rows, bool)
    for j in range(k):
        col = xs[:, j]
        np.equal(col, col, out=valid)
        np.add(total, col, out=total, where=valid)
        np.add(count, valid.view(np.uint8), out=count, casting="unsafe")
    return total, count.astype(xs.dtype)


def _extreme_value(xs, reduce):
    """The largest (``np.fmax``) or smallest (``np.fmin``) valid value of each row,
    NaN for a row without one; a zero extreme takes the sign of the first zero of
    its row, as a scan that keeps the first of equal values would."""
    rows, k = xs.shape
    if k == 0:
        return np.full(rows, np.nan, xs.dtype)
    best = xs[:, 0].copy()
    for j in range(1, k):
        reduce(best, xs[:, j], out=best)
    zero = np.flatnonzero(best == 0)
    if zero.size:
        sub = xs[zero]
        best[zero] = sub[np.arange(zero.size), np.argmax(sub == 0, axis=1)]
    return best


def _first_position(xs, best):
    """Column position (as a float) of the first value equal to the row's extreme,
    NaN where the extreme is NaN."""
    pos = np.full(xs.shape[0], np.nan, xs.dtype)
    hit = np.empty(xs.shape[0], bool)
    for j in range(xs.shape[1] - 1, -1, -1):
        np.equal(xs[:, j], best, out=hit)
        np.copyto(pos, j, where=hit)
    return pos


def _mean(xs):
    total, count = _sum_count(xs)
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.divide(total, count, out=total)


class OP_m:
    op_list = ["mean_m", "sum_m", "std_m", "min_m", "max_m", "median_m", "range_m",
               "argmin_m", "argmax_m", "nonan_m"]
    name_list = [name + "(n1, n2, n3, n4)" for name in op_list]

    def mean_m(xs):
        return _mean(_float_matrix(xs))

    def sum_m(xs):
        return _sum_count(_float_matrix(xs))[0]

    def std_m(xs):
        xs = _float_matrix(xs)
        total, count = _sum_count(xs)
        with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
            mean = np.divide(total, count, out=total)
            ss = np.zeros(xs.shape[0], xs.dtype)
            d = np.empty(xs.shape[0], xs.dtype)
            valid = np.empty(xs.shape[0], bool)
            for j in range(xs.shape[1]):
                np.subtract(xs[:, j], mean, out=d)
                np.equal(d, d, out=valid)
                np.multiply(d, d, out=d)
                np.add(ss, d, out=ss, where=valid)
            few = count < 2
            np.subtract(count, 1, out=count)
            out = np.sqrt(np.divide(ss, count, out=ss), out=ss)
        out[few] = np.nan
        return out

    def min_m(xs):
        return _extreme_value(_float_matrix(xs), np.fmin)

    def max_m(xs):
        return _extreme_value(_float_matrix(xs), np.fmax)

    def range_m(xs):
        xs = _float_matrix(xs)
        hi = _extreme_value(xs, np.fmax)
        with np.errstate(invalid="ignore"):
            return np.subtract(hi, _extreme_value(xs, np.fmin), out=hi)

    def argmin_m(xs):
        xs = _float_matrix(xs)
        return _first_position(xs, _extreme_value(xs, np.fmin))

    def argmax_m(xs):
        xs = _float_matrix(xs)
        return _first_position(xs, _extreme_value(xs, np.fmax))

    def median_m(xs):
        xs = _float_matrix(xs)
        if xs.shape[1] == 0:
            return np.full(xs.shape[0], np.nan, xs.dtype)
        srt = np.sort(xs, axis=1)  # NaN sort last
        count = (~np.isnan(xs)).sum(axis=1)
        lo_i = np.maximum(count - 1, 0) // 2
        lo = np.take_along_axis(srt, lo_i[:, None], axis=1)[:, 0]
        hi = np.take_along_axis(srt, np.minimum(count // 2, xs.shape[1] - 1)[:, None], axis=1)[:, 0]
        out = np.where(count % 2 == 1, lo, (lo + hi) / 2)
        out[count == 0] = np.nan
        return out.astype(xs.dtype)

    def nonan_m(xs):
        xs = _float_matrix(xs)
        count = np.zeros(xs.shape[0], np.int32)
        valid = np.empty(xs.shape[0], bool)
        for j in range(xs.shape[1]):
            np.equal(xs[:, j], xs[:, j], out=valid)
            np.add(count, valid, out=count)
        return count
