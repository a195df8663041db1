"""Group kernels of the group family: the grouping of one key column, cached per
group-key table, and the roll, agg and gp statistics over it (C++ in kestrova._kernels).

A grouping holds, per row, the int32 code of its group (groups in ascending key order,
nulls last as one group) and the CSR layout of the rows: int32 row positions sorted by
group (stable) and int64 group offsets; where every group is one run of rows (a panel
stored date by date, keyed by a digest of the date), it holds each group's first row
instead and lays the codes and order out only when they are asked for (agg and gp walk
the runs); where the keys repeat one period of distinct keys (a panel stored date by
date, keyed by item), it holds each group's place in the period, from which the codes
and order follow, laid out likewise only when asked for (a roll on such a panel whose
times rise in row order never asks). ``idx_all_DICT[name]`` keeps the ``Grouping``
(whose ``order`` are the sorted positions) and ``idx_all_p1p2_DICT[name]`` its offsets:
group g covers ``order[offsets[g]:offsets[g + 1]]``. Every use compares the row count,
dtype and a digest of the key column with the cached ones and rebuilds on a mismatch,
so a sorted or rewritten frame never meets a stale grouping. Time orders for roll are
kept under ``"time_order(<name>, <time column>)"``, a key that no group-key table name
can equal (those never hold "("), as a ``TimeOrder``: the order, the digests of both
columns it was sorted from, and its grid (the runs of groups whose rows sit side by
side at every time: a panel stored time-major), worked out once with the order and
valid exactly as long as it is. When such groups only sit side by side in the order of
their first rows, not of their keys, the entry keeps the time order renumbered that way
(``RowsFirst``: order, offsets, grid and the old group of each new one) in place of the
order by key (None then), which is laid out again from it whenever it is asked for. The
runs of groups that share their times without sitting side by side (a panel whose rows
are shuffled), and the plan that moves their rows, are worked out once per time order
and kept as ``SharedRuns`` under ``"roll_shared(<name>, <time column>)"``.

A roll gets all of this as one ``RollLayout`` (order, offsets, times, grid, shared
runs, moves), built through one ``LayoutCache`` (the caller's two cache dicts and the
names of the entries), and hands it to the kernels in one call; the kernels' route
then gives every batch of groups its path (grid, gathered, moved, in place, tile or
piece).

Statistics: NaN and null values are skipped, sums run in float64, rows where the mask
is false enter no statistic (agg still answers every row, gp every group). Results are
float32, except count (rows), nonan (values) and nan (missing values), which are int32.
A group without a value gives NaN (counts 0); std and var have ddof 1 and are NaN under
two values, and NaN (as in numpy) for a group holding an infinity; values too large to
square are scaled by a power of two first; skew and kurt are bias-corrected; zscore is
0 where the group's std is 0; rank is the percentile rank among the group's masked
values, ties averaged, and a row outside the mask is ranked as if it were added to
those values (as a rolling window ranks a row it does not hold), so no rank exceeds 1.
The statistics each family serves, and their result dtypes, are the kernels' list
(``kestrova.core.op._stats``).
"""
import weakref
from collections import namedtuple

import numpy as np
import polars as pl

from kestrova import _kernels
from kestrova.core.op import _stats

_FAMILIES = ("roll", "agg", "gp")


class Grouping:
    """The grouping of one key column: codes, CSR order and offsets, distinct keys.

    Where every group is one run of rows, ``starts`` holds each group's first row; where
    the keys repeat one period, ``period`` holds each group's place in the period (its
    first row). The per-row codes and order of either are laid out only when first asked
    for (None otherwise)."""

    __slots__ = ("_codes", "_order", "offsets", "keys", "n_groups", "n_rows", "fingerprint", "starts", "period")

    def __init__(self, codes, order, offsets, keys, fingerprint, starts=None, period=None):
        self._codes = codes
        self._order = order
        self.offsets = offsets
        self.keys = keys
        self.n_groups = len(offsets) - 1
        self.n_rows = int(offsets[-1])
        self.fingerprint = fingerprint
        self.starts = starts
        self.period = period

    def _lay_out(self):
        if self.period is not None:
            self._codes, self._order = _kernels.group_period_layout(self.period, self.offsets)
        else:
            self._codes, self._order = _kernels.group_runs_layout(self.starts, self.offsets)

    @property
    def codes(self):
        if self._codes is None:
            self._lay_out()
        return self._codes

    @property
    def order(self):
        if self._order is None:
            self._lay_out()
        return self._order

    @property
    def nbytes(self):
        """Bytes held by the per-row and per-group arrays (the distinct keys excluded)."""
        return sum(a.nbytes for a in (self._codes, self._order, self.offsets, self.starts, self.period)
                   if a is not None)

    def first_rows(self):
        """The first row of each group."""
        if self.period is not None:
            return self.period
        return self.order[self.offsets[:-1]]


