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
group g covers ``order[offsets[g]:offsets[g + 1]]``. Every entry keeps the columns it
was built from and is used only while the frame still holds them (the same buffers, or
else the same digests: ``_column_source``), so a sorted or rewritten frame never meets a
stale grouping, and a cached call reads no key or time value. Time orders for roll are
kept under ``"time_order(<name>, <time column>)"``, a key that no group-key table name
can equal (those never hold "("), as a ``TimeOrder``: the order, both columns it was
sorted from, and its grid (the runs of groups whose rows sit side by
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
names of the entries): whatever of it is missing or no longer belongs to its columns is
built by one call, ``_kernels.roll_prepare``, which also decides which layout a roll
takes (renumbered or not, runs in place, shared runs, moves); Python keeps the results
and the columns they were built from. The layout goes to the kernels in one call; the kernels' route then
gives every batch of groups its path (grid, gathered, moved, in place, tile or piece).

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
from typing import TYPE_CHECKING

import numpy as np
import polars as pl
import pyarrow as pa

from kestrova import _kernels
from kestrova.core.op import _errors, _stats
from kestrova.core.op._column_source import ColumnSource
from kestrova.core.op._numeric import span_number

if TYPE_CHECKING:
    from kestrova._typing import Array

_FAMILIES = ("roll", "agg", "gp")
_NEWEST = pl.CompatLevel.newest()
_STRING_VIEW = pa.string_view()


class Grouping:
    """The grouping of one key column: codes, CSR order and offsets, distinct keys.

    Where every group is one run of rows, ``starts`` holds each group's first row; where
    the keys repeat one period, ``period`` holds each group's place in the period (its
    first row). The per-row codes and order of either are laid out only when first asked
    for (None otherwise). ``tables`` notes the key tables found to hold these keys, by
    name, with the key columns they held then (``Evalon`` keeps it)."""

    __slots__ = ("_codes", "_order", "offsets", "keys", "n_groups", "n_rows", "source", "starts", "period",
                 "tables")

    def __init__(self, codes, order, offsets, keys, source, starts=None, period=None):
        self._codes = codes
        self._order = order
        self.offsets = offsets
        self.keys = keys
        self.n_groups = len(offsets) - 1
        self.n_rows = int(offsets[-1])
        self.source = source
        self.starts = starts
        self.period = period
        self.tables = {}

    def _lay_out(self):
        if self.period is not None:
            self._codes, self._order = _kernels.group_period_layout(self.period, self.offsets)
        else:
            # groups given as runs: ``starts`` is set wherever ``period`` is not
            self._codes, self._order = _kernels.group_runs_layout(
                self.starts, self.offsets)  # pyright: ignore[reportArgumentType]

    # The arrays are laid out on first use; the checker keeps the None of the test
    # across the call that lays them out.
    @property
    def codes(self) -> "Array":
        if self._codes is None:
            self._lay_out()
        return self._codes  # pyright: ignore[reportReturnType]

    @property
    def order(self) -> "Array":
        if self._order is None:
            self._lay_out()
        return self._order  # pyright: ignore[reportReturnType]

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


def _fingerprint(s, values=None, valid=None):
    """Row count, dtype and digests of a key column (its values as ``_key_image`` gives
    them, or their hashes where it gives none)."""
    if values is None:
        values, valid = _key_image(s)
    if values is None:
        values = np.ascontiguousarray(s.hash(seed=0).to_numpy())
    digest_valid = None if valid is None else _kernels.digest(valid)
    return (len(s), str(s.dtype), _kernels.digest(values), digest_valid)


