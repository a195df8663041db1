// The plan of a roll: the query groups taken in batches of whole groups (a group larger
// than a tile in pieces), each batch given its path by the route (Plan::route), and the
// rows of each lane of a batch worked out for the tiles.
#pragma once

#include "kestrova/rolling/gather.hpp"
#include "kestrova/rolling/in_place.hpp"
#include "kestrova/rolling/route.hpp"
#include "window.hpp"

#include <numeric>
#include <string>

namespace kestrova {
namespace rolling {
namespace {

// ---------------------------------------------------------------------------------
// Batches and tiles: the query groups are taken in batches of whole groups (a group
// larger than a tile in pieces), and each batch is read through the orders into a
// tile that stays in the core's own cache while its windows run.

// Rows per tile (about 40 bytes a row with every column): small enough for the core's
// own cache, large enough that per-batch costs vanish.
constexpr int64_t kTileRows = int64_t(1) << 15;
// Fewest lanes worth a grid batch: below that, a step reads too few rows in place to
// hide the latency of memory.
constexpr int64_t kGridMinLanes = 32;
// Most lanes of a grid batch of the order statistics (and of the groups gathered into
// one): their window structures stay in the core's own cache.
constexpr int64_t kGridMaxLanes = 256;
// Most lanes of a grid batch of the moment, count and pair sums. Each step of a batch
// costs about the same whatever its lanes (the window bounds, the prefetches, the call
// of the step), and reads every column in runs as long as the batch is wide: at 2,000
// steps of 5,000 groups, 1,024 lanes took the mean from 18 to 12 ms on one thread
// against 256, although their sums no longer fit the first-level cache.
constexpr int64_t kGridMaxSumLanes = 1024;

// The lanes of a grid batch of the sums: as many as the steps take at once (a multiple
// of eight, so that only the last batch of a run has lanes past the eight-lane steps),
// with about two batches per thread, so that a thread held up elsewhere is made up for.
inline int64_t grid_sum_lanes(int64_t n_groups, int64_t n_jobs) {
    const int64_t per_thread = n_groups / (2 * std::max<int64_t>(1, n_jobs));
    return std::max(kGridMinLanes, std::min(kGridMaxSumLanes, per_thread) & ~int64_t(7));
}
// Groups stepped side by side by a pass of groups read one pass per group
// (Path::per_item), as lanes (a multiple of eight).
constexpr int kItemLanes = 16;
// Rows of a batch of such groups: enough that the windows of its steps, worked out once,
// serve many groups; few enough for every thread to get batches. Whole sets of lanes.
constexpr int64_t kItemBatchRows = int64_t(1) << 16;
// Rows of each lane asked for this far ahead of the step that reads or writes them, a
// line of floats every kItemAheadEvery steps.
constexpr int64_t kItemAhead = 128, kItemAheadEvery = 16;
inline int64_t item_batch_groups(int64_t len) {
    const int64_t sets = std::max<int64_t>(1, kItemBatchRows / (len * kItemLanes));
    return sets * kItemLanes;
}
// Shortest groups that go faster one pass per group than as lanes fed through a ring
// (LaneFeed): the pass reads each lane's rows from a stream of its own, which the
// prefetchers follow once it is long enough; shorter groups leave the ring's step-major
// rows ahead. Measured on one and on eight threads alike, windows of 5 to 1,000 steps.
constexpr int64_t kItemMinRows = 512;

// The most lanes of a pass whose rows fall in one set of the core's first-level cache
// (64-byte lines, a set every 64 lines) at one step, for groups of len values of `bytes`
// bytes each. Where groups are a multiple of 4 KiB long (or within a few bytes of it),
// the lanes' rows crowd into one set, which cannot hold them: the pass then ran at half
// the ring's speed (float32 groups of 1,023, 1,024, 2,048, 3,072 and 4,096 values; 1,025
// no faster), where lanes spread over sets, at most half of them in one (512, 1,000,
// 1,536, 2,000, 2,560), ran faster than it.
inline int64_t item_lanes_per_set(int64_t len, int bytes) {
    int64_t in_set[64] = {};
    int64_t most = 0;
    for (int64_t k = 0; k < kItemLanes; ++k) most = std::max(most, ++in_set[(k * len * bytes / 64) % 64]);
    return most;
}

// Whether groups of len rows of values of `bytes` bytes, n_groups of them sharing their
// times, go faster one pass per group than as lanes fed through a ring: long enough,
// enough of them to fill the lanes of a pass (fewer leave lanes stepped for nothing),
// and rows that spread over the first-level cache. A forced path takes any.
inline bool items_pay(int64_t len, int64_t n_groups, int bytes) {
    Path forced;
    if (forced_path(forced) && forced == Path::per_item) return true;
    return len >= kItemMinRows && n_groups >= kItemLanes && 2 * item_lanes_per_set(len, bytes) <= kItemLanes;
}

// Steps of a grid batch whose rows are asked for ahead of their use.
constexpr int64_t kAhead = 8;

[[noreturn]] void bad_row(const char* what) {
    throw std::out_of_range(std::string(what) + ": holds a row position out of range");
}

// Times of a table read through its order, each row position checked: for the searches
// that place pieces and windows before the rows are read into a tile.
template <class T>
struct RowTimes {
    const TableT<T>* tab;
    const char* what;
    int64_t row(int64_t p) const {
        const int64_t r = tab->order[p];
        if (static_cast<uint64_t>(r) >= static_cast<uint64_t>(tab->n_rows)) bad_row(what);
        return r;
    }
    bool has(int64_t p) const;
    T at(int64_t p) const;
};
template <>
bool RowTimes<double>::has(int64_t p) const {
    const double v = static_cast<const double*>(tab->t.data)[row(p)];
    return v == v;
}
template <>
double RowTimes<double>::at(int64_t p) const {
    return static_cast<const double*>(tab->t.data)[row(p)];
}
template <>
bool RowTimes<int64_t>::has(int64_t p) const {
    const int64_t r = row(p);
    return !tab->t.valid || tab->t.valid[r];
}
template <>
int64_t RowTimes<int64_t>::at(int64_t p) const {
    const int64_t r = row(p);
    return tab->t.narrow ? static_cast<const int32_t*>(tab->t.data)[r] : static_cast<const int64_t*>(tab->t.data)[r];
}

// First position of [b, e) whose time is above v (times ascending).
template <class T, class B>
int64_t first_above_rows(const RowTimes<T>& t, int64_t b, int64_t e, B v) {
    while (b < e) {
        const int64_t mid = b + (e - b) / 2;
        if (v < Span<T>::at(t.at(mid)))
            e = mid;
        else
            b = mid + 1;
    }
    return b;
}

// The source positions [lo, hi) that the windows of the queries [qa, qb) can reach,
// within the source group [sb, se); {-1, -1} when no query has a time.
template <class T>
std::pair<int64_t, int64_t> reach_rows(const RowTimes<T>& st, int64_t sb, int64_t se, const RowTimes<T>& qt,
                                       int64_t qa, int64_t qb, const Span<T>& span) {
    const int64_t s_timed = timed_end(st, sb, se), q_timed = timed_end(qt, qa, qb);
    if (qa >= q_timed) return {-1, -1};
    const int64_t lo = first_above_rows(st, sb, s_timed, span.start(qt.at(qa)));
    return {lo, std::max(lo, first_above_rows(st, sb, s_timed, span.anchor(qt.at(q_timed - 1))))};
}

// A batch: the whole query groups [g0, g1), or (piece) the query positions [qa, qb) of
// group g0, and the path the route gave it (rolling_route.hpp).
struct Batch {
    int64_t g0, g1, qa, qb;
    bool piece;
    Path path = Path::tile;
    // grid: a run the table's grid runs name (run_grid takes it as such, unchecked);
    // gathered, moved: groups the table's shared runs name (they do share their times);
    // in_place: groups of one of the table's in-place runs of two groups or more (they
    // lie in place and share their times), fed to the lane kernels where they lie
    bool named = false;
};

// One lane of a batch: the query positions [qa, qb) of one group get values; the query
// positions [rb, re) around them (one row before a piece, so that the order of times is
// checked across its first row) go to the query tile at qdst; the source positions
// [sb, se) to the source tile at sdst (rolling within one table: the query tile).
struct LaneRows {
    int64_t qa, qb, rb, re, qdst;
    int64_t sb, se, sdst;
    bool has_source, whole_source;
};

template <class T>
struct Plan {
    const TableT<T>& src;
    const TableT<T>& qry;  // src itself when rolling within one table
    const int64_t* source_group;
    bool same;  // rolling within one table
    Span<T> span;
    int64_t shift_k;
    RowTimes<T> src_times, qry_times;