def _key_image(s):
    """A numeric numpy image of a key column that sorts like it, and its validity
    (uint8, or None without nulls); (None, None) for keys of other types."""
    if s.dtype.is_temporal():
        s = s.to_physical()
    elif s.dtype == pl.Boolean:
        s = s.cast(pl.UInt8)
    if not s.dtype.is_numeric() or s.dtype == pl.Decimal:
        return None, None
    if s.null_count():
        return (np.ascontiguousarray(s.fill_null(0).to_numpy()),
                s.is_not_null().to_numpy().view(np.uint8))
    return np.ascontiguousarray(s.to_numpy()), None


def _fingerprint(s, values, valid):
    if values is None:
        values = np.ascontiguousarray(s.hash(seed=0).to_numpy())
    digest_valid = None if valid is None else _kernels.digest(valid)
    return (len(s), str(s.dtype), _kernels.digest(values), digest_valid)


def _ranked_codes(s):
    """Codes of a key column of any sortable type through a dense rank (text and the like)."""
    ranks = s.rank("dense")
    n_valid_groups = int(ranks.max() or 0)
    codes = (ranks.cast(pl.Int64) - 1).fill_null(n_valid_groups).cast(pl.Int32).to_numpy()
    return np.ascontiguousarray(codes), n_valid_groups + (1 if s.null_count() else 0)


def _build_grouping(s, values, valid, fingerprint):
    runs = None if values is None else _kernels.group_index_runs(values, valid)
    if runs is not None:
        # Every group is one run of rows: its first row stands for its key.
        starts, offsets = runs
        return Grouping(None, None, offsets, s.gather(starts), fingerprint, starts)
    period = None if values is None else _kernels.group_index_period(values, valid)
    if period is not None:
        # The keys repeat one period: each group's place in it stands for its key.
        first, offsets = period
        return Grouping(None, None, offsets, s.gather(first), fingerprint, period=first)
    if values is not None:
        codes, order, offsets = _kernels.group_index(values, valid)
    else:
        codes, n_groups = _ranked_codes(s)
        order, offsets = _kernels.group_csr(codes, n_groups)
    # The first row of each group (stable order) stands for its key.
    keys = s.gather(order[offsets[:-1]])
    return Grouping(codes, order, offsets, keys, fingerprint)


def get_grouping(df, key, name, idx_all_DICT, idx_all_p1p2_DICT):
    """The grouping of column ``key`` of the polars frame ``df``, cached under ``name``.

    Returns a ``Grouping``: ``codes`` (int32 per row), ``order`` (int32 row positions
    sorted by group, stable), ``offsets`` (int64, one more than the groups), ``keys``
    (polars Series of the distinct keys, ascending, nulls last), ``n_groups``. A cached
    grouping is reused only while the row count, dtype and digest of the column match."""
    s = df.get_column(key)
    values, valid = _key_image(s)
    fingerprint = _fingerprint(s, values, valid)
    cached = idx_all_DICT.get(name)
    if (isinstance(cached, Grouping) and cached.fingerprint == fingerprint
            and idx_all_p1p2_DICT.get(name) is cached.offsets):
        return cached
    grouping = _build_grouping(s, values, valid, fingerprint)
    idx_all_DICT[name] = grouping
    idx_all_p1p2_DICT[name] = grouping.offsets
    return grouping


