"""Which numpy arrays the compiled kernels take as they are.

The kernels of ``kestrova._kernels`` read and write numpy buffers in place and never
convert one: an array of another dtype, byte order or layout is refused with an error.
Every Python caller asks here whether an array can go to a kernel, so that one rule
decides; what is not taken goes to numpy, or is converted by the caller where a copy is
acceptable. Relies on numpy only.
"""
from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np

if TYPE_CHECKING:
    from typing import Any, TypeGuard

    from numpy.typing import DTypeLike, NDArray

__all__ = ["NUMERIC", "FLOAT", "kernel_dtype", "kernel_array"]

NUMERIC = "numeric"
"""bool, the signed and unsigned integers of 1 to 8 bytes, float32 and float64."""
FLOAT = "float"
"""float32 and float64."""

_LAYOUTS = ("C", "CF", None)


def kernel_dtype(dtype: DTypeLike, kinds: str = NUMERIC) -> bool:
    """True when the kernels take values of this dtype: one of ``kinds``, in this
    machine's byte order."""
    if kinds not in (NUMERIC, FLOAT):
        raise ValueError("kinds must be NUMERIC or FLOAT, got %r" % (kinds,))
    dtype = np.dtype(dtype)
    if not dtype.isnative:
        return False
    if dtype.kind == "f":
        return dtype.itemsize in (4, 8)
    return kinds == NUMERIC and (dtype.kind == "b" or (dtype.kind in "iu" and dtype.itemsize in (1, 2, 4, 8)))


def kernel_array(x: object, kinds: str = NUMERIC, ndim: int | None = 1, layout: str | None = "C",
                 exact_type: bool = False) -> TypeGuard[NDArray[Any]]:
    """True when a kernel takes ``x`` as it is.

    Parameters
    ----------
    x : object
    kinds : NUMERIC or FLOAT
        The dtypes taken (see ``kernel_dtype``).
    ndim : int or None
        The number of dimensions wanted; None: any number from 1 on.
    layout : "C", "CF" or None
        C-contiguous, C- or Fortran-contiguous, or any strides (the kernel reads the
        strides itself).
    exact_type : bool
        Refuse subclasses of ``numpy.ndarray`` too (their operators may give another
        type, which the compiled twins must leave to the plain family).
    """
    if layout not in _LAYOUTS:
        raise ValueError("layout must be one of %r, got %r" % (_LAYOUTS, layout))
    if not isinstance(x, np.ndarray) or (exact_type and type(x) is not np.ndarray):
        return False
    if (x.ndim == 0) if ndim is None else (x.ndim != ndim):
        return False
    flags = x.flags
    if layout == "C" and not flags.c_contiguous:
        return False
    if layout == "CF" and not (flags.c_contiguous or flags.f_contiguous):
        return False
    return kernel_dtype(x.dtype, kinds)