    Plan(const TableT<T>& s, const TableT<T>* q, const int64_t* sg, const Window& w)
        : src(s), qry(q ? *q : s), source_group(sg), same(!q), span(w), shift_k(w.shift_k),
          src_times{&src, s.order_name}, qry_times{&qry, qry.order_name} {}

    int64_t source_of(int64_t g) const { return same ? g : source_group[g]; }
    int64_t group_rows(const TableT<T>& t, int64_t g) const { return t.offsets[g + 1] - t.offsets[g]; }

    // Rows a whole query group adds to a tile.
    int64_t tile_cost(int64_t g) const {
        const int64_t rows = group_rows(qry, g);
        if (same) return rows;
        const int64_t sg = source_group[g];
        return rows + (sg < 0 ? 0 : std::min(kTileRows, group_rows(src, sg)));
    }

    // The route: the batches of the query groups and the path of each, the one place
    // where a path is chosen. For the groups from g on, in this order:
    //   grid      a run the query table's grid runs name (batches of up to grid_lanes
    //             groups; the last may take up to kGridMinLanes more), or, where it names
    //             none, at least kGridMinLanes groups of one length whose first rows follow
    //             one another in row order (checked row by row when run)
    //   per_item  groups of one of the table's in-place runs where items_pay says one
    //             pass per group is faster (the moment statistics of the usual step):
    //             kItemLanes of them side by side, each read where it lies (run_per_item)
    //   in_place  (named) at least kGridMinLanes groups of one of the table's in-place
    //             runs (they lie in place and share their times): their lanes fed to the
    //             lane kernels where they lie, a few steps at a time (LaneFeed)
    //   gathered  at least kGridMinLanes groups of one length that share their first and
    //             last times, or that one of the table's shared runs names (moved: a run
    //             whose rows were moved; its batches end where a band of the moves does)
    //   in_place  groups of at most a tile in all, each lying in place and following the
    //             one before in row order, up to a group that starts a gathered batch
    //   piece     a group longer than a tile, in pieces of about a tile
    //   tile      whole groups up to a tile, which may still turn out to be a grid when
    //             the table names no grid runs
    // A path the batch turns out not to suit (run_all) leaves it to a tile. lanes_ok: the
    // statistic has grid lanes for its window state; order_ok: lane kernels of the order
    // statistics. A forced path (path_allowed) leaves out the paths competing with it.
    std::vector<Batch> route(bool lanes_ok, bool order_ok, bool items_ok) const {
        const int64_t n_jobs = get_n_jobs();
        // A grid batch reads its rows in place, step by step, so the more lanes the longer
        // the runs of memory each step reads; yet enough batches to keep every thread busy.
        int64_t lane_batch = 0, grid_lanes = 0;
        if (lanes_ok || order_ok) {
            lane_batch = std::max<int64_t>(kGridMinLanes, std::min<int64_t>(kGridMaxLanes, qry.n_groups / (4 * n_jobs)));
            grid_lanes = lanes_ok ? grid_sum_lanes(qry.n_groups, n_jobs) : lane_batch;
        }
        const LaneBatches lanes{path_allowed(Path::gathered) ? lane_batch : 0, path_allowed(Path::in_place) ? lane_batch : 0,
                                items_ok && path_allowed(Path::per_item)};
        const bool grids = grid_lanes > 0 && path_allowed(Path::grid);
        std::vector<Batch> out;
        if (!grids || !qry.grid) {
            route_groups(0, qry.n_groups, grids ? grid_lanes : 0, lanes, out);
            return out;
        }
        int64_t g = 0;
        for (int64_t r = 0; r < qry.n_grid; ++r) {
            const int64_t a = qry.grid[2 * r], b = qry.grid[2 * r + 1];
            route_groups(g, a, 0, lanes, out);
            for (int64_t l = a; l < b;) {
                const int64_t n = b - l < grid_lanes + kGridMinLanes ? b - l : grid_lanes;
                out.push_back({l, l + n, 0, 0, false, Path::grid, true});
                l += n;
            }
            g = b;
        }
        route_groups(g, qry.n_groups, 0, lanes, out);
        return out;
    }

