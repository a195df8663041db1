"""Type aliases of the public signatures, read by type checkers only (the modules
import this under ``TYPE_CHECKING``, so nothing here loads at run time)."""
from __future__ import annotations

import os
from typing import Any, Sequence, Union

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
#: Definition texts for ``fe_go``: a list or tuple, never one bare text.
Definitions = Union[list[str], tuple[str, ...]]
#: Column names: one or several.
Names = Sequence[str]
Array = npt.NDArray[Any]

__all__ = ["PathLike", "Frame", "Column", "Definitions", "Names", "Array"]
