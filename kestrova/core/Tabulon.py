"""The data container: a user's table held as named polars frames ("T0" and the
group-key tables) beside the definition parser and the registries of masks, fitted
parameters, group indexes and value codes. It stores columns under a type policy
that narrows 64-bit numbers to 32 bits, hands out columns, frames and float32
matrices (also over mask rows, in parallel and z-scored within groups), predicts
with lists of models, hashes values, and drives batches of feature definitions
through the feature generator ``Evalon``. It relies on the registries of
``kestrova.core.er``, the runner ``kestrova.util.run`` (threads sharing this
process's memory), the helpers of ``kestrova.util.util`` and the compiled array
helpers of ``kestrova.util.npy_numba``; row work stays in numpy, polars or compiled
code. The parallel float32 matrix is cut into row ranges (not column ranges), each
filled by the compiled column-to-row copy of ``kestrova._kernels`` straight from the
frame's own column buffers. Progress bars are notebook bars inside a notebook kernel
and plain text bars elsewhere (scripts, CI).
"""
from __future__ import annotations

import contextlib
import inspect
import os
import sys
import threading
import time
import warnings
import weakref
from typing import TYPE_CHECKING

import numpy as np
import pandas as pd
import polars as pl

from .er.idxer import Idxer
from .er.namer import Namer
from .er.masker import Masker
from .er.scaler import Scaler
from .er.hasher import Hasher
from .op.Evalon import Evalon, _output_name, _item_value, _id_key_columns, _to_numpy as _nulls_as_nan
from .op.cohortix import GroupIdCollisionWarning
from .op._column_source import identity
from ..util.util import get_mem_cur, get_mem_max, dump_dm, get_p1p2_list
from ..util.util import ks_hash, usable_cpus
from ..util.npy_numba import np_get, np_set, np_set_a_j_x, np_set_np_get, np_fill_v_2_inplace
from ..util.run import get_aks, run_func
from .. import _kernels
from .._boundary import kernel_array
from ..util.progress import notebook_tqdm as _progress

if TYPE_CHECKING:
    from typing import Any, Callable, Sequence

    from numpy.typing import ArrayLike, DTypeLike

    from .._typing import Array, Column, Definitions, Frame, NameSequence, Names, PathLike

_INT32_MIN = -(2 ** 31)
_INT32_MAX = 2 ** 31 - 1
_TEMP_FILLNA = "__TEMP__fillna"
_TEMP_CSZSCORE = "__TEMP__cszscore"

# The containers alive in this process. The kernels keep freed result blocks and
# scratch for the next call; once no container is left, nothing will reuse them soon,
# so the last container to go gives them back to the system.
_live = [0]
_live_lock = threading.Lock()


def _int_bounds(x):
    """(min, max) of an integer column as Python ints, or None when it holds no value."""
    if type(x) is pl.Series:
        lo, hi = x.min(), x.max()
    elif isinstance(x, pd.Series):
        if len(x) == 0:
            return None
        lo, hi = x.min(), x.max()
        if pd.isna(lo):
            return None
    else:
        arr = np.asarray(x)
        if arr.size == 0:
            return None
        lo, hi = arr.min(), arr.max()
    if lo is None:
        return None
    # bounds of an integer column, so numbers: the frame library's min and max are typed
    # for columns of every kind (dates, texts, ...)
    return int(lo), int(hi)  # pyright: ignore[reportArgumentType]


def _owned(s, x):
    """``s``, built from the caller's numpy array or pandas Series ``x``, in buffers of its
    own: the frame library builds a Series on the caller's memory where it can, and the
    caches know a column by its buffers, so an array written to after it was stored
    would otherwise be read as the column it was."""
    if isinstance(x, pd.Series):
        x = x.array if isinstance(x.dtype, np.dtype) else None
    if not isinstance(x, (np.ndarray, pd.api.extensions.ExtensionArray)):
        return s
    try:
        view = s.to_numpy(allow_copy=False)
    except Exception:  # the Series holds a copy of its own
        return s
    if not np.may_share_memory(view, np.asarray(x)):
        return s
    return pl.Series(s.name, view.copy(), dtype=s.dtype)


def _same_column(a, b):
    """Whether column ``b`` holds the values of ``a`` bit for bit: at once where both read
    the very same memory, else by comparing them."""
    if a.dtype != b.dtype or a.len() != b.len():
        return False
    ident = identity(a)[0]
    if ident is not None and ident == identity(b)[0]:
        return True
    if not a.dtype.is_float():
        return a.equals(b, check_dtypes=True, null_equal=True)
    if not a.is_null().equals(b.is_null()):
        return False
    x, y = a.fill_null(0).to_numpy(), b.fill_null(0).to_numpy()
    bits = np.dtype("u%d" % x.itemsize)  # -0.0 is not 0.0, nor one NaN another
    return np.array_equal(x.view(bits), y.view(bits))


def _narrow(x, col):
    """64-bit floats become float32 and 64-bit integers int32; any other type is kept.
    Integers outside the int32 range are refused rather than wrapped."""
    if type(x) is pl.Series and x.dtype.is_nested():
        return x  # lists, arrays and structs are kept as they are (their inner type names no width)
    text = str(x.dtype).lower()
    if "float64" in text:
        if type(x) is pl.Series:
            return x.cast(pl.Float32)
        return _astype(x, np.float32, col)
    if "int64" in text:
        bounds = _int_bounds(x)
        if bounds is not None and (bounds[0] < _INT32_MIN or bounds[1] > _INT32_MAX):
            raise OverflowError(
                "column %r: values from %d to %d do not fit int32" % (col, bounds[0], bounds[1]))
        if type(x) is pl.Series:
            return x.cast(pl.Int32)
        return _astype(x, np.int32, col)
    return x


def _astype(x, dtype, col):
    """``x.astype(dtype)``; a refusal (a pandas nullable column holding NA, say) keeps
    its type and names the column."""
    try:
        return x.astype(dtype)
    except (TypeError, ValueError) as e:
        raise type(e)("column %r (%s) cannot be stored as %s: %s"
                      % (col, x.dtype, np.dtype(dtype).name, e)) from e


def _nan_key(table):
    """The NaN key of a code table, or None."""
    for k in table:
        if k != k:
            return k
    return None


def _n_workers(n_jobs):
    """The worker count for ``n_jobs``: n <= 0 means every CPU the process may use."""
    n_jobs = int(n_jobs)
    return n_jobs if n_jobs > 0 else usable_cpus()


def _restated(e, name):
    """The error ``e`` raised while building the definition ``name``, restated with the
    definition in front: the same type, chained to ``e``. None when ``e`` already names
    the definition or its type cannot be made from one message."""
    if isinstance(e, KeyError) and len(e.args) == 1:
        reason = str(e.args[0])
    else:
        reason = str(e) or type(e).__name__
    if name in reason:
        return None
    try:
        restated = type(e)("%s: %s" % (name, reason))
    except Exception:
        return None
    return restated


def _mask_ratios(frame, n_idx, cols):
    """Shares of rows and columns that a masked read keeps; an empty frame keeps none."""
    height, width = frame.shape
    rows_ratio = n_idx / height if height else 0.0
    cols_ratio = len(cols) / width if width else 0.0
    return rows_ratio, cols_ratio


def _lend_numpy(s):
    """The column's own buffer as a numpy array, or None when that would need a copy."""
    try:
        x = s.to_numpy(allow_copy=False)
    except Exception:
        return None
    return x if kernel_array(x) else None


def _matrix_source(s):
    """The column as the matrix kernels read it, without converting its values: a pair
    (values, validity), values a numpy array the kernels take and validity None or
    (bitmap, bit offset) of its nulls in Arrow's layout. None when only the frame's own
    conversion will do (texts, several chunks, booleans with nulls)."""
    x = _lend_numpy(s)
    if x is not None:
        return x, None
    if s.n_chunks() != 1:
        return None
    if s.dtype == pl.Boolean:
        # one byte a row, a quarter of the column's share of the result
        return (s.to_numpy(), None) if not s.null_count() else None
    if not s.dtype.is_numeric() or not s.null_count():
        return None
    arr = s.to_arrow()
    buffers = arr.buffers() if hasattr(arr, "buffers") else []
    if len(buffers) != 2 or buffers[0] is None or buffers[1] is None:
        return None
    dtype = np.dtype(arr.type.to_pandas_dtype())
    values = np.frombuffer(buffers[1], dtype)[arr.offset:arr.offset + len(arr)]
    if len(values) != len(arr) or not kernel_array(values):
        return None
    return values, (np.frombuffer(buffers[0], np.uint8), arr.offset)


