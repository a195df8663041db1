// The route: the batches of a plan's query groups and the path each takes, the one
// place where a path is chosen; the rules that find where each kind of batch ends.
#pragma once

#include "plan.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace kestrova {
namespace rolling {
namespace {

// The route: the batches of the query groups and the path of each, the one place
// where a path is chosen. For the groups from g on, in this order:
//   grid      a run the query table's grid runs name (batches of up to grid_lanes
//             groups; the last may take up to kGridMinLanes more), or, where it names
//             none, at least kGridMinLanes groups of one length whose first rows follow
//             one another in row order (checked row by row when run); within one table
//             and for the statistics with grid lanes, such groups longer than a tile
//             too, wherever they lie, in batches of about a thread's share
//             (split_long), run_grid starting their windows afresh where the pieces of
//             one such group would start (cut_points)
//   per_item  groups of one of the table's in-place runs where items_pay says one
//             pass per group is faster (the moment statistics of the usual step):
//             kItemLanes of them side by side, each read where it lies (run_per_item)
//   in_place  (named) at least kGridMinLanes groups of one of the table's in-place
//             runs (they lie in place and share their times): their lanes fed to the
//             lane kernels where they lie, a few steps at a time (LaneFeed; counted as
//             in_place_lanes); groups longer than a tile too, for the statistics with
//             grid lanes (in batches and cut as the grid ones)
//   gathered  at least kGridMinLanes groups of one length that share their first and
//             last times, or that one of the table's shared runs names (moved: a run
//             whose rows were moved; its batches end where a band of the moves does)
//   in_place  groups of at least kInPlaceMinRows rows and at most a tile in all, each
//             lying in place and following the one before in row order, up to a group
//             that starts a gathered batch (or any run, where the path is forced)
//   piece     a group longer than a tile, in pieces of about a tile
//   tile      whole groups up to a tile, which may still turn out to be a grid when
//             the table names no grid runs
// A path the batch turns out not to suit (run_path) leaves it to a tile. lanes_ok: the
// statistic has grid lanes for its window state; order_ok: lane kernels of the order
// statistics. A forced path (path_allowed) leaves out the paths competing with it.
template <class T>
inline std::vector<Batch> Plan<T>::route(bool lanes_ok, bool order_ok, bool items_ok) const {
    const int64_t n_jobs = get_n_jobs();
    // A grid batch reads its rows in place, step by step, so the more lanes the longer
    // the runs of memory each step reads; yet enough batches to keep every thread busy.
    int64_t lane_batch = 0, grid_lanes = 0;
    if (lanes_ok || order_ok) {
        lane_batch = std::max<int64_t>(kGridMinLanes, std::min<int64_t>(kGridMaxLanes, qry.n_groups / (4 * n_jobs)));
        grid_lanes = lanes_ok ? grid_sum_lanes(qry.n_groups, n_jobs) : lane_batch;
    }
    const bool grids = grid_lanes > 0 && path_allowed(Path::grid);
    const LaneBatches lanes{path_allowed(Path::gathered) ? lane_batch : 0, path_allowed(Path::in_place) ? lane_batch : 0,
                            items_ok && path_allowed(Path::per_item), lanes_ok && same ? grid_lanes : 0,
                            n_jobs, grids && lanes_ok && same, lanes_ok && same && path_allowed(Path::in_place)};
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

// The batches of the groups [g, end) by the rule of route(); grid_lanes > 0: runs of
// groups whose first rows follow one another may form grid batches; lanes: the lane
// batches of groups that share their times.
template <class T>
inline void Plan<T>::route_groups(int64_t g, int64_t end, int64_t grid_lanes, LaneBatches lanes, std::vector<Batch>& out) const {
    const int64_t gather_lanes = lanes.gathered;
    while (g < end) {
        const int64_t qb = qry.offsets[g], qe = qry.offsets[g + 1];
        if (qe - qb > kTileRows) {
            if (const int64_t g1 = lanes.long_grid ? long_grid_end(g, end) : g; g1 > g) {
                split_long(g, g1, lanes, Path::grid, out);
                g = g1;
                continue;
            }
            if (const int64_t g1 = lanes.long_placed ? long_placed_end(g, end) : g;
                g1 > g && split_long(g, g1, lanes, Path::in_place, out)) {
                g = g1;
                continue;
            }
        }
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
template <class T>
inline bool Plan<T>::moved_run(int64_t g) const {
    if (!qry.moved || !qry.shared) return false;
    const int64_t lo = run_ending_after(qry.shared, qry.n_shared, g);
    return lo < qry.n_shared && qry.shared[2 * lo] <= g && qry.moved->base[lo] >= 0;
}

// Whether group g may be read where its rows lie: rolling within one table, the
// path allowed, its first and last positions a run of rows (where the table names
// its in-place runs: one of them holds it), and its columns not moved beforehand
// (the moves would keep what that batch gives). run: where given, a known run at or
// before the one that holds g, left at the first that ends after g; asked of groups
// in turn, it walks the runs in place of searching them for each group (a table of
// groups of one row has a run for each group).
template <class T>
inline bool Plan<T>::may_read_in_place(int64_t g, int64_t* run) const {
    if (!same || in_place_mode() == InPlaceMode::never || !path_allowed(Path::in_place)) return false;
    bool may;
    if (qry.in_place && run) {
        while (*run < qry.n_in_place && qry.in_place[2 * *run + 1] <= g) ++*run;
        may = *run < qry.n_in_place && qry.in_place[2 * *run] <= g;
    } else {
        may = qry.in_place ? lanes_known_in_place(qry, g, g + 1) : group_may_lie_in_place(qry.order, qry.offsets, g);
    }
    return may && !moved_run(g);
}

// Whether the groups [g0, g1) are known to lie in place (the table's in-place runs
// hold them) one after another in row order, so that their positions are one run of
// rows that need not be checked row by row.
template <class T>
inline bool Plan<T>::known_in_place(int64_t g0, int64_t g1) const {
    if (!lanes_known_in_place(qry, g0, g1)) return false;
    for (int64_t g = g0 + 1; g < g1; ++g)
        if (qry.order[qry.offsets[g]] != qry.order[qry.offsets[g] - 1] + 1) return false;
    return true;
}

// One past the last group of the gathered batch that starts at group g (runs of
// groups that may share their times, gather_lanes > 0: see shared_times_end); g
// when there is none.
template <class T>
inline int64_t Plan<T>::gather_end(int64_t g, int64_t end, int64_t gather_lanes) const {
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
template <class T>
inline int64_t Plan<T>::placed_end(int64_t g, int64_t end, int64_t placed_lanes) const {
    if (!same || placed_lanes <= 0 || in_place_mode() == InPlaceMode::never) return g;
    const int64_t len = group_rows(qry, g);
    if (len < 2 || len > kTileRows) return g;
    const int64_t most = std::min(placed_lanes, std::max(kGridMinLanes, kGatherMaxRows / len));
    const int64_t g1 = std::min(std::min(end, placed_run_end(qry, g)), g + most);
    if (g1 - g < kGridMinLanes || moved_run(g) || moved_run(g1 - 1)) return g;
    return g1;
}

// One past the last group of the lanes fed where they lie, longer than a tile, that
// start at group g: the groups of g's in-place run from g on (they lie in place and
// share their times), at least kGridMinLanes, whose columns were not moved; g when
// there are none.
template <class T>
inline int64_t Plan<T>::long_placed_end(int64_t g, int64_t end) const {
    if (!same || in_place_mode() == InPlaceMode::never || group_rows(qry, g) > std::numeric_limits<int32_t>::max())
        return g;
    const int64_t g1 = std::min(end, placed_run_end(qry, g));
    if (g1 - g < kGridMinLanes || moved_run(g) || moved_run(g1 - 1)) return g;
    return g1;
}

// The batches of the groups [g, g1), longer than a tile, that take the path (grid, or
// in_place: lanes fed where they lie): a share of them for each thread, of at least
// kGridMinLanes groups (fewer lanes would not pay for the steps' own work) and at most
// long_lanes, the first ones a group larger where they do not divide evenly. With more
// threads than such batches, a grid batch is split by its steps too, where pieces of
// its groups start (they share their times, so their cuts), for every thread a few;
// lanes fed where they lie are not (their ring moves through the steps from the first):
// with fewer batches than half the threads, they are left to the pieces, which the
// threads share (false).
template <class T>
inline bool Plan<T>::split_long(int64_t g, int64_t g1, const LaneBatches& lanes, Path path,
                                std::vector<Batch>& out) const {
    const int64_t n = g1 - g, jobs = std::max<int64_t>(1, lanes.n_jobs);
    const int64_t per = std::max(kGridMinLanes, std::min(std::max<int64_t>(1, lanes.long_lanes), (n + jobs - 1) / jobs));
    const int64_t k = std::max<int64_t>(1, n / per);
    if (path != Path::grid && 2 * k < jobs) return false;
    const int64_t chunks = path == Path::grid && jobs > 1 ? (4 * jobs + k - 1) / k : 1;
    std::vector<int64_t> at;  // where the chunks of every batch start, but the first
    if (chunks > 1) {
        const int64_t qb = qry.offsets[g], len = group_rows(qry, g);
        const std::vector<int64_t> cuts = cut_points(g, qb, qb + len);
        for (int64_t c = 1, i = 0; c < chunks && i < static_cast<int64_t>(cuts.size()); ++c) {
            const int64_t want = qb + len * c / chunks;  // the first cut at or after it
            while (i < static_cast<int64_t>(cuts.size()) && cuts[i] < want) ++i;
            if (i < static_cast<int64_t>(cuts.size()) && (at.empty() || cuts[i] - qb > at.back())) at.push_back(cuts[i] - qb);
        }
    }
    for (int64_t b = 0, l = g; b < k; ++b) {
        const int64_t m = n / k + (b < n % k ? 1 : 0);
        if (at.empty()) {
            out.push_back({l, l + m, 0, 0, false, path, path == Path::in_place});
        } else {
            int64_t s0 = 0;
            for (const int64_t s1 : at) {
                out.push_back({l, l + m, 0, 0, false, path, false, s0, s1});
                s0 = s1;
            }
            out.push_back({l, l + m, 0, 0, false, path, false, s0, group_rows(qry, g)});
        }
        l += m;
    }
    return true;
}

// One past the last group of the batch read one pass per group that starts at group g:
// groups of one of the table's in-place runs (which lie in place and share their
// times), of at most a tile each (longer groups run in pieces, whose windows start
// afresh), whose columns were not moved, about kItemBatchRows rows in all, where
// items_pay says the pass is the faster way; g when there is none.
template <class T>
inline int64_t Plan<T>::items_end(int64_t g, int64_t end, LaneBatches lanes) const {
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
// lanes (which run as vector code); g when group g does not qualify, or the run holds
// fewer than kInPlaceMinRows rows (but where the path is forced).
template <class T>
inline int64_t Plan<T>::in_place_end(int64_t g, int64_t end, LaneBatches lanes) const {
    // The known runs (TableT::in_place) and shared runs that hold the groups in turn, r
    // and sr: whether a group may be read in place (may_read_in_place walks r), and
    // whether it may start a batch of lanes, which takes kGridMinLanes groups of one run
    // (the ends of the lanes' batches are asked only where its runs leave room).
    int64_t r = qry.in_place ? run_ending_after(qry.in_place, qry.n_in_place, g) : 0;
    int64_t sr = qry.in_place && qry.shared ? run_ending_after(qry.shared, qry.n_shared, g) : 0;
    auto starts_lanes = [&](int64_t gi) {  // gi may be read in place (r holds it, where runs are known)
        bool placed = true, gathered = true;  // without shared runs, gather_end compares the groups' times
        if (qry.in_place) {
            placed = qry.in_place[2 * r + 1] - gi >= kGridMinLanes;
            if (qry.shared) {
                while (sr < qry.n_shared && qry.shared[2 * sr + 1] <= gi) ++sr;
                gathered = sr < qry.n_shared && qry.shared[2 * sr] <= gi && qry.shared[2 * sr + 1] - gi >= kGridMinLanes;
            }
        }
        return (gathered && gather_end(gi, end, lanes.gathered) > gi) || (placed && placed_end(gi, end, lanes.placed) > gi);
    };
    int64_t g1 = g, rows = 0;
    while (g1 < end) {
        const int64_t len = group_rows(qry, g1);
        if (len > kTileRows || (g1 > g && rows + len > kTileRows) || !may_read_in_place(g1, &r)) break;
        if (g1 > g && qry.order[qry.offsets[g1]] != qry.order[qry.offsets[g1] - 1] + 1) break;
        if (g1 > g && starts_lanes(g1)) break;
        rows += len;
        ++g1;
    }
    Path forced;
    if (rows < kInPlaceMinRows && !(forced_path(forced) && forced == Path::in_place)) return g;
    return g1;
}

// One past the last group of [g, end), at most `most` after g, that has the length of
// group g and its first and last times (the other times are checked as they are read).
template <class T>
inline int64_t Plan<T>::shared_times_end(int64_t g, int64_t end, int64_t most) const {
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
template <class T>
inline int64_t Plan<T>::known_shared_end(int64_t g, int64_t end, int64_t most) const {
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

// Where the pieces of query group g (its rows [qb, qe), more than a tile) start after
// the first: about a tile apart, only where the rows the windows reach back to fit in
// the piece before. Each piece's windows start afresh at its first query's, on any path.
template <class T>
inline std::vector<int64_t> Plan<T>::cut_points(int64_t g, int64_t qb, int64_t qe) const {
    const int64_t sg = source_of(g);
    int64_t sb = 0, s_timed = 0;
    const int64_t q_timed = timed_end(qry_times, qb, qe);
    if (sg >= 0) {
        sb = src.offsets[sg];
        s_timed = timed_end(src_times, sb, src.offsets[sg + 1]);
    }
    std::vector<int64_t> at_points;
    int64_t a = qb;
    for (int64_t at = qb + kTileRows; at < qe; at += kTileRows) {
        if (sg >= 0 && at < q_timed) {
            const auto rows = reach_rows(src_times, sb, s_timed, qry_times, at, at + 1, span);
            if (rows.second - rows.first > at - a) continue;  // warm-up too long: no cut here
        }
        at_points.push_back(at);
        a = at;
    }
    return at_points;
}

// The pieces of query group g (its rows [qb, qe), more than a tile), at its cut_points;
// read in place where the group lies in place.
template <class T>
inline void Plan<T>::cut(int64_t g, int64_t qb, int64_t qe, std::vector<Batch>& out) const {
    const Path path = may_read_in_place(g) ? Path::in_place : Path::piece;
    int64_t a = qb;
    for (const int64_t at : cut_points(g, qb, qe)) {
        out.push_back({g, g + 1, a, at, true, path});
        a = at;
    }
    out.push_back({g, g + 1, a, qe, true, path});
}

// One past the last group of the grid batches of groups longer than a tile that start
// at group g: at least kGridMinLanes groups of g's length whose first rows follow one
// another in row order (the rest is checked row by row when run); g when there are none.
template <class T>
inline int64_t Plan<T>::long_grid_end(int64_t g, int64_t end) const {
    const int64_t len = group_rows(qry, g);
    if (len > std::numeric_limits<int32_t>::max()) return g;  // the count lanes hold int32 counts
    int64_t g1 = g + 1;
    while (g1 < end && group_rows(qry, g1) == len && qry.order[qry.offsets[g1]] == qry.order[qry.offsets[g1 - 1]] + 1)
        ++g1;
    return g1 - g >= kGridMinLanes ? g1 : g;
}

}  // namespace
}  // namespace rolling
}  // namespace kestrova