def _time_values(s):
    """A time column as numbers compared in its own representation: (t, valid).

    Float columns give float64 with NaN for nulls; integer, boolean and temporal columns
    give int32 or int64 (the physical integers: a datetime or duration counts in its
    unit, a date in days), nulls as 0 with ``valid`` (uint8, 0 where null), else None.
    uint64 times are shifted by 2^63, which keeps their order and differences."""
    if s.dtype.is_temporal():
        s = s.to_physical()
    if s.dtype == pl.Boolean:
        s = s.cast(pl.Int32)
    if s.dtype.is_float() or not s.dtype.is_integer():
        if s.dtype != pl.Float64:
            s = s.cast(pl.Float64)
        if s.null_count():
            s = s.fill_null(float("nan"))
        return np.ascontiguousarray(s.to_numpy()), None
    valid = None
    if s.null_count():
        valid = np.ascontiguousarray(s.is_not_null().to_numpy()).view(np.uint8)
        s = s.fill_null(0)
    if s.dtype == pl.UInt64:
        t = np.ascontiguousarray(s.to_numpy()).view(np.int64) ^ np.int64(-2**63)
    elif s.dtype in (pl.Int64, pl.UInt32):
        t = np.ascontiguousarray(s.cast(pl.Int64).to_numpy())
    else:
        t = np.ascontiguousarray(s.cast(pl.Int32).to_numpy())
    return t, valid


class RowsFirst(namedtuple("RowsFirst", "order offsets grid perm")):
    """A time order renumbered by the groups' first rows (see ``roll_layout``): its order
    and offsets, its grid runs, and ``perm``, the group by key of each new group."""

    __slots__ = ()


class TimeOrder:
    """A time order as it is kept under ``"time_order(<name>, <time column>)"``.

    ``order``: the rows sorted by group (by key), then time, or None where only the
    renumbered order is kept (it is laid out again from that one when asked for);
    ``fingerprint``: the digests of the key and time columns it was sorted from; ``grid``:
    its grid runs (None: worked out again with the order by key when that is asked for);
    ``renumbered``: None until a roll asked for it, then ``()`` where renumbering brings
    no grid rows, else the ``RowsFirst`` order a roll takes. The arrays stay read-only:
    each vouches for the others as built. Read by position it is the tuple
    (order, fingerprint, grid[, renumbered]), the last only once worked out."""

    __slots__ = ("order", "fingerprint", "grid", "renumbered")

    def __init__(self, order, fingerprint, grid, renumbered=None):
        self.order = order
        self.fingerprint = fingerprint
        self.grid = grid
        self.renumbered = renumbered
        for a in (order, grid) + tuple(renumbered or ()):
            if isinstance(a, np.ndarray):
                a.flags.writeable = False

    def _fields(self):
        head = (self.order, self.fingerprint, self.grid)
        return head if self.renumbered is None else head + (self.renumbered,)

    def __len__(self):
        return len(self._fields())

    def __getitem__(self, i):
        return self._fields()[i]


class SharedRuns:
    """What a roll keeps for one time order under ``"roll_shared(<name>, <time column>)"``:
    ``runs``, the runs of groups that share their times where their rows do not sit side
    by side (None where the groups lying in place are read there instead); ``moves``,
    ``[]`` until the plan that moves their rows is worked out, then ``[plan]`` (None: not
    worth it); and ``in_place``, the runs of groups whose rows lie in place, each ending
    where a group's times differ from the one before (``_kernels.roll_in_place_runs``;
    None where none are read in place), so that no later call checks their rows again,
    nor the times of the groups of one run, which are fed to the lane kernels together. ``order_ref``, a weak reference to the order
    they belong to, lets them go with it. Read by position: (order_ref, runs, moves)."""

    __slots__ = ("order_ref", "runs", "moves", "in_place")

    def __init__(self, order, runs, in_place=None):
        self.order_ref = weakref.ref(order)
        self.runs = runs
        self.moves = []
        self.in_place = in_place
        for a in (runs, in_place):
            if a is not None:
                a.flags.writeable = False

    def belongs_to(self, order):
        return self.order_ref() is order

    def __len__(self):
        return 3

    def __getitem__(self, i):
        return (self.order_ref, self.runs, self.moves)[i]


