"""The feature generator: evaluates one feature record against a container.

``Evalon.fe_generator`` names the output, rewrites "zscore_agg", hands the record to the
first operator family that serves its operator (unary, old compiled unary, pairwise,
ternary, many-column, date, date difference, substring, group id, roll/agg/gp, merge,
merge_roll), fits and caches z-score and bin parameters, binds the operands, registers
group-key tables and stores the result with the container's ``set_by_col``. Operators
are looked up by name on their family (never through text evaluation); the compiled
twin of the unary, pairwise, ternary and many-column families runs instead of the plain
one while ``CONST.NUMBA_ALL`` is true; otherwise the plain operators whose rows depend on
their own row alone run on long columns by row blocks on threads (``_blocks``), with the
whole-column result. Relies on the container's frames (``df_dict``), readers, setters
and registries, the operator families of this package and ``CONST``.
"""
from __future__ import annotations

import inspect
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd
import polars as pl

from .op_1 import OP_1
from .pairix import Pairix, _THREE_LETTER
from .op_3 import OP_3
from .op_m import OP_m
from .cohortix import Cohortix, get_df_name_keys as _get_df_name_keys
from ..er.namer import parse_definition
from .op_other import OP_other
from .op_1_numba_old import OP_1_numba as OP_1_numba_old
from .op_1_numba import OP_1_numba
from .pairix_numba import Pairix_numba
from .op_3_numba import OP_3_numba
from .op_m_numba import OP_m_numba
from ._numeric import as_float, span_number
from . import _errors
from . import _stats
from ._blocks import run_rows
from ._time_step import warn_short_window
from ._column_source import identity
from ._numba import cache_names
from ...util.const import CONST
from ... import _kernels

if TYPE_CHECKING:
    from typing import Callable

    from ..Tabulon import Tabulon
    from ..._typing import Array

_DATE_ONE_POLARS = ("to_datetime", "date_int", "date_str", "timestamp")
_DATE_ONE_PANDAS = ("dow", "weekend", "holiday", "year", "month", "day")
_DATE_DIFF = ("days_diff", "seconds_diff")
_GROUP_OPS = ("roll", "agg", "gp")
_COUNT_STATS = tuple("agg_" + s for s in _stats.COUNTS)  # agg_count, agg_nonan, agg_nan


def _item_value(arg, prefix):
    """The value of an item such as "mask=train" (blanks ignored before the "=" test,
    the text after the last "=" stripped), or None when ``arg`` is no such item."""
    if type(arg) is str and arg.replace(" ", "").startswith(prefix):
        return arg.split("=")[-1].strip()
    return None


def _mask_for(dm, mask_name, df_name):
    """The stored array of a mask that a definition on the frame ``df_name`` uses: its
    length must be the frame's row count (ValueError naming the mask and both). An
    unknown mask fails first (KeyError listing the stored ones), before the frame is read."""
    dm.masker.stored(mask_name)
    return dm.masker.mask_of(mask_name, dm.df_dict[df_name].height, df_name)


def _to_numpy(column: pl.Series) -> Array:
    """The column as numpy, missing values as NaN: for a float column with nulls the
    values and the validity bitmap go to one threaded pass (several times faster than
    the frame library's own conversion, same values and type)."""
    if column.dtype in (pl.Float32, pl.Float64) and column.null_count():
        arr = column.to_arrow()
        # pyarrow's buffers (Buffer or None each); pyarrow ships no types
        buffers: list[Any] = arr.buffers() if hasattr(arr, "buffers") else [None]
        if len(buffers) == 2 and buffers[0] is not None:
            dtype = np.float32 if column.dtype == pl.Float32 else np.float64
            return _kernels.nulls_to_nan(np.frombuffer(buffers[1], dtype),
                                         np.frombuffer(buffers[0], np.uint8), arr.offset, len(arr))
        column = column.fill_null(pl.lit(float("nan"), column.dtype))
    return column.to_numpy()


def _frame_to_numpy(frame):
    """The frame as one numpy matrix, missing floats as NaN (filled first, as above)."""
    filled = [pl.col(c).fill_null(pl.lit(float("nan"), t)) for c, t in frame.schema.items()
              if t.is_float() and frame[c].null_count()]
    return (frame.with_columns(filled) if filled else frame).to_numpy()


def _frame(dm, fe, df_name):
    """Checks that the frame ``df_name`` is stored (KeyError naming the definition and the
    stored frames), without reading it: reading joins the columns of the running batch
    that wait for it."""
    try:
        held = df_name in dm.df_dict
    except TypeError:
        held = False
    if not held:
        raise _errors.missing_frame(fe["name"], df_name, list(dm.df_dict))


def _column_of(dm, fe, df_name, col):
    """The column ``col`` of the frame ``df_name``: KeyError naming the definition and the
    column (or the frame) when there is none, in every family alike."""
    _frame(dm, fe, df_name)
    try:
        return dm._column(df_name, col)
    except (pl.exceptions.ColumnNotFoundError, KeyError, TypeError):
        raise _errors.missing_column(fe["name"], col, df_name) from None


def _need_columns(dm, fe, df_name, cols):
    """Checks that the frame ``df_name`` holds every column of ``cols`` before any is read."""
    for col in cols:
        _column_of(dm, fe, df_name, col)


def _bind_operand(dm, fe, df_name, arg):
    """A column name becomes that column's numpy array, a number stays a number; a
    text that names no column is a misspelt column, not an operand."""
    if not isinstance(arg, str):
        return arg
    return _to_numpy(_column_of(dm, fe, df_name, arg))


def _key_table(dm, a_keys_DICT, keys_name, keys, dtype_frame):
    """The distinct keys the kernel listed under ``keys_name`` as a polars frame, typed
    like the key columns of ``dtype_frame``. The grouping cached under that name keeps
    them as the key column holds them (its dtype, NaN, nulls, dates, categories), and
    they are taken from there; keys listed in another form go through pandas, the null
    key of an integer column (NaN there) staying a null."""
    entry = a_keys_DICT[keys_name]
    schema = dm.df_dict[dtype_frame][:0][keys].schema
    own = _grouping_keys(dm, keys_name, keys, entry)
    if own is not None:
        return pl.DataFrame([own.alias(keys[0]).cast(schema[keys[0]])])
    df = pd.DataFrame(entry, columns=keys)
    dtypes_dict = pl.DataFrame(schema=schema).to_pandas().dtypes.to_dict()
    for c, dtype in dtypes_dict.items():
        # the key names are distinct (the frame library holds them), so df[c] is one
        # column and any() one bool; pyright guesses from pandas' untyped sources
        if dtype.kind in "iu" and df[c].isna().any():  # pyright: ignore[reportGeneralTypeIssues]
            # the nullable twin: "int32" -> "Int32", "uint8" -> "UInt8"
            dtypes_dict[c] = ("UInt" + dtype.name[4:]) if dtype.kind == "u" else ("Int" + dtype.name[3:])
    return pl.from_pandas(df.astype(dtypes_dict))


