// Grid batches: groups that share their times stepped side by side as lanes, read in
// place (run_grid), through a ring (LaneFeed), gathered step-major (run_gathered), or by
// the lane kernels of the order statistics (run_grid_order).
#pragma once

#include "kestrova/rolling/gather.hpp"
#include "kestrova/rolling/grid_order.hpp"
#include "lane_feed.hpp"
#include "lane_kernels.hpp"

namespace kestrova {
namespace rolling {
namespace {

// The grid lanes of a window state; void: none (the order statistics have their own).
template <class Policy>
struct GridLanesOf {
    using type = void;
};
template <int P>
struct GridLanesOf<Moments<P>> {
    using type = MomentLanes<P>;
};
template <>
struct GridLanesOf<Counts> {
    using type = CountLanes;
};
template <>
struct GridLanesOf<CoMoments> {
    using type = PairLanes;
};

// The two sides of a grid batch (rolling within one table: the query side alone).
template <class T>
struct GridScratch {
    GridSide<T> query, source;
};

// Takes the query groups of a batch into g.query (across two tables, their source
// groups into g.source) when they form a grid: taken as such when the table's grid runs
// name them, else checked row by row (where n >= 0, their positions [at, at + n) alone,
// within one table). Returns the source side, null when no grid.
template <class T>
const GridSide<T>* take_grid(const Plan<T>& plan, const Batch& bt, GridScratch<T>& g, int64_t at = 0,
                             int64_t n = -1) {
    const int64_t n_lanes = bt.g1 - bt.g0;
    GridSide<T>& q = g.query;
    if (n >= 0 && (!plan.same || bt.named)) return nullptr;
    if (bt.path == Path::grid && bt.named)
        q.take(plan.qry, bt.g0, n_lanes);
    else if (!q.read(plan.qry, bt.g0, n_lanes, at, n))
        return nullptr;
    if (plan.same) return &q;
    const int64_t sg0 = plan.source_group[bt.g0];
    if (sg0 < 0 || sg0 + n_lanes > plan.src.n_groups) return nullptr;
    for (int64_t l = 1; l < n_lanes; ++l)
        if (plan.source_group[bt.g0 + l] != sg0 + l) return nullptr;
    if (plan.src.grid) {  // the source table names its runs: the groups are in one, or no grid
        if (!within_grid_run(plan.src.grid, plan.src.n_grid, sg0, n_lanes)) return nullptr;
        g.source.take(plan.src, sg0, n_lanes);
    } else if (!g.source.read(plan.src, sg0, n_lanes)) {
        return nullptr;
    }
    return &g.source;
}

// Results of at least this many rows (16 MiB of floats) are too large to stay in the
// caches: the grid steps store them past the caches (see streams_to).
constexpr int64_t kStreamRows = int64_t(1) << 22;

// Orders the streaming stores of a grid batch before whatever follows it on this thread
// (another thread's reads of the result after the pool joins, or the tiles writing the
// batch again): they are weakly ordered, unlike other stores.
struct StreamFence {
    bool on;
    ~StreamFence() {
#ifdef KESTROVA_WIDE_LANES
        if (on) _mm_sfence();
#endif
    }
};

// Runs a batch of whole query groups as a grid over the lanes of its window state (see
// MomentLanes); false when it is none or holds an infinity, and the caller reads it into a
// tile, which writes every value of the batch again (values outside the usual band the
// lanes take at their scales, see LaneScales). feed: the batch is the ring of a LaneFeed (its side
// names the steps; rows move in as the steps reach them, values out as they are done).
// Groups longer than a tile (within one table) start their windows afresh at the steps
// where the pieces of one such group start (Plan::cut_points, or the ring's cuts; the
// groups share their times, so their cuts): the lanes are emptied there and the window
// of the step counted from its first row, as drive_piece starts a piece, so each lane
// gives the pieces' bits. Their caller runs such a batch in pieces where it is none.
// A batch of the steps [s0, s1) of such groups (Batch::s1) reads their rows from the
// window of step s0 on, its lanes emptied there as at a cut. Those rows show the lanes'
// times there alone, yet where a group's pieces start, and the row its window of step s0
// starts at, hang on its times before: every lane must have the cuts of lane 0 (s0 and s1
// among them) and the rows of lane 0 to read (else the batch is none).
template <class Lanes, class T>
bool run_grid(Stat stat, const Plan<T>& plan, const Batch& bt, GridScratch<T>& g, Lanes& lanes, float* out,
              LaneFeed<T>* feed = nullptr) {
    const int64_t n_lanes = bt.g1 - bt.g0;
    // The positions [at, at + n) of the groups read (n -1: all), and the steps [i0, i1)
    // of them that get values.
    int64_t at = 0, n = -1, i0 = 0, i1 = -1;
    const int64_t* off = plan.qry.offsets;
    const int64_t len = feed ? 0 : off[bt.g0 + 1] - off[bt.g0];  // a ring's view has no groups to read
    auto cuts_of = [&](int64_t gl) {  // where the pieces of group gl start, from its first row
        std::vector<int64_t> c = plan.cut_points(gl, off[gl], off[gl] + len);
        for (int64_t& p : c) p -= off[gl];
        return c;
    };
    std::vector<int64_t> lane_cuts;  // of a batch of steps: lane 0's cuts
    if (bt.s1 > 0) {
        if (feed || !plan.same) return false;
        auto rows_of = [&](int64_t gl) {  // the positions a lane of gl reads
            const LaneRows r = plan.lane(gl, off[gl] + bt.s0, off[gl] + bt.s1, true);
            return std::pair{r.rb - off[gl], r.re - off[gl]};
        };
        lane_cuts = cuts_of(bt.g0);
        auto is_cut = [&](int64_t s) {
            return s == 0 || s == len || std::binary_search(lane_cuts.begin(), lane_cuts.end(), s);
        };
        if (!is_cut(bt.s0) || !is_cut(bt.s1)) return false;
        const auto rows = rows_of(bt.g0);
        for (int64_t gl = bt.g0 + 1; gl < bt.g1; ++gl)
            if (off[gl + 1] - off[gl] != len || cuts_of(gl) != lane_cuts || rows_of(gl) != rows) return false;
        at = rows.first;
        n = rows.second - rows.first;
        i0 = bt.s0 - at;
        i1 = bt.s1 - at;
    }
    const GridSide<T>* s = feed ? &feed->side : take_grid(plan, bt, g, at, n);
    if (!s) return false;
    const GridSide<T>& q = feed ? feed->side : g.query;
    if (i1 < 0) i1 = q.len;
    const Span<T>& span = plan.span;
    const T* qt = q.t.data();
    const T* st = s->t.data();
    const int64_t* q_rows = q.rows.data();
    const int64_t* s_rows = s->rows.data();
    const int64_t q_timed = timed_end(q.times, 0, q.len), s_timed = timed_end(s->times, 0, s->len);
    int64_t lo = s_timed, reach = s_timed;
    if (q_timed > i0) {
        lo = window_rows(span, st, 0, s_timed, qt[i0]).first;
        reach = std::max(lo, window_rows(span, st, 0, s_timed, qt[q_timed - 1]).second);
    }
    std::vector<int64_t> cuts;  // the steps where a piece starts after step i0, ascending
    if (feed) {
        cuts = feed->cuts;
    } else if (len > kTileRows) {
        if (!plan.same) return false;
        if (bt.s1 == 0) lane_cuts = cuts_of(bt.g0);
        for (const int64_t c : lane_cuts)
            if (c - at > i0 && c - at < i1) cuts.push_back(c - at);
    }
    size_t next_cut = 0;
    auto start_lanes = [&](int64_t base) {
        lanes.reset(stat, GridColumns{&plan.src.x, &plan.src.y, plan.src.mask}, n_lanes, base, s->len, s_rows);
    };
    start_lanes(lo);
    const bool stream = lanes.streams(!feed && plan.qry.n_rows >= kStreamRows);  // never past the cache into a ring
    StreamFence fence{stream};
    const int64_t shift_k = plan.shift_k;
    // Each step reads and writes a short run of each column, a step's width apart in
    // memory: too far for the prefetchers, so the runs of a later step are asked for here
    // (not those of the values where the steps store them past the caches).
    auto prefetch = [&](int64_t i, int64_t j) {
        if (feed) return;  // the ring is in the cache
        if (j < s->len) lanes.prefetch(s_rows[j]);
        if (i < q.len && !stream) {
            const char* p = reinterpret_cast<const char*>(out + q_rows[i]);
            for (int64_t b = 0; b < n_lanes * 4; b += 64) __builtin_prefetch(p + b, 1, 3);
        }
    };
    const int64_t vector_lanes = n_lanes & ~int64_t(3);  // the lanes a step finishes
    int64_t hi = lo, in_lo = lo, in_hi = lo;
    for (int64_t i = i0; i < i1; ++i) {
        bool done = false;  // the values of step i are written (but for lanes recounted after)
        float* dst = out + q_rows[i];
        if (feed) {
            if (i > 0) feed->done(i - 1);
            feed->need(i + 1);
        }
        prefetch(i + kAhead, in_hi + kAhead);
        prefetch(q.len, in_lo + kAhead);
        if (i < q_timed) {
            const auto anchor = span.anchor(qt[i]);
            const auto start = span.start(qt[i]);
            while (hi < reach && Span<T>::at(st[hi]) <= anchor) ++hi;
            while (lo < hi && Span<T>::at(st[lo]) <= start) ++lo;
            // The newest shift_k rows of the window stay out of it.
            const int64_t end = std::max(lo, hi - shift_k);
            if (feed) feed->need(end);
            if (next_cut < cuts.size() && cuts[next_cut] == i) {  // a piece starts: its windows afresh
                ++next_cut;
                if (interrupted()) return true;  // parallel_for throws once the chunks are left
                start_lanes(lo);
                in_lo = in_hi = lo;
            }
            bool look = true;
            if (end == in_hi + 1 && lo == in_lo + 1 && in_lo < in_hi + 1) {  // one row in, one out
                const int r = lanes.step(s_rows[in_hi], s_rows[in_lo], q_rows[i], dst, done, in_hi, in_lo);
                if (r < 0) return false;
                look = r > 0;
                ++in_hi;
                ++in_lo;
            } else if (end == in_hi + 1 && lo == in_lo) {  // one row in, none out (the window grows)
                const int r = lanes.step_add(s_rows[in_hi], q_rows[i], dst, done, in_hi, in_lo);
                if (r < 0) return false;
                look = r > 0;
                ++in_hi;
            }
            for (; in_hi < end; ++in_hi)
                if (!lanes.add(s_rows[in_hi], in_hi, in_lo)) return false;
            for (; in_lo < lo; ++in_lo) lanes.remove(s_rows[in_lo], in_lo);
            for (int64_t l = 0; l < n_lanes && look; ++l) {
                if ((l & 1) == 0 && l + 1 < n_lanes && !lanes.maybe_lost(l, in_lo)) {
                    ++l;  // neither lane needs a look
                    continue;
                }
                const bool recounted = lanes.settle(l, in_lo, in_hi, s_rows);
                if (recounted && done && l < vector_lanes) lanes.finish(q_rows[i], l, l + 1, dst);
            }
        }
        if (done) {  // the tail lanes, which the step leaves
            lanes.finish(q_rows[i], vector_lanes, n_lanes, dst);
            continue;
        }
        if (i >= q_timed)
            lanes.finish_empty(q_rows[i], dst);
        else
            lanes.finish(q_rows[i], 0, n_lanes, dst);
    }
    if (feed && q.len > 0) feed->done(q.len - 1);
    return true;
}

// Runs a batch of whole query groups as a grid for the order statistics (the lane
// kernels of kestrova/rolling/grid_order.hpp); false when it is none, and the caller reads it
// into a tile. Nothing is written before the batch is taken.
template <class Policy, class T>
bool run_grid_order(Stat stat, const Plan<T>& plan, const Batch& bt, GridScratch<T>& g, GridOrder& o, float* out) {
    constexpr bool is_order = std::is_same<Policy, OrderStat>::value;
    const bool is_rank = is_order && needs_own_value(stat);
    const int64_t n_lanes = bt.g1 - bt.g0;
    const GridSide<T>* s = take_grid(plan, bt, g);
    if (!s) return false;
    const GridSide<T>& q = g.query;
    // The windows of every query step, as drive_piece walks them.
    const Span<T>& span = plan.span;
    const T* qt = q.t.data();
    const T* st = s->t.data();
    const int64_t q_timed = timed_end(q.times, 0, q.len), s_timed = timed_end(s->times, 0, s->len);
    GridWindows w;
    w.n_queries = q.len;
    w.n_timed = q_timed;
    o.lo.resize(std::max<int64_t>(1, q_timed));
    o.hi.resize(std::max<int64_t>(1, q_timed));
    int64_t lo = s_timed, reach = s_timed;
    if (q_timed > 0) {
        lo = window_rows(span, st, 0, s_timed, qt[0]).first;
        reach = std::max(lo, window_rows(span, st, 0, s_timed, qt[q_timed - 1]).second);
    }
    w.first = lo;
    for (int64_t i = 0, hi = lo; i < q_timed; ++i) {
        const auto anchor = span.anchor(qt[i]);
        const auto start = span.start(qt[i]);
        while (hi < reach && Span<T>::at(st[hi]) <= anchor) ++hi;
        while (lo < hi && Span<T>::at(st[lo]) <= start) ++lo;
        o.lo[i] = lo;
        o.hi[i] = std::max(lo, hi - plan.shift_k);  // the newest shift_k rows stay out
        w.widest = std::max(w.widest, o.hi[i] - lo);
    }
    w.reach = reach;
    w.lo = o.lo.data();
    w.hi = o.hi.data();

    const ValueReader& x = plan.src.x;
    const uint8_t* mask = plan.src.mask;
    const int64_t* q_rows = q.rows.data();
    const int64_t* s_rows = s->rows.data();
    o.run(stat, is_rank ? GridStat::rank : (is_order ? GridStat::median : (std::is_same<Policy, Extreme<true>>::value ? GridStat::maximum : GridStat::minimum)),
          w, n_lanes, [&](int64_t j, int64_t l0, int64_t m, double* dst) { x.segment(mask, s_rows[j] + l0, m, dst); },
          [&](int64_t i, int64_t l0, int64_t m, double* own, uint8_t* in) {  // rank: a row's own value, masked or not
              x.segment(nullptr, q_rows[i] + l0, m, own);
              for (int64_t l = 0; l < m; ++l) in[l] = !mask || mask[q_rows[i] + l0 + l];
          },
          [&](int64_t i) { return out + q_rows[i]; });
    return true;
}

// A grid batch by the lanes of the window state, or the lane kernels of the order
// statistics; false when the batch is none.
template <class Policy, class Lanes, class T>
bool run_grid_batch(Stat stat, const Plan<T>& plan, const Batch& bt, GridScratch<T>& g, Lanes& lanes, GridOrder& o,
                    float* out, LaneFeed<T>* feed) {
    if constexpr (std::is_void<typename GridLanesOf<Policy>::type>::value) {
        (void)feed;  // the order statistics read a batch's block whole
        return run_grid_order<Policy>(stat, plan, bt, g, o, out);
    } else {
        return run_grid(stat, plan, bt, g, lanes, out, feed);
    }
}

// Runs a batch of groups that share their times but not their places as a grid over
// their rows gathered step-major (kestrova/rolling/gather.hpp): run_batch (the grid lane kernels
// of the statistic) over the gathered tables, then the values to row order. False when
// the groups are no such grid, or the kernels refuse it; the caller reads it into a tile.
// feed (null where the kernels take no feed): groups whose rows lie in place are not
// gathered but fed to the kernels where they lie.
template <class T, class Run>
bool run_gathered(const Plan<T>& plan, const Window& w, const Batch& bt, GatheredGrid<T>& g, LaneFeed<T>* feed,
                  Run&& run_batch, float* out) {
    const bool same = plan.same;
    const TableT<T>& tab = plan.qry;
    // Groups longer than a tile: only lanes of an in-place run fed where they lie, whose
    // ring stays a few tiles long, cut where their pieces start.
    const int64_t qb = tab.offsets[bt.g0], len = tab.offsets[bt.g0 + 1] - qb;
    const bool long_groups = len > kTileRows;
    if (long_groups && !(same && feed && bt.named && bt.path == Path::in_place && tab.x.float_bytes &&
                         (!tab.y.fn || tab.y.float_bytes)))
        return false;
    if (!g.read(tab, same ? nullptr : &plan.src, plan.source_group, bt.g0, bt.g1 - bt.g0,
                long_groups ? len : kTileRows, same && bt.named && bt.path != Path::in_place, same && feed,
                same && bt.named && bt.path == Path::in_place))
        return false;
    if (long_groups && !g.lazy()) return false;
    const Batch whole{0, bt.g1 - bt.g0, 0, 0, false, Path::grid, true};
    if (g.lazy()) {
        feed->cuts.clear();
        if (long_groups) {
            feed->cuts = plan.cut_points(bt.g0, qb, qb + len);
            for (int64_t& at : feed->cuts) at -= qb;
        }
        if (!feed->start(tab, g.lane_rows(), g.lanes(), g.len(), plan.span, plan.shift_k, out)) return false;
        const Plan<T> ring(feed->view, nullptr, nullptr, w);
        if (!run_batch(ring, whole, feed->res, feed)) return false;
        g.scatter(plan.qry, out);
        return true;
    }
    const Plan<T> gathered(g.source(same), g.queries(same), g.source_groups(same), w);
    if (!run_batch(gathered, whole, g.values(), nullptr)) return false;
    g.scatter(plan.qry, out);
    return true;
}

}  // namespace
}  // namespace rolling
}  // namespace kestrova
