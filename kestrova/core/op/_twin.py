"""Shared plumbing of the compiled twins: which inputs the C++ loops take.

A twin runs its loop only for float32/float64 numpy arrays with plain number
parameters whose numpy promotion keeps the array's own type (so the loop computes in
exactly the type the plain family would); every other input goes to the plain family.
Relies on numpy and the extension module ``kestrova._kernels``.
"""
import numbers

import numpy as np

from ... import _kernels as kernels
from ..._boundary import FLOAT, kernel_array


def is_float_array(x, ndim=1):
    """A float32/float64 numpy array (no subclass) that the loop takes: C-contiguous
    when one-dimensional; a matrix in any memory order."""
    return kernel_array(x, FLOAT, ndim=ndim, layout="C" if ndim == 1 else None, exact_type=True)


def is_number(v):
    return isinstance(v, numbers.Real) and not isinstance(v, (bool, np.bool_))


def keeps_type(x, params):
    """True when numpy would compute x with these numbers in x's own float type."""
    try:
        return np.result_type(x, *params) == x.dtype
    except (TypeError, OverflowError):
        return False


def twin_class(name, plain, compiled, doc):
    """A class with every operator of ``plain.op_list``: the compiled function where
    ``compiled`` has one, else the plain operator itself."""
    attrs = {"op_list": list(plain.op_list), "name_list": list(plain.name_list), "__doc__": doc}
    for op in plain.op_list:
        attrs[op] = staticmethod(compiled[op]) if op in compiled else staticmethod(getattr(plain, op))
    return type(name, (), attrs)