def _grouping_keys(dm, keys_name, keys, entry):
    """The distinct keys of the grouping cached under ``keys_name`` (a polars Series cut
    from the key column), when it lists as many keys as ``entry``; else None."""
    distinct = getattr(dm.idxer.get_DICT()[0].get(keys_name), "keys", None)
    if len(keys) != 1 or not isinstance(distinct, pl.Series):
        return None
    try:
        listed = len(entry[keys[0]]) if isinstance(entry, dict) else len(entry)
    except (KeyError, TypeError):
        return None
    return distinct if len(distinct) == listed else None


def _store_key_table(dm, table, table_name):
    """Stores the key columns of ``table`` in the frame ``table_name`` (made when missing)
    in their own types: a key table is matched against its key column, which the
    container's narrowing of 64-bit columns would make another type."""
    for s in table.get_columns():
        # the dtype texts under which the container stores a column as it is
        dm.set_by_col(s.name, s, table_name, dtype="float64" if s.dtype == pl.Float64 else "int64")


def _register_key_table(dm, a_keys_DICT, keys_name, keys, dtype_frame, table_name):
    """Stores the distinct keys the kernel listed under ``keys_name`` as the frame
    ``table_name``, typed like the key column of ``dtype_frame``."""
    _store_key_table(dm, _key_table(dm, a_keys_DICT, keys_name, keys, dtype_frame), table_name)
    dm.idxer.key_table_sources[table_name] = (dtype_frame, keys[0])


def _held_key_columns(stored, keys):
    """The identities of the key columns of the stored table (each with the exported
    array that keeps its buffers, so that no other column takes their addresses), or
    None where a column is missing or has no cheap identity."""
    if stored is None or not all(k in stored.columns for k in keys):
        return None
    held = tuple(identity(stored.get_column(k)) for k in keys)
    return None if any(i is None for i, _ in held) else held


def _refresh_key_table(dm, undo, a_keys_DICT, keys_name, keys, dtype_frame, table_name):
    """Replaces the stored table ``table_name`` (and the per-group columns it holds,
    which belong to other keys) when its keys are no longer the distinct keys the kernel
    just listed: the key column was rewritten since the table was made.

    The grouping notes each table found to hold its keys with the very key columns it
    held: while the grouping is the cached one and the table still holds those columns
    (their buffers), the keys are those, and a cached call compares nothing."""
    grouping = dm.idxer.get_DICT()[0].get(keys_name)
    seen = getattr(grouping, "tables", None)
    stored = dm.df_dict.get(table_name)
    if seen is not None and table_name in seen:
        held = _held_key_columns(stored, keys)
        if held is not None and [i for i, _ in held] == [i for i, _ in seen[table_name]]:
            return
    fresh = _key_table(dm, a_keys_DICT, keys_name, keys, dtype_frame)
    if (stored is not None and stored.height == fresh.height and all(k in stored.columns for k in keys)
            and all(stored[k].equals(fresh[k], null_equal=True) for k in keys)):
        _note_key_table(seen, table_name, stored, keys)
        return
    if stored is not None:
        undo.keep_before_drop(table_name)
        # its columns are marked unbuilt, so that asking for them again builds them
        dm.drop(list(stored.columns), df_name=table_name, verbose=False)
        del dm.df_dict[table_name]
    _store_key_table(dm, fresh, table_name)
    dm.idxer.key_table_sources[table_name] = (dtype_frame, keys[0])
    _note_key_table(seen, table_name, dm.df_dict[table_name], keys)


def _note_key_table(seen, table_name, stored, keys):
    if seen is None:
        return
    held = _held_key_columns(stored, keys)
    if held is None:
        seen.pop(table_name, None)
    else:
        seen[table_name] = held


class _Undo:
    """What a group or merge_roll evaluation may change, kept to be put back when it
    fails: the group-index caches (a rebuilt grouping must not outlive a failure while
    its key table stays old), the frames it writes and, once a stale key table is
    dropped, the built marks."""

    def __init__(self, dm, frames):
        self.dm = dm
        self.caches = [(cache, dict(cache)) for cache in dm.idxer.get_DICT()]
        # which columns each entry was built from goes back with the entries, as does
        # which tables a grouping laid out (dropping a table's last column forgets it)
        for held in ("sources", "key_table_sources"):
            kept = getattr(dm.idxer, held, None)
            if kept is not None:
                self.caches.append((kept, dict(kept)))
        # frames are replaced, not changed in place, by the setters: keeping the object suffices
        self.frames = {name: dm.df_dict.get(name) for name in frames}
        self.marks = None

    def keep_before_drop(self, frame_name):
        """A drop changes the stored frame in place and clears built marks: keep both."""
        stored = self.dm.df_dict.get(frame_name)
        if stored is not None and self.frames.get(frame_name, stored) is stored:
            self.frames[frame_name] = stored.clone()
        if self.marks is None:
            self.marks = dict(self.dm.namer.name_exist)

    def restore(self):
        # frames first: a frame removed again releases what was cached from it
        for name, frame in self.frames.items():
            if frame is None:
                self.dm.df_dict.pop(name, None)
            else:
                self.dm._set_frame(name, frame)
        for cache, saved in self.caches:
            cache.clear()
            cache.update(saved)
        if self.marks is not None:
            marks = self.dm.namer.name_exist
            marks.clear()
            marks.update(self.marks)


def _read_once(cols):
    """The column names in order, each once: a definition may name one column twice."""
    return list(dict.fromkeys(cols))


def _check_span(fe, what, value, positive=True):
    """A window or time shift of a definition: a real number (not a boolean, not NaN),
    above 0 for a window. TypeError or ValueError naming the definition and the argument;
    a window of 0 or less holds no row and would give NaN throughout. A text that reads
    as a number ("inf") is that number, in roll and merge_roll alike."""
    written, value = value, span_number(value)
    if value is None:
        raise TypeError("%s: the %s %r is not a number" % (fe["name"], what, written))
    if value != value:
        raise ValueError("%s: the %s is NaN" % (fe["name"], what))
    if positive and not value > 0:
        raise ValueError("%s: the %s %r holds no row: it must be above 0" % (fe["name"], what, value))


def _check_shift_k(fe, value):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise TypeError("%s: the count of newest rows to leave out, %r, is not a whole number" % (fe["name"], value))
    if value < 0:
        raise ValueError("%s: the count of newest rows to leave out, %r, is below 0" % (fe["name"], value))


def _check_time_column(fe, df, col_time):
    """A time column holds numbers, dates, datetimes, durations or times of day; TypeError
    naming the definition and the column for any other type."""
    dtype = df.get_column(col_time).dtype
    if not (dtype.is_numeric() or dtype.is_temporal() or dtype == pl.Boolean):
        raise TypeError("%s: the time column %r has the type %s: a time column holds numbers, dates, "
                        "datetimes or durations" % (fe["name"], col_time, dtype))