def _any_validity(valid):
    """The bitmaps for a matrix kernel: None when no source has one."""
    return valid if any(v is not None for v in valid) else None


def _column_names(call: str, cols: Names) -> list[str]:
    """``cols`` as a list of names. One bare text is refused as ``fe_go`` refuses one: read
    as a collection it would ask for a column per letter."""
    if isinstance(cols, str):
        raise TypeError("%s takes a list of column names, not one text: write %s([%r])"
                        % (call, call, cols))
    return list(cols)


def _mask_values(mask):
    """``mask`` flattened into a numpy array (a list, a pandas or polars Series, any array),
    with a warning when it holds a value other than 0, 1, True or False (NaN included):
    such a mask is read two ways."""
    flat = np.asarray(mask).ravel()
    if flat.dtype != np.bool_ and flat.size and not np.isin(flat, (0, 1)).all():
        warnings.warn("the mask holds values other than 0 and 1 (or True and False): matrices and "
                      "mask_name= take only the rows equal to 1, while a definition's mask= item "
                      "takes every row that is not 0 (NaN included)", UserWarning, stacklevel=3)
    return flat


def _select(frame, cols):
    # An empty list given to a frame's [] selects rows, not columns.
    return frame.select(cols) if len(cols) == 0 else frame[cols]


class _Frames(dict):
    """The container's frames by name, with the new columns of a running batch held back.

    Joining one column to a frame rebuilds the frame's list of columns, so a batch of
    definitions on a wide frame would pay for the whole width once per definition.
    While ``fe_go`` runs, a new column of the right length waits in ``pending`` and all
    waiting columns join their frame in one step: when anything reads the frame through
    this mapping, and at the end of the batch whatever happens. Readers therefore always
    see every column stored so far, in storing order.
    """

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        # frame name -> {column name: Series}, in storing order
        self.pending: dict[str, dict[str, pl.Series]] = {}
        # called with (frame name, position of the first joined column or None when some
        # replaced columns in place, their names); held weakly, as a weakref.WeakMethod,
        # so that the container holding this mapping is freed as soon as it is let go
        self.on_settle: weakref.WeakMethod[Callable[..., None]] | None = None
        # called with the name of a frame removed; held weakly as well
        self.on_drop: weakref.WeakMethod[Callable[..., None]] | None = None
        # called with (frame name, the frame it held or None, the new frame) when a frame
        # is put in by hand; held weakly as well
        self.on_assign: weakref.WeakMethod[Callable[..., None]] | None = None

    def settle(self, name):
        cols = self.pending.pop(name, None)
        if not cols:
            return
        frame = dict.__getitem__(self, name)
        try:
            new, first = frame.hstack(list(cols.values())), frame.width
        except pl.exceptions.DuplicateError:
            # some were stored again over columns the frame holds: those keep their place
            new, first = frame.with_columns(list(cols.values())), None
        dict.__setitem__(self, name, new)
        on_settle = self.on_settle() if self.on_settle is not None else None
        if on_settle is not None:
            on_settle(name, first, list(cols))

    def settle_all(self):
        for name in list(self.pending):
            self.settle(name)

    def __getitem__(self, name):
        if self.pending:
            self.settle(name)
        return dict.__getitem__(self, name)

    def get(self, name, default=None):
        if self.pending and name in self.pending:
            self.settle(name)
        return dict.get(self, name, default)

    def put(self, name, frame):
        """The container's own store of a frame, whose columns it accounts for itself."""
        # a frame put in place replaces whatever was waiting for the old one
        self.pending.pop(name, None)
        dict.__setitem__(self, name, frame)

    def __setitem__(self, name, frame):
        # a frame put here by hand: the container learns which columns it changed
        if name in self.pending:
            self.settle(name)
        old = dict.get(self, name)
        self.put(name, frame)
        on_assign = self.on_assign() if self.on_assign is not None else None
        if on_assign is not None:
            on_assign(name, old, frame)

    def __delitem__(self, name):
        self.pending.pop(name, None)
        dict.__delitem__(self, name)
        self._dropped(name)

    def pop(self, name, *default):
        self.pending.pop(name, None)
        held = name in self
        out = dict.pop(self, name, *default)
        if held:
            self._dropped(name)
        return out

    def popitem(self):
        self.settle_all()
        name, frame = dict.popitem(self)
        self._dropped(name)
        return name, frame

    def _dropped(self, name):
        on_drop = self.on_drop() if self.on_drop is not None else None
        if on_drop is not None:
            on_drop(name)

    def setdefault(self, name, default=None):
        if name in self:
            return self[name]
        self[name] = default
        return default

    def clear(self):
        self.pending.clear()
        names = list(dict.keys(self))
        dict.clear(self)
        for name in names:
            self._dropped(name)

    def items(self):
        self.settle_all()
        return dict.items(self)

    def values(self):
        self.settle_all()
        return dict.values(self)

    def copy(self):
        self.settle_all()
        return dict(self)

    def __eq__(self, other):
        self.settle_all()
        return dict.__eq__(self, other)

    def __ne__(self, other):
        self.settle_all()
        return dict.__ne__(self, other)

    __hash__ = None

    def __repr__(self):
        self.settle_all()
        return dict.__repr__(self)

    def __reduce__(self):
        self.settle_all()
        return (dict, (dict(self),))