class LayoutCache:
    """Where what is built for one grouping (kept under ``name``) and time column is kept:
    the caller's two cache dicts, ``entries`` (what is kept, by cache name) and
    ``offsets`` (the group offsets each entry goes with)."""

    __slots__ = ("name", "col_time", "entries", "offsets")

    def __init__(self, name, col_time, idx_all_DICT, idx_all_p1p2_DICT):
        self.name = name
        self.col_time = col_time
        self.entries = idx_all_DICT
        self.offsets = idx_all_p1p2_DICT

    @property
    def time_key(self):
        return _time_key(self.name, self.col_time)

    def time_order(self):
        """The kept TimeOrder, or None."""
        entry = self.entries.get(self.time_key)
        return entry if isinstance(entry, TimeOrder) else None

    def keep_time_order(self, entry, offsets):
        self.entries[self.time_key] = entry
        self.offsets[self.time_key] = offsets

    def shared(self, order):
        """The SharedRuns kept for this very order, or None."""
        entry = self.entries.get(_shared_key(self.name, self.col_time))
        return entry if isinstance(entry, SharedRuns) and entry.belongs_to(order) else None

    def keep_shared(self, entry):
        self.entries[_shared_key(self.name, self.col_time)] = entry


class RollLayout:
    """The layout a rolling statistic within one table runs on, as the route of the
    kernels takes it: ``order`` and ``offsets`` (the time order, renumbered where that
    lays out more rows as a grid), the times ``t`` and their validity ``valid`` (as
    ``_time_values`` gives them), ``grid`` (its grid runs), ``shared`` (the runs of
    groups that share their times elsewhere, or None) and ``moves`` (the plan that moves
    their rows, or None), ``in_place`` (the runs of groups lying in place, or None: each
    batch read in place is then checked), and the ``grouping`` it was built on. Every
    field is worked out once per time order and kept with it."""

    __slots__ = ("order", "offsets", "t", "valid", "grid", "shared", "moves", "in_place", "grouping")

    def __init__(self, order, offsets, times, grid, grouping):
        self.order = order
        self.offsets = offsets
        self.t, self.valid = times
        self.grid = grid
        self.grouping = grouping
        self.shared = self.moves = self.in_place = None

    @property
    def times(self):
        return self.t, self.valid

    def roll(self, stat, x, y, k, mask, shift_t=0.0, shift_k=0):
        """The kernel's values of ``stat`` over this layout (counts as int32)."""
        if self.t.dtype == np.float64:
            return _kernels.roll_stat(stat, x, y, self.t, self.order, self.offsets, float(k), mask, self.grid,
                                      self.shared, self.moves, shift_t, int(shift_k), True, self.in_place)
        return _kernels.roll_stat_int(stat, x, y, self.t, self.valid, self.order, self.offsets, float(k), mask,
                                      self.grid, self.shared, self.moves, shift_t, int(shift_k), True, self.in_place)


def get_time_order(df, key, col_time, name, idx_all_DICT, idx_all_p1p2_DICT):
    """Rows sorted by group, then by ``col_time`` within each group (stable, no time last).

    Returns (order int64[n], offsets int64[G+1], t in row order: float64, or int32/int64
    for integer and temporal columns as ``_time_values`` gives them). The order is cached
    under the name and the time column, checked against both columns' digests."""
    order, grouping, times = time_order_grouping(df, key, col_time, name, idx_all_DICT, idx_all_p1p2_DICT)
    return order, grouping.offsets, times[0]


def time_order_grouping(df, key, col_time, name, idx_all_DICT, idx_all_p1p2_DICT, times=None, grouping=None):
    """As ``get_time_order``, returning (order, Grouping, (t, valid)). ``times``: the
    time column already turned into numbers by ``_time_values`` (skips doing it again);
    ``grouping``: the one ``get_grouping`` just gave for this key (skips checking it again)."""
    return time_order_layout(df, key, col_time, name, idx_all_DICT, idx_all_p1p2_DICT, times, grouping)[:3]


def time_order_layout(df, key, col_time, name, idx_all_DICT, idx_all_p1p2_DICT, times=None, grouping=None,
                      by_key=True, shared_out=None):
    """As ``time_order_grouping``, returning (order, Grouping, (t, valid), grid): grid,
    the runs of groups laid out as a grid (``_kernels.roll_grid``), is worked out with the
    order and cached with it, so it holds exactly as long as the order does. ``by_key``
    False (``roll_layout``): order is None where the entry keeps only the renumbered
    order (the caller takes that one), rather than laid out again by key; and a fresh
    entry of times that already rise in row order is built renumbered straight away.
    ``shared_out``: a list that gets (order, runs) when the order is sorted afresh, runs
    as ``shared_runs`` takes them."""
    cache = LayoutCache(name, col_time, idx_all_DICT, idx_all_p1p2_DICT)
    return _time_order_layout(df, key, cache, times, grouping, by_key, shared_out)


