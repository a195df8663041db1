"""Three-operand operators: row-wise combinations of three columns (or numbers).

Each operator takes ``x0, x1, x2`` (numpy arrays of one length, or plain numbers) and
returns a new array in numpy's result type; operands are never written. Integer,
boolean and object (boolean with nulls) operands are computed in float64: three True
sum to 3, and no sum wraps around. A NaN in any operand gives NaN, except in
``where3``, whose condition is false for NaN. ``std3`` is the sample standard deviation
(divisor 2). Relies on numpy only.
"""
import numpy as np

from ._numeric import as_float
from ._oplist import quiet_operators


def _fresh_ok(*xs):
    """True for float arrays of one type and shape: their sums and differences can
    then be accumulated in place in one fresh temporary."""
    first = xs[0]
    return all(type(x) is np.ndarray and x.dtype.kind == "f" and x.dtype == first.dtype
               and x.shape == first.shape for x in xs)


def _sum3(x0, x1, x2):
    """(x0 + x1) + x2 in one fresh array."""
    total = np.add(x0, x1)
    return np.add(total, x2, out=total)


def _chain(first, second, x0, x1, x2):
    """second(first(x0, x1), x2), the outer step written into the inner result."""
    inner = first(x0, x1)
    if _fresh_ok(x0, x1, x2):
        return second(inner, x2, out=inner)
    return second(inner, x2)


def _select_bits(take, x1, x2):
    """x1 where ``take``, else x2, for two float arrays of one type and shape: the bits
    of each row chosen through a mask of all ones or all zeros (x2 ^ ((x1 ^ x2) & mask)),
    four times as fast as numpy's element-by-element choice."""
    bits = np.dtype("u%d" % x1.itemsize)
    mask = take.view(np.uint8).astype(bits)
    np.negative(mask, out=mask)  # 1 -> all ones
    out = np.bitwise_xor(x1.view(bits), x2.view(bits))
    np.bitwise_and(out, mask, out=out)
    np.bitwise_xor(out, x2.view(bits), out=out)
    return out.view(x1.dtype)


def _numbers(x0, x1, x2):
    return as_float(x0), as_float(x1), as_float(x2)


class OP_3:
    """The three-operand operators, used as a namespace of plain functions.

    Each takes ``x0, x1, x2``: numpy arrays of one length as the feature generator
    reads them, or plain numbers (``wmean3_v`` also a weight ``v``), and returns a new
    array, float64 for integer and boolean operands, else numpy's result type of the
    float operands. Operands of different lengths raise numpy's broadcasting error.

    Attributes
    ----------
    op_list : list of str, the operator names the feature generator dispatches here.
    name_list : list of str, example definitions.
    """
    op_list: list[str] = ["sum3", "mean3", "min3", "max3", "median3", "std3", "where3", "clip3", "wmean3_v"]
    name_list: list[str] = [
        "sum3(n1, n2, n3)", "mean3(n1, n2, n3)", "min3(n1, n2, n3)", "max3(n1, n2, n3)",
        "median3(n1, n2, n3)", "std3(n1, n2, n3)", "where3(n3, n1, n2)", "clip3(n1, n2, n4)",
        "wmean3_v(n1, n2, n3, 0.5)",
    ]

    @staticmethod
    def sum3(x0, x1, x2):
        """x0 + x1 + x2, summed left to right."""
        x0, x1, x2 = _numbers(x0, x1, x2)
        if _fresh_ok(x0, x1, x2):
            return _sum3(x0, x1, x2)
        return x0 + x1 + x2

    @staticmethod
    def mean3(x0, x1, x2):
        """(x0 + x1 + x2) / 3."""
        x0, x1, x2 = _numbers(x0, x1, x2)
        if _fresh_ok(x0, x1, x2):
            total = _sum3(x0, x1, x2)
            return np.divide(total, 3, out=total)
        return (x0 + x1 + x2) / 3

    @staticmethod
    def min3(x0, x1, x2):
        """The smallest of the three; NaN if any is NaN."""
        x0, x1, x2 = _numbers(x0, x1, x2)
        return _chain(np.minimum, np.minimum, x0, x1, x2)

    @staticmethod
    def max3(x0, x1, x2):
        """The largest of the three; NaN if any is NaN."""
        x0, x1, x2 = _numbers(x0, x1, x2)
        return _chain(np.maximum, np.maximum, x0, x1, x2)

    @staticmethod
    def median3(x0, x1, x2):
        """The middle one of the three; NaN if any is NaN."""
        x0, x1, x2 = _numbers(x0, x1, x2)
        return np.maximum(np.minimum(x0, x1), np.minimum(np.maximum(x0, x1), x2))

    @staticmethod
    def std3(x0, x1, x2):
        """Sample standard deviation of the three (divisor 2); NaN if any is NaN or
        infinite."""
        x0, x1, x2 = _numbers(x0, x1, x2)
        with np.errstate(invalid="ignore", over="ignore"):
            if _fresh_ok(x0, x1, x2):
                m = _sum3(x0, x1, x2)
                np.divide(m, 3, out=m)
                acc = np.subtract(x0, m)
                np.multiply(acc, acc, out=acc)
                d = np.empty_like(acc)
                for x in (x1, x2):
                    np.subtract(x, m, out=d)
                    np.multiply(d, d, out=d)
                    np.add(acc, d, out=acc)
                np.divide(acc, 2, out=acc)
                return np.sqrt(acc, out=acc)
            m = (x0 + x1 + x2) / 3
            d0, d1, d2 = x0 - m, x1 - m, x2 - m
            return np.sqrt((d0 * d0 + d1 * d1 + d2 * d2) / 2)

    @staticmethod
    def where3(x0, x1, x2):
        """x1 where x0 > 0, else x2 (x2 where x0 is NaN)."""
        x0, x1, x2 = _numbers(x0, x1, x2)
        with np.errstate(invalid="ignore"):
            take = np.greater(x0, 0)
        if _fresh_ok(x1, x2) and x1.dtype.isnative and take.shape == x1.shape:
            return _select_bits(take, x1, x2)
        return np.where(take, x1, x2)

    @staticmethod
    def clip3(x0, x1, x2):
        """x0 clipped to [x1, x2], row by row: min(max(x0, x1), x2); NaN if any is
        NaN."""
        x0, x1, x2 = _numbers(x0, x1, x2)
        return _chain(np.maximum, np.minimum, x0, x1, x2)

    @staticmethod
    def wmean3_v(x0, x1, x2, v=0.5):
        """v * x0 + w * x1 + w * x2 with w = (1 - v) / 2; ``v`` is a number (default
        0.5)."""
        x0, x1, x2 = _numbers(x0, x1, x2)
        w = (1 - v) / 2
        return v * x0 + w * x1 + w * x2


quiet_operators(OP_3)