    // Groups a batch of lanes takes at most: gathered (groups that may share their times),
    // placed (groups of the in-place runs fed where they lie); 0: no such batches.
    struct LaneBatches {
        int64_t gathered, placed;
        bool items;  // the statistic has a pass per group (run_per_item)
    };

    // The batches of the groups [g, end) by the rule of route(); grid_lanes > 0: runs of
    // groups whose first rows follow one another may form grid batches; lanes: the lane
    // batches of groups that share their times.
    void route_groups(int64_t g, int64_t end, int64_t grid_lanes, LaneBatches lanes, std::vector<Batch>& out) const {
        const int64_t gather_lanes = lanes.gathered;
        while (g < end) {
            const int64_t qb = qry.offsets[g], qe = qry.offsets[g + 1];
            if (grid_lanes > 0 && qe > qb && qe - qb <= kTileRows) {
                int64_t g1 = g + 1;
                while (g1 < end && g1 - g < grid_lanes && group_rows(qry, g1) == qe - qb &&
                       qry.order[qry.offsets[g1]] == qry.order[qry.offsets[g1 - 1]] + 1)
                    ++g1;
                if (g1 - g >= kGridMinLanes) {
                    out.push_back({g, g1, 0, 0, false, Path::grid});
                    g = g1;
                    continue;
                }
            }
            if (const int64_t g1 = items_end(g, end, lanes); g1 > g) {
                out.push_back({g, g1, 0, 0, false, Path::per_item, true});
                g = g1;
                continue;
            }
            if (const int64_t g1 = placed_end(g, end, lanes.placed); g1 > g) {
                out.push_back({g, g1, 0, 0, false, Path::in_place, true});
                g = g1;
                continue;
            }
            if (const int64_t g1 = gather_end(g, end, gather_lanes); g1 > g) {
                out.push_back({g, g1, 0, 0, false, moved_run(g) ? Path::moved : Path::gathered, qry.shared != nullptr});
                g = g1;
                continue;
            }
            if (const int64_t g1 = in_place_end(g, end, lanes); g1 > g) {
                out.push_back({g, g1, 0, 0, false, Path::in_place});
                g = g1;
                continue;
            }
            if (qe - qb > kTileRows) {
                cut(g, qb, qe, out);
                ++g;
                continue;
            }
            int64_t g1 = g, cost = 0;
            while (g1 < end && group_rows(qry, g1) <= kTileRows) {
                const int64_t c = tile_cost(g1);
                if (g1 > g && cost + c > kTileRows) break;
                cost += c;
                ++g1;
            }
            out.push_back({g, g1, 0, 0, false});
            g = g1;
        }
    }

