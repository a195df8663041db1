"""One-column operators: plain numpy functions on one array, returning a new array.

Every operator takes the column first (a numpy array, or a plain number where a
definition gives a literal) and never writes into it. ``rank`` and ``rank_v`` take
the polars Series of the column instead, since ranking needs the frame library's
tie handling. Integer and boolean columns (and a boolean column with nulls, which
arrives as an object array) are computed in float64, so nothing wraps around and
nothing is computed in float16. Domain errors follow numpy (NaN for the square root
of a negative, +-inf for 1/0) without numpy's warnings: a feature column full of such
values is ordinary data here. Parameterised operators end in ``_v``; ``zscore_v`` and
``bin_v`` get their parameters fitted by the feature generator. Relies on numpy and
polars only.
"""
from typing import TYPE_CHECKING

import numpy as np
import polars as pl

from ._numeric import as_float

if TYPE_CHECKING:
    from typing import Literal

    #: The rank methods of the frame library that the names below stand for.
    _RankMethod = Literal["average", "min", "max", "dense", "ordinal"]

_RANK_METHODS: "dict[str, _RankMethod]" = {"average": "average", "min": "min", "max": "max", "dense": "dense",
                 "ordinal": "ordinal", "first": "ordinal"}


def _float(x):
    """The operand as a float array (its own float width kept), plain numbers included,
    for operators whose result may hold NaN."""
    x = np.asarray(as_float(x))
    if x.dtype.kind == "f":
        return x
    return x.astype(np.float64)


# Rows per block of the bin placement: the float64 scratch stays in cache.
_BLOCK = 1 << 16


def _place(x, lo, scale, top, out=None):
    """floor((x - lo) * scale) clipped to [0, top], computed in float64 (NaN stays)."""
    with np.errstate(invalid="ignore", over="ignore"):
        pos = np.subtract(x, lo, dtype=np.float64, out=out)
        np.multiply(pos, scale, out=pos)
        np.floor(pos, out=pos)
        return np.clip(pos, 0, top, out=pos)