def _time_order_layout(df, key, cache, times=None, grouping=None, by_key=True, shared_out=None):
    """``time_order_layout`` over the caches of ``cache`` (a LayoutCache)."""
    if grouping is None:
        grouping = get_grouping(df, key, cache.name, cache.entries, cache.offsets)
    if times is None:
        times = _time_values(df.get_column(cache.col_time))
    t, valid = times
    fingerprint = (grouping.fingerprint, str(t.dtype), _kernels.digest(t),
                   None if valid is None else _kernels.digest(valid))
    cached = cache.time_order()
    if cached is not None and cached.fingerprint == fingerprint:
        order, grid = cached.order, cached.grid
        if order is None and by_key:
            order = _order_by_key(cached.renumbered, grouping.offsets)
            if grid is None:
                grid = _kernels.roll_grid(t, valid, order, grouping.offsets)
                grid.flags.writeable = False
        return order, grouping, times, grid
    order = None
    if not by_key:
        built = _rows_first_entry(grouping, times, fingerprint)
        if built is not None:
            cache.keep_time_order(built, grouping.offsets)
            return built.order, grouping, times, built.grid
    grid = None
    if by_key and grouping.period is not None:
        # Times that rise in row order give the order by key and its grid from the period.
        built = _kernels.time_order_period(grouping.period, grouping.offsets, t, valid, by_key=True)
        if built is not None:
            order, grid = built[0], built[4]
    if order is None and shared_out is not None:
        # The sort tells on its way which groups share their times (see shared_runs).
        order, shared = _time_order(grouping, t, valid, shared=True)
        if shared is not None:
            shared.flags.writeable = False
            shared_out.append((order, shared))
    elif order is None:
        order = _time_order(grouping, t, valid)
    entry = TimeOrder(order, fingerprint, _grid_of(grid, t, valid, order, grouping.offsets))
    cache.keep_time_order(entry, grouping.offsets)
    return order, grouping, times, entry.grid


def _time_order(grouping, t, valid, shared=False):
    """``_kernels.time_order`` of the grouping; groups that are runs of rows whose times
    already rise are laid out from their runs, without the grouping's order."""
    if grouping.starts is not None:
        built = _kernels.time_order_runs(grouping.starts, grouping.offsets, t, valid, shared=shared)
        if built is not None:
            return built
    return _kernels.time_order(grouping.order, grouping.offsets, t, valid, shared=shared)


def _parse_op(op):
    family, _, stat = str(op).partition("_")
    known = tuple(s for s in _stats.names() if any(_stats.serves(f, s) for f in _FAMILIES))
    if family not in _FAMILIES or stat not in known:
        raise ValueError("unknown group operator %r: expected roll_, agg_ or gp_ and one of %s"
                         % (op, ", ".join(known)))
    if not _stats.serves(family, stat):
        if family == "gp" and stat in _stats.PER_ROW_ONLY:
            raise ValueError("gp_%s is not a per-group statistic" % stat)
        raise ValueError("%s_%s: %s does not serve the statistic %r" % (family, stat, family, stat))
    return family, stat


def _mask_bytes(mask, n):
    if mask is None:
        return None
    m = np.asarray(mask).reshape(-1)
    if len(m) != n:
        raise ValueError("mask has %d entries but the frame has %d rows" % (len(m), n))
    if m.dtype != np.bool_:
        m = m.astype(bool)
    return np.ascontiguousarray(m).view(np.uint8)


def _value_array(s, stat):
    """A value column as float32/float64 numpy (nulls as NaN). Columns that are not
    numbers serve the counting statistics only, through their nulls."""
    dt = s.dtype
    if dt in (pl.Float32, pl.Float64):
        if s.null_count():
            s = s.fill_null(float("nan"))
        return np.ascontiguousarray(s.to_numpy())
    if dt.is_temporal():
        return _value_array(s.to_physical().cast(pl.Float64), stat)
    if dt.is_numeric() or dt == pl.Boolean:
        return _value_array(s.cast(pl.Float64), stat)
    if stat in _stats.COUNTS:
        return np.where(s.is_null().to_numpy(), np.float32("nan"), np.float32(0))
    raise TypeError("column %r of dtype %s has no numbers for statistic %r" % (s.name, dt, stat))