def _unreadable(dtype):
    """Column types that no operator reads: numpy gets no array of 128-bit integers (the
    frame library panics), and lists, arrays and structs hold several values a row."""
    return dtype.is_nested() or str(dtype) in ("Int128", "UInt128")


def _check_keys(fe, df, keys, frame_name):
    """TypeError naming the definition and the column for a key column of objects, which
    the frame library can neither sort nor hash (it panics); objects as values are read as
    numbers where they hold numbers."""
    for key in keys:
        dtype = df.get_column(key).dtype
        if dtype == pl.Object:
            raise TypeError("%s: the key column %r of the frame %r has the type %s, which cannot be grouped: "
                            "cast it to numbers, dates or text first" % (fe["name"], key, frame_name, dtype))


def _check_operand_types(dm, fe, df_name, args):
    """TypeError naming the definition and the column when an argument names a column of
    a type no operator reads, in the record's frame or in a frame the arguments name."""
    texts = [a for a in args if type(a) is str]
    if not texts:
        return
    frames = [df_name] + [a for a in texts if a != df_name and a in dm.df_dict]
    for frame_name in frames:
        if frame_name not in dm.df_dict:
            continue
        for a in texts:
            try:
                s = dm._column(frame_name, a)
            except (pl.exceptions.ColumnNotFoundError, KeyError):
                continue
            if _unreadable(s.dtype):
                raise TypeError("%s: column %r of the frame %r has the type %s, which no operator reads: "
                                "cast it to numbers, dates or text first" % (fe["name"], a, frame_name, s.dtype))


def _need_args(fe, op, args, counts, layout=None):
    """Refuses a record whose argument count is not one of ``counts`` (ascending; None
    as the last: no upper bound) with the one arity error of every family."""
    n, low, high = len(args), counts[0], counts[-1]
    if n < low or (high is not None and n not in counts):
        raise _errors.count_error(fe["name"], op, counts, n, layout)


_VARIADIC = inspect.Parameter.VAR_POSITIONAL
_POSITIONAL = (inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD)
# operator function -> (served counts, argument names)
_SIGNATURES: dict[Callable[..., Any], tuple[tuple[int | None, ...], str]] = {}


def _operator_counts(cls, op):
    """(counts, layout) of the operator ``op`` of the family ``cls`` as its function
    takes its arguments: the served counts (None last for a variadic one) and the names."""
    fn = getattr(cls, op)
    # by the function itself: an operator replaced on its family is read again
    found = _SIGNATURES.get(fn)
    if found is None:
        params = list(inspect.signature(fn).parameters.values())
        positional = [p for p in params if p.kind in _POSITIONAL]
        low = sum(1 for p in positional if p.default is p.empty)
        high = None if any(p.kind == _VARIADIC for p in params) else len(positional)
        counts = (low, None) if high is None else tuple(range(low, high + 1))
        names = [p.name if p.default is p.empty else "[%s]" % p.name for p in positional]
        found = _SIGNATURES[fn] = (counts, ", ".join(names))
    return found


# Unary operators whose definition holds other than their function's operands: their
# parameters are fitted (or read from the cache) from the leading ones, further ones
# left aside, and zscore_v may end with a "mask=" item.
_UNARY_FORMS = {"bin_v": ((2, None), "x, k, ..."), "zscore_v": ((3, None), "x, mean, std, ..., [mask=...]")}


def _output_name(fe, keep_name):
    """The column a record writes: its alias or definition text, or with ``keep_name``
    True (exactly the bool) or an integer n >= 0 the argument at that position."""
    name = fe["name"] if fe["name_new"] is None else fe["name_new"]
    if type(keep_name) == bool and keep_name:  # noqa: E721 - subclasses must not count
        return fe["args"][0]
    if "int" in str(type(keep_name)) and keep_name >= 0:
        args = fe["args"]
        if keep_name >= len(args):
            raise IndexError("%s: keep_name=%d selects argument %d, the definition has %d"
                             % (fe["name"], keep_name, keep_name, len(args)))
        return args[keep_name]
    return name


_FE_PARAMS = ("dm", "fe", "keep_name")
_FE_REQUIRED = 2


def _fe_count_error(qualifier, count, given):
    return TypeError("%.200s() takes %.8s %d positional argument%.1s (%d given)"
                     % ("fe_generator", qualifier, count, "" if count == 1 else "s", given))


def _bind_fe_generator(args, kwargs):
    """(dm, fe, keep_name) from a call of ``Evalon.fe_generator``, refused before anything
    is read with the interpreter's wording for argument errors of built-in functions."""
    n = len(args)
    if n > len(_FE_PARAMS):
        raise _fe_count_error("at most", len(_FE_PARAMS), n)
    if not kwargs and n < _FE_REQUIRED:
        raise _fe_count_error("at least", _FE_REQUIRED, n)
    bound = list(args) + [False] * (len(_FE_PARAMS) - n)
    left = dict(kwargs)
    for i in range(n, len(_FE_PARAMS)):
        param = _FE_PARAMS[i]
        if param in left:
            bound[i] = left.pop(param)
        elif i < _FE_REQUIRED:
            raise _fe_count_error("at least", _FE_REQUIRED, i)
    for key in left:
        if key in _FE_PARAMS:
            raise TypeError("%s() got multiple values for keyword argument '%s'" % ("fe_generator", key))
        raise TypeError("%s() got an unexpected keyword argument '%s'" % ("fe_generator", key))
    return bound


