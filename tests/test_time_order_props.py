"""The time order of a grouping against numpy: every integer type as the tables give it
(narrow, wide, unsigned, near the ends of its range, spans on either side of the
widths the sort narrows its keys to), ties, rows without a time, float times with NaN,
-0.0 and infinities; and the runs of groups that share their times, which the sort
finds on its way."""
import numpy as np
import polars as pl
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from kestrova import _kernels
from kestrova.core.op._numba import _time_values

@pytest.fixture
def jobs():
    before = _kernels.get_n_jobs()
    yield _kernels.set_n_jobs
    _kernels.set_n_jobs(before)


INT_TYPES = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64]


def reference_order(codes, t, missing):
    """By group; rows with a time by time, then the rest; each part in row order."""
    key = np.where(missing, np.zeros(1, t.dtype), t)
    return np.lexsort((np.arange(len(t)), key, missing, codes))


def reference_runs(order, offsets, t, missing):
    """The runs [g0, g1) of two or more groups, each with as many rows as the one before
    (two or more), all with a time, and the same sorted times."""
    links = []
    for g in range(1, len(offsets) - 1):
        a, b = order[offsets[g - 1]:offsets[g]], order[offsets[g]:offsets[g + 1]]
        links.append(len(a) == len(b) >= 2 and not missing[a].any() and not missing[b].any()
                     and np.array_equal(t[a], t[b]))
    runs, g = [], 0
    while g < len(offsets) - 1:
        e = g + 1
        while e < len(offsets) - 1 and links[e - 1]:
            e += 1
        if e - g >= 2:
            runs += [g, e]
        g = e
    return runs


def kernel_times(t, missing):
    """The time column as the tables hand it to the kernel."""
    s = pl.Series("t", t)
    if missing is not None and missing.any() and t.dtype.kind != "f":
        s = s.scatter(np.flatnonzero(missing), None)
    return _time_values(s)


def check(codes, t, missing, jobs):
    _, order32, offsets = _kernels.group_index(codes.astype(np.int32))
    tt, valid = kernel_times(t, missing)
    if missing is None:
        missing = np.isnan(t) if t.dtype.kind == "f" else np.zeros(len(t), bool)
    want = reference_order(codes, t, missing)
    for n_jobs in (1, 8):
        jobs(n_jobs)
        got, runs = _kernels.time_order(order32, offsets, tt, valid, shared=True)
        np.testing.assert_array_equal(got, want)
        np.testing.assert_array_equal(_kernels.time_order(order32, offsets, tt, valid), want)
        if runs is not None:  # None: the times rise in row order and nothing was sorted
            assert runs.tolist() == reference_runs(want, offsets, t, missing)


def int_span(dtype):
    """(least, span) of the times: small spans anywhere in the type's range, and spans at
    and just past the widths of 2 and 4 bytes."""
    info = np.iinfo(dtype)
    wide = int(info.max) - int(info.min)
    spans = st.sampled_from([s for s in (0, 1, 3, 40, 0xFFFE, 0xFFFF, 0x10000, 0xFFFFFFFE, 0xFFFFFFFF, 0x100000000)
                             if s <= wide] + [wide])
    return spans.flatmap(lambda span: st.tuples(
        st.sampled_from([int(info.min), int(info.max) - span, 0 if info.min < 0 else int(info.min), None]),
        st.just(span)))


