"""The warning for a rolling window that can hold no second row: on a datetime or
duration column a window counts in the column's own unit (nanoseconds for a pandas
``datetime64[ns]`` column), so a window meant in days is easily a few nanoseconds. The
smallest step between two times of one group is read from the time order the roll has
just cached, in vectorised chunks (growing from a small first one) that stop as soon as
a step shorter than the window is seen. Relies on numpy, pandas (to write durations) and the group kernels' layout.
"""
import warnings

import numpy as np
import pandas as pd
import polars as pl

from . import _numba

_CHUNK = 1 << 20  # most steps looked at per vectorised pass
_FIRST_CHUNK = 1 << 12


def smallest_step(t, valid, order, offsets, below=None):
    """The smallest positive difference between the times of two rows of one group that
    follow one another in the time order ``order`` (groups at ``offsets``), rows without
    a time left out; None when no group holds two distinct times. With ``below``, the
    scan stops at the first chunk holding a step under it and returns that chunk's
    smallest step."""
    n = len(order)
    starts = np.asarray(offsets[1:-1])  # the first position of every group but the first
    best = None
    lo, size = 0, min(_FIRST_CHUNK, _CHUNK)
    while lo < n - 1:
        # chunks grow from a small one: a window that holds rows is told at once
        hi = min(lo + size, n - 1)  # the steps from position p to p + 1, lo <= p < hi
        rows = order[lo:hi + 1]
        times = t[rows]
        step = times[1:] - times[:-1]
        ok = step > 0
        # a step into the next group is none: its first position p + 1 lies in (lo, hi]
        first = starts[np.searchsorted(starts, lo + 1):np.searchsorted(starts, hi, side="right")]
        ok[first - lo - 1] = False
        if valid is not None:
            has = valid[rows].astype(bool)
            ok &= has[1:] & has[:-1]
        if ok.any():
            m = step[ok].min()
            best = m if best is None else min(best, m)
            if below is not None and best < below:
                return best
        lo, size = hi, min(2 * size, _CHUNK)
    return best


def warn_short_window(definition, df, col_time, k, name, idx_all_DICT, idx_all_p1p2_DICT, stacklevel=2):
    """Warns (UserWarning) when the window ``k`` of a roll on a datetime or duration
    column is no longer than the smallest step between two times of one group: no window
    then holds a row of another time. Other time columns are left alone."""
    dtype = df.get_column(col_time).dtype
    if not isinstance(dtype, (pl.Datetime, pl.Duration)):
        return
    window = float(k)
    if not np.isfinite(window):
        return
    cached = _kept_time_order(_numba.LayoutCache(name, col_time, idx_all_DICT, idx_all_p1p2_DICT))
    if cached is None:
        return
    order, offsets = cached
    t, valid = _numba._time_values(df.get_column(col_time))
    step = smallest_step(t, valid, order, offsets, below=window)
    if step is None or step < window:
        return
    unit = dtype.time_unit
    kind = "datetime" if isinstance(dtype, pl.Datetime) else "duration"
    warnings.warn("%s: the time column %r is a %s in %s, so the window %s spans %s, while the smallest step "
                  "between two times of one group is %s: no window holds a second row (give the window in %s, "
                  "or cast the column to dates for a window in days)"
                  % (definition, col_time, kind, unit, k, _span(window, unit), _span(int(step), unit), unit),
                  UserWarning, stacklevel=stacklevel + 1)


def _kept_time_order(cache):
    """(order, offsets) of the time order that a roll on the cache's grouping and time
    column has just kept (the renumbered one where that is kept), read as it is kept,
    without checking it against the columns again; None where none is kept."""
    entry = cache.time_order()
    if entry is None:
        return None
    if entry.renumbered:
        return entry.renumbered.order, entry.renumbered.offsets
    if entry.order is None:
        return None
    return entry.order, cache.offsets[cache.time_key]


def _span(value, unit):
    """A count of ``unit`` written as a duration, or as the count where none holds it."""
    try:
        return str(pd.Timedelta(value, unit=unit))
    except (OverflowError, ValueError):
        return "%s %s" % (value, unit)