class Evalon:
    """The feature generator: a namespace of plain functions, never instantiated.

    The container calls ``Evalon.fe_generator(dm, fe, keep_name)`` once for every
    feature record of a batch; the other three functions serve it and are called on
    the class as well.
    """

    get_df_name_keys = _get_df_name_keys

    @staticmethod
    def get_vs_zscore_v(dm: Tabulon, df_name: str, name: str, c: str, vs: list[Any]) -> tuple[Any, Any]:
        """Mean and standard deviation of a "zscore_v" definition.

        Parameters
        ----------
        dm : Tabulon
            The container; its scaler cache keeps the fitted pair.
        df_name : str
            Frame of the column.
        name : str
            Output name of the definition (not used for the cache key).
        c : str
            The column to z-score.
        vs : list
            The definition's further arguments: mean, std (a number is used as
            written, a text asks for the statistic to be fitted) and an optional
            "mask=" item whose rows the fit uses.

        Returns
        -------
        (numpy.float32, numpy.float32)
            Cached under "frame.column" (plus ".mask" with a mask item) after the
            first fit and reused from then on.

        Raises
        ------
        ValueError
            Fewer than two further arguments.
        KeyError
            An unknown mask name or column.
        """
        if len(vs) < 2:
            raise ValueError("%s: zscore_v takes a column, a mean and a std, %d given"
                             % (name, 1 + len(vs)))
        mean, std = vs[:2]
        mask_name = _item_value(vs[-1], "mask=")
        mask = None if mask_name is None else _mask_for(dm, mask_name, df_name)
        key = str(df_name) + "." + str(c)
        if mask_name is not None:
            key = key + "." + mask_name
        scale_DICT = dm.scaler.get_DICT()
        entry = scale_DICT.get(key)
        if entry is not None and "mean" in entry and "std" in entry:
            return entry["mean"], entry["std"]
        if entry is None:
            entry = scale_DICT[key] = {}
        x = _to_numpy(dm.df_dict[df_name][c])
        if x.dtype == object:  # a boolean column with nulls: True/False/None
            x = as_float(x)
        if mask is not None:
            # a new array (the column's own buffer is never written), wide enough
            # for NaN whatever the column's type
            x = np.where(np.asarray(mask) == 1, x, np.nan)
        if type(mean) is str:
            mean = np.nanmean(x)
        if type(std) is str:
            std = np.nanstd(x)
        mean, std = np.float32(mean), np.float32(std)
        entry["mean"], entry["std"] = float(mean), float(std)
        return mean, std

    @staticmethod
    def get_vs_bin_v(dm: Tabulon, df_name: str, name: str, c: str, vs: list[Any]) -> list[Any]:
        """[k, min, max] of equal-width bins: bounds cached under "frame.output name",
        else fitted on the "train" rows of "T0" when that mask exists, else on all rows."""
        k = vs[0]
        key = str(df_name) + "." + str(name)
        scale_DICT = dm.scaler.get_DICT()
        entry = scale_DICT.get(key)
        if entry is not None and "min" in entry and "max" in entry:
            return [k, entry["min"], entry["max"]]
        if entry is None:
            entry = scale_DICT[key] = {}
        # a boolean column with nulls reads as objects: its values as numbers
        x = as_float(_to_numpy(dm.df_dict[df_name][c]))
        if df_name == "T0" and "train" in dm.masker.mask_DICT:
            x = x[np.asarray(_mask_for(dm, "train", df_name)) == 1]
        vmin, vmax = np.nanmin(x), np.nanmax(x)
        entry["min"], entry["max"] = float(vmin), float(vmax)
        # the stored floats, not the column's scalars: a rebuild from the cache must
        # hand the operator the very same bounds
        return [k, entry["min"], entry["max"]]

    @staticmethod
    def fe_generator(*call_args: Any, **call_kwargs: Any) -> None:
        """Evaluates one feature record and stores its column in the container.

        Call as ``fe_generator(dm, fe, keep_name=False)``, by position or keyword.

        Parameters
        ----------
        dm : Tabulon
            The container holding the operand columns; it receives the result.
        fe : dict
            The feature record: "name", "name_new", "df_name", "op" and "args".
        keep_name : bool or int, default False
            True names the output by the first argument, an integer n >= 0 by
            argument n (so that the result replaces that input column); anything
            else keeps the alias or the definition text.

        Returns
        -------
        None

        Raises
        ------
        TypeError
            A call with missing, surplus or unknown arguments, before the record is
            read (worded as the interpreter words it for built-in functions).
        AssertionError
            An operator that no family serves ("... is not valid!").
        ArgumentCountError
            Too few or too many arguments for the operator, naming the definition,
            the operator and the counts (a TypeError, also a ValueError and an
            IndexError).
        KeyError
            A frame, column or mask that does not exist.
        """
        # the call's own arguments keep names apart from the record's "args", read below
        dm, fe, keep_name = _bind_fe_generator(call_args, call_kwargs)
        name = _output_name(fe, keep_name)
        df_name = fe["df_name"]
        op = fe["op"]
        args = fe["args"]
        if op == "zscore_agg":
            _need_args(fe, op, args, (2, None), "column, key, ...")
            op = "agg"
            args = ["zscore", args[1], args[0]] + args[2:]
        _check_operand_types(dm, fe, df_name, args)

        if op in OP_1.op_list:
            _need_args(fe, op, args, *(_UNARY_FORMS.get(op) or _operator_counts(OP_1, op)))
            _unary(dm, fe, name, df_name, op, args)
        elif op in OP_1_numba_old.op_list:
            _need_args(fe, op, args, (1, None), "x, ...")
            _old_unary(dm, fe, name, df_name, op, args)
        elif op in Pairix.op_list:
            _need_args(fe, op, args, *_operator_counts(Pairix, op))
            _operands(dm, fe, name, df_name, op, args, Pairix, Pairix_numba, 2)
        elif op in OP_3.op_list:
            _need_args(fe, op, args, *_operator_counts(OP_3, op))
            _operands(dm, fe, name, df_name, op, args, OP_3, OP_3_numba, 3)
        elif op in OP_m.op_list:
            _need_args(fe, op, args, (1, None), "columns")
            _need_columns(dm, fe, df_name, args)
            dm.set_by_col(name, _many(op, dm.df_dict[df_name][args]), df_name)
        elif op in _DATE_ONE_POLARS or op in _DATE_ONE_PANDAS:
            _need_args(fe, op, args, (1, None), "column, ...")  # further arguments are left aside
            s = _column_of(dm, fe, df_name, args[0])
            if op in _DATE_ONE_PANDAS:
                s = s.to_pandas()
            dm.set_by_col(name, getattr(OP_other, op)(s), df_name)
        elif op in _DATE_DIFF:
            _need_args(fe, op, args, (2, None), "column, column or date, ...")
            c0, c1 = args[0], args[1]
            s0 = _column_of(dm, fe, df_name, c0).to_pandas()
            frame = dm.df_dict[df_name]
            s1 = frame[c1].to_pandas() if c1 in frame.columns else c1
            dm.set_by_col(name, getattr(OP_other, op)(s0, s1), df_name)
        elif op == "substr":
            _need_args(fe, op, args, (3,), "column, start, end")
            c, i, j = args
            dm.set_by_col(name, OP_other.substr(_column_of(dm, fe, df_name, c), i, j), df_name)
        elif op == "x":
            _need_args(fe, op, args, (1, None), "key columns")
            _need_columns(dm, fe, df_name, args)
            _group_id(dm, fe, name, df_name, op, args)
        elif op in _GROUP_OPS:
            _group_stat(dm, fe, name, df_name, op, args)
        elif op == "merge":
            _need_args(fe, op, args, (4,), "right-hand frame, left key, right key, column")
            _merge(dm, fe, name, df_name, op, args)
        elif op == "merge_roll":
            _merge_roll(dm, fe, name, df_name, op, args)
        else:
            raise AssertionError("{}, [{}] is not valid!".format(name, op))