@st.composite
def int_cases(draw):
    dtype = draw(st.sampled_from(INT_TYPES))
    info = np.iinfo(dtype)
    lo, span = draw(int_span(dtype))
    if lo is None:
        lo = draw(st.integers(int(info.min), int(info.max) - span))
    lo = max(int(info.min), min(lo, int(info.max) - span))
    n = draw(st.integers(0, 300))
    n_groups = draw(st.integers(1, 12))
    seed = draw(st.integers(0, 2**32 - 1))
    layout = draw(st.sampled_from(["random", "few", "permuted", "permuted_twice", "rising"]))
    with_nulls = draw(st.booleans())
    rng = np.random.default_rng(seed)
    codes = rng.integers(0, n_groups, n)
    if layout == "few":        # many ties
        picks = np.array([lo, lo + span, lo + span // 2], dtype=object)
        t = picks[rng.integers(0, 3, n)]
    elif layout.startswith("permuted"):
        # each group a permutation of a run of times: every key of its range once (or,
        # with one time written twice, one key twice and one missing)
        t = np.empty(n, dtype=object)
        for g in range(n_groups):
            sel = np.flatnonzero(codes == g)
            base = lo + int(rng.integers(np.uint64(0), np.uint64(max(0, span - max(len(sel), 1) + 1)), dtype=np.uint64,
                                         endpoint=True))
            vals = np.array([min(base + i, lo + span) for i in range(len(sel))], dtype=object)
            if layout == "permuted_twice" and len(sel) >= 3:
                vals[1] = vals[2]
            t[sel] = vals[rng.permutation(len(sel))]
    else:
        draws = rng.integers(np.uint64(0), np.uint64(span), n, dtype=np.uint64, endpoint=True)
        t = np.array([lo + int(v) for v in draws], dtype=object)
        if layout == "rising":
            t = np.sort(t)
    t = np.array(t.tolist(), dtype=dtype) if n else np.zeros(0, dtype)
    missing = (rng.random(n) < 0.1) if with_nulls else None
    return codes, t, missing


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(int_cases())
def test_time_order_of_int_times_against_lexsort(jobs, case):
    check(*case, jobs)


@st.composite
def float_cases(draw):
    n = draw(st.integers(0, 300))
    n_groups = draw(st.integers(1, 10))
    seed = draw(st.integers(0, 2**32 - 1))
    kind = draw(st.sampled_from(["whole", "narrow_whole", "fraction", "huge"]))
    rng = np.random.default_rng(seed)
    codes = rng.integers(0, n_groups, n)
    if kind == "whole":
        t = rng.integers(-2**40, 2**40, n).astype(np.float64)
    elif kind == "narrow_whole":
        t = rng.integers(-50, 50, n).astype(np.float64)
    elif kind == "fraction":
        t = rng.integers(-50, 50, n) / 4
    else:
        t = rng.choice(np.array([-1e300, -2.0**52, 2.0**51, 1e300, 0.5]), n)
    specials = np.array([np.nan, -0.0, 0.0, np.inf, -np.inf])
    # NaN is no time, -0.0 ties with 0.0, infinities are times (and not whole numbers)
    pick = rng.random(n) < draw(st.sampled_from([0.0, 0.1, 0.5]))
    t[pick] = specials[rng.integers(0, 5, int(pick.sum()))]
    return codes, t, None


@settings(max_examples=250, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(float_cases())
def test_time_order_of_float_times_against_lexsort(jobs, case):
    check(*case, jobs)


@pytest.mark.parametrize("dtype", [np.int32, np.int64, np.float64])
def test_shuffled_panel_across_pieces_against_lexsort(rng, jobs, dtype):
    # a shuffled panel of 600 items over 300 dates, large enough for every thread to take
    # pieces of groups: items 200-399 with dates of their own, item 250 with one date
    # twice (its range still as wide as its rows), item 300 one row short, item 350 a
    # row without a time; one item of 20,000 rows crossing pieces; an empty group
    # before item 450 and three after the last
    n_items, n_dates = 600, 300
    item = np.repeat(np.arange(n_items), n_dates)
    date = np.tile(np.arange(n_dates), n_items)
    t = (date * 7 + np.where((item >= 200) & (item < 400), 3, 0)).astype(np.int64)
    t[(item == 250) & (date == 5)] = 6 * 7 + 3
    keep = ~((item == 300) & (date == 0))
    item, t = np.r_[item[keep], np.full(20_000, n_items)], np.r_[t[keep], rng.integers(0, 40_000, 20_000)]
    missing = np.zeros(len(t), bool)
    missing[np.flatnonzero(item == 350)[17]] = True
    perm = rng.permutation(len(t))
    item, t, missing = item[perm], t[perm], missing[perm]
    tt = t.astype(np.float64) if dtype == np.float64 else t.astype(dtype)
    if dtype == np.float64:
        tt[missing] = np.nan
    codes = item + (item >= 450)
    order32 = np.argsort(codes, kind="stable").astype(np.int32)
    offsets = np.searchsorted(codes[order32], np.arange(n_items + 5)).astype(np.int64)
    want = reference_order(codes, t, missing)
    valid = None if dtype == np.float64 else (~missing).view(np.uint8)
    runs_want = reference_runs(want, offsets, t, missing)
    assert runs_want == [0, 200, 200, 250, 251, 300, 301, 350, 351, 400, 400, 450, 451, 601]
    for n_jobs in (1, 3, 8):
        jobs(n_jobs)
        got, runs = _kernels.time_order(order32, offsets, tt, valid, shared=True)
        np.testing.assert_array_equal(got, want)
        assert runs.tolist() == runs_want


@pytest.mark.parametrize("groups, runs", [
    ([[0, 0, 1, 2], [2, 1, 0, 0]], [0, 2]),                 # already in order / counted, with ties
    ([[0, 1, 2, 3], [3, 1, 2, 0], [2, 3, 0, 1]], [0, 3]),   # in order / each key of the range once
    ([[5, 7, 9], [9, 5, 7], [7, 9, 5], [5, 7, 10]], [0, 3]),  # a range wider than the rows: counted
    ([[0, 2**40, 5], [5, 0, 2**40]], [0, 2]),               # wider than 4 bytes: radix passes
    ([[1, 2, 3], [3, 2, None], [1, 2, 3], [3, 1, 2]], [2, 4]),  # a row without a time cuts the run
])
def test_groups_sorted_on_different_paths_share_their_times(jobs, groups, runs):
    codes = np.repeat(np.arange(len(groups)), [len(g) for g in groups])
    flat = [v for g in groups for v in g]
    missing = np.array([v is None for v in flat])
    t = np.array([0 if v is None else v for v in flat], np.int64)
    valid = (~missing).view(np.uint8) if missing.any() else None
    _, order32, offsets = _kernels.group_index(codes.astype(np.int32))
    for n_jobs in (1, 8):
        jobs(n_jobs)
        got, got_runs = _kernels.time_order(order32, offsets, t, valid, shared=True)
        np.testing.assert_array_equal(got, reference_order(codes, t, missing))
        assert got_runs.tolist() == runs == reference_runs(got, offsets, t, missing)


@pytest.mark.parametrize("label", ["2-byte keys", "4-byte keys with rows without a time"])
def test_time_order_of_a_table_whose_keys_sit_in_huge_pages(rng, jobs, label):
    # past 2 million rows the keys of the times are written to memory of their own in
    # huge pages, not to a vector
    n = (1 << 21) + 5
    codes = rng.integers(0, 1_000, n)
    missing = np.zeros(n, bool)
    if label == "2-byte keys":
        t = rng.integers(-1_500, 1_500, n).astype(np.int32)
    else:
        t = rng.integers(0, 100_000, n).astype(np.int64) * 3
        missing = rng.random(n) < 0.01
    valid = (~missing).view(np.uint8) if missing.any() else None
    _, order32, offsets = _kernels.group_index(codes.astype(np.int32))
    want = reference_order(codes, t, missing)
    for n_jobs in (1, 8):
        jobs(n_jobs)
        got, runs = _kernels.time_order(order32, offsets, t, valid, shared=True)
        np.testing.assert_array_equal(got, want)
        assert runs.tolist() == []


def test_what_a_layout_keeps_goes_back_to_the_result_blocks(rng):
    # A shuffled panel's first roll keeps the grouping's codes and order (or the order
    # laid out from codes ranked elsewhere), the time order and the plan that moves the
    # shared runs (each row's block, each slot's place) with its layout. Once the layout
    # goes, all of them wait for the next layout in recycled blocks, pages mapped: seven
    # blocks at once here, three of them time orders.
    items, dates = 1_100, 2_000  # 2.2M rows: a plan's 2-byte arrays reach the block size
    n = items * dates
    perm = rng.permutation(n)
    key = np.tile(np.arange(items, dtype=np.int32), dates)[perm]
    t = np.repeat(np.arange(dates, dtype=np.int32), items)[perm]
    _kernels._clear_result_cache()
    codes, order32, offsets = _kernels.group_index(key)
    order_csr, offsets_csr = _kernels.group_csr(codes, items)
    np.testing.assert_array_equal(order_csr, order32)
    np.testing.assert_array_equal(offsets_csr, offsets)
    orders = [_kernels.time_order(order32, offsets, t, None, shared=True) for _ in range(3)]
    order, shared = orders[0]
    assert shared.tolist() == [0, items]
    moves = _kernels.roll_moves(order, offsets, shared, None)
    assert moves.n_slots == n
    kept = codes.nbytes + order32.nbytes + order_csr.nbytes + 3 * order.nbytes + 2 * 2 * n
    del codes, order32, order_csr, orders, order, shared, moves
    assert _kernels._result_cache_bytes() >= kept
    _kernels._clear_result_cache()