    // Whether group g lies in a shared run whose rows were moved (RollMoves).
    bool moved_run(int64_t g) const {
        if (!qry.moved || !qry.shared) return false;
        const int64_t lo = run_ending_after(qry.shared, qry.n_shared, g);
        return lo < qry.n_shared && qry.shared[2 * lo] <= g && qry.moved->base[lo] >= 0;
    }

    // Whether group g may be read where its rows lie: rolling within one table, the
    // path allowed, its first and last positions a run of rows (where the table names
    // its in-place runs: one of them holds it), and its columns not moved beforehand
    // (the moves would keep what that batch gives).
    bool may_read_in_place(int64_t g) const {
        if (!same || in_place_mode() == InPlaceMode::never || !path_allowed(Path::in_place)) return false;
        const bool may = qry.in_place ? lanes_known_in_place(qry, g, g + 1) : group_may_lie_in_place(qry.order, qry.offsets, g);
        return may && !moved_run(g);
    }

    // Whether the groups [g0, g1) are known to lie in place (the table's in-place runs
    // hold them) one after another in row order, so that their positions are one run of
    // rows that need not be checked row by row.
    bool known_in_place(int64_t g0, int64_t g1) const {
        if (!lanes_known_in_place(qry, g0, g1)) return false;
        for (int64_t g = g0 + 1; g < g1; ++g)
            if (qry.order[qry.offsets[g]] != qry.order[qry.offsets[g] - 1] + 1) return false;
        return true;
    }

