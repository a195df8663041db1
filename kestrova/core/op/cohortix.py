"""Group, rolling and merge operators (`Cohortix`) with their example definitions.

`x` turns key columns into one int32 group id per row: the first 7 hex digits of the
MD5 of the key row's tuple text, the text the interpreter prints for the tuple of the
values the frame library hands out for the row. The C++ kernels write that text from
the columns' own buffers for integer, bool, float, text (String, Categorical, Enum),
Date, Datetime and Duration without a time zone, and Time keys, in parallel and
without a Python object per key; other key types (and dates out of the interpreter's
range) go through the interpreter's reprs of the distinct rows.

Each group is hashed in one canonical form: -0.0 and 0.0 are one key, printed 0.0, and
every NaN is one key, printed nan, whichever row comes first. Distinct key rows that
share an id in one call are moved apart (with a `GroupIdCollisionWarning`): the row
whose text sorts first keeps the id, the next ones take the next free ids; keys of one
text (Datetime, Duration and Time values that differ below a microsecond, which the
text does not show) are ordered by their own values, ascending. So within one call a
key gets the same id whatever the row order and the thread count; ids of keys without
a collision never change. Two calls (two frames) may give a key that collided in one of
them two ids: the feature generator matches such ids across frames by their key columns.

`roll`/`agg`/`gp` and `merge_roll` hand their arguments unchanged to the grouping
kernels `Cohortix_master` and `OP_merge_master`; `merge` is a left join that keeps the
left row order, in which a null key matches the null key. Relies on numpy, polars and
`kestrova._kernels`.
"""
from __future__ import annotations

import warnings
from typing import TYPE_CHECKING, Any

import numpy as np
import polars as pl

from kestrova import _kernels
from kestrova.core.op._numba import Cohortix_master, _key_image
from kestrova.core.op._numba_merge_roll import OP_merge_master
from ._oplist import check_op_list

if TYPE_CHECKING:
    from ..._typing import Array

_ID_COLUMN = "__temp__"
_INT_KEY_DTYPES = (pl.Int8, pl.Int16, pl.Int32, pl.Int64, pl.UInt8, pl.UInt16, pl.UInt32, pl.UInt64)


def get_df_name_keys(df_name, keys):
    """Name of the group-key table of ``keys`` in frame ``df_name`` (also offered as
    ``Evalon.get_df_name_keys``): "T0" with ["x(di, ii)"] gives "T0.x<di__ ii>"; a
    frame name that is a number is written in its text form. Non-text keys raise
    TypeError."""
    text = str(df_name) + "." + "__".join(keys)
    return text.replace("(", "<").replace(")", ">").replace(",", "__")


def get_name_list_example():
    """Example definitions of the group family: x, roll, agg, gp, merge and merge_roll over
    the keys c1, c2, c3 and their pairs, the columns n1 to n4 and windows of 5 to 60 rows."""
    stats = ["mean", "std", "min", "max", "sum"]
    keys = ["c1", "c2", "c3", "x(c1,c2)", "x(c1,c3)", "x(c2,c3)"]
    cols = ["n1", "n2", "n3", "n4"]
    col_time = "time"
    wins = [5, 10, 20, 30, 40, 50, 60]
    rolls, merges, aggs, merge_rolls = [], [], [], []
    for stat in stats:
        for key in keys:
            for col in cols:
                for win in wins:
                    rolls.append("roll(%s, %s, %s, %s, %d)" % (stat, key, col, col_time, win))
                table = get_df_name_keys("T0", [key])
                merges.append("merge(%s, %s, %s, gp(%s, %s, %s))" % (table, key, key, stat, key, col))
                aggs.append("agg(%s, %s, %s)" % (stat, key, col))
                aggs.append("agg(%s, %s, %s, mask=train)" % (stat, key, col))
        for col in cols:
            for win in wins:
                merge_rolls.append("merge_roll(%s, T0, c1, c1, %s, %s, %s, %d)" % (stat, col_time, col_time, col, win))
    return rolls + merges + aggs + merge_rolls


