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
    return xs if xs.dtype.kind == "f" else xs.astype(np.float64)


def _sum_count(xs):
    total = np.zeros(xs.shape[0], xs.dtype)
    count = np.zeros(xs.shape[0], np.int64)
    for j in range(xs.shape[1]):
        col = xs[:, j]
        valid = ~np.isnan(col)
        total = total + np.where(valid, col, 0)
        count += valid
    return total, count


def _extreme(xs, better):
    """Value and first position of the extreme among the valid values of each row."""
    rows = xs.shape[0]
    best = np.full(rows, np.nan, xs.dtype)
    pos = np.full(rows, -1, np.int64)
    for j in range(xs.shape[1]):
        col = xs[:, j]
        take = ~np.isnan(col) & ((pos < 0) | better(col, best))
        best = np.where(take, col, best)
        pos = np.where(take, j, pos)
    return best, pos


def _mean(xs):
    total, count = _sum_count(xs)
    with np.errstate(invalid="ignore"):
        return total / count.astype(xs.dtype)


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
        mean = _mean(xs)
        ss = np.zeros(xs.shape[0], xs.dtype)
        count = np.zeros(xs.shape[0], np.int64)
        for j in range(xs.shape[1]):
            with np.errstate(invalid="ignore"):
                d = xs[:, j] - mean
            valid = ~np.isnan(d)
            ss = ss + np.where(valid, d * d, 0)
            count += ~np.isnan(xs[:, j])
        with np.errstate(invalid="ignore", divide="ignore"):
            out = np.sqrt(ss / (count - 1).astype(xs.dtype))
        out[count < 2] = np.nan
        return out

    def min_m(xs):
        return _extreme(_float_matrix(xs), np.less)[0]

    def max_m(xs):
        return _extreme(_float_matrix(xs), np.greater)[0]

    def range_m(xs):
        xs = _float_matrix(xs)
        with np.errstate(invalid="ignore"):
            return _extreme(xs, np.greater)[0] - _extreme(xs, np.less)[0]

    def argmin_m(xs):
        xs = _float_matrix(xs)
        pos = _extreme(xs, np.less)[1]
        return np.where(pos < 0, np.nan, pos).astype(xs.dtype)

    def argmax_m(xs):
        xs = _float_matrix(xs)
        pos = _extreme(xs, np.greater)[1]
        return np.where(pos < 0, np.nan, pos).astype(xs.dtype)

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
        return (~np.isnan(_float_matrix(xs))).sum(axis=1).astype(np.int32)
