"""One-column operators: plain numpy functions on one array, returning a new array.

Every operator takes the column first (a numpy array, or a plain number where a
definition gives a literal) and never writes into it. ``rank`` and ``rank_v`` take
the polars Series of the column instead, since ranking needs the frame library's
tie handling. Domain errors follow numpy (NaN for the square root of a negative,
+-inf for 1/0) without numpy's warnings: a feature column full of such values is
ordinary data here. Parameterised operators end in ``_v``; ``zscore_v`` and
``bin_v`` get their parameters fitted by the feature generator. Relies on numpy and
polars only.
"""
import numpy as np
import polars as pl

_RANK_METHODS = {"average": "average", "min": "min", "max": "max", "dense": "dense",
                 "ordinal": "ordinal", "first": "ordinal"}


def _float(x):
    """The operand as a float array (its own float width kept), for operators whose
    result may hold NaN."""
    x = np.asarray(x)
    if x.dtype.kind == "f":
        return x
    return x.astype(np.float64)


class OP_1:
    op_list = [
        "abs", "neg", "sign", "inv", "sqrt", "log_abs", "power", "cutpos", "cutneg",
        "sin", "cos", "tanh", "sigmoid", "exp", "isnan", "notnan", "rank",
        "fillna_v", "zscore_v", "bin_v", "clip_v", "linear_v", "power_v", "rank_v",
    ]
    name_list = [
        "abs(n1)", "neg(n1)", "sign(n1)", "inv(n1)", "sqrt(n1)", "log_abs(n1)",
        "power(n1)", "cutpos(n1)", "cutneg(n1)", "sin(n1)", "cos(n1)", "tanh(n1)",
        "sigmoid(n1)", "exp(n1)", "isnan(n1)", "notnan(n1)", "rank(n1)",
        "fillna_v(n1, 0)", "zscore_v(n1, 0, 1)", "zscore_v(n2, mean, std)",
        "zscore_v(n2, mean, std, mask=train)", "bin_v(n1, 100)", "clip_v(n1, 0, 1)",
        "linear_v(n1, 0.5, 0.5)", "power_v(n1, 0.5)", "rank_v(n1, dense, pct)",
    ]

    def abs(x):
        return np.abs(x)

    def neg(x):
        return np.negative(x)

    def sign(x):
        return np.sign(x)

    def inv(x):
        with np.errstate(divide="ignore", invalid="ignore"):
            return np.divide(1, x)

    def sqrt(x):
        with np.errstate(invalid="ignore"):
            return np.sqrt(x)

    def log_abs(x):
        """sign(x) * log(1 + |x|): a log scale that keeps the sign and 0."""
        return np.sign(x) * np.log1p(np.abs(x))

    def power(x):
        return np.square(x)

    def cutpos(x):
        """The negative part: min(x, 0); NaN stays NaN."""
        return np.minimum(x, 0)

    def cutneg(x):
        """The positive part: max(x, 0); NaN stays NaN."""
        return np.maximum(x, 0)

    def sin(x):
        with np.errstate(invalid="ignore"):
            return np.sin(x)

    def cos(x):
        with np.errstate(invalid="ignore"):
            return np.cos(x)

    def tanh(x):
        return np.tanh(x)

    def sigmoid(x):
        """1 / (1 + exp(-x)); a float32 column is computed in float64 and rounded
        once, since the reciprocal doubles the error of a float32 exp."""
        x = np.asarray(x)
        narrow = x.dtype == np.float32
        with np.errstate(over="ignore"):
            out = 1 / (1 + np.exp(np.negative(x.astype(np.float64) if narrow else x)))
        return out.astype(np.float32) if narrow else out

    def exp(x):
        with np.errstate(over="ignore"):
            return np.exp(x)

    def isnan(x):
        return np.isnan(x).astype(np.int32)

    def notnan(x):
        return (~np.isnan(x)).astype(np.int32)

    def rank(s):
        """Percentile rank (ties averaged) among the valid values; NaN and null stay
        missing."""
        return OP_1.rank_v(s, "average", "pct")

    def fillna_v(x, v):
        out = np.array(x, copy=True)
        if out.dtype.kind == "f":
            out[np.isnan(out)] = v
        return out

    def zscore_v(x, mean, std):
        """(x - mean) / std; a zero std gives 0 (a constant column carries no
        signal), NaN stays NaN."""
        with np.errstate(divide="ignore", invalid="ignore"):
            d = np.subtract(x, mean)
            if std == 0:
                return d * 0
            return d / std

    def bin_v(x, k, vmin, vmax):
        """Equal-width bins 0 .. k-1 over [vmin, vmax], values outside clipped to the
        end bins; NaN stays NaN. A zero-width range puts every value in bin 0."""
        x = _float(x)
        width = vmax - vmin
        if np.isnan(width):
            return np.full_like(x, np.nan)
        if not width > 0:
            out = np.zeros_like(x)
            out[np.isnan(x)] = np.nan
            return out
        out = np.floor((x - vmin) * (k / width))
        return np.clip(out, 0, k - 1)

    def clip_v(x, lo, hi):
        return np.clip(x, lo, hi)

    def linear_v(x, a, b):
        return np.add(np.multiply(x, a), b)

    def power_v(x, p):
        """sign(x) * |x| ** p: a power that keeps the sign of x."""
        with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
            return np.sign(x) * np.power(np.abs(_float(x)), p)

    def rank_v(s, method="average", *flags):
        """Rank of each value among the valid values by ``method`` (average, min,
        max, dense, ordinal/first); with the flag "pct" divided by the number of
        valid values (by the top rank for dense), so that ranks lie in (0, 1]."""
        if method not in _RANK_METHODS:
            raise ValueError("rank_v: unknown method %r" % (method,))
        if not isinstance(s, pl.Series):
            s = pl.Series(np.asarray(s))
        if s.dtype.is_float():
            s = s.fill_nan(None)
        r = s.rank(method=_RANK_METHODS[method]).cast(pl.Float64)
        if "pct" in flags:
            top = r.max() if method == "dense" else s.len() - s.null_count()
            r = r / top if top else r
        return r.to_numpy().astype(np.float32)
