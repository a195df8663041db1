"""Operands as numbers: the one conversion the operator families apply to integer,
boolean and object columns before any arithmetic.

Integer and boolean columns are computed in float64: in their own type a square, a
sum or a difference wraps around, boolean ``+`` is a logical or, and numpy computes the
transcendental functions of a boolean in float16. A boolean column with nulls reaches
the operators as an object array of True, False and None: it becomes float64 with NaN
for the nulls. Float arrays and plain Python numbers pass unchanged. Relies on numpy.
"""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, TypeVar, overload

import numpy as np

if TYPE_CHECKING:
    from numpy.typing import NDArray

_T = TypeVar("_T")


@overload
def as_float(x: NDArray[Any]) -> NDArray[Any]: ...
@overload
def as_float(x: np.integer[Any] | np.bool_) -> np.float64: ...
@overload
def as_float(x: _T) -> _T: ...


def as_float(x: Any) -> Any:
    """``x`` as a float operand: integer, boolean and object arrays (and numpy integer
    or boolean scalars) as float64, missing values (None) as NaN; anything else as it
    is. Raises ValueError or TypeError for an object array holding other than numbers,
    booleans and None."""
    if isinstance(x, np.ndarray):
        # numpy's cast reads None as NaN
        return x.astype(np.float64) if x.dtype.kind in "biuO" else x
    if isinstance(x, np.generic) and x.dtype.kind in "biu":
        return np.float64(x)
    return x



def span_number(value):
    """A window or time shift as roll and merge_roll read it: a number (not a boolean),
    or a text that reads as one, such as "inf" (the parser keeps it as text), as that
    float; None for anything else. One rule for both operators and every form of them."""
    if type(value) is str:
        try:
            return float(value)
        except ValueError:
            return None
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer, np.floating)):
        return None
    return value
