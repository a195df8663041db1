// The plan of a roll: the tables, their times read through their orders, the batch sizes
// of the paths, and the rows of each lane of a batch worked out for the tiles. The route
// that takes the query groups in batches and gives each its path is in plan_route.hpp.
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
// Fewest rows of a batch read in place: a batch costs about what gathering a few hundred
// rows into a tile does (its plan, its view, its call), so a shorter run of groups in
// place (a group of one row lies in place wherever it is) goes to a tile with the groups
// after it.
constexpr int64_t kInPlaceMinRows = 64;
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
// group g0, and the path the route gave it (plan_route.hpp; the paths in kestrova/rolling/route.hpp).
struct Batch {
    int64_t g0, g1, qa, qb;
    bool piece;
    Path path = Path::tile;
    // grid: a run the table's grid runs name (run_grid takes it as such, unchecked);
    // gathered, moved: groups the table's shared runs name (they do share their times);
    // in_place: groups of one of the table's in-place runs of two groups or more (they
    // lie in place and share their times), fed to the lane kernels where they lie
    bool named = false;
    // A grid batch of groups longer than a tile: the steps [s0, s1) of its groups get
    // values (s1 0: all), s0 where a piece of each starts.
    int64_t s0 = 0, s1 = 0;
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

    // The route (plan_route.hpp): the batches of the query groups and the path of each.
    std::vector<Batch> route(bool lanes_ok, bool order_ok, bool items_ok) const;

    // Groups a batch of lanes takes at most: gathered (groups that may share their times),
    // placed (groups of the in-place runs fed where they lie); 0: no such batches.
    struct LaneBatches {
        int64_t gathered, placed;
        bool items;  // the statistic has a pass per group (run_per_item)
        // Batches of groups longer than a tile, which run_grid cuts (the statistics with
        // grid lanes, within one table): of up to long_lanes groups, a share of a run
        // for each of n_jobs threads; grid ones where long_grid, and lanes of an in-place
        // run fed where they lie where long_placed.
        int64_t long_lanes = 0, n_jobs = 1;
        bool long_grid = false, long_placed = false;
    };

    // The rules of the route: the batches of a run of groups, and where each kind of
    // batch that starts at a group ends.
    void route_groups(int64_t g, int64_t end, int64_t grid_lanes, LaneBatches lanes, std::vector<Batch>& out) const;
    int64_t gather_end(int64_t g, int64_t end, int64_t gather_lanes) const;
    int64_t placed_end(int64_t g, int64_t end, int64_t placed_lanes) const;
    int64_t long_placed_end(int64_t g, int64_t end) const;
    bool split_long(int64_t g, int64_t g1, const LaneBatches& lanes, Path path, std::vector<Batch>& out) const;
    int64_t items_end(int64_t g, int64_t end, LaneBatches lanes) const;
    int64_t in_place_end(int64_t g, int64_t end, LaneBatches lanes) const;
    int64_t shared_times_end(int64_t g, int64_t end, int64_t most) const;
    int64_t known_shared_end(int64_t g, int64_t end, int64_t most) const;
    void cut(int64_t g, int64_t qb, int64_t qe, std::vector<Batch>& out) const;
    std::vector<int64_t> cut_points(int64_t g, int64_t qb, int64_t qe) const;
    int64_t long_grid_end(int64_t g, int64_t end) const;

    // What the route and the paths ask of a group: moved, or readable in place.
    bool moved_run(int64_t g) const;
    bool may_read_in_place(int64_t g, int64_t* run = nullptr) const;
    bool known_in_place(int64_t g0, int64_t g1) const;

    // The rows of a lane of a tile (below).
    LaneRows lane(int64_t g, int64_t qa, int64_t qb, bool piece) const;
};

// The rows of the lane of query group g that gets values for the positions [qa, qb).
template <class T>
inline LaneRows Plan<T>::lane(int64_t g, int64_t qa, int64_t qb, bool piece) const {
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

}  // namespace
}  // namespace rolling
}  // namespace kestrova
