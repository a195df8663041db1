"""Rolling statistics across two tables: for each row of a left table, a statistic of a
value column of a right table over the right rows with the same key whose time lies in
(t - shift_t - k, t - shift_t], leaving out the newest shift_k of them. Each side is
grouped and time-ordered by the grouping helpers of ``kestrova.core.op._numba`` (cached
in the container's group-index caches under the side's table name), the two key tables
are matched by a join (null keys match null keys), and the windows run in the C++ kernel
``merge_roll_stat``. A left row with a null time, or whose key the right side lacks,
gets NaN (counts: 0); right rows with a null time enter no window. Time columns that count in different units
(a date against a datetime, microseconds against nanoseconds) are compared in the finer one,
the window and shift_t counting in the left column's unit. ``a_keys_DICT``
receives each side's distinct keys as ``{key: array}``, ascending with nulls last, in
the order of the cached grouping. Statistics (``STATS``): those the kernels' registry
serves across tables (mean, std, var, min, max, sum, count, nonan, nan, median, skew,
kurt); counts come back int32. When both sides hold the same key and time rows and
neither shift is set, every window is the row's rolling window, so the in-table rolling
kernel answers (same values and caches, a faster walk)."""
import numpy as np
import polars as pl

from kestrova import _kernels
from kestrova.core.op import _numba, _stats
from kestrova.core.op._numeric import span_number

OP_PREFIX = "merge_roll_"
STATS = _stats.names("merge_roll")


def _statistic(op):
    if not isinstance(op, str) or not op.startswith(OP_PREFIX) or op[len(OP_PREFIX):] not in STATS:
        raise ValueError("merge_roll: unknown operator %r: expected %r and one of %s"
                         % (op, OP_PREFIX, ", ".join(STATS)))
    return op[len(OP_PREFIX):]


def _one_key(keys, side):
    if len(keys) != 1:
        raise ValueError("merge_roll: %s takes exactly one key column, got %r" % (side, list(keys)))
    return keys[0]


def _number(value, name):
    number = span_number(value)
    if number is None:
        raise TypeError("merge_roll: %s must be a number, got %r" % (name, value))
    return number


def _common_key_type(left, right):
    """Both key tables in one dtype, so that the join compares values, not types."""
    if left.dtype == right.dtype:
        return left, right
    if left.dtype.is_numeric() and right.dtype.is_numeric():
        target = pl.Float64 if (left.dtype.is_float() or right.dtype.is_float()) else pl.Int64
        return left.cast(target), right.cast(target)
    try:
        return left, right.cast(left.dtype)
    except Exception as exc:
        raise TypeError("merge_roll: key types %s and %s cannot be matched" % (left.dtype, right.dtype)) from exc


def _match_groups(keys_L, keys_R):
    """Index of the right group holding each left group's key, -1 where none does."""
    left, right = _common_key_type(keys_L, keys_R)
    # Numeric, boolean and temporal keys by their sortable image: NaN meets NaN there,
    # which the join misses on one-row tables.
    left_image, left_valid = _numba._key_image(left)
    if left_image is not None:
        # the right keys have the left keys' dtype now, so an image as well
        found = _kernels.key_lookup(left_image, left_valid,
                                    *_numba._key_image(right))  # pyright: ignore[reportArgumentType]
        if found is not None:
            return found[0]
    joined = pl.DataFrame({"key": left}).join(
        pl.DataFrame({"key": right, "group": np.arange(len(right), dtype=np.int64)}),
        on="key", how="left", maintain_order="left", nulls_equal=True)
    return joined.get_column("group").fill_null(-1).to_numpy().astype(np.int64)


def _same_column(a, b):
    """Whether two polars Series hold the same values (nulls in the same places)."""
    if a is b:
        return True
    if a.dtype != b.dtype or a.len() != b.len() or a.null_count() != b.null_count():
        return False
    if a.null_count() == 0 and a.dtype.is_numeric() and a.n_chunks() == 1 and b.n_chunks() == 1:
        # Columns selected from one stored frame share their buffer: no need to compare.
        # Both views stay alive here, so a copy's address cannot be reused by the other.
        va, vb = a.to_numpy(), b.to_numpy()
        if va.__array_interface__["data"][0] == vb.__array_interface__["data"][0]:
            return True
    return bool(a.equals(b))