def _ranked_codes(s):
    """Int32 codes of a key column of any sortable type (text and the like) through a
    dense rank, nulls last; texts are ranked in C++ from the column's own buffers. They
    go to the grouping as an integer key does, so that it finds the runs and periods in
    them that it finds there (one pass over the groups instead of a sort of the rows)."""
    if s.dtype == pl.String:
        chunks = _view_chunks(s)
        if chunks is not None:
            return _kernels.text_view_codes(chunks)[0]
        # A layout the kernel does not read: each text looked up among the sorted
        # distinct texts, a hash a row, where the rank sorts every row (ten times slower
        # on rows out of order).
        distinct = s.unique().drop_nulls().sort()
        ranks = s.cast(pl.Enum(distinct)).to_physical()
        ranks, first = (ranks.fill_null(len(distinct)) if ranks.null_count() else ranks), 0
    else:
        ranks = s.rank("dense")
        ranks, first = (ranks.fill_null(int(ranks.max() or 0) + 1) if ranks.null_count() else ranks), 1
    return np.subtract(ranks.to_numpy(), first, out=np.empty(len(ranks), np.int32), casting="unsafe")


def _view_chunks(s):
    """The chunks of a text column as ``_kernels.text_view_codes`` reads them: the buffers
    of their Arrow view arrays, lent without a copy (the frame library keeps its texts in
    that layout and exports it as it is); None where a chunk comes in another layout."""
    chunks = []
    for chunk in (s.get_chunks() if s.n_chunks() > 1 else (s,)):
        a = chunk.to_arrow(compat_level=_NEWEST)
        if a.type != _STRING_VIEW:
            return None
        validity, views, *data = a.buffers()
        chunks.append((_lent_bytes(views), _lent_bytes(validity) if a.null_count else None, a.offset, len(a),
                       [_lent_bytes(b) for b in data]))
    return chunks


def _lent_bytes(buffer):
    return np.empty(0, np.uint8) if buffer is None else np.frombuffer(buffer, np.uint8)


def _key_source(s):
    return ColumnSource(s, _fingerprint)


def _build_grouping(s):
    key, valid = _key_image(s)
    if key is None:
        key = _ranked_codes(s)
    return _grouping_of(s, _key_source(s), *_kernels.group_prepare(key, valid, -1))


def _grouping_of(s, source, codes, order, offsets, starts, period):
    # Each group's first row (stable order) stands for its key: the run's first row, the
    # place in the period, or the first of its sorted rows.
    first = starts if starts is not None else period if period is not None else order[offsets[:-1]]
    return Grouping(codes, order, offsets, s.gather(first), source, starts, period)


def get_grouping(df, key, name, idx_all_DICT, idx_all_p1p2_DICT):
    """The grouping of column ``key`` of the polars frame ``df``, cached under ``name``.

    Returns a ``Grouping``: ``codes`` (int32 per row), ``order`` (int32 row positions
    sorted by group, stable), ``offsets`` (int64, one more than the groups), ``keys``
    (polars Series of the distinct keys, ascending, nulls last), ``n_groups``. A cached
    grouping is reused only while the frame still holds the column it was built from."""
    s = df.get_column(key)
    cached = idx_all_DICT.get(name)
    if (isinstance(cached, Grouping) and idx_all_p1p2_DICT.get(name) is cached.offsets
            and cached.source.holds(s)):
        return cached
    grouping = _build_grouping(s)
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


def _times_digest(times):
    t, valid = times
    return (len(t), str(t.dtype), _kernels.digest(t), None if valid is None else _kernels.digest(valid))


def _time_digest(s):
    return _times_digest(_time_values(s))


class RowsFirst(namedtuple("RowsFirst", "order offsets grid perm")):
    """A time order renumbered by the groups' first rows (see ``prepare_layout``): its order
    and offsets, its grid runs, and ``perm``, the group by key of each new group."""

    __slots__ = ()