class GroupIdCollisionWarning(RuntimeWarning):
    """Distinct key rows of one `x` call shared a group id and were moved apart. `fe_go`
    lets it through only with ``verbose`` on."""


def _warn_moved(moved):
    if moved:
        warnings.warn(
            "x: %d distinct key rows shared a group id with another key row and got the next free id" % moved,
            GroupIdCollisionWarning,
            stacklevel=4,
        )


def _int_key_ids(df_keys):
    """Ids of integer key columns in the C++ kernels: no distinct frame and no join."""
    values, nulls = [], []
    for s in df_keys.get_columns():
        if s.null_count():
            nulls.append(s.is_null().to_numpy())
            s = s.fill_null(0)
        else:
            nulls.append(None)
        values.append(np.ascontiguousarray(s.to_numpy()))
    ids, moved = _kernels.int_key_group_ids(values, nulls)
    _warn_moved(moved)
    return ids


def _key_column(s):
    """A key column as the compiled kernels read it, (kind, values, nulls, extra), or
    None for a key type whose values they do not print (those go through the
    interpreter). Floats come with one zero and one NaN: -0.0 and 0.0 are one key, as
    every NaN is, and a key prints in that one form (0.0, nan), whichever row comes
    first."""
    dt = s.dtype
    nulls = s.is_null().to_numpy() if s.null_count() else None
    if dt in _INT_KEY_DTYPES:
        return "int", np.ascontiguousarray(s.fill_null(0).to_numpy()), nulls, None
    if dt == pl.Boolean:
        return "bool", s.fill_null(False).cast(pl.UInt8).to_numpy(), nulls, None
    if dt in (pl.Float32, pl.Float64):
        f = s.cast(pl.Float64).fill_null(0.0).to_numpy() + 0.0        # -0.0 + 0.0 is 0.0
        return "float", np.where(np.isnan(f), np.nan, f), nulls, None
    if dt == pl.Date:
        return "date", np.ascontiguousarray(s.to_physical().fill_null(0).to_numpy()), nulls, None
    if isinstance(dt, (pl.Datetime, pl.Duration)) and getattr(dt, "time_zone", None) is None:
        kind = "datetime" if isinstance(dt, pl.Datetime) else "duration"
        return kind, np.ascontiguousarray(s.to_physical().fill_null(0).to_numpy()), nulls, dt.time_unit
    if dt == pl.Time:
        return "time", np.ascontiguousarray(s.to_physical().fill_null(0).to_numpy()), nulls, None
    if dt in (pl.String, pl.Categorical, pl.Enum):
        # the bytes and offsets of the texts, read in place
        buffers = s.cast(pl.String).rechunk()._get_buffers()
        return "text", buffers["offsets"].to_numpy(), nulls, buffers["values"].to_numpy()
    return None


def _text_key_ids(df_keys):
    """Ids of any key types: each distinct row hashed by its tuple text, written in the
    compiled kernels from the columns' buffers where they print its values."""
    columns = [_key_column(s) for s in df_keys.get_columns()]
    found = None if any(c is None for c in columns) else _kernels.key_group_ids(columns)
    if found is None:
        return _joined_key_ids(df_keys)
    ids, moved = found
    _warn_moved(moved)
    return ids


def _sort_keys(df_gp, where):
    """Sort keys of the distinct rows at ``where`` for the collision resolution: the tuple
    text, then a NUL (which no tuple text holds) and the row's rank among them in
    ascending key order, so that two keys of one text (times finer than the text shows)
    are ordered by their values, whatever the order of the rows."""
    rows = df_gp[where]
    texts = [str(r) for r in rows.rows()]
    try:
        order = rows.with_row_index("__pos__").sort(rows.columns, nulls_last=True)["__pos__"].to_numpy()
    except (pl.exceptions.PolarsError, TypeError):
        order = np.arange(len(texts))  # keys without an order keep the distinct rows' order
    rank = np.empty(len(texts), np.int64)
    rank[order] = np.arange(len(texts))
    return ["%s\0%012d" % (t, r) for t, r in zip(texts, rank.tolist())]