def OP_merge_master(df_L, keys_L, col_time_L, df_R, keys_R, col_time_R, col, op, win_k,
                    idx_all_DICT, idx_all_p1p2_DICT, a_keys_DICT, name_L="df_L", name_R="df_R",
                    shift_t=0, shift_k=0):
    stat = _statistic(op)
    k = float(_number(win_k, "the window"))
    shift_t = float(_number(shift_t, "shift_t"))
    if isinstance(shift_k, bool) or not isinstance(shift_k, (int, np.integer)):
        raise TypeError("merge_roll: shift_k must be an integer, got %r" % (shift_k,))
    key_L, key_R = _one_key(keys_L, "the left side"), _one_key(keys_R, "the right side")
    x_R = _numba._value_array(df_R.get_column(col), stat)

    s_key_L, s_key_R = df_L.get_column(key_L), df_R.get_column(key_R)
    s_time_L, s_time_R = df_L.get_column(col_time_L), df_R.get_column(col_time_R)
    scale = _to_finer_unit(s_time_L, s_time_R)
    if scale is not None:
        # The same instants in one unit; the window and shift count in the left column's.
        s_time_L, s_time_R, left_units = scale
        df_L, df_R = df_L.with_columns(s_time_L), df_R.with_columns(s_time_R)
        k, shift_t = k * left_units, shift_t * left_units
    same_time = _same_column(s_time_L, s_time_R)
    same_rows = same_time and _same_column(s_key_L, s_key_R)
    # Equal float times may still differ in bits (-0.0, NaN payloads), and those bits
    # feed the cached digests, so only other time types share one cast.
    t_shared = same_time and not s_time_L.dtype.is_float()

    def side(df, key, col_time, name, times=None):
        cache = _numba.LayoutCache(name, col_time, idx_all_DICT, idx_all_p1p2_DICT)
        layout = _numba.prepare_layout(df, key, cache, times, by_key=True)
        a_keys_DICT[name] = {key: layout.grouping.keys.to_numpy()}
        return layout.order, layout.grouping, layout.times, layout.grid

    # The right side goes first: when both sides share a table name, the left side (the
    # record's own frame) is the one left in the caches and in a_keys_DICT.
    if same_rows:
        # Every row's window is a rolling window within its own group (shifted back by
        # the shifts): the table's own layout, with the runs of groups that share their
        # times and the plan that moves them, serves it as it serves roll.
        times_R = None
        if name_R != name_L:  # the right side's caches and keys are still kept
            times_R = side(df_R, key_R, col_time_R, name_R)[2]
        # one table's own windows: any numbering of its groups gives the same values
        cache_L = _numba.LayoutCache(name_L, col_time_L, idx_all_DICT, idx_all_p1p2_DICT)
        # (unshifted, the caches stay as the general path leaves them: no plan)
        layout = _numba.prepare_layout(df_L, key_L, cache_L, times_R if t_shared else None,
                                       plan=shift_t != 0 or shift_k != 0)
        a_keys_DICT[name_L] = {key_L: layout.grouping.keys.to_numpy()}
        return _stats.as_result(stat, layout.roll(stat, x_R, None, k, None, shift_t, shift_k))

    order_R, groups_R, times_R, grid_R = side(df_R, key_R, col_time_R, name_R)
    order_L, groups_L, times_L, grid_L = side(df_L, key_L, col_time_L, name_L, times_R if t_shared else None)
    (t_R, valid_R), (t_L, valid_L) = times_R, times_L
    if s_time_L.dtype != s_time_R.dtype:
        # uint64 times come shifted by 2^63 to keep their order in int64: put them back
        # before they meet the other side's times.
        t_R = _unshifted(t_R, s_time_R.dtype)
        t_L = _unshifted(t_L, s_time_L.dtype)
    source_group = _match_groups(groups_L.keys, groups_R.keys)
    if t_R.dtype == np.float64 or t_L.dtype == np.float64:
        # Float times on either side: both compared as float64 (the last argument: counts
        # as int32).
        t_R, t_L = _as_float_times(t_R, valid_R), _as_float_times(t_L, valid_L)
        out = _kernels.merge_roll_stat(stat, x_R, t_R, order_R, groups_R.offsets, t_L, order_L, groups_L.offsets,
                                       source_group, k, shift_t, int(shift_k), grid_R, grid_L, True)
    else:
        out = _kernels.merge_roll_stat_int(stat, x_R, t_R, valid_R, order_R, groups_R.offsets, t_L, valid_L,
                                           order_L, groups_L.offsets, source_group, k, shift_t, int(shift_k),
                                           grid_R, grid_L, True)
    return _stats.as_result(stat, out)


# Nanoseconds in a unit of a datetime or duration column, and in a day (a date's unit).
_UNIT_NS = {"ns": 1, "us": 1_000, "ms": 1_000_000}
_DAY_NS = 86_400 * 10**9


def _unit_ns(dtype):
    """Nanoseconds in the unit a date, datetime or duration column counts in; None for
    other columns."""
    if dtype == pl.Date:
        return _DAY_NS
    if isinstance(dtype, (pl.Datetime, pl.Duration)):
        return _UNIT_NS[dtype.time_unit]
    return None


def _to_finer_unit(s_L, s_R):
    """Where the two time columns count in different units (a date against a datetime,
    microseconds against nanoseconds): both as int64 counts of the finer unit and how many
    of those a unit of the left column holds; None where they share their unit (or are
    not temporal). ValueError, naming both columns and units, where a time cannot be
    written exactly in the finer unit (beyond int64)."""
    unit_L, unit_R = _unit_ns(s_L.dtype), _unit_ns(s_R.dtype)
    if unit_L is None or unit_R is None or unit_L == unit_R:
        return None
    finer = min(unit_L, unit_R)
    out = []
    for s in (s_L, s_R):
        factor = (unit_L if s is s_L else unit_R) // finer
        v = s.to_physical().cast(pl.Int64)
        if factor != 1 and v.len() > v.null_count():
            limit = (2**63 - 1) // factor
            if v.max() > limit or v.min() < -limit:
                raise ValueError("merge_roll: the time columns %r (%s) and %r (%s) count in different units, and "
                                 "%r holds times that %s cannot hold exactly"
                                 % (s_L.name, _unit_text(s_L.dtype), s_R.name, _unit_text(s_R.dtype), s.name,
                                    _unit_text(s_L.dtype if unit_L == finer else s_R.dtype)))
            v = v * factor
        out.append(v)
    return out[0], out[1], unit_L // finer


def _unit_text(dtype):
    return "days" if dtype == pl.Date else dtype.time_unit


def _unshifted(t, dtype):
    """A uint64 time column's own values: int64 where they all fit, else float64."""
    if dtype != pl.UInt64:
        return t
    u = (t ^ np.int64(-2**63)).view(np.uint64)
    if len(u) == 0 or u.max() < np.uint64(2**63):
        return u.view(np.int64)
    return u.astype(np.float64)


def _as_float_times(t, valid):
    """Times as float64 with NaN where there is none (float times pass unchanged)."""
    if t.dtype == np.float64 and valid is None:
        return t
    out = t.astype(np.float64)
    if valid is not None:
        out[valid == 0] = np.nan
    return out