    // One past the last group of the gathered batch that starts at group g (runs of
    // groups that may share their times, gather_lanes > 0: see shared_times_end); g
    // when there is none.
    int64_t gather_end(int64_t g, int64_t end, int64_t gather_lanes) const {
        const int64_t len = group_rows(qry, g);
        if (gather_lanes <= 0 || len < 2 || len > kTileRows) return g;
        const int64_t most = std::min(gather_lanes, std::max(kGridMinLanes, kGatherMaxRows / len));
        const int64_t g1 = qry.shared ? known_shared_end(g, end, most) : shared_times_end(g, end, most);
        return g1 - g >= kGridMinLanes ? g1 : g;
    }

    // One past the last group of the batch of lanes fed where they lie that starts at
    // group g (as many groups as gather_end takes, at most placed_lanes): groups of 2 rows
    // up to a tile within one of the table's in-place runs (placed_run_end), whose
    // columns were not moved; g when there is none, or too few groups of its run are
    // left for a batch.
    int64_t placed_end(int64_t g, int64_t end, int64_t placed_lanes) const {
        if (!same || placed_lanes <= 0 || in_place_mode() == InPlaceMode::never) return g;
        const int64_t len = group_rows(qry, g);
        if (len < 2 || len > kTileRows) return g;
        const int64_t most = std::min(placed_lanes, std::max(kGridMinLanes, kGatherMaxRows / len));
        const int64_t g1 = std::min(std::min(end, placed_run_end(qry, g)), g + most);
        if (g1 - g < kGridMinLanes || moved_run(g) || moved_run(g1 - 1)) return g;
        return g1;
    }

    // One past the last group of the batch read one pass per group that starts at group g:
    // groups of one of the table's in-place runs (which lie in place and share their
    // times), of at most a tile each (longer groups run in pieces, whose windows start
    // afresh), whose columns were not moved, about kItemBatchRows rows in all, where
    // items_pay says the pass is the faster way; g when there is none.
    int64_t items_end(int64_t g, int64_t end, LaneBatches lanes) const {
        if (!same || !lanes.items || !qry.in_place || in_place_mode() == InPlaceMode::never) return g;
        Path forced;
        const bool forced_here = forced_path(forced) && forced == Path::per_item;
        if (in_place_mode() == InPlaceMode::always && !forced_here) return g;  // lanes fed where they lie
        const int64_t len = group_rows(qry, g);
        if (len < 1 || len > kTileRows) return g;
        const int64_t r = run_ending_after(qry.in_place, qry.n_in_place, g);
        if (r == qry.n_in_place || qry.in_place[2 * r] > g) return g;
        const int64_t run_end = std::min(end, qry.in_place[2 * r + 1]);
        if (!items_pay(len, run_end - qry.in_place[2 * r], qry.x.float_bytes)) return g;
        const int64_t g1 = std::min(run_end, g + item_batch_groups(len));
        if (moved_run(g) || moved_run(g1 - 1)) return g;
        return g1;
    }

    // One past the last group of [g, end) of a batch read in place: groups of at most a
    // tile of rows in all, each lying in place and following the one before it in row
    // order (so that the batch is one run of rows), up to a group that starts a batch of
    // lanes (which run as vector code); g when group g does not qualify.
    int64_t in_place_end(int64_t g, int64_t end, LaneBatches lanes) const {
        int64_t g1 = g, rows = 0;
        while (g1 < end) {
            const int64_t len = group_rows(qry, g1);
            if (len > kTileRows || (g1 > g && rows + len > kTileRows) || !may_read_in_place(g1)) break;
            if (g1 > g && qry.order[qry.offsets[g1]] != qry.order[qry.offsets[g1] - 1] + 1) break;
            if (g1 > g && (gather_end(g1, end, lanes.gathered) > g1 || placed_end(g1, end, lanes.placed) > g1)) break;
            rows += len;
            ++g1;
        }
        return g1;
    }