# The entry binds its arguments itself (for the wording of its refusals); help(),
# inspect and the recorded defaults still show the call form dm, fe, keep_name=False.
# (A function takes any attribute and inspect honours this one; mypy's function type
# declares no __signature__.)
Evalon.fe_generator.__signature__ = inspect.Signature([  # type: ignore[attr-defined]
    inspect.Parameter("dm", inspect.Parameter.POSITIONAL_OR_KEYWORD),
    inspect.Parameter("fe", inspect.Parameter.POSITIONAL_OR_KEYWORD),
    inspect.Parameter("keep_name", inspect.Parameter.POSITIONAL_OR_KEYWORD, default=False)])
Evalon.fe_generator.__defaults__ = (False,)


# Operators of the plain families whose rows are not computed from their own row alone:
# ranks order the whole column, and the product, sum and difference codes keep two
# integer operands as integers only while the largest magnitude of the whole column
# allows it. Every other operator is computed by row blocks on long columns.
_WHOLE_COLUMN = {"rank", "rank_v"}
_INTEGER_CODES = {n for n in _THREE_LETTER if n[1] != "d"}  # the middle letter joins: d divides


def _integer_like(x):
    return type(x) is int or (isinstance(x, (np.ndarray, np.generic)) and x.dtype.kind in "biu")


def _row_local(cls, op, operands):
    if op in _WHOLE_COLUMN:
        return False
    if cls is Pairix and op in _INTEGER_CODES:
        return not all(_integer_like(x) for x in operands[:2])
    return True


def _elementwise(cls, twin, op, operands):
    """The operator ``op`` of the plain family ``cls`` (of its compiled twin ``twin``
    while ``CONST.NUMBA_ALL`` is set) applied to ``operands``; a row-local plain operator
    on long columns runs by row blocks on threads, with the very same result."""
    if CONST.NUMBA_ALL:
        return getattr(twin, op)(*operands)
    fn = getattr(cls, op)
    if _row_local(cls, op, operands):
        return run_rows(fn, operands)
    return fn(*operands)


def _on_matrix(fn):
    """``fn`` of the columns' matrix (rows x columns, column-major), made from the
    columns it is given: each row block builds the matrix of its own rows only."""
    def on_columns(*columns):
        xs = np.empty((len(columns[0]), len(columns)), columns[0].dtype, order="F")
        for j, c in enumerate(columns):
            xs[:, j] = c
        return fn(xs)
    return on_columns


def _many(op, frame):
    """A many-column operator on the columns of ``frame``. Columns of one float type
    give the matrix the frame library would give (missing values as NaN), so the plain
    operator takes row blocks of the columns, each block making its own part of the
    matrix; other columns go through the frame library's conversion whole."""
    columns = frame.get_columns()
    if not CONST.NUMBA_ALL and len({s.dtype for s in columns}) == 1 and columns[0].dtype in (pl.Float32, pl.Float64):
        return run_rows(_on_matrix(getattr(OP_m, op)), [_to_numpy(s) for s in columns])
    return _elementwise(OP_m, OP_m_numba, op, [_frame_to_numpy(frame)])


def _unary(dm, fe, name, df_name, op, args):
    c = args[0]
    vs = args[1:]
    column = _column_of(dm, fe, df_name, c)
    x = column if op in ("rank", "rank_v") else _to_numpy(column)
    if op in ("zscore_v", "bin_v"):
        vs = getattr(Evalon, "get_vs_" + op)(dm, df_name, name, c, vs)
    ans = _elementwise(OP_1, OP_1_numba, op, [x, *vs])
    dm.set_by_col(name, ans, df_name)


def _old_unary(dm, fe, name, df_name, op, args):
    c = args[0]
    vs = args[1:]
    x = _to_numpy(_column_of(dm, fe, df_name, c))
    idx_all_DICT, idx_all_p1p2_DICT = dm.idxer.get_DICT()
    ans = OP_1_numba_old.numba_1(op, x, df_name, idx_all_DICT, idx_all_p1p2_DICT, *vs)
    dm.set_by_col(name, ans, df_name)


def _operands(dm, fe, name, df_name, op, args, cls, twin, n_operands):
    """Pairwise (two operands) and ternary (three) records: operands bound to columns
    of the record's frame, further arguments passed as they are."""
    names = [args[i] for i in range(n_operands)]
    vs = args[n_operands:]
    _frame(dm, fe, df_name)  # an unknown frame fails before any operand is bound
    xs = [_bind_operand(dm, fe, df_name, c) for c in names]
    ans = _elementwise(cls, twin, op, [*xs, *vs])
    dm.set_by_col(name, ans, df_name)


def _group_id(dm, fe, name, df_name, op, args):
    frame = dm.df_dict[df_name]
    if len(args) == 1 and "int" in str(frame[args[0]].dtype).lower():
        value = frame[args[0]]  # one integer key is its own id
    else:
        df_keys = dm.get_cols_polars(args, df_name)
        _check_keys(fe, df_keys, args, df_name)
        value = getattr(Cohortix, op)(df_keys)
    dm.set_by_col(name, value, df_name)


# The argument counts of the group statistics that lay out: how many value columns a
# statistic takes is the kernel's to check, with the same error.
_GROUP_COUNTS = {"roll": ((4, None), "statistic, key, value column(s), time column, window"),
                 "agg": ((3, None), "statistic, key, value column(s)"),
                 "gp": ((3, 4, 5), "statistic, key, value column(s), [frame]")}


def _stat_counts(op, stat):
    """(counts, layout) of a roll, agg or gp definition of the statistic ``stat`` (the
    "mask=" item left out): one value column, or two for the statistics of a pair; a
    rolling count may leave its column out (it counts rows)."""
    pair = stat in _stats.TWO_COLUMNS
    values, n_values = ("x column, y column", 2) if pair else ("value column", 1)
    if op == "roll":
        if stat == "count":
            return (4, 5), "statistic, key, [value column], time column, window"
        return (4 + n_values,), "statistic, key, %s, time column, window" % values
    if op == "agg":
        return (2 + n_values,), "statistic, key, " + values
    if pair:
        return (4, 5), "statistic, key, %s, [frame]" % values
    return (3, 4), "statistic, key, value column, [df_name=frame]"