def _joined_key_ids(df_keys):
    """Ids of key types whose values only the interpreter prints: distinct rows, joined back."""
    keys = df_keys.columns
    # a zero float key prints in its one form (0.0) here too
    floats = {c: dt for c, dt in df_keys.schema.items() if dt in (pl.Float32, pl.Float64)}
    if floats:
        df_keys = df_keys.with_columns(pl.when(pl.col(c) == 0).then(0.0).otherwise(pl.col(c)).cast(dt).alias(c)
                                       for c, dt in floats.items())
    df_gp = df_keys.unique(subset=keys)
    # The values as the frame library hands out its rows; their reprs make the tuple text.
    ids = _kernels.tuple_text_ids([s.to_list() for s in df_gp.get_columns()])
    moved = _kernels.resolve_id_collisions(ids, lambda where: _sort_keys(df_gp[keys], where))
    _warn_moved(moved)
    df_gp = df_gp.with_columns(pl.Series(_ID_COLUMN, ids))
    # Null keys match their own distinct row (whose text shows None).
    joined = df_keys.join(df_gp, on=keys, how="left", maintain_order="left", nulls_equal=True)
    out = joined[_ID_COLUMN]
    if out.null_count():
        raise ValueError("x: %d rows found no group id" % out.null_count())
    return out.to_numpy().astype(np.int32)


def _merge_by_lookup(df_L, df_R, left_on, right_on, col):
    """The left join's column ``col`` as numpy, from a C++ lookup of the left keys among
    the right keys (a null matching the null, NaN matching NaN and 0.0 matching -0.0, as
    the grouping puts them together), or None where only the join gives the answer: keys
    of two dtypes or of a type without a numeric image (text, categories), repeated right
    keys or nulls (the join repeats rows), or a column name the join would rename or drop."""
    if not (isinstance(left_on, str) and isinstance(right_on, str) and isinstance(col, str)):
        return None
    if col == right_on or col in df_L.columns or left_on not in df_L.columns or right_on not in df_R.columns \
            or col not in df_R.columns:
        return None
    s_L, s_R = df_L.get_column(left_on), df_R.get_column(right_on)
    if s_L.dtype != s_R.dtype:
        return None
    left, left_valid = _key_image(s_L)
    if left is None:
        return None
    # the right keys have the left keys' dtype, so an image as well (the checker cannot
    # tell, hence the ignores below)
    right, right_valid = _key_image(s_R)
    values = df_R.get_column(col)
    if values.dtype in (pl.Float32, pl.Float64):
        if values.null_count():
            values = values.fill_null(float("nan"))
        found = _kernels.key_lookup(left, left_valid, right,  # pyright: ignore[reportArgumentType]
                                    right_valid, np.ascontiguousarray(values.to_numpy()))
        return None if found is None else found[0]
    found = _kernels.key_lookup(left, left_valid, right, right_valid)  # pyright: ignore[reportArgumentType]
    if found is None:
        return None
    pos, n_miss = found
    if n_miss == 0 and not values.null_count() and values.dtype.is_numeric():
        return values.to_numpy()[pos]
    # Other column types, or missing values in an integer column: the frame library's
    # own gather (null where no row matches) converts them as the join would.
    idx = pl.Series(pos)
    return values.gather(pl.select(pl.when(pl.lit(idx) >= 0).then(pl.lit(idx))).to_series()).to_numpy()