def _value_arrays(df, cols, stat):
    n_wanted = 2 if stat in _stats.TWO_COLUMNS else 1
    if len(cols) == 0 and stat == "count":
        return np.zeros(df.height, dtype=np.float32), None
    if len(cols) != n_wanted:
        raise ValueError("statistic %r takes %d value column(s), got %d: %r"
                         % (stat, n_wanted, len(cols), list(cols)))
    arrays = [_value_array(df.get_column(c), stat) for c in cols]
    if len(arrays) == 1:
        return arrays[0], None
    x, y = arrays
    if x.dtype != y.dtype:
        x, y = x.astype(np.float64), y.astype(np.float64)
    return x, y


def Cohortix_master(df, keys, col, op, col_time, k, idx_all_DICT, idx_all_p1p2_DICT,
                    df_name_keys, a_keys_DICT, mask):
    """roll, agg or gp statistic ``op`` ("<family>_<stat>") of the value columns ``col``
    within the groups of the one key in ``keys``; roll takes the rows of the row's group
    whose ``col_time`` lies in (t - k, t].

    Returns one value per row of ``df`` (roll, agg) or per distinct key (gp, in the
    order of ``a_keys_DICT[df_name_keys]``): float32, int32 for count, nonan and nan.
    The grouping is cached under ``df_name_keys`` and the distinct keys are listed in
    ``a_keys_DICT[df_name_keys]`` as ``{key: array}``."""
    family, stat = _parse_op(op)
    keys = list(keys)
    if len(keys) != 1:
        raise ValueError("group statistics take exactly one key column, got %r" % (keys,))
    key = keys[0]
    cols = [col] if isinstance(col, str) else list(col)
    mask_u8 = _mask_bytes(mask, df.height)
    x, y = _value_arrays(df, cols, stat)
    grouping = get_grouping(df, key, df_name_keys, idx_all_DICT, idx_all_p1p2_DICT)
    a_keys_DICT[df_name_keys] = {key: grouping.keys.to_numpy()}
    if family == "roll":
        return _roll(df, key, stat, x, y, col_time, k, idx_all_DICT, idx_all_p1p2_DICT,
                     df_name_keys, mask_u8, grouping)
    # A grouping has no empty group: as many groups as rows means one row each.
    one_row_each = grouping.n_groups == grouping.n_rows
    if grouping.starts is not None and not _has_a_large_group(grouping):
        # Groups that are runs of rows are walked one by one, from their first rows.
        return _kernels.group_stat(stat, x, y, None, None, grouping.offsets, mask_u8, family == "agg",
                                   one_row_each, grouping.starts)
    return _kernels.group_stat(stat, x, y, grouping.codes, grouping.order, grouping.offsets,
                               mask_u8, family == "agg", one_row_each)


def _has_a_large_group(grouping):
    """Whether a group is large enough to keep one thread busy while the others wait
    (over 2**15 rows and a sixteenth of the table): the rows are streamed then."""
    largest = int(np.diff(grouping.offsets).max()) if grouping.n_groups else 0
    return largest > 1 << 15 and largest * 16 > grouping.n_rows