    // One past the last group of [g, end), at most `most` after g, that has the length of
    // group g and its first and last times (the other times are checked as they are read).
    int64_t shared_times_end(int64_t g, int64_t end, int64_t most) const {
        const RowTimes<T>& t = qry_times;
        const int64_t len = group_rows(qry, g);
        // Whether position p has the time (or lack of one) of position a.
        auto same = [&t](int64_t p, int64_t a) { return t.has(p) == t.has(a) && (!t.has(a) || t.at(p) == t.at(a)); };
        const int64_t a = qry.offsets[g];
        int64_t g1 = g + 1;
        for (; g1 < end && g1 - g < most && group_rows(qry, g1) == len; ++g1) {
            const int64_t p = qry.offsets[g1];
            if (!same(p, a) || !same(p + len - 1, a + len - 1)) break;
        }
        return g1;
    }

    // One past the last group of [g, end), at most `most` after g, in the shared run
    // that holds group g; g when none does. The columns of a moved run are read a band
    // at a time: its batches end where g's band does.
    int64_t known_shared_end(int64_t g, int64_t end, int64_t most) const {
        const int64_t* runs = qry.shared;
        const int64_t lo = run_ending_after(runs, qry.n_shared, g);
        if (lo == qry.n_shared || runs[2 * lo] > g) return g;
        const int64_t r0 = runs[2 * lo], r1 = runs[2 * lo + 1];
        if (qry.moved && qry.moved->base[lo] >= 0) {  // the band of g, or what is left of it
            const MovedBands bands(r1 - r0, group_rows(qry, g));
            const int64_t band = bands.band_of(g - r0);
            return std::min(end, r0 + bands.first(band) + bands.width(band));
        }
        return std::min(std::min(end, r1), g + most);
    }

    void cut(int64_t g, int64_t qb, int64_t qe, std::vector<Batch>& out) const {
        const int64_t sg = source_of(g);
        int64_t sb = 0, s_timed = 0;
        const int64_t q_timed = timed_end(qry_times, qb, qe);
        if (sg >= 0) {
            sb = src.offsets[sg];
            s_timed = timed_end(src_times, sb, src.offsets[sg + 1]);
        }
        int64_t a = qb;
        for (int64_t at = qb + kTileRows; at < qe; at += kTileRows) {
            if (sg >= 0 && at < q_timed) {
                const auto rows = reach_rows(src_times, sb, s_timed, qry_times, at, at + 1, span);
                if (rows.second - rows.first > at - a) continue;  // warm-up too long: no cut here
            }
            out.push_back({g, g + 1, a, at, true, Path::piece});
            a = at;
        }
        out.push_back({g, g + 1, a, qe, true});
        const Path path = may_read_in_place(g) ? Path::in_place : Path::piece;
        for (size_t i = out.size(); i-- > 0 && out[i].piece && out[i].g0 == g;) out[i].path = path;
    }

    // The rows of the lane of query group g that gets values for the positions [qa, qb).
    LaneRows lane(int64_t g, int64_t qa, int64_t qb, bool piece) const {
        LaneRows ln{};
        ln.qa = qa;
        ln.qb = qb;
        ln.rb = piece ? std::max(qry.offsets[g], qa - 1) : qa;
        ln.re = qb;
        const int64_t sg = source_of(g);
        ln.has_source = sg >= 0;
        if (!ln.has_source) return ln;
        const int64_t gb = src.offsets[sg], ge = src.offsets[sg + 1];
        if (same) {
            if (piece) {  // the tile takes the reach of the windows and the queries
                const auto rows = reach_rows(src_times, gb, ge, qry_times, qa, qb, span);
                if (rows.first >= 0) {
                    ln.rb = std::min(ln.rb, rows.first);
                    ln.re = std::max(ln.re, rows.second);
                }
            }
            ln.sb = ln.rb;
            ln.se = ln.re;
            ln.whole_source = true;  // checked with the query rows
        } else if (ge - gb <= kTileRows) {
            ln.sb = gb;
            ln.se = ge;
            ln.whole_source = true;
        } else {
            const auto rows = reach_rows(src_times, gb, ge, qry_times, qa, qb, span);
            ln.sb = rows.first >= 0 ? rows.first : gb;
            ln.se = rows.first >= 0 ? rows.second : gb;
            ln.whole_source = false;
        }
        return ln;
    }
};

}  // namespace
}  // namespace rolling
}  // namespace kestrova