class Cohortix:
    """The group, rolling and merge operators, used as a namespace of plain functions.

    ``x(df_keys)`` takes a polars frame of key columns and returns one int32 group id
    per row. ``roll``, ``agg`` and ``gp`` (one function) take the frame, the list of
    the one key, the value column(s), the operator text ("roll_", "agg_" or "gp_" and
    the statistic), the time column, the window, the two group-index caches, the
    group-key table name, a dictionary for the distinct keys and a mask (or None), and
    return the statistic per row (per group for gp), filling the caches and the
    dictionary. ``merge(df_L, df_R, left_on, right_on, col)`` returns ``col`` of
    ``df_R`` for every row of ``df_L`` (a left join keeping the left order, NaN or null
    where no key matches). ``merge_roll`` returns a rolling statistic of ``df_R``'s rows
    seen from each row of ``df_L``. Errors of the kernels (types, lengths, unknown
    statistics) propagate as TypeError, ValueError or KeyError.

    Attributes
    ----------
    op_list : list of str, the operator names.
    name_list : list of str, example definitions.
    """
    op_list: list[str] = ["x", "roll", "agg", "gp", "merge", "merge_roll"]
    name_list: list[str] = get_name_list_example()

    @staticmethod
    def get_op_list() -> list[str]:
        """Checks that ``op_list`` names exactly the operators of the class and
        returns it; raises AssertionError naming the missing and the extra names."""
        return check_op_list(globals()["Cohortix"])

    @staticmethod
    def x(df_keys: pl.DataFrame, /) -> Any:
        """One int32 group id per row of the polars frame of key columns ``df_keys``: equal
        key tuples (nulls equal to nulls) share an id."""
        if df_keys.width and all(dt in _INT_KEY_DTYPES for dt in df_keys.dtypes):
            return _int_key_ids(df_keys)
        return _text_key_ids(df_keys)

    @staticmethod
    def roll(df: pl.DataFrame, keys: list[str], col: list[str], op: str, col_time: str | None, k: Any,
             idx_all_DICT: dict[str, Any], idx_all_p1p2_DICT: dict[str, Any], df_name_keys: str,
             a_keys_DICT: dict[str, Any], mask: Any) -> Array:
        """roll, agg or gp statistic ``op`` of ``col`` within the groups of ``keys``. roll takes,
        for each row at time t, the rows of its group whose ``col_time`` lies in (t - k, t].
        Integer times are compared exactly as integers; on a date, datetime or duration column
        the window ``k`` counts in that column's unit (days for a date, the time unit of a
        datetime or duration, such as microseconds for "us")."""
        return Cohortix_master(df, keys, col, op, col_time, k, idx_all_DICT, idx_all_p1p2_DICT, df_name_keys,
                               a_keys_DICT, mask)

    agg = roll
    gp = roll

    @staticmethod
    def merge(df_L: pl.DataFrame, df_R: pl.DataFrame, left_on: str, right_on: str, col: str) -> Array:
        """Column ``col`` of ``df_R`` for every row of ``df_L``: a left join of ``left_on`` on
        ``right_on`` that keeps the left order (NaN or null where no key matches; a null
        key meets the null key), as a numpy array."""
        fast = _merge_by_lookup(df_L, df_R, left_on, right_on, col)
        if fast is not None:
            return fast
        # A null key is a key like any other: a left null meets the right null, as the
        # rows of a null key form one group in the group statistics.
        joined = df_L.join(df_R, left_on=left_on, right_on=right_on, how="left", maintain_order="left",
                           nulls_equal=True)
        return joined[col].to_numpy()

    @staticmethod
    def merge_roll(df_L: pl.DataFrame, keys_L: list[str], col_time_L: str, df_R: pl.DataFrame, keys_R: list[str],
                   col_time_R: str, col: str, op: str, win_k: Any, idx_all_DICT: dict[str, Any],
                   idx_all_p1p2_DICT: dict[str, Any], a_keys_DICT: dict[str, Any], name_L: str = "df_L",
                   name_R: str = "df_R", shift_t: Any = 0, shift_k: int = 0) -> Array:
        """For each row of ``df_L`` at time t, statistic ``op`` of ``col`` over the rows of
        ``df_R`` with the same key whose time lies in (t - shift_t - win_k, t - shift_t],
        leaving out the newest ``shift_k`` of them. Integer times are compared exactly; on a
        date, datetime or duration column ``win_k`` and ``shift_t`` count in that column's unit
        (the left one's, where the two count in different units: both are then compared in the
        finer unit, or refused with ValueError where that cannot hold a time exactly)."""
        return OP_merge_master(df_L, keys_L, col_time_L, df_R, keys_R, col_time_R, col, op, win_k, idx_all_DICT,
                               idx_all_p1p2_DICT, a_keys_DICT, name_L=name_L, name_R=name_R, shift_t=shift_t,
                               shift_k=shift_k)
