"""Type aliases of the public signatures, read by type checkers only (the modules
import this under ``TYPE_CHECKING``, so nothing here loads at run time)."""
from __future__ import annotations

import os
from typing import Any, Iterator, Protocol, Sequence, Union

import numpy as np
import numpy.typing as npt
import pandas as pd
import polars as pl

#: A file or directory path, as numpy and the os module take them.
PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
#: The frames the container reads.
Frame = Union[pl.DataFrame, pd.DataFrame]
#: A column as the container stores it: numpy array, pandas or polars Series.
Column = Union[np.ndarray, pd.Series, pl.Series, Sequence[Any]]


class NameList(Protocol):
    """Several texts held together: a list, a tuple, any ``Sequence[str]``, a pandas
    ``Index`` of names; never one bare text. A text is iterable and sized too, but its
    ``__contains__`` takes only texts where a collection takes any object: that is what
    lets a checker refuse ``get_cols_numpy("ret")`` and still take ``df.columns``."""

    def __contains__(self, value: object, /) -> bool: ...

    def __iter__(self) -> Iterator[str]: ...

    def __len__(self) -> int: ...


class NameSequence(NameList, Protocol):
    """A ``NameList`` read by position as well: a list, a tuple, a pandas ``Index``, any
    ``Sequence[str]``; not a set."""

    def __getitem__(self, index: int, /) -> str: ...


#: Column names: a collection of texts (one bare text is refused).
Names = NameList
#: Definition texts for ``fe_go``: a collection of texts or an iterator over them, never
#: one bare text.
Definitions = Union[NameList, Iterator[str]]
Array = npt.NDArray[Any]

__all__ = ["PathLike", "Frame", "Column", "Definitions", "NameList", "NameSequence", "Names", "Array"]