@contextlib.contextmanager
def _quiet_collisions():
    """Group-id collisions moved apart are a note for verbose runs only."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", GroupIdCollisionWarning)
        yield

class Tabulon:
    """The data container: named polars frames and the registries of one table.

    "T0" holds the user's table; group-key tables such as "T0.x<di__ ii>" and frames a
    caller names sit beside it in ``df_dict``. Feature definitions run through
    ``fe_go``; columns, frames and float32 matrices come back through the readers.

    Parameters
    ----------
    df : polars.DataFrame or pandas.DataFrame, optional
        Stored as "T0" (exactly these two classes; anything else stores nothing).
    verbose : bool, default False
        Handed to the definition parser.
    keep_space : bool, default True
        True keys definitions by their text as written; False removes every blank
        first, so "add(n1, n2)" and "add(n1,n2)" are one definition.
    dtype : str, default "float32"
        While "float32", ``set_by_df`` narrows 64-bit columns to 32 bits.

    Raises
    ------
    OverflowError
        An int64 column of ``df`` holds values beyond int32.
    ValueError
        A pandas nullable column of ``df`` holds NA where an integer is needed.
    """

    # frame name -> {column name: position}, made on first use (see _name_index)
    _names: dict[str, dict[str, int]]

    def __new__(cls, *args, **kwargs):
        # counted here rather than in __init__: copies and unpickled containers skip it
        self = super().__new__(cls)
        with _live_lock:
            _live[0] += 1
        return self

    def __del__(self):
        # The frames and caches go first, so that their blocks are back in the pools
        # when those are emptied.
        self.__dict__.clear()
        with _live_lock:
            _live[0] -= 1
            last = _live[0] == 0
        if last and _kernels is not None:  # None while the interpreter shuts down
            _kernels._release_pools()

    def __init__(self, df: Frame | None = None, verbose: bool = False, keep_space: bool = True,
                 dtype: str = "float32") -> None:
        self.verbose = verbose
        self.keep_space = keep_space
        self.dtype = dtype
        self.time_dict: dict[str, float] = {}
        self.time_list: list[float] = []
        self.df_dict = _Frames()
        self.df_dict.on_settle = weakref.WeakMethod(self._settled)
        self.df_dict.on_drop = weakref.WeakMethod(self._frame_gone)
        self.df_dict.on_assign = weakref.WeakMethod(self._frame_assigned)
        self.idxer = Idxer()
        self.namer = Namer(verbose=verbose, keep_space=keep_space)
        self.masker = Masker()
        self.scaler = Scaler()
        self.hasher = Hasher()
        self.Evalon = Evalon
        if df is None:
            return
        if type(df) == pl.DataFrame or type(df) == pd.DataFrame:
            self.set_by_df(df)

    # help(), IPython and inspect.signature show the constructor's own arguments, not the
    # (*args, **kwargs) of __new__ above.
    __signature__ = inspect.signature(__init__).replace(
        parameters=list(inspect.signature(__init__).parameters.values())[1:],
        return_annotation=inspect.Signature.empty)

    def __init__df(self, df_name):
        if df_name not in self.df_dict:
            self._set_frame(df_name, pl.DataFrame())

    def __len__(self, df_name="T0"):
        """Row count of frame ``df_name`` (default "T0"); KeyError when it is not stored."""
        return self.df_dict[df_name].height

    def dump(self, path: PathLike, drop: bool = True, method: str = "parquet") -> None:
        """Write the container into the directory ``path`` (frames as parquet, registries as
        JSON; see ``kestrova.util.util.dump_dm``).

        Parameters
        ----------
        path : str or os.PathLike
            Target directory.
        drop : bool, default True
            Replace an earlier dump there; False refuses with FileExistsError.
        method : str, default "parquet"
            The only format known.

        Returns
        -------
        None

        Raises
        ------
        ValueError, FileExistsError, polars.exceptions.ShapeError
            As ``dump_dm``; a failed dump leaves an earlier one in ``path`` intact.
        """
        dump_dm(self, path, drop, method)

    def show_all_info(self) -> None:
        """Print the 30 slowest definitions, their mean time, the shape of every frame, the
        dtype counts of "T0" and the memory reports. Returns None.
        """
        times = pd.Series(self.time_dict, dtype=np.float64).sort_values()[::-1][:30]
        # a Series still, which pyright, guessing from pandas' untyped sources, reads as an array
        print("[+] time_dict = \n" + times.to_string(), flush=True)  # pyright: ignore[reportAttributeAccessIssue]
        print("[+] time_mean = %.2f" % np.mean(self.time_list) if self.time_list
              else "[+] time_mean = nan", flush=True)
        print("[+] shape = \n" + str(self.shape()), flush=True)
        print("[+] dtypes_vc = \n" + self.dtypes_vc().to_string(), flush=True)
        get_mem_cur()
        get_mem_max()

    def shape(self) -> dict[str, tuple[int, int]]:
        """Frame name -> (rows, columns) of every stored frame, in storing order (a new dict)."""
        return {name: frame.shape for name, frame in self.df_dict.items()}

    def head(self, n: int = 10, df_name: str = "T0") -> pl.DataFrame:
        """The first ``n`` rows (``frame[:n]``) of frame ``df_name`` as a polars DataFrame."""
        return self.df_dict[df_name][:n]

    def tail(self, n: int = 10, df_name: str = "T0") -> pl.DataFrame:
        """The rows from position ``-n`` on (``frame[-n:]``; ``n=0`` gives every row) of frame
        ``df_name`` as a polars DataFrame.
        """
        return self.df_dict[df_name][-n:]

    def dtypes(self, df_name: str = "T0") -> pd.Series:
        """The pandas dtypes (a Series: column -> dtype) of the first 10 rows of ``df_name``."""
        return self.head(df_name=df_name).to_pandas().dtypes

    def dtypes_vc(self, df_name: str = "T0") -> pd.Series:
        """How many columns of ``df_name`` have each pandas dtype (first 10 rows), largest first."""
        return self.dtypes(df_name=df_name).value_counts()

    def get_name_list_sel(self, name_list: Names) -> list[str]:
        """The column names of the given definitions whose "T0" column holds numbers.

        Parameters
        ----------
        name_list : list of str
            Column names or definitions; "alias = op(...)" is looked up by its alias.

        Returns
        -------
        list of str
            In order, with repeats.

        Raises
        ------
        KeyError
            A name that is no column of "T0".
        """
        dtypes_dict = self.dtypes().to_dict()
        selected = []
        for x in name_list:
            if "mask=" not in x.replace(" ", "") and "=" in x:
                x = x.split("=", 1)[0].strip()
            dtype_str = str(dtypes_dict[x])
            if "int" in dtype_str or "float" in dtype_str:
                selected.append(x)
        return selected

    def sort_values(self, by: str | Names, reverse: bool | Sequence[bool] = False, df_name: str = "T0") -> None:
        """Sort the rows of frame ``df_name`` in place of the stored frame.

        Parameters
        ----------
        by : str or list of str
            Column(s) to sort by.
        reverse : bool or list of bool, default False
            Descending order.
        df_name : str, default "T0"
            Sorting "T0" moves every stored mask of its length with its rows.

        Returns
        -------
        None

        Raises
        ------
        KeyError, polars.exceptions.ColumnNotFoundError
            Unknown frame or column; the frame and the masks stay as they were.
        """
        frame = self.df_dict[df_name]
        if df_name == "T0" and self.masker.mask_DICT:
            # the masks are over the rows of "T0": they move with their rows
            order = frame.select(pl.arg_sort_by(by, descending=reverse)).to_series().to_numpy()
            self._set_frame(df_name, frame[order])
            self.masker.reorder(order)
        else:
            self._set_frame(df_name, frame.sort(by=by, descending=reverse))
        # Every column keeps its values row by row, so nothing built from them goes
        # stale; the groupings and time orders of the old row order are of no more use.
        self._frame_gone(df_name)

    def is_same(self, c1: str, c2: str, df_name: str = "T0") -> bool:
        """True when columns ``c1`` and ``c2`` of ``df_name`` hold equal values in every row, a
        null (or NaN) in both counting as equal; 1 and 1.0 are equal.
        """
        frame = self.df_dict[df_name]
        x1 = frame[c1].to_pandas()
        x2 = frame[c2].to_pandas()
        differ = (x1 != x2).to_numpy()
        n = int(x1[differ].notna().sum()) + int(x2[differ].notna().sum())
        return n == 0

    def hash(self, cols: str | Names, df_name: str = "T0", rehash: bool = False) -> None:
        """Replace the values of columns by codes, or with ``rehash`` the codes by the values.

        The code tables are kept per frame and column (``hasher.k2v_DICT`` and
        ``v2k_DICT``) and reused, so a column restored and hashed again gets the same
        codes; values met for the first time get codes too. NaN is one value.

        Parameters
        ----------
        cols : list of str
            Columns of ``df_name`` (a bare text is iterated letter by letter).
        df_name : str, default "T0"
        rehash : bool, default False
            Map codes back to values.

        Returns
        -------
        None

        Raises
        ------
        KeyError
            ``rehash`` of a column never hashed, or an unknown frame.
        """
        k2v_DICT = self.hasher.k2v_DICT
        v2k_DICT = self.hasher.v2k_DICT
        for col in cols:
            s = self.df_dict[df_name][col]
            key = df_name + "." + col
            present = s.unique().drop_nulls().to_list()
            if rehash:
                table = v2k_DICT[key]
            else:
                if key not in k2v_DICT:
                    k2v_DICT[key] = {}
                    v2k_DICT[key] = {}
                table = k2v_DICT[key]
                # Values the table has not seen yet get codes too, so a column stored
                # again with new values loses none of them. NaN never equals itself:
                # the table holds it once, and a later NaN is no new value.
                has_nan = _nan_key(table) is not None
                for value in present:
                    if value != value:
                        if has_nan:
                            continue
                        has_nan = True
                    if value not in table:
                        code = ks_hash(value)
                        table[value] = code
                        v2k_DICT[key][code] = value
            # Only the values the column holds are mapped, so the old values given to
            # the frame library share the column's type (a table that also holds NaN
            # and ints from earlier passes never meets an integer column whole).
            nan_key = _nan_key(table)
            old, new = [], []
            for value in present:
                if value != value:
                    if nan_key is not None:
                        old.append(value)
                        new.append(table[nan_key])
                elif value in table:
                    old.append(value)
                    new.append(table[value])
            if not old:
                mapped = s.clear(n=len(s))
            else:
                mapped = s.replace_strict(old, new, default=None)
            self._set_frame(df_name, self.df_dict[df_name].with_columns(mapped.alias(col)))
            self._replaced(df_name, (col,))

    def exist(self, col: str, df_name: str = "T0") -> bool:
        """True when ``col`` is a column of ``df_name`` or a definition that a batch booked
        (even if its column has been removed since).
        """
        if col in self.df_dict[df_name].columns:
            return True
        return self.namer.key_of(col) in self.namer.name_dict_all

    def drop(self, cols: str | list[str], df_name: str = "T0", verbose: bool = True) -> None:
        """Remove columns, given as built definitions or as plain column names.

        A built definition's column (its alias, else its text) is removed and its mark
        cleared, so the next ``fe_go`` builds it again; a plain column is removed and the
        definitions stored under that alias are unmarked. Other names are skipped.

        Parameters
        ----------
        cols : list of str or str
            Names; anything that is not a list is taken as one name (a tuple too, which
            names no column: write a list).
        df_name : str, default "T0"
        verbose : bool, default True
            Print one "[-][0001] ..." line per removal.

        Returns
        -------
        None

        Raises
        ------
        KeyError
            An unknown frame.
        """
        # exactly a list: any other value (a subclass of list too) is one name
        names: list[Any] = cols if type(cols) is list else [cols]
        name_exist = self.namer.name_exist
        by_alias: dict[str, list[str]] | None = None
        for i, col in enumerate(names):
            frame = self.df_dict[df_name]
            # the definition key: without blanks when the parser keeps none
            col_new = self.namer.key_of(col)
            info = self.namer.name_dict_all.get(col_new)
            if info is not None and info["name_new"] is not None:
                col_new = info["name_new"]
            # (a definition unmarked since, its column still held, is one as well)
            if name_exist.get(col, False) or (
                    info is not None and self.namer.writer.get((df_name, col_new)) == self.namer.key_of(col)
                    and col_new in frame.columns):
                if col_new in frame.columns:
                    frame.drop_in_place(col_new)
                    self._gone(df_name, (col_new,))
                if verbose:
                    print("[-][%04.0f] %s.%s" % (i + 1, df_name, col), flush=True)
                name_exist[col] = False
            elif col in frame.columns:
                frame.drop_in_place(col)
                self._gone(df_name, (col,))
                # A definition stored under this alias must be built again once its
                # column is gone; one known to have stored it in another frame keeps its
                # column and its mark.
                if by_alias is None:
                    by_alias = {}
                    for key, info in self.namer.name_dict_all.items():
                        if info.get("name_new") is not None:
                            by_alias.setdefault(info["name_new"], []).append(key)
                for key in by_alias.get(col, ()):
                    stored = self.namer.writes.get(key)
                    if name_exist.get(key, False) and (stored is None or (df_name, col) in stored):
                        name_exist[key] = False
                if verbose:
                    print("[-][%04.0f][origin] %s.%s" % (i + 1, df_name, col), flush=True)

    def drop_all(self, df_name: str = "T0", verbose: bool = False) -> None:
        """Remove every column of ``df_name`` through ``drop``; the next column stored sets
        the frame's height anew. Returns None.
        """
        cols = list(self.df_dict[df_name].columns)
        return self.drop(cols, df_name=df_name, verbose=verbose)

    def set_mask(self, mask: ArrayLike, mask_name: str) -> None:
        """Store a mask over the rows of "T0".

        Parameters
        ----------
        mask : array-like
            A list, a numpy array of any shape (read flat), a pandas or polars Series;
            numeric or boolean.
        mask_name : str

        Returns
        -------
        None
            ``masker.mask_DICT[mask_name]`` gets the mask as bool, ``masker.idx_DICT``
            the uint32 positions of its elements equal to 1.

        Warns
        -----
        UserWarning
            Once, when the mask holds a value other than 0, 1, True or False (NaN
            included): ``mask_name=`` then takes the rows equal to 1, a definition's
            ``mask=`` item every row that is not 0.
        """
        flat = _mask_values(mask)
        self.masker.mask_DICT[mask_name] = flat.astype(bool)
        self.masker.idx_DICT[mask_name] = np.flatnonzero(flat == 1).astype(np.uint32)
        # definitions built with the old mask of this name are built again when asked
        self.namer.inputs_replaced([(None, mask_name)])

    def set_mask_ALL(self, k: int = 10, prefix: str = "__ALL__", verbose: bool = False) -> None:
        """Store ``k`` masks of consecutive row ranges of "T0", named ``prefix + "_" + i``.

        Parameters
        ----------
        k : int, default 10
        prefix : str, default "__ALL__"
        verbose : bool, default False
            Print the row count and the ranges.

        Returns
        -------
        None
        """
        n = len(self)
        p1p2_list = get_p1p2_list(n, k, method="tail")
        if verbose:
            print("[+] set_mask_ALL, n = %s, k = %s" % (n, k))
            print("[+] p1p2_list = %s" % (p1p2_list,))
        positions = np.arange(n)
        for i in range(k):
            start, end = p1p2_list[i][0], p1p2_list[i][1]
            mask = (start <= positions) & (positions < end)
            self.set_mask(mask, mask_name="%s_%s" % (prefix, i))

    def set_by_col(self, col: str, x: Column, df_name: str = "T0", dtype: str = "float32") -> None:
        """Store one column (added, or replaced in place) in frame ``df_name``.

        Parameters
        ----------
        col : str
        x : numpy.ndarray, pandas.Series or polars.Series
            With ``dtype`` "int64" or "float64" anything polars builds a Series from.
        df_name : str, default "T0"
            Created when new; a frame without columns takes the height of ``x``.
        dtype : str, default "float32"
            "int64" or "float64" store ``x`` as it is; anything else narrows float64 to
            float32 and int64 to int32.

        Returns
        -------
        None

        Raises
        ------
        AttributeError
            ``x`` without a dtype while narrowing.
        OverflowError
            Integers beyond int32.
        ValueError
            A pandas nullable column with NA that must become int32 (names the column).
        polars.exceptions.ShapeError
            A length other than the frame's height; the frame stays as it was.
        """
        self.__init__df(df_name)
        if not (type(dtype) is str and dtype in ("int64", "float64")):
            x = _narrow(x, col)
        self._store(df_name, col, x)

    def _store(self, df_name, col, x):
        if isinstance(x, pl.Series):
            s = x.alias(col)
        elif self.__dict__.get("_writes") is not None:
            s = pl.Series(col, x)  # a batch stores the kernels' results: nobody else holds them
        else:
            s = _owned(pl.Series(col, x), x)
        self._put(df_name, col, s)
        self._replaced(df_name, (col,))

    def _replaced(self, df_name, cols):
        """Columns of ``df_name`` stored anew: every definition built from their old
        values, directly or through others, is unmarked (its column stays until it is
        built again), and the groupings and time orders built from them are released.
        While a batch evaluates a definition, the columns it stores are noted as its own."""
        writes = self.__dict__.get("_writes")
        if writes is not None:
            writes.extend((df_name, c) for c in cols)
        self.namer.inputs_replaced([(df_name, c) for c in cols])
        for c in cols:
            self.idxer.release(df_name, c)

    def _gone(self, df_name, cols):
        """Columns removed from ``df_name``: what was built from an input removed is
        unmarked (asked for again, it meets the missing column as a new container
        would); a definition's column removed is built again before anything reads it.
        The caches built from them are released. A frame left without columns is no
        longer a table that a grouping laid out: what is stored in it next is the user's."""
        self.namer.inputs_replaced([(df_name, c) for c in cols], gone=True)
        for c in cols:
            self.idxer.release(df_name, c)
        frame = self.df_dict.get(df_name)
        if frame is not None and not frame.width:
            self.idxer.key_table_sources.pop(df_name, None)

    def _set_frame(self, df_name, frame):
        """The container's own store of a whole frame (``df_dict`` may be a plain dict)."""
        frames = self.df_dict
        (frames.put if isinstance(frames, _Frames) else frames.__setitem__)(df_name, frame)

    def _frame_gone(self, df_name):
        self.idxer.release_frame(df_name)

    def _frame_assigned(self, df_name, old, new):
        """A frame put in ``df_dict`` by hand, in place of ``old`` (None: a new name): a
        column whose values differ from ``old``'s is stored anew, and a column it lacks is
        gone, as if each had gone through the setters."""
        self.__dict__.get("_names", {}).pop(df_name, None)
        before = {} if old is None else {s.name: s for s in old.get_columns()}
        after = {s.name: s for s in new.get_columns()} if isinstance(new, pl.DataFrame) else {}
        gone = [c for c in before if c not in after]
        stored = [c for c, s in after.items() if c not in before or not _same_column(before[c], s)]
        if gone:
            self._gone(df_name, gone)
        if stored:
            self._replaced(df_name, stored)

    def _put(self, df_name, col, s):
        if self._held_back(df_name, col, s):
            return
        frame = self.df_dict[df_name]
        if frame.width == 0:
            # a frame without columns (new, or emptied by drop_all) takes the height
            # of the first column stored
            self._set_frame(df_name, pl.DataFrame([s]))
            return
        if s.len() != frame.height:
            # the frame library decides: broadcast or refusal
            self._set_frame(df_name, frame.with_columns(s))
            return
        # The new frame shares every other column with the old one; the name index keeps
        # the column's position, so no list of names is rebuilt for one column.
        index = self._name_index(df_name, frame)
        pos = self._known_position(index, frame, col)
        if pos is not None:
            new = frame.clone()
            new.replace_column(pos, s)
        else:
            try:
                new = frame.hstack([s])
            except pl.exceptions.DuplicateError:
                # the index missed a column that other code moved: rebuild it
                new = frame.with_columns(s)
                self._names[df_name] = {name: i for i, name in enumerate(new.columns)}
                self._set_frame(df_name, new)
                return
            index[col] = frame.width
        self._set_frame(df_name, new)

    def _held_back(self, df_name, col, s):
        """While a batch runs, keeps a new column of the frame's length waiting to join
        the frame with the others (see ``_Frames``); False when it must be stored now."""
        frames = self.df_dict
        if not self.__dict__.get("_batches") or type(frames) is not _Frames:
            return False
        waiting = frames.pending.get(df_name)
        if waiting is not None and col in waiting:
            waiting[col] = s  # stored again: its place stays
            return True
        frame = dict.get(frames, df_name)
        if frame is None or frame.width == 0 or s.len() != frame.height:
            return False
        if self._known_position(self._name_index(df_name, frame), frame, col) is not None:
            return False  # a column the frame holds is replaced in place, now
        # (one the name index missed waits as well: readers find the new one first, and
        # it takes the old one's place when they join)
        frames.pending.setdefault(df_name, {})[col] = s
        return True

    def _settled(self, df_name, first, cols):
        names = self.__dict__.get("_names", {})
        if df_name not in names:
            return
        if first is None:
            names[df_name] = {name: i for i, name in enumerate(dict.__getitem__(self.df_dict, df_name).columns)}
            return
        for i, col in enumerate(cols):
            names[df_name][col] = first + i

    def _name_index(self, df_name, frame):
        """Column name -> position for the frame ``df_name``; an entry is only a hint,
        checked against the frame whenever it is used."""
        names = self.__dict__.setdefault("_names", {})
        index = names.get(df_name)
        if index is None:
            index = names[df_name] = {name: i for i, name in enumerate(frame.columns)}
        return index

    @staticmethod
    def _known_position(index, frame, col):
        pos = index.get(col)
        if pos is not None and pos < frame.width and frame.to_series(pos).name == col:
            return pos
        return None

    def _column(self, df_name, col):
        """The column ``col`` of the frame ``df_name``, found through the name index (a
        frame's own lookup builds its whole schema first, once per new frame)."""
        frames = self.df_dict
        if type(frames) is _Frames and frames.pending and isinstance(col, str):
            waiting = frames.pending.get(df_name)
            if waiting is not None and col in waiting:
                return waiting[col]
            # the frame as stored, its waiting columns still apart
            frame = dict.__getitem__(frames, df_name)
        else:
            frame = frames[df_name]
        names = self.__dict__.get("_names")
        index = None if names is None else names.get(df_name)
        if index is not None and isinstance(col, str):
            pos = self._known_position(index, frame, col)
            if pos is not None:
                return frame.to_series(pos)
        return frame[col]

    def set_by_cols(self, cols: NameSequence, data: Array, df_name: str = "T0", n_jobs: int = 8, ktimes: int = 20,
                    verbose: bool = False) -> None:
        """Append the columns of a matrix to frame ``df_name``, built in parallel, unnarrowed.

        Parameters
        ----------
        cols : list of str
            New names, one per position of the last axis of ``data``.
        data : numpy.ndarray
            Its rows (all axes but the last, flattened) must match the frame's height.
        df_name : str, default "T0"
            Must be stored already.
        n_jobs : int, default 8
            Workers; n <= 0 means every CPU the process may use.
        ktimes : int, default 20
            Pieces per worker.
        verbose : bool, default False

        Returns
        -------
        None

        Raises
        ------
        KeyError
            An unknown frame (nothing stored).
        ValueError
            A row count other than the frame's height.
        polars.exceptions.DuplicateError
            A name the frame holds already (nothing stored).
        """
        n_rows = int(np.prod(np.shape(data)[:-1]))
        stored = self.df_dict.get(df_name)
        if stored is not None and stored.width > 0 and stored.height != n_rows:
            raise ValueError("set_by_cols: data has %d rows, frame %r has %d"
                             % (n_rows, df_name, stored.height))

        def ks_run(p1, p2):
            piece = pl.DataFrame()
            for i in range(p1, p2):
                piece = piece.with_columns(pl.Series(cols[i], data[..., i].ravel()))
            return piece

        n_jobs = _n_workers(n_jobs)
        pieces = run_func(ks_run, get_aks(len(cols), n_jobs * ktimes),
                          n_jobs=n_jobs, mode="sm", verbose=verbose)
        frame = self.df_dict[df_name]
        new_columns = [s for piece in pieces for s in piece.get_columns()]
        if not new_columns:
            return None
        if frame.width == 0:
            self._set_frame(df_name, pl.DataFrame(new_columns))
        else:
            self._set_frame(df_name, frame.hstack(new_columns))
        self._replaced(df_name, [c.name for c in new_columns])

    def set_by_df(self, df: Frame, df_name: str = "T0", mask_name: str | None = None) -> None:
        """Store every column of a frame in frame ``df_name``, narrowed while the container's
        ``dtype`` is "float32".

        Parameters
        ----------
        df : pandas.DataFrame or polars.DataFrame
        df_name : str, default "T0"
        mask_name : optional
            Not used.

        Returns
        -------
        None

        Raises
        ------
        OverflowError, ValueError, polars.exceptions.ShapeError
            As ``set_by_col``; the columns before the failing one stay stored.
        """
        if isinstance(df, pd.DataFrame) and not df.columns.is_unique:
            twice = list(dict.fromkeys(df.columns[df.columns.duplicated()]))
            raise ValueError("the frame holds the column name(s) %s more than once; a frame's column "
                             "names must be unique" % ", ".join(repr(c) for c in twice))
        self.__init__df(df_name)
        for col in df.columns:
            x = df[col]
            if self.dtype == "float32":
                x = _narrow(x, col)
            self._store(df_name, col, x)

    def set_df_gp_id(self, cols_id: list[str], sort: bool = False) -> pl.DataFrame:
        """Rebuild the stored group-key table of ``cols_id`` on the distinct keys of "T0".

        Parameters
        ----------
        cols_id : list of str
            One key column (table "T0.<key>"), or several id columns (key column
            "x(a,b)", table "T0.x<a__b>", no blanks).
        sort : bool, default False
            Return a copy sorted by ``cols_id``.

        Returns
        -------
        polars.DataFrame
            The table, with the id columns beside its stored columns.

        Raises
        ------
        KeyError
            No such table stored.
        polars.exceptions.ShapeError
            The stored table has another number of rows than there are keys.
        """
        if len(cols_id) == 1:
            key_col = cols_id[0]
            table = "T0." + str(key_col)
            cols_read = [key_col]
        else:
            key_col = "x(" + ",".join(cols_id) + ")"
            table = "T0.x<" + "__".join(cols_id) + ">"
            cols_read = cols_id + [key_col]
        stored = self.df_dict[table]
        df = self.get_cols_polars(cols_read)
        df = df.unique(subset=key_col, keep="first", maintain_order=False).sort(by=key_col)
        self._set_frame(table, df.with_columns(stored.get_columns()))
        self._replaced(table, [c for c in cols_id if c not in stored.columns])
        if sort:
            return self.df_dict[table].sort(by=cols_id)
        return self.df_dict[table]

    def _mask_positions(self, mask_name, df_name="T0"):
        """The row positions of a mask read on the frame ``df_name``. A mask is over the
        rows of "T0" (of ``df_name`` where there is no "T0"): ValueError when its length
        is another."""
        table = "T0" if "T0" in self.df_dict else df_name
        return self.masker.positions_of(mask_name, self.df_dict[table].height, table)

    def get_col_pandas(self, col: str, df_name: str = "T0", mask_name: str | None = None) -> pd.Series:
        """Column ``col`` of ``df_name`` as a pandas Series; with ``mask_name`` only the mask's
        rows, labelled by their positions. KeyError for an unknown frame or mask.
        """
        s = self.df_dict[df_name][col].to_pandas()
        if mask_name is None:
            return s
        return s.iloc[self._mask_positions(mask_name, df_name)]

    def get_col_numpy(self, col: str, df_name: str = "T0", mask_name: str | None = None) -> Array:
        """Column ``col`` of ``df_name`` as a numpy array; with ``mask_name`` only the mask's
        rows, in position order. KeyError for an unknown frame or mask.
        """
        x = self.df_dict[df_name][col].to_numpy()
        if mask_name is None:
            return x
        return x[self._mask_positions(mask_name, df_name)]

    def get_col_polars(self, col: str, df_name: str = "T0", mask_name: str | None = None) -> pl.Series:
        """Column ``col`` of ``df_name`` as a polars Series; with ``mask_name`` only the mask's
        rows, in position order. KeyError for an unknown frame or mask.
        """
        s = self.df_dict[df_name][col]
        if mask_name is None:
            return s
        return s.gather(self._mask_positions(mask_name, df_name))

    def get_cols_pandas(self, cols: Names | None = None, df_name: str = "T0",
                        mask_name: str | None = None) -> pd.DataFrame:
        """Columns ``cols`` (None: all) of ``df_name`` as a pandas DataFrame, with
        ``mask_name`` only the mask's rows.

        Returns
        -------
        pandas.DataFrame
            Index 0..n-1, except when the mask keeps a larger share of the rows than
            ``cols`` of the columns: then the row positions label the rows.

        Raises
        ------
        TypeError
            ``cols`` is one text instead of a list.
        KeyError, polars.exceptions.ColumnNotFoundError
            Unknown frame, mask or column.
        """
        if cols is not None:
            cols = _column_names("get_cols_pandas", cols)
        frame = self.df_dict[df_name]
        if cols is None:
            cols = list(frame.columns)
        if mask_name is None:
            return _select(frame, cols).to_pandas()
        idx = self._mask_positions(mask_name, df_name)
        if not cols:
            return pd.DataFrame(index=pd.Index(idx.astype(np.int64)))
        rows_ratio, cols_ratio = _mask_ratios(frame, len(idx), cols)
        if rows_ratio < cols_ratio:
            return _select(frame[idx], cols).to_pandas()
        return _select(frame, cols).to_pandas().iloc[idx]

    def get_cols_numpy(self, cols: Names | None = None, df_name: str = "T0", mask_name: str | None = None,
                       is_big: bool = False, verbose: bool = False, use_numba: bool = False,
                       method: str = "ks") -> Array:
        """A float32 matrix of columns ``cols`` (None: all) of ``df_name``.

        Parameters
        ----------
        cols : list of str, optional
        df_name : str, default "T0"
        mask_name : str, optional
            Only the mask's rows, in position order.
        is_big, verbose, use_numba : bool
            Used only with a ``method`` other than "ks": ``is_big`` converts 20 columns
            at a time (with a progress bar under ``verbose``), ``use_numba`` gathers the
            mask's rows with the compiled helper.
        method : str, default "ks"
            "ks" fills column by column into a Fortran-order matrix.

        Returns
        -------
        numpy.ndarray
            float32, shape (rows, len(cols)).

        Raises
        ------
        TypeError
            ``cols`` is one text instead of a list.
        KeyError, polars.exceptions.ColumnNotFoundError
            Unknown frame, mask or column.
        """
        if cols is not None:
            cols = _column_names("get_cols_numpy", cols)
        frame = self.df_dict[df_name]
        if cols is None:
            cols = list(frame.columns)
        if method == "ks":
            return self._fill_by_column(frame, cols, df_name, mask_name)
        if is_big:
            return self._fill_by_chunk(frame, cols, df_name, mask_name, verbose, use_numba)
        return self._fill_whole(frame, cols, df_name, mask_name, use_numba)

    def _fill_by_column(self, frame, cols, df_name, mask_name):
        from .. import _kernels

        idx = None
        if mask_name is not None:
            idx = self._mask_positions(mask_name, df_name)
            n_rows = len(idx)
        else:
            n_rows = frame.height
        a = _kernels._result_matrix(n_rows, len(cols), True)
        # Columns in plain numeric buffers (lent by the frame without a copy where it can,
        # nulls read from the column's bitmap) are written together by the kernel threads;
        # any other kind goes column by column.
        kernel_at, kernel_src, kernel_valid = [], [], []
        by_kernel = idx is None or idx.dtype == np.uint32
        for ci, col in enumerate(cols):
            column = frame[col]
            # a null bitmap is read by the kernel only: the other writers get NaN in place
            got = _matrix_source(column) if by_kernel else None
            if got is None:
                # float nulls become NaN in one threaded pass, as the frame's own conversion
                # gives them; any other kind is converted by the frame
                x = _nulls_as_nan(column) if column.dtype in (pl.Float32, pl.Float64) else column.to_numpy()
                got = (x, None)
            x = got[0]
            if kernel_array(x) and by_kernel:
                kernel_at.append(ci)
                kernel_src.append(x)
                kernel_valid.append(got[1])
            elif mask_name is not None:
                np_set_np_get(a, np.arange(ci, ci + 1), x.reshape(-1, 1), idx)
            else:
                np_set_a_j_x(a, ci, x)
        if kernel_src:
            _kernels._columns_to_cols(a, np.asarray(kernel_at, dtype=np.int64), kernel_src, idx,
                                      _any_validity(kernel_valid))
        return a

    def _fill_by_chunk(self, frame, cols, df_name, mask_name, verbose, use_numba):
        idx = None if mask_name is None else self._mask_positions(mask_name, df_name)
        n_rows = frame.height if idx is None else len(idx)
        a = np.zeros((n_rows, len(cols)), dtype=np.float32)
        bounds = list(range(0, len(cols), 20)) + [len(cols)]
        chunks = range(len(bounds) - 1)
        if verbose:
            chunks = _progress(chunks, ncols=100, ascii=True)
        for i in chunks:
            ci, cj = bounds[i], bounds[i + 1]
            block = frame[cols[ci:cj]].to_numpy()
            if idx is None:
                a[:, ci:cj] = block
            elif use_numba:
                a[:, ci:cj] = np_get(block, idx, axis=0)
            else:
                a[:, ci:cj] = block[idx]
        return a

    def _fill_whole(self, frame, cols, df_name, mask_name, use_numba):
        def convert(part):
            return _select(part, cols).to_pandas().astype(np.float32).values

        if mask_name is None:
            if not cols:
                return np.empty((frame.height, 0), dtype=np.float32)
            return convert(frame)
        idx = self._mask_positions(mask_name, df_name)
        if not cols:
            return np.empty((len(idx), 0), dtype=np.float32)
        rows_ratio, cols_ratio = _mask_ratios(frame, len(idx), cols)
        if use_numba:
            return np_get(convert(frame), idx, axis=0)
        if rows_ratio < cols_ratio:
            return convert(frame[idx])
        return convert(frame)[idx]

    def ks_get_cols_numpy(self, cols: Names | None = None, df_name: str = "T0", mask_name: str | None = None,
                          is_big: bool = False, verbose: bool = False, use_numba: bool = True,
                          n_jobs: int = 8) -> Array:
        """The float32 matrix of ``get_cols_numpy`` (C order), filled by parallel workers.

        Numeric columns are copied by the kernel threads (``set_numba_n_jobs``); columns
        the frame must convert itself (texts, several chunks, booleans with nulls) are
        converted by ``n_jobs`` workers of the runner, a piece of rows at a time.

        Parameters
        ----------
        cols : list of str, optional
        df_name : str, default "T0"
        mask_name : str, optional
        is_big, verbose, use_numba : bool
            ``verbose`` goes to the runner; the others change nothing.
        n_jobs : int, default 8
            Workers of the runner; n <= 0 means every CPU the process may use.

        Returns
        -------
        numpy.ndarray
            float32, shape (rows, len(cols)), C order.

        Raises
        ------
        TypeError
            ``cols`` is one text instead of a list.
        KeyError, polars.exceptions.ColumnNotFoundError
            Unknown frame, mask or column.
        """
        from .. import _kernels

        if cols is not None:
            cols = _column_names("ks_get_cols_numpy", cols)
        frame = self.df_dict[df_name]
        idx = self._mask_positions(mask_name, df_name) if mask_name is not None else None
        n_rows = len(idx) if idx is not None else frame.height
        if cols is None:
            cols = list(frame.columns)
        data = _kernels._result_matrix(n_rows, len(cols), False)
        # Columns in plain numeric buffers (lent by polars without a copy, or their values
        # and null bitmap) are written by the kernel threads in one pass over the rows; the
        # others (texts, several chunks, booleans with nulls) are converted piece by piece,
        # so the extra memory stays at one piece of rows per worker.
        kernel_at, kernel_src, kernel_valid, converted_at = [], [], [], []
        for j, col in enumerate(cols):
            got = _matrix_source(frame[col])
            if got is None:
                converted_at.append(j)
            else:
                kernel_at.append(j)
                kernel_src.append(got[0])
                kernel_valid.append(got[1])
        if kernel_src:
            _kernels._columns_to_row_matrix(data, np.asarray(kernel_at, dtype=np.int64), kernel_src, idx,
                                            _any_validity(kernel_valid))
        if not converted_at:
            return data
        # One polars conversion per piece and dtype converts many columns at once.
        by_dtype: dict[str, list[int]] = {}
        for j in converted_at:
            by_dtype.setdefault(str(frame[cols[j]].dtype), []).append(j)
        converted = []
        for positions in by_dtype.values():
            names = list(dict.fromkeys(cols[j] for j in positions))
            converted.append((positions, [names.index(cols[j]) for j in positions], frame.select(names)))

        def fill(out, positions, sources):
            kernel_at, kernel_src = [], []
            for j, x in zip(positions, sources):
                if kernel_array(x):
                    kernel_at.append(j)
                    kernel_src.append(x)
                else:
                    out[:, j] = x
            if kernel_src:
                _kernels._columns_to_rows(out, np.asarray(kernel_at, dtype=np.int64), kernel_src, None,
                                          0, len(out))

        # The result is row-major, so the pieces are row ranges: workers filling column
        # ranges would all write into the same cache lines of every row.
        def ks_run(p1, p2):
            if p1 >= p2:
                return None
            out = data[p1:p2]
            rows = None if idx is None else idx[p1:p2]
            for positions, at, sub in converted:
                part = sub.slice(p1, p2 - p1) if rows is None else sub[rows]
                block = part.to_numpy(order="fortran")
                fill(out, positions, [block[:, k] for k in at])
            return None

        n_jobs = _n_workers(n_jobs)
        run_func(ks_run, get_aks(n_rows, n_jobs * 10), n_jobs=n_jobs, mode="sm", verbose=verbose)
        return data

    def get_cols_numpy_cszscore(self, keys: NameSequence, cols: Names, mask_name: str | None = None,
                                verbose: bool = False, cs: bool = True, dtype: DTypeLike = np.float32) -> Array:
        """A float32 matrix of columns of "T0", each filled with 0 where missing and
        z-scored within the groups of ``keys`` (or over the whole column).

        Parameters
        ----------
        keys : list of str
            Key columns, read by position (a list, a tuple, an Index; not a set);
            several are combined into the group id "x(a,b)".
        cols : list of str
        mask_name : str, optional
            Statistics from the mask's rows only; the matrix holds those rows.
        verbose : bool or int, default False
            True: progress bar; 2: also each column name.
        cs : bool, default True
            Within groups; False over the whole column.
        dtype : numpy dtype, default numpy.float32

        Returns
        -------
        numpy.ndarray
            Fortran order, missing results as 0.

        Raises
        ------
        KeyError
            An unknown mask; errors of ``fe_go`` for unknown columns.
        """
        col_tid = keys[0] if len(keys) == 1 else "x(" + ",".join(keys) + ")"
        n_rows = len(self)
        mask = None if mask_name is None else self._mask_positions(mask_name)
        if mask is not None:
            n_rows = len(mask)
        a = np.empty((n_rows, len(cols)), dtype=dtype, order="F")
        scale_key = "T0." + _TEMP_FILLNA
        if mask_name is not None:
            scale_key += "." + mask_name
        mask_item = "" if mask_name is None else ", mask=" + mask_name
        if cs:
            zscore_def = ("%s = agg(zscore, %s, %s%s)"
                          % (_TEMP_CSZSCORE, col_tid, _TEMP_FILLNA, mask_item))
        else:
            zscore_def = ("%s = zscore_v(%s, mean, std%s)"
                          % (_TEMP_CSZSCORE, _TEMP_FILLNA, mask_item))
        loop = _progress(cols, desc="cszscore") if verbose else cols
        for ci, col in enumerate(loop):
            if verbose >= 2:
                print(col)
                sys.stdout.flush()
            try:
                self.fe_go(["%s = fillna_v(%s, 0)" % (_TEMP_FILLNA, col)], verbose=False,
                           again=True)
                self.fe_go([zscore_def], again=True, verbose=False)
                x = self.get_col_numpy(_TEMP_CSZSCORE)
                self.drop([zscore_def], verbose=False)
            finally:
                # The next column must fit its own statistics, also after a failure.
                self.scaler.scale_DICT.pop(scale_key, None)
            if mask is not None:
                np_set_np_get(a, np.arange(ci, ci + 1), x.reshape(-1, 1), mask)
            else:
                np_set_a_j_x(a, ci, x)
        return np_fill_v_2_inplace(a, 0)

    def get_cols_polars(self, cols: Names | None = None, df_name: str = "T0",
                        mask_name: str | None = None) -> pl.DataFrame:
        """Columns ``cols`` (None: all) of ``df_name`` as a polars DataFrame, with
        ``mask_name`` only the mask's rows. KeyError or ColumnNotFoundError for unknown
        frames, masks or columns, TypeError for one text in place of a list.
        """
        if cols is not None:
            cols = _column_names("get_cols_polars", cols)
        frame = self.df_dict[df_name]
        if cols is None:
            cols = list(frame.columns)
        if mask_name is None:
            return _select(frame, cols)
        idx = self._mask_positions(mask_name, df_name)
        if not cols:
            return pl.DataFrame()
        rows_ratio, cols_ratio = _mask_ratios(frame, len(idx), cols)
        if rows_ratio < cols_ratio:
            return _select(frame[idx], cols)
        return _select(frame, cols)[idx]

    def get_cur_fe(self) -> list[str]:
        """Every definition any batch has booked, in booking order (a new list)."""
        return list(self.namer.name_dict_all.keys())

    def name_list_2_cols(self, name_list: Names) -> list[str]:
        """The column names the given texts stand for: plain names first, then each
        definition's alias or text. Books nothing.
        """
        name_dict = self.namer.name_list_2_dict(name_list)
        cols = [info["name_new"] if info["name_new"] is not None else key
                for key, info in name_dict.items()]
        cols_origin = [x for x in name_list if x not in cols and "=" not in x]
        return cols_origin + cols

    def cols_is_number(self, cols: Names) -> list[str]:
        """The names of ``cols`` whose "T0" column holds integers or floats (KeyError for a
        name that is no column).
        """
        dtypes = self.dtypes()
        return [col for col in cols
                if "int" in str(dtypes[col]) or "float" in str(dtypes[col])]

    def sample_mask(self, mask: Array, n: int | None = None, frac: float | None = None,
                    seed: int = 42) -> Array:
        """A seeded random subset of the true entries of a boolean mask.

        Parameters
        ----------
        mask : numpy.ndarray of bool
        n : int, optional
            Entries to keep; 1 < n <= len(mask).
        frac : float, optional
            Share of the true entries to keep (rounded up), when ``n`` is None.
        seed : int, default 42
            Seeds numpy's global generator.

        Returns
        -------
        numpy.ndarray of bool
            Same shape; prints "[+] before -> after".

        Raises
        ------
        AssertionError
            "n is None and frac is None", or "n is not valid".
        """
        if n is None and frac is None:
            raise AssertionError("n is None and frac is None")
        if n is None:
            n = int(np.ceil(mask.sum() * frac))
        elif not (1 < n <= len(mask)):
            raise AssertionError("n is not valid")
        np.random.seed(seed)
        idx_origin = np.flatnonzero(mask)
        idx = np.random.permutation(len(idx_origin))[:n]
        mask_new = np.zeros(mask.shape, dtype=bool)
        mask_new[idx_origin[idx]] = True
        print("[+] %s -> %s" % (int(mask.sum()), int(mask_new.sum())), flush=True)
        return mask_new

    def get_mask_mask(self, mask_data: str, mask_val: str) -> Array:
        """For each row of mask ``mask_data``, whether mask ``mask_val`` holds it too (a bool
        array; KeyError for an unknown name, ValueError for a mask whose length is not the
        row count of "T0", which both masks are over).
        """
        n_rows = self.df_dict["T0"].height
        masker = self.masker
        return masker.mask_of(mask_val, n_rows)[masker.mask_of(mask_data, n_rows)]

    def model_list_predict(self, model_list: Sequence[Any], cols: Names | None = None, mask_prefix: str = "__ALL__",
                           verbose: bool = False) -> list[Array]:
        """Predictions of every model over the masks whose names start with ``mask_prefix``.

        Parameters
        ----------
        model_list : list
            Objects with ``predict(X)``.
        cols : list of str, optional
            Matrix columns (None: all of "T0").
        mask_prefix : str, default "__ALL__"
            Masks taken in sorted name order ("_10" sorts before "_2").
        verbose : bool, default False
            Print the mask names.

        Returns
        -------
        list of numpy.ndarray
            One per model: its predictions on every mask, concatenated in mask order.

        Raises
        ------
        ValueError
            No mask with that prefix (and at least one model).
        """
        y_pred_list: list[list[Array]] = [[] for _ in model_list]
        mask_name_list = [m for m in sorted(self.masker.mask_DICT.keys())
                          if m.startswith(mask_prefix)]
        if verbose:
            print(mask_name_list)
        for m in mask_name_list:
            X = self.get_cols_numpy(cols, mask_name=m, is_big=False)
            for preds, model in zip(y_pred_list, model_list):
                preds.append(model.predict(X))
        return [np.concatenate(preds) for preds in y_pred_list]

    def fe_go(self, name_list: Definitions, keep_name: bool | int = False, verbose: int = 2,
              again: bool = False) -> None:
        """Build a batch of feature definitions and store their columns.

        Definitions already built are skipped, nested ones are built first. A definition
        built from a column or mask that was stored anew since (by a setter, ``hash``, a
        definition built again or an alias redefined), directly or through the columns of
        others, counts as not built; so does one whose column a definition of the batch
        reads, and it is built before its reader. An error stops the batch: the
        definitions built before it stay built, the registries are as they were before
        the failing definition, and the error keeps its type, names the definition and
        chains the original.

        Parameters
        ----------
        name_list : list of str
            Definitions such as "add(n1, n2)" or "m1 = agg(mean, x(di, ii), n1)".
        keep_name : bool or int, default False
            True (or n >= 0) writes each result over its first (n-th) argument.
        verbose : int, default 2
            1: total line and progress bar; 2: also one line per definition. 0 also
            silences the note (GroupIdCollisionWarning) that key rows of a group-id
            definition shared an id and were moved apart.
        again : bool, default False
            Build the given definitions again even when built.

        Returns
        -------
        None

        Raises
        ------
        TypeError
            ``name_list`` is one text instead of a list.
        ValueError
            A malformed definition, or a wrong count of arguments.
        AssertionError
            An operator that no family serves.
        KeyError
            A column, frame or mask that does not exist.

        Notes
        -----
        The operator families: one column (``OP_1``: abs, log_abs, sin, zscore_v, rank, ...),
        the old compiled forms ``numba_<op>``, two operands (``Pairix``: add, div, ret, gt,
        the blends and the three-letter codes such as ndo = min(a, b) / a), three operands
        (``OP_3``), many columns (``OP_m``), dates and texts (``OP_other``), and groups,
        windows and merges (``Cohortix``): x, roll, agg, gp, merge, merge_roll.

        The statistics of roll, agg, gp and merge_roll: mean, std, var, min, max, sum,
        count, nonan, nan, median, skew, kurt, zscore, rank (roll and agg), corr, cov and
        beta (two columns: ``roll(beta, key, x, y, time, k)`` = cov(x, y) / var(x); not
        merge_roll). std, var, cov and zscore have ddof 1; ``zscore_v`` fits ddof 0.

        A window of roll holds the rows of the row's group whose time lies in (t - k, t]:
        integers compared exactly, a Date in days, a Datetime or Duration in the column's
        own time unit.

        The reference, ``reference.md`` in the folder of the installed package
        (``docs/reference.md`` in the source tree), lists every operator with its
        arguments, every statistic with its formula, ddof, minimum count and result
        dtype, the rules on missing values, infinities and masks, and a worked example
        per family.
        """
        if isinstance(name_list, str):
            raise TypeError("fe_go takes a list of definition texts, not one text: "
                            "write fe_go([%r])" % (name_list,))
        name_list = list(name_list)  # an iterator is read more than once below
        namer = self.namer
        if again:
            for text in name_list:
                namer.name_exist[text] = False
        name_dict = namer.name_list_2_dict(name_list)
        fe_list: list[dict[str, Any]] = []
        namer.dict_2_fe(name_dict, fe_list, self._sources)
        if len(name_dict) > 0:
            namer.name_dict_last = dict(name_dict)
            merged = dict(namer.name_dict_all)
            merged.update(name_dict)
            namer.name_dict_all = merged
        if len(fe_list) > 0:
            namer.fe_list_last = list(fe_list)
            namer.fe_list_all.extend(fe_list)
        if verbose:
            print("[+] total = %d" % len(fe_list), flush=True)
        for fe in fe_list:
            namer.name_exist[fe["name"]] = False
        records = enumerate(fe_list)
        if verbose:
            records = _progress(records, desc="fe_generator", total=len(fe_list))
        # new columns join their frames together (see _Frames), at the latest on leaving
        self._batches = self.__dict__.get("_batches", 0) + 1
        try:
            self._run_records(records, keep_name, verbose)
        finally:
            self._batches -= 1
            if not self._batches and type(self.df_dict) is _Frames:
                self.df_dict.settle_all()

    def _sources(self, fe):
        """What the record ``fe`` may read: ``(frame, text)`` for every text argument, in
        its frame and in every frame another argument names (merge, merge_roll, a gp into
        a named frame), and ``(None, mask name)`` for a mask item; beside them the key
        columns of group ids (a merge across frames joins on those where the ids come
        from two calls of x), the column a group-key table took its ids from, and the
        key column of every group-key table the record writes into or matches against.
        Texts that name no column (statistics) are kept too: the frames are not
        searched, and a column stored later under such a name only builds the
        definition once more."""
        frames = [fe["df_name"]]
        names, out = [], []
        for arg in fe["args"]:
            if type(arg) is not str:
                continue
            mask_name = _item_value(arg, "mask=")
            if mask_name is not None:
                out.append((None, mask_name))
                continue
            frame_name = _item_value(arg, "df_name=")
            if frame_name is not None:
                frames.append(frame_name)
                continue
            names.append(arg)
            names.extend(_id_key_columns(self, arg) or ())
            if arg in self.df_dict:
                frames.append(arg)
        for df_name in dict.fromkeys(frames):
            out.extend((df_name, arg) for arg in names)
            source = self.idxer.key_table_sources.get(df_name)
            if source is not None:
                out.append(source)
                out.extend((source[0], k) for k in _id_key_columns(self, source[1]) or ())
        out.extend(self._key_tables(fe))
        return out

    def _key_tables(self, fe):
        """``(table, key column)`` of each group-key table a gp writes into or a
        merge_roll matches against."""
        args, df_name = fe["args"], fe["df_name"]
        if fe["op"] == "gp" and len(args) >= 2 and type(args[1]) is str:
            into = [_item_value(a, "df_name=") for a in args[2:]]
            into = [f for f in into if f is not None]
            return [(into[0] if into else Evalon.get_df_name_keys(df_name, [args[1]]), args[1])]
        if fe["op"] == "merge_roll" and len(args) >= 4 and all(type(a) is str for a in args[1:4]):
            if args[1] in self.df_dict:
                return [(Evalon.get_df_name_keys(df_name, [args[2]]), args[2]),
                        (Evalon.get_df_name_keys(args[1], [args[3]]), args[3])]
            return [(Evalon.get_df_name_keys(df_name, [args[1]]), args[1])]
        return []

    def _run_records(self, records, keep_name, verbose):
        namer = self.namer
        for i, fe in records:
            name = fe["name"]
            if verbose >= 2:
                print("[%04d] %s" % (i + 1, name.ljust(90)), end="", flush=True)
            t1 = time.time()
            reads = self._sources(fe)
            # what the evaluation unmarks goes back if it fails
            namer.begin()
            outer, self._writes = self.__dict__.get("_writes"), []
            try:
                with contextlib.nullcontext() if verbose else _quiet_collisions():
                    self.Evalon.fe_generator(self, fe, keep_name)
            except BaseException as e:
                namer.rollback()
                if isinstance(e, pl.exceptions.PanicException):
                    # the frame library's panic is no Exception: callers' handlers would miss it
                    raise TypeError("%s: the frame library failed on a column of this definition: %s"
                                    % (name, str(e).splitlines()[0] if str(e) else type(e).__name__)) from e
                restated = _restated(e, name) if isinstance(e, Exception) else None
                if restated is None:
                    raise
                raise restated from e
            finally:
                writes, self._writes = self._writes, outer
            namer.commit()
            namer.name_exist[name] = True
            # its result, not the key tables its grouping registered beside it
            out = _output_name(fe, keep_name)
            own = fe["name"] if fe["name_new"] is None else fe["name_new"]
            # (this also unmarks another definition whose column this one has just
            # overwritten under the same alias; keep_name overwrites an input column on
            # purpose and changes no mark)
            namer.note_build(fe, reads, [w for w in writes if w[1] == out], out == own)
            if out == own:
                namer.col_owner[own] = name
            t2 = time.time()
            if verbose >= 2:
                print("time = %0.2f" % (t2 - t1), flush=True)
            self.time_list.append(t2 - t1)
            self.time_dict[name] = t2 - t1