def _rows_first_entry(grouping, times, fingerprint):
    """The time order entry built renumbered straight away, where the times already
    rise in row order: what ``rows_first_layout`` leaves from the order by key, without
    that order ever being laid out. A grid run needs groups whose first rows follow one
    another, so the grid by key is known without its order where no two groups
    neighbouring by key start on neighbouring rows (none), or it is None (worked out
    with the order by key when that is asked for) where the renumbered order is a grid
    over every row and some group has no such neighbour (the grid by key then leaves
    it out, so the renumbered order is the better one). Where neither holds, the entry
    is built by key first, and the order by key is returned in its place (laid out from
    the renumbered one, or that one itself where the groups already come by their first
    rows), with its grid; None where the times do not rise in row order. A grouping by
    period gives the renumbered order and both grids from one pass over the times,
    without its order by key."""
    t, valid = times
    grid2 = grid_by_key = None
    if grouping.period is not None:
        built = _kernels.time_order_period(grouping.period, grouping.offsets, t, valid)
        if built is None:
            return None
        order2, offsets2, perm, grid2, grid_by_key = built
    else:
        if grouping.starts is not None and not _kernels.times_rise(t, valid):
            return None  # told without laying out the grouping's order
        built = _kernels.time_order_rows_first(grouping.order, grouping.offsets, t, valid)
        if built is None:
            return None
        order2, offsets2, perm = built
    if perm is None:
        # The groups already come by their first rows: this is the order by key, and
        # nothing is left to renumber.
        return TimeOrder(order2, fingerprint, _grid_of(grid_by_key, t, valid, order2, offsets2), ())
    first = grouping.first_rows()
    follows = first[1:] == first[:-1] + 1
    renumbered = RowsFirst(order2, offsets2, _grid_of(grid2, t, valid, order2, offsets2), perm)
    rows2 = _grid_rows(renumbered.grid, offsets2)
    if not follows.any():
        grid = np.empty(0, dtype=np.int64)
    elif rows2 == grouping.n_rows and bool(np.any(~(np.r_[False, follows] | np.r_[follows, False]))):
        grid = None
    else:
        order = _order_by_key(renumbered, grouping.offsets)
        return TimeOrder(order, fingerprint, _grid_of(grid_by_key, t, valid, order, grouping.offsets))
    if rows2 == 0:
        return TimeOrder(_order_by_key(renumbered, grouping.offsets), fingerprint, grid, ())
    return TimeOrder(None, fingerprint, grid, renumbered)


def _grid_of(grid, t, valid, order, offsets):
    """grid where it is known already, else the grid runs of this order."""
    return _kernels.roll_grid(t, valid, order, offsets) if grid is None else grid


def _order_by_key(renumbered, offsets):
    """The time order by key laid out again from the renumbered one: each group's rows
    copied back to its own place."""
    perm = renumbered.perm
    back = np.empty_like(perm)
    back[perm] = np.arange(len(perm), dtype=perm.dtype)
    order, offsets_back = _kernels.group_segments(renumbered.order, renumbered.offsets, back)
    if not np.array_equal(offsets_back, offsets):
        raise RuntimeError("the renumbered time order no longer fits its grouping")
    order.flags.writeable = False
    return order


def roll_layout(df, key, col_time, name, idx_all_DICT, idx_all_p1p2_DICT, times=None, grouping=None,
                shared_out=None):
    """The layout a rolling statistic within one table runs on: (order, offsets, (t, valid),
    grid, Grouping), as ``RollLayout.of`` gives it without its shared runs."""
    layout = roll_layout_of(df, key, LayoutCache(name, col_time, idx_all_DICT, idx_all_p1p2_DICT), times, grouping,
                          shared_out)
    return layout.order, layout.offsets, layout.times, layout.grid, layout.grouping


def roll_layout_of(df, key, cache, times=None, grouping=None, shared_out=None):
    """The RollLayout of a rolling statistic within one table (without its shared runs).
    A rolling value depends only on the rows of its group and their times, not on how
    the groups are numbered: when the groups laid out as a grid only come side by side
    in the order of their first rows (ids that sort by a digest of the key, say), the
    time order is renumbered that way and cached in place of the order by key, checked
    with the same digests."""
    order, grouping, times, grid = _time_order_layout(df, key, cache, times, grouping, False, shared_out)
    return _renumbered_layout(cache, order, grouping, times, grid)


def rows_first_layout(name, col_time, idx_all_DICT, idx_all_p1p2_DICT, order, grouping, times, grid):
    """``roll_layout`` from what ``time_order_layout`` just gave for this name and time
    (order None: the entry keeps the renumbered order only)."""
    layout = _renumbered_layout(LayoutCache(name, col_time, idx_all_DICT, idx_all_p1p2_DICT), order, grouping,
                                times, grid)
    return layout.order, layout.offsets, layout.times, layout.grid, layout.grouping