class OP_1:
    """The one-column operators, used as a namespace of plain functions.

    Every operator takes the column first: a numpy array as the feature generator
    reads it (a boolean column with nulls arrives as an object array), or a plain
    number; ``rank`` and ``rank_v`` take the polars Series. Integer, boolean and object
    columns are computed in float64, float columns in their own type. Each returns a
    new array of the column's length and never writes into its operand.

    Attributes
    ----------
    op_list : list of str, the operator names the feature generator dispatches here.
    name_list : list of str, example definitions.
    """
    op_list: list[str] = [
        "abs", "neg", "sign", "inv", "sqrt", "log_abs", "power", "cutpos", "cutneg",
        "sin", "cos", "tanh", "sigmoid", "exp", "isnan", "notnan", "rank",
        "fillna_v", "zscore_v", "bin_v", "clip_v", "linear_v", "power_v", "rank_v",
    ]
    name_list: list[str] = [
        "abs(n1)", "neg(n1)", "sign(n1)", "inv(n1)", "sqrt(n1)", "log_abs(n1)",
        "power(n1)", "cutpos(n1)", "cutneg(n1)", "sin(n1)", "cos(n1)", "tanh(n1)",
        "sigmoid(n1)", "exp(n1)", "isnan(n1)", "notnan(n1)", "rank(n1)",
        "fillna_v(n1, 0)", "zscore_v(n1, 0, 1)", "zscore_v(n2, mean, std)",
        "zscore_v(n2, mean, std, mask=train)", "bin_v(n1, 100)", "clip_v(n1, 0, 1)",
        "linear_v(n1, 0.5, 0.5)", "power_v(n1, 0.5)", "rank_v(n1, dense, pct)",
    ]

    @staticmethod
    def abs(x):
        """Absolute value.

        Parameters
        ----------
        x : numpy array or number
            The column; integer, boolean and object (boolean with nulls) columns are
            computed in float64, float columns in their own type.

        Returns
        -------
        numpy array (or number) of the same length: |x|, NaN stays NaN.
        """
        return np.abs(as_float(x))

    @staticmethod
    def neg(x):
        """-x; operand and result as for ``abs``."""
        return np.negative(as_float(x))

    @staticmethod
    def sign(x):
        """-1, 0 or 1 by the sign of x (both zeros give 0, NaN stays NaN); operand and
        result as for ``abs``."""
        return np.sign(as_float(x))

    @staticmethod
    def inv(x):
        """1 / x: +-inf for a zero of that sign, without a warning; operand and result
        as for ``abs``."""
        with np.errstate(divide="ignore", invalid="ignore"):
            return np.divide(1, as_float(x))

    @staticmethod
    def sqrt(x):
        """Square root; NaN for a negative value, without a warning; operand and result
        as for ``abs``."""
        with np.errstate(invalid="ignore"):
            return np.sqrt(as_float(x))

    @staticmethod
    def log_abs(x):
        """sign(x) * log(1 + |x|): a log scale that keeps the sign and 0; operand and
        result as for ``abs``."""
        x = as_float(x)
        return np.sign(x) * np.log1p(np.abs(x))

    @staticmethod
    def power(x):
        """x squared (x ** 2); integers are squared in float64, never wrapped; operand
        and result as for ``abs``."""
        with np.errstate(over="ignore"):
            return np.square(as_float(x))

    @staticmethod
    def cutpos(x):
        """The negative part: min(x, 0); NaN stays NaN; operand and result as for
        ``abs``."""
        return np.minimum(as_float(x), 0)

    @staticmethod
    def cutneg(x):
        """The positive part: max(x, 0); NaN stays NaN; operand and result as for
        ``abs``."""
        return np.maximum(as_float(x), 0)

    @staticmethod
    def sin(x):
        """Sine (NaN for an infinity, without a warning); operand and result as for
        ``abs``."""
        with np.errstate(invalid="ignore"):
            return np.sin(as_float(x))

    @staticmethod
    def cos(x):
        """Cosine (NaN for an infinity, without a warning); operand and result as for
        ``abs``."""
        with np.errstate(invalid="ignore"):
            return np.cos(as_float(x))

    @staticmethod
    def tanh(x):
        """Hyperbolic tangent; operand and result as for ``abs``."""
        return np.tanh(as_float(x))

    @staticmethod
    def sigmoid(x):
        """1 / (1 + exp(-x)); a float32 column is computed in float64 and rounded
        once, since the reciprocal doubles the error of a float32 exp. Operand and
        result as for ``abs``."""
        x = np.asarray(as_float(x))
        narrow = x.dtype == np.float32
        with np.errstate(over="ignore"):
            out = 1 / (1 + np.exp(np.negative(x.astype(np.float64) if narrow else x)))
        return out.astype(np.float32) if narrow else out

    @staticmethod
    def exp(x):
        """e ** x (inf on overflow, without a warning); operand and result as for
        ``abs``."""
        with np.errstate(over="ignore"):
            return np.exp(as_float(x))

    @staticmethod
    def isnan(x):
        """1 where x is missing (NaN or null), else 0, as int32."""
        return np.isnan(as_float(x)).astype(np.int32)

    @staticmethod
    def notnan(x):
        """1 where x holds a value (not NaN, not null), else 0, as int32."""
        return (~np.isnan(as_float(x))).astype(np.int32)

    @staticmethod
    def rank(s):
        """Percentile rank (ties averaged) among the valid values; NaN and null stay
        missing.

        Parameters
        ----------
        s : polars Series (or array-like)

        Returns
        -------
        float32 numpy array: ``rank_v(s, "average", "pct")``.
        """
        return OP_1.rank_v(s, "average", "pct")

    @staticmethod
    def fillna_v(x, v):
        """x with every missing value (NaN, or null of an integer or boolean column)
        replaced by the number ``v``; a new array, float64 for integer and boolean
        columns, the column's own type for float columns."""
        out = np.array(as_float(x), copy=True)
        if out.dtype.kind == "f":
            out[np.isnan(out)] = v
        return out

    @staticmethod
    def zscore_v(x, mean, std):
        """(x - mean) / std; a zero std gives 0 (a constant column carries no signal),
        NaN stays NaN.

        Parameters
        ----------
        x : numpy array; integer and boolean columns are computed in float64.
        mean, std : numbers (as fitted by the feature generator, or written).

        Returns
        -------
        numpy array in numpy's result type of x and the parameters.
        """
        with np.errstate(divide="ignore", invalid="ignore"):
            d = np.subtract(as_float(x), mean)
            if std == 0:
                return d * 0
            return d / std

    @staticmethod
    def bin_v(x, k, vmin, vmax):
        """Equal-width bins 0 .. k-1 over [vmin, vmax], values outside clipped to the
        end bins; NaN stays NaN. A zero-width range puts every value in bin 0.

        Parameters
        ----------
        x : numpy array (or number).
        k : int, the number of bins.
        vmin, vmax : numbers of any numeric type (numpy scalars of the column's type on
            a first build, Python floats from the cache later): the bounds are read as
            float64 and every row is placed in float64, so both give the same bins, and
            a wide integer range never wraps.

        Returns
        -------
        numpy array of bin numbers: float32 for a float32 column, else float64.
        """
        x = _float(x)
        lo, hi = float(vmin), float(vmax)
        width = hi - lo
        if np.isnan(width):
            return np.full_like(x, np.nan)
        if not width > 0:
            out = np.zeros_like(x)
            out[np.isnan(x)] = np.nan
            return out
        scale = k / width
        if x.ndim == 0:
            return _place(x.reshape(1), lo, scale, k - 1).astype(x.dtype)[0]
        if x.dtype == np.float64:
            return _place(x, lo, scale, k - 1)
        # a narrower column goes through a float64 scratch block by block, so that no
        # float64 copy of the whole column is made
        out = np.empty_like(x)
        flat, dst = x.reshape(-1), out.reshape(-1)
        scratch = np.empty(min(flat.size, _BLOCK), np.float64)
        for start in range(0, flat.size, _BLOCK):
            part = flat[start:start + _BLOCK]
            dst[start:start + part.size] = _place(part, lo, scale, k - 1, scratch[:part.size])
        return out

    @staticmethod
    def clip_v(x, lo, hi):
        """x limited to [lo, hi] (numpy's clip: NaN stays NaN); integer and boolean
        columns are clipped in float64."""
        return np.clip(as_float(x), lo, hi)

    @staticmethod
    def linear_v(x, a, b):
        """a * x + b; integer and boolean columns are computed in float64."""
        with np.errstate(over="ignore", invalid="ignore"):
            return np.add(np.multiply(as_float(x), a), b)

    @staticmethod
    def power_v(x, p):
        """sign(x) * |x| ** p: a power that keeps the sign of x; computed in the
        column's float type, float64 for integers, booleans and plain numbers."""
        x = _float(x)
        with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
            return np.sign(x) * np.power(np.abs(x), p)

    @staticmethod
    def rank_v(s, method="average", *flags):
        """Rank of each value among the valid values by ``method``; with the flag "pct"
        divided by the number of valid values (by the top rank for dense), so that
        ranks lie in (0, 1].

        Parameters
        ----------
        s : polars Series (or array-like) of any numeric or boolean type; NaN and null
            are not ranked.
        method : "average", "min", "max", "dense", or "ordinal"/"first".
        *flags : texts; "pct" asks for percentile ranks.

        Returns
        -------
        float32 numpy array, NaN where s is missing.

        Raises
        ------
        ValueError for an unknown method.
        """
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