def _group_stat(dm, fe, name, df_name, op, args):
    col = col_time = k = mask = None
    col_2 = cols_todo = df_name_gp = None
    mask_name = _item_value(args[-1], "mask=")
    if mask_name is not None:
        mask = _mask_for(dm, mask_name, df_name)
        args = args[:-1]
    n = len(args)
    if n and not _stats.serves(op, args[0]):
        raise _errors.unknown_statistic(fe["name"], op, args[0])
    _need_args(fe, op, args, *_GROUP_COUNTS[op])
    stat, key = args[0], args[1]
    if op == "roll":
        if n == 5:
            col, col_time, k = args[2:]
        elif n == 6:
            col, col_2, col_time, k = args[2:]
        else:
            cols_todo = list(args[2:n - 2])
            col_time, k = args[n - 2], args[n - 1]
    elif op == "agg":
        if n == 3:
            col = args[2]
            cols_todo = [col]
        elif n == 4:
            col, col_2 = args[2:]
        else:
            cols_todo = list(args[2:])
    else:
        if n == 3:
            col = args[2]
        elif n == 4:
            if _item_value(args[3].replace(" ", ""), "df_name=") is not None:
                col, df_name_gp = args[2], args[3]
            else:
                col, col_2 = args[2:]
        else:
            col, col_2, df_name_gp = args[2:]
        if df_name_gp is not None:
            df_name_gp = df_name_gp.split("=")[-1].strip()
    counting = op == "agg" and stat in _stats.COUNTS and n not in (3, 4)  # the key is compared with one column
    if counting or any(type(c) is not str for c in (cols_todo or [col, col_2]) + [col_time] if c is not None):
        # a number where a column is due: the arguments are not the statistic's
        counts, layout = _stat_counts(op, stat)
        raise _errors.count_error(fe["name"], "%s(%s)" % (op, stat), counts, n, layout)
    if op == "roll":
        _check_span(fe, "window", k)
    _op = op + "_" + str(stat)
    keys = [key]
    df_name_keys = Evalon.get_df_name_keys(df_name, keys)
    a_keys_DICT = {}
    idx_all_DICT, idx_all_p1p2_DICT = dm.idxer.get_DICT()
    grouping_before = idx_all_DICT.get(df_name_keys)
    if cols_todo is not None:
        cols = cols_todo
    elif col_2 is None:
        cols = [col]
    else:
        cols = [col, col_2]
    if _op in _COUNT_STATS and key == col:
        cols_sel = keys  # the key serves as its own value column
    elif col_time is None or col_time in cols:
        cols_sel = keys + cols
    else:
        cols_sel = keys + cols + [col_time]
    _need_columns(dm, fe, df_name, _read_once(cols_sel))
    df = dm.get_cols_polars(_read_once(cols_sel), df_name=df_name)
    _check_keys(fe, df, keys, df_name)
    if op == "roll":
        _check_time_column(fe, df, col_time)
    table = df_name_keys if df_name_gp is None else df_name_gp
    if op == "gp":
        target = df_name_keys if df_name_gp is None else df_name_gp
    else:
        target = df_name
    # a frame the user stored takes the values by key; one the grouping laid out, by row
    held = df_name_gp is not None and _held_frame(dm, target, df_name, key)
    undo = _Undo(dm, (table, target, df_name_keys))
    try:
        ans = getattr(Cohortix, op)(df, keys, cols, _op, col_time, k, idx_all_DICT, idx_all_p1p2_DICT,
                                    df_name_keys, a_keys_DICT, mask)
        if held:
            ans = _by_key(dm, fe, target, key, _key_table(dm, a_keys_DICT, df_name_keys, keys, df_name), ans)
        else:
            # The table a gp writes into holds the grouping's keys row by row: laid out
            # when missing, and again when its keys are no longer the grouping's (the key
            # column was rewritten since it was laid out, and the grouping rebuilt, maybe
            # by another definition). A grouping built now (new, or for a changed key
            # column) lays out its table, and the table named after it when stored.
            rebuilt = idx_all_DICT.get(df_name_keys) is not grouping_before
            for laid in dict.fromkeys((table, df_name_keys)):
                if op == "gp" and laid == table or rebuilt and (laid == table or laid in dm.df_dict):
                    _refresh_key_table(dm, undo, a_keys_DICT, df_name_keys, keys, df_name, laid)
        dm.set_by_col(name, ans, target, dtype=str(ans.dtype))
        _note_cache_sources(dm, df_name_keys, df_name, key, col_time if op == "roll" else None)
    except BaseException:
        undo.restore()
        raise
    if op == "roll":
        # the roll has just cached its time order: the smallest step is read from it
        warn_short_window(fe["name"], df, col_time, k, df_name_keys, idx_all_DICT, idx_all_p1p2_DICT, stacklevel=5)


def _held_frame(dm, frame_name, df_name, key):
    """Whether the stored frame ``frame_name`` holds columns of the user's: it is not a
    table that the grouping of ``key`` of ``df_name`` laid out, and holds a column that
    no definition stored (one left with the results of definitions alone, its user's
    columns dropped, is laid out as an emptied one is)."""
    frame = dm.df_dict.get(frame_name)
    if frame is None or dm.idxer.key_table_sources.get(frame_name) == (df_name, key):
        return False
    writer = dm.namer.writer
    return any((frame_name, c) not in writer for c in frame.columns)


def _by_key(dm, fe, frame_name, key, table, ans):
    """The per-group values ``ans`` (in the row order of the key table ``table``) laid out
    along the key column of the stored frame ``frame_name``. Refuses, with ValueError
    naming the definition and the frame, a frame without the key column, with a key held
    twice or with a key that no group has: its columns are the user's, none is touched."""
    frame = dm.df_dict[frame_name]
    what = "%s: the frame %r" % (fe["name"], frame_name)
    if key not in frame.columns:
        raise ValueError("%s holds no key column %r to place the groups by" % (what, key))
    held = frame.get_column(key)
    dtype = table.schema[key]
    if held.dtype != dtype:
        try:
            cast = held.cast(dtype, strict=True)
            exact = cast.cast(held.dtype, strict=True).equals(held, null_equal=True)
        except (pl.exceptions.PolarsError, TypeError, ValueError):
            exact = False
        if not exact:
            raise ValueError("%s holds its key column %r as %s, which the key's type %s cannot hold exactly"
                             % (what, key, held.dtype, dtype))
        held = cast  # pyright: ignore[reportPossiblyUnboundVariable]  # a failed cast is not exact, raised above
    twice = held.is_duplicated()
    if twice.any():
        raise ValueError("%s holds the key %s = %r more than once" % (what, key, held.filter(twice)[0]))
    rows = table.select(pl.col(key), pl.int_range(pl.len(), dtype=pl.Int64).alias("__row__"))
    pos = Cohortix.merge(held.to_frame(key), rows, key, key, "__row__")
    lacking = np.isnan(pos) if pos.dtype.kind == "f" else np.zeros(len(pos), dtype=bool)
    if lacking.any():
        raise ValueError("%s holds the key %s = %r, which is no group of the key column %r"
                         % (what, key, held.filter(pl.Series(lacking))[0], key))
    return np.asarray(ans)[pos.astype(np.int64)]


def _note_cache_sources(dm, name, df_name, key, col_time=None):
    """Notes the columns the caches of the grouping ``name`` were built from: the key
    column of ``df_name``, and the time column for its time order."""
    note = getattr(dm.idxer, "note_sources", None)
    if note is None:
        return
    key_src = (df_name, key)
    for i, cache_name in enumerate(cache_names(name, col_time)):
        note(cache_name, (key_src,) if i == 0 else (key_src, (df_name, col_time)))