class TimeOrder:
    """A time order as it is kept under ``"time_order(<name>, <time column>)"``.

    ``order``: the rows sorted by group (by key), then time, or None where only the
    renumbered order is kept (it is laid out again from that one when asked for);
    ``sources``: the key and time columns it was sorted from (``ColumnSource``); ``grid``:
    its grid runs (None: worked out again with the order by key when that is asked for);
    ``renumbered``: None until a roll asked for it, then ``()`` where renumbering brings
    no grid rows, else the ``RowsFirst`` order a roll takes. The arrays stay read-only:
    each vouches for the others as built. Read by position it is the tuple
    (order, sources, grid[, renumbered]), the last only once worked out."""

    __slots__ = ("order", "sources", "grid", "renumbered")

    def __init__(self, order, sources, grid, renumbered=None):
        self.order = order
        self.sources = sources
        self.grid = grid
        self.renumbered = renumbered
        for a in (order, grid) + tuple(renumbered or ()):
            if isinstance(a, np.ndarray):
                a.flags.writeable = False

    def _fields(self):
        head = (self.order, self.sources, self.grid)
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

    def attach(self, shared):
        """Takes the runs and the plan a SharedRuns keeps for this layout's order."""
        self.shared, self.in_place = shared.runs, shared.in_place
        self.moves = shared.moves[0] if shared.moves else None

    def roll(self, stat, x, y, k, mask, shift_t=0.0, shift_k=0):
        """The kernel's values of ``stat`` over this layout (counts as int32)."""
        if self.t.dtype == np.float64:
            return _kernels.roll_stat(stat, x, y, self.t, self.order, self.offsets, float(k), mask, self.grid,
                                      self.shared, self.moves, shift_t, int(shift_k), True, self.in_place)
        return _kernels.roll_stat_int(stat, x, y, self.t, self.valid, self.order, self.offsets, float(k), mask,
                                      self.grid, self.shared, self.moves, shift_t, int(shift_k), True, self.in_place)


def prepare_layout(df, key, cache, times=None, grouping=None, by_key=False, plan=False, sorted_shared=False):
    """The RollLayout of the key column ``key`` of ``df`` and the time column of ``cache``,
    from what the caches keep where that still belongs to both columns, else from one
    call of ``_kernels.roll_prepare``, which builds what is missing: the grouping, the
    time order, its renumbering and (``plan``) the runs in place, the shared runs and
    their moves. Only once that call has returned does anything go into the caches, so
    a failed call leaves them as they were. ``times``: the time column already turned
    into numbers by ``_time_values`` (skips doing it again); ``grouping``: the one
    ``get_grouping`` just gave for this key (skips checking it again).

    A rolling value depends only on the rows of its group and their times, not on how
    the groups are numbered: when the groups laid out as a grid only come side by side in
    the order of their first rows (ids that sort by a digest of the key, say), the time
    order is renumbered that way and cached in place of the order by key, held as long as
    the same key and time columns are. ``by_key``: the order by key instead (as two tables matched by key
    need it), laid out again from the renumbered one, and not kept, where only that is
    kept; ``plan``: with the runs lying in place, the shared runs and the plan that moves
    their rows; ``sorted_shared``: a fresh sort also tells the shared runs."""
    s = s_time = None
    if df is not None:
        s, s_time = df.get_column(key), df.get_column(cache.col_time)
    if grouping is None:
        kept = cache.entries.get(cache.name)
        if (isinstance(kept, Grouping) and cache.offsets.get(cache.name) is kept.offsets
                and kept.source.holds(s)):
            grouping = kept
    if times is None:
        times = _time_values(s_time)
    t, t_valid = times
    entry = cache.time_order()
    if entry is not None and not _sorted_from(entry, s, grouping, s_time, times):
        entry = None
    if grouping is not None and entry is not None:
        layout = _kept_layout(cache, grouping, times, entry, by_key, plan)
        if layout is not None:
            return layout
    key_image = key_valid = None
    if grouping is None:
        key_image, key_valid = _key_image(s)
        if key_image is None:
            key_image = _ranked_codes(s)
    built = _kernels.roll_prepare(
        key_image, key_valid, -1,
        None if grouping is None else (grouping._codes, grouping._order, grouping.offsets, grouping.starts,
                                       grouping.period),
        t, t_valid, None if entry is None else (entry.order, entry.grid, entry.renumbered), by_key, plan,
        sorted_shared)
    codes, order, offsets, starts, period = built["grouping"]
    if grouping is None:
        grouping = _grouping_of(s, _key_source(s), codes, order, offsets, starts, period)
    elif built["grouping_laid_out"]:
        grouping._codes, grouping._order = codes, order
    if built["time_order_changed"]:
        by_key_order, grid, renumbered = built["time_order"]
        sources = entry.sources if entry is not None else (grouping.source, _time_source(s_time, times))
        entry = TimeOrder(by_key_order, sources, grid, RowsFirst(*renumbered) if renumbered else renumbered)
    order, offsets, grid = built["layout"]
    for a in (order, grid, built["sorted_runs"]):
        if a is not None:
            a.flags.writeable = False
    layout = RollLayout(order, offsets, times, grid, grouping)
    shared = None
    if built["plan"] is not None:
        shared = cache.shared(order)
        if shared is None:
            in_place, runs, moves = built["plan"]
            shared = SharedRuns(order, runs, in_place)
            if runs is not None and len(runs):
                shared.moves.append(moves)
        layout.attach(shared)
    # Nothing above can fail: the caches change together.
    if built["grouping_built"]:
        cache.entries[cache.name] = grouping
        cache.offsets[cache.name] = grouping.offsets
    if built["time_order_built"]:
        cache.keep_time_order(entry, grouping.offsets)
    elif built["time_order_changed"]:
        cache.entries[cache.time_key] = entry
    if shared is not None:
        cache.keep_shared(shared)
    return layout