def _renumbered_layout(cache, order, grouping, times, grid):
    """The RollLayout from what ``_time_order_layout`` just gave for this cache (order
    None: the entry keeps the renumbered order only). The renumbered order goes into the
    time order's own entry, so it lives and goes exactly as that does; ``()`` there once
    worked out and not better than the order by key."""
    entry = cache.time_order()
    renumbered = entry.renumbered
    if renumbered is None:
        renumbered = ()
        # Renumbering pays only where it brings groups side by side that can make a grid;
        # told from the groups' first rows, without the copy of the order it lays out.
        may_pay = _kernels.renumbering_may_grid(order, grouping.offsets)
        built = _kernels.groups_by_first_row(order, grouping.offsets) if may_pay else None
        if built is not None:
            order2, offsets2, perm = built
            grid2 = _kernels.roll_grid(times[0], times[1], order2, offsets2)
            # kept only where it lays out more rows as a grid than the order by key does
            if _grid_rows(grid2, offsets2) > _grid_rows(grid, grouping.offsets):
                renumbered = RowsFirst(order2, offsets2, grid2, perm)
        # The order by key gives way to the renumbered one: it is laid out again from
        # it when asked for.
        cache.entries[cache.time_key] = TimeOrder(None if renumbered else entry.order, entry.fingerprint,
                                                  entry.grid, renumbered)
    if renumbered:
        return RollLayout(renumbered.order, renumbered.offsets, times, renumbered.grid, grouping)
    return RollLayout(order, grouping.offsets, times, grid, grouping)


def cached_time_order(name, col_time, idx_all_DICT, idx_all_p1p2_DICT):
    """(order, offsets) of the time order that a roll on the grouping ``name`` and this
    time column has just cached (the renumbered one where that is kept), read as it is
    kept, without checking it against the columns again; None where none is kept."""
    cache = LayoutCache(name, col_time, idx_all_DICT, idx_all_p1p2_DICT)
    entry = cache.time_order()
    if entry is None:
        return None
    if entry.renumbered:
        return entry.renumbered.order, entry.renumbered.offsets
    if entry.order is None:
        return None
    return entry.order, cache.offsets[cache.time_key]


def _grid_rows(grid, offsets):
    g = np.asarray(grid).reshape(-1, 2)
    return int((offsets[g[:, 1]] - offsets[g[:, 0]]).sum()) if len(g) else 0


def _time_key(name, col_time):
    return "time_order(%s, %s)" % (name, col_time)


def _shared_key(name, col_time):
    return "roll_shared(%s, %s)" % (name, col_time)


def cache_names(name, col_time=None):
    """The names under which the caches keep what is built for the grouping ``name``:
    the grouping itself, and with a time column its time order and shared runs."""
    if col_time is None:
        return (name,)
    return (name, _time_key(name, col_time), _shared_key(name, col_time))


def with_shared_runs(layout, cache, sorted_with=()):
    """The layout with the runs of groups that share their times where their rows do not
    sit side by side (``_kernels.roll_plan``; None where the grid holds every row), and
    the plan that moves their rows: worked out once per time order and kept as a
    SharedRuns, which goes with that order. ``sorted_with``: what the time order put in
    its ``shared_out``: a time order sorted group by group comes with its runs, which
    leave out the groups holding rows without a time (their rows are then read with
    their times and compared as they are)."""
    order, offsets = layout.order, layout.offsets
    if _grid_rows(layout.grid, offsets) == len(order):
        return layout
    kept = cache.shared(order)
    if kept is None:
        # One call works out the runs lying in place, the shared runs (unless the former
        # leave them out) and whether moving the latter's rows pays.
        given = next((runs for o, runs in sorted_with if o is order), None)
        in_place, shared, moves = _kernels.roll_plan(layout.t, layout.valid, order, offsets, layout.grid, given,
                                                     _MOVES_SHARE)
        kept = SharedRuns(order, shared, in_place)
        if shared is not None and len(shared):
            kept.moves.append(moves)
        cache.keep_shared(kept)
    layout.shared, layout.in_place = kept.runs, kept.in_place
    layout.moves = kept.moves[0] if kept.moves else None
    return layout


# Fewest rows of the table, as a fraction, that shared runs must hold to be moved
# through a plan (2 bytes a row of the table, 2 a row moved) rather than read through
# the order (``_kernels.roll_plan``'s moves_share).
_MOVES_SHARE = 1 / 8


def _roll(df, key, stat, x, y, col_time, k, idx_all_DICT, idx_all_p1p2_DICT, name, mask_u8, grouping):
    cache = LayoutCache(name, col_time, idx_all_DICT, idx_all_p1p2_DICT)
    sorted_with = []
    layout = roll_layout_of(df, key, cache, grouping=grouping, shared_out=sorted_with)
    with_shared_runs(layout, cache, sorted_with)
    return _stats.as_result(stat, layout.roll(stat, x, y, k, mask_u8))