# ---- keys of group ids across frames ----
#
# Group ids are made per call of `x`: keys whose ids collide are moved apart within the
# call, so two calls (two frames) may give one key two ids, or one id to two keys. A
# merge matches rows by id only where both sides hold ids of one call: the same column,
# or a group-key table made from it. Otherwise it matches the key columns themselves.


def _id_key_columns(dm, col) -> list[Any] | None:
    """The key columns of ``col`` when a group-id definition ("x(...)") made it, or its
    text is one; else None. x takes one key column or more, so a list is never empty."""
    info = dm.namer.name_dict_all.get(dm.namer.col_owner.get(col, col))
    if info is None and isinstance(col, str) and "(" in col:
        try:
            parsed = parse_definition(col, dm.namer.keep_space)
        except ValueError:
            parsed = None
        info = None if parsed is None else parsed[0]
    if info is None or info.get("op") != "x":
        return None
    return [a for a in info["args"]]


def _id_source(dm, df_name, col):
    """(frame, column) whose call of `x` gave the ids of column ``col`` of ``df_name``."""
    source = dm.idxer.key_table_sources.get(df_name)
    if source is not None and source[1] == col:
        return source
    return df_name, col


def _has_columns(dm, df_name, cols):
    frame = dm.df_dict.get(df_name)
    return frame is not None and all(isinstance(c, str) and c in frame.columns for c in cols)


def _ids_mismatch(what, df_name, left_on, df_name_R, right_on, how):
    return ValueError(
        "%s: the group ids %r of frame %r and %r of frame %r were not made by one call of x, so one key may "
        "carry another key's id on the other side; %s" % (what, left_on, df_name, right_on, df_name_R, how))


def _id_keys_of_both(dm, key_L, key_R) -> tuple[list[Any], list[Any]] | None:
    """The key columns of the group ids ``key_L`` and ``key_R`` (a side whose column no
    group-id definition made is taken to hold the other side's), or None when neither is."""
    keys_L, keys_R = _id_key_columns(dm, key_L), _id_key_columns(dm, key_R)
    if keys_L is None and keys_R is None:
        return None
    # One side is a list, never an empty one, so each `or` gives a list: the checkers do
    # not narrow the pair by the test above.
    return keys_L or keys_R, keys_R or keys_L  # type: ignore[return-value]


def _check_merged_rows(fe, ans, df_L, keys_L, df_R, keys_R, df_name_R):
    """A merge gives one value per left row only where each key the left side holds is
    on the right once: otherwise ShapeError (the error of storing a column of another
    length) naming a repeated right-hand key."""
    if len(ans) == df_L.height:
        return
    repeated = df_R.select(keys_R).filter(pl.struct(keys_R).is_duplicated())
    try:  # a repeated key that a left row holds, where the two sides' keys compare
        left = df_L.select(keys_L).unique().rename(dict(zip(keys_L, keys_R)))
        met = repeated.join(left, on=keys_R, how="semi", nulls_equal=True)
        repeated = met if met.height else repeated
    except pl.exceptions.PolarsError:
        pass
    shown = repeated.row(0)[0] if len(keys_R) == 1 else repeated.row(0)
    raise pl.exceptions.ShapeError(
        "%s: the right-hand key %s of the frame %r holds the key %r more than once, so a left row would take several "
        "values: a merge brings back a column of a table that holds each key once (the group-key table a gp feature "
        "writes)" % (fe["name"], ", ".join(map(repr, keys_R)), df_name_R, shown))


def _merge(dm, fe, name, df_name, op, args):
    df_name_R, left_on, right_on, col = args
    _frame(dm, fe, df_name)
    _frame(dm, fe, df_name_R)
    keys = _id_keys_of_both(dm, left_on, right_on)
    source_R = _id_source(dm, df_name_R, right_on)
    if keys is None or _id_source(dm, df_name, left_on) == source_R:
        _need_columns(dm, fe, df_name, [left_on])
        _need_columns(dm, fe, df_name_R, _read_once([right_on, col]))
        df_L = dm.get_cols_polars([left_on], df_name=df_name)
        df_R = dm.get_cols_polars([right_on, col], df_name=df_name_R)
        _check_keys(fe, df_L, [left_on], df_name)
        _check_keys(fe, df_R, [right_on], df_name_R)
        ans = getattr(Cohortix, op)(df_L, df_R, left_on, right_on, col)
        _check_merged_rows(fe, ans, df_L, [left_on], df_R, [right_on], df_name_R)
        dm.set_by_col(name, ans, df_name)
        return
    keys_L, keys_R = keys
    keys_S = _id_key_columns(dm, source_R[1]) or keys_R
    if (len(keys_L) == len(keys_R) and _has_columns(dm, df_name, keys_L) and _has_columns(dm, df_name_R, keys_R)
            and col not in keys_R):
        # the ids of two calls: the key columns decide
        df_L = dm.get_cols_polars(keys_L, df_name=df_name)
        df_R = dm.get_cols_polars(_read_once(keys_R + [col]), df_name=df_name_R)
        ans = df_L.join(df_R, left_on=keys_L, right_on=keys_R, how="left", maintain_order="left",
                        nulls_equal=True)[col].to_numpy()
        _check_merged_rows(fe, ans, df_L, keys_L, df_R, keys_R, df_name_R)
    elif (len(keys_L) == len(keys_S) and _has_columns(dm, df_name, keys_L)
          and _has_columns(dm, source_R[0], keys_S + [source_R[1]])):
        # a table of another frame's ids: each row takes the id that frame gives its key
        ids = _ids_of_keys(dm, df_name, keys_L, source_R, keys_S)
        df_R = dm.get_cols_polars([right_on, col], df_name=df_name_R)
        ans = getattr(Cohortix, op)(ids.to_frame("__id__"), df_R, "__id__", right_on, col)
        _check_merged_rows(fe, ans, ids.to_frame("__id__"), ["__id__"], df_R, [right_on], df_name_R)
    else:
        raise _ids_mismatch("merge(%s)" % ", ".join(map(str, args)), df_name, left_on, df_name_R, right_on,
                            "give both frames the key columns %s (the merge then joins on them), or merge the "
                            "group-key table that a gp feature on frame %r writes"
                            % (", ".join(map(str, keys_L)), df_name))
    dm.set_by_col(name, ans, df_name)


def _ids_of_keys(dm, df_name, keys, source, source_keys):
    """Per row of frame ``df_name``, the id that the column ``source[1]`` of frame
    ``source[0]`` (keyed by ``source_keys``) gives the row's key ``keys``; null where that
    frame lacks the key."""
    src_frame, src_col = source
    table = dm.get_cols_polars(_read_once(source_keys + [src_col]), df_name=src_frame).unique(
        subset=source_keys, keep="first")
    rows = dm.get_cols_polars(keys, df_name=df_name)
    return rows.join(table, left_on=keys, right_on=source_keys, how="left", maintain_order="left",
                     nulls_equal=True)[src_col]