def _time_source(s_time, times):
    if s_time is None:  # no frame: the digest of the times stands for the column
        return ColumnSource(None, _time_digest, _times_digest(times))
    return ColumnSource(s_time, _time_digest)


def _sorted_from(entry, s, grouping, s_time, times):
    """Whether the kept time order was sorted from the key column ``s`` and the time
    column ``s_time`` (without the frame: from ``grouping``'s key and the ``times``)."""
    key_source, time_source = entry.sources
    if s is None:
        return (key_source is grouping.source or key_source.digest == grouping.source.digest) \
            and time_source.digest == _times_digest(times)
    return key_source.holds(s) and time_source.holds(s_time)


def _kept_layout(cache, grouping, times, entry, by_key, plan):
    """The RollLayout from the kept grouping and time order alone, or None where a step is
    still to be worked out (the order by key, the renumbering, or the plan)."""
    if by_key:
        if entry.order is None:
            return None
        return RollLayout(entry.order, grouping.offsets, times, entry.grid, grouping)
    renumbered = entry.renumbered
    if renumbered is None:
        return None
    if renumbered:
        layout = RollLayout(renumbered.order, renumbered.offsets, times, renumbered.grid, grouping)
    else:
        layout = RollLayout(entry.order, grouping.offsets, times, entry.grid, grouping)
    if plan and _grid_rows(layout.grid, layout.offsets) != len(layout.order):
        shared = cache.shared(layout.order)
        if shared is None:
            return None
        layout.attach(shared)
    return layout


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


def _value_arrays(df, cols, family, stat):
    n_wanted = 2 if stat in _stats.TWO_COLUMNS else 1
    if len(cols) == 0 and stat == "count":
        return np.zeros(df.height, dtype=np.float32), None
    if len(cols) != n_wanted:
        # the arity error of every definition (fe_go puts the definition in front)
        raise _errors.count_error(None, "%s(%s)" % (family, stat), (n_wanted,), len(cols), what="value column")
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
    x, y = _value_arrays(df, cols, family, stat)
    if family == "roll":
        if span_number(k) is None:
            raise TypeError("roll: the window must be a number, got %r" % (k,))
        k = span_number(k)
        cache = LayoutCache(df_name_keys, col_time, idx_all_DICT, idx_all_p1p2_DICT)
        layout = prepare_layout(df, key, cache, plan=True, sorted_shared=True)
        a_keys_DICT[df_name_keys] = {key: layout.grouping.keys.to_numpy()}
        return _stats.as_result(stat, layout.roll(stat, x, y, k, mask_u8))
    grouping = get_grouping(df, key, df_name_keys, idx_all_DICT, idx_all_p1p2_DICT)
    a_keys_DICT[df_name_keys] = {key: grouping.keys.to_numpy()}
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