def _check_one_id_space(dm, what, df_name, key_L, df_name_R, key_R):
    """Refuses a match by group ids of two calls of x unless they agree: every key that
    both frames hold has one id, and no id stands for two keys."""
    keys = _id_keys_of_both(dm, key_L, key_R)
    if keys is None or _id_source(dm, df_name, key_L) == _id_source(dm, df_name_R, key_R):
        return
    keys_L, keys_R = keys
    how = ("make the ids of both frames by one call of x over the key rows of both, or roll within one frame "
           "that holds the rows of both")
    if not (len(keys_L) == len(keys_R) and _has_columns(dm, df_name, keys_L) and _has_columns(dm, df_name_R, keys_R)):
        raise _ids_mismatch(what, df_name, key_L, df_name_R, key_R, how)
    names = ["__k%d__" % i for i in range(len(keys_L))] + ["__id__"]
    sides = [dm.get_cols_polars(_read_once(keys_L + [key_L]), df_name=df_name).select(keys_L + [key_L]),
             dm.get_cols_polars(_read_once(keys_R + [key_R]), df_name=df_name_R).select(keys_R + [key_R])]
    both = pl.concat([side.rename(dict(zip(side.columns, names))) for side in sides], how="vertical_relaxed").unique()
    if both.height != both.select(names[:-1]).unique().height or both.height != both["__id__"].n_unique():
        raise _ids_mismatch(what, df_name, key_L, df_name_R, key_R, how)


def _refuse_in_table_fraction(fe, df_name, args):
    """The eight-argument form within the record's frame (statistic, key, time, time,
    value, window, shift_t, shift_k) is told from the form with a right-hand frame by
    its whole-number window and shifts. With a fractional one the second argument, a
    key, would be read as a frame: name the argument and its value instead, and the
    form with the frame that takes it."""
    stat, key, t_L, t_R, col, win_k, shift_t, shift_k = args
    what, value = next((w, v) for w, v in zip(("window", "time shift", "count of newest rows to leave out"),
                                              args[-3:]) if type(v) is not int)
    raise KeyError("%s: %r is no frame; with eight arguments the form without a right-hand frame (statistic, key, "
                   "time, time, value column, window, shift_t, shift_k) takes whole numbers for its window and both "
                   "shifts, and the %s %r is not one; with the frame named, the window and time shift may be any "
                   "number: merge_roll(%s, %s, %s, %s, %s, %s, %s, %s, %s, %s)"
                   % (fe["name"], key, what, value, stat, df_name, key, key, t_L, t_R, col, win_k, shift_t, shift_k))


def _merge_roll(dm, fe, name, df_name, op, args):
    shift_t = shift_k = 0
    n = len(args)
    if n == 8 and all(type(a) is int for a in args[-3:]):
        _op, keys_L, t_L, t_R, col, win_k, shift_t, shift_k = args
        keys_R = keys_L
        df_name_R = df_name
    elif n == 8:
        _op, df_name_R, keys_L, keys_R, t_L, t_R, col, win_k = args
    elif n == 9:
        _op, df_name_R, keys_L, keys_R, t_L, t_R, col, win_k, shift_t = args
    elif n == 10:
        _op, df_name_R, keys_L, keys_R, t_L, t_R, col, win_k, shift_t, shift_k = args
    else:
        raise _errors.count_error(fe["name"], op, (8, 9, 10), n, "statistic, right-hand frame, left key, right key, "
                                  "left time, right time, value column, window, [shift_t], [shift_k]")
    if n == 8 and df_name_R not in dm.df_dict and all(span_number(a) is not None for a in args[-3:]):
        _refuse_in_table_fraction(fe, df_name, args)
    if not _stats.serves(op, _op):
        raise _errors.unknown_statistic(fe["name"], op, _op)
    _check_span(fe, "window", win_k)
    _check_span(fe, "time shift", shift_t, positive=False)
    _check_shift_k(fe, shift_k)
    op_text = op + "_" + str(_op)
    if df_name_R != df_name or keys_L != keys_R:
        _check_one_id_space(dm, "%s(%s)" % (op, ", ".join(map(str, args))), df_name, keys_L, df_name_R, keys_R)
    _frame(dm, fe, df_name_R)
    _need_columns(dm, fe, df_name, _read_once([keys_L, t_L]))
    _need_columns(dm, fe, df_name_R, _read_once([keys_R, t_R, col]))
    keys_L = [keys_L]
    keys_R = [keys_R]
    name_L = Evalon.get_df_name_keys(df_name, keys_L)
    # the right side's key table belongs to the right-hand frame
    name_R = Evalon.get_df_name_keys(df_name_R, keys_R)
    df_L = dm.get_cols_polars(_read_once(keys_L + [t_L]), df_name=df_name)
    df_R = dm.get_cols_polars(_read_once(keys_R + [t_R, col]), df_name=df_name_R)
    _check_keys(fe, df_L, keys_L, df_name)
    _check_keys(fe, df_R, keys_R, df_name_R)
    _check_time_column(fe, df_L, t_L)
    _check_time_column(fe, df_R, t_R)
    idx_all_DICT, idx_all_p1p2_DICT = dm.idxer.get_DICT()
    a_keys_DICT = {}
    sides = ((name_L, keys_L, df_name), (name_R, keys_R, df_name_R))
    groupings_before = {table: idx_all_DICT.get(table) for table, _, _ in sides}
    undo = _Undo(dm, (name_L, name_R, df_name))
    try:
        ans = getattr(Cohortix, op)(df_L, keys_L, t_L, df_R, keys_R, t_R, col, op_text, win_k,
                                    idx_all_DICT, idx_all_p1p2_DICT, a_keys_DICT, name_L, name_R,
                                    shift_t, shift_k)
        for table, keys, dtype_frame in sides:
            if table not in dm.df_dict:
                _register_key_table(dm, a_keys_DICT, table, keys, dtype_frame, table)
            elif table in a_keys_DICT and idx_all_DICT.get(table) is not groupings_before[table]:
                # the cached grouping was rebuilt for a changed key column
                _refresh_key_table(dm, undo, a_keys_DICT, table, keys, dtype_frame, table)
        dm.set_by_col(name, ans, df_name)
        _note_cache_sources(dm, name_R, df_name_R, keys_R[0], t_R)
        _note_cache_sources(dm, name_L, df_name, keys_L[0], t_L)
    except BaseException:
        undo.restore()
        raise
    if df_L.get_column(t_L).dtype == df_R.get_column(t_R).dtype:
        # the windows hold right-hand rows: the steps between those tell whether one can
        warn_short_window(fe["name"], df_R, t_R, win_k, name_R, idx_all_DICT, idx_all_p1p2_DICT, stacklevel=5)
