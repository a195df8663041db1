// Rolling-window statistics over time windows inside groups.
//
// The groups are taken in batches of whole groups (a large group in pieces). Each batch
// is read through the group/time order into a small tile that stays in cache (the rows
// of group 0 sorted by time, then group 1, ...), the statistics run over those
// contiguous runs, and the values are written back to row order from the tile. So no
// column-sized buffer is ever written in group order. One driver walks the windows;
// each statistic is a small policy (add, remove, snapshot) plugged into it, and a
// separate pass turns the snapshots into values, so divisions and square roots stay
// out of the add/remove loop.
//
// A window of a query row at time q holds the source rows of its source group whose
// time lies in (q - shift_t - k, q - shift_t], without the last shift_k of them (the
// newest, in group order). Rolling within one table is the case where the queries are
// the source rows themselves and both shifts are 0; rows tied in time share a window.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrova/pool.hpp"
#include "kestrova/scratch.hpp"
#include "kestrova/stat_registry.hpp"

namespace kestrova {
namespace rolling {

// The statistics and their traits (is_pair_stat: a second column; needs_own_value: the
// row's own value is compared with its window) come from the one list.
using Stat = kestrova::Stat;
using kestrova::is_pair_stat;
using kestrova::needs_own_value;

// Throws std::invalid_argument for an unknown name.
Stat parse_stat(const std::string& name);

// Times of rows laid out in group order: float64 (NaN: no time) or int64 compared
// exactly as integers (valid[p] == 0: no time; null valid: every row has one). Rows
// without a time may only form a tail of a group.
template <class T>
struct Times {
    const T* t = nullptr;
    const uint8_t* valid = nullptr;  // int64 times only
    bool has(int64_t p) const;
};
template <>
inline bool Times<double>::has(int64_t p) const { return t[p] == t[p]; }
template <>
inline bool Times<int64_t>::has(int64_t p) const { return !valid || valid[p]; }

// The rows of one tile that feed the windows, in group order (positions are tile
// positions). Times ascend within each group; rows without a time enter no window.
template <class T>
struct SourceT {
    const double* x = nullptr;        // NaN: skipped (masked-out rows are NaN here too)
    const double* y = nullptr;        // second column of the pair statistics, else null
    const uint8_t* present = nullptr; // 0 for masked-out rows; null: every row counts
    Times<T> t;
    const int64_t* offsets = nullptr; // n_groups + 1 entries into the arrays above
    int64_t n_groups = 0;
};

// The rows of one tile that receive a value, in group order. Times as for SourceT; a
// query without a time gets the value of an empty window.
template <class T>
struct QueriesT {
    Times<T> t;
    const int64_t* offsets = nullptr;
    int64_t n_groups = 0;
    // Query group g reads source group source_group[g] (-1: none, every window is
    // empty). Null: the queries are the source rows themselves (same layout).
    const int64_t* source_group = nullptr;
    // zscore and rank only (queries are the source rows): the row's own value, masked
    // or not, and whether the row itself sits in its window (null: every row does).
    const double* own = nullptr;
    const uint8_t* own_in = nullptr;
};

using Source = SourceT<double>;
using Queries = QueriesT<double>;

// Float times: the window of a query at q is (q - shift_t - k, q - shift_t]. Integer
// times: the same interval, with the integer bounds taken exactly (no rounding of the
// times; k and shift_t may be fractional or infinite).
struct Window {
    double k = 0.0;
    double shift_t = 0.0;
    int64_t shift_k = 0;
};

// Where the rows of one tile come from: the layout positions [begin, end) (group
// order), placed at [dst, dst + end - begin) of the tile.
struct Lane {
    int64_t begin, end, dst;
};

// Lanes read in lockstep: several cache lines' worth of neighbouring rows of a
// time-major panel at each step, few enough streams for the prefetchers.
constexpr int kLockstep = 64;

// Calls f(order[p], tile position) for every position p of the lanes. Runs of up to
// kLockstep lanes are walked in lockstep, one step of each lane in turn: when the rows
// of neighbouring groups sit side by side at each time step (a panel stored
// time-major), one step reads and writes each cache line and memory page once for all
// of them.
template <class F>
inline void for_each_lane_row(const int64_t* order, const Lane* lanes, int64_t n_lanes, F&& f) {
    for (int64_t a = 0; a < n_lanes; a += kLockstep) {
        const Lane* run = lanes + a;
        const int n = static_cast<int>(std::min<int64_t>(kLockstep, n_lanes - a));
        if (n == 1) {
            const int64_t* o = order + run[0].begin;
            const int64_t m = run[0].end - run[0].begin, d = run[0].dst;
            for (int64_t j = 0; j < m; ++j) f(o[j], d + j);
            continue;
        }
        int64_t common = INT64_MAX, longest = 0;
        for (int l = 0; l < n; ++l) {
            common = std::min(common, run[l].end - run[l].begin);
            longest = std::max(longest, run[l].end - run[l].begin);
        }
        for (int64_t j = 0; j < common; ++j)
            for (int l = 0; l < n; ++l) f(order[run[l].begin + j], run[l].dst + j);
        for (int64_t j = common; j < longest; ++j)
            for (int l = 0; l < n; ++l)
                if (j < run[l].end - run[l].begin) f(order[run[l].begin + j], run[l].dst + j);
    }
}

// A value column by row position, read as double through its own type: dst[tile
// position] = values[row]; rows whose mask byte is 0 become NaN (null mask: none).
// segment() reads the rows [row, row + count) in place.
struct ValueReader {
    using Fn = void (*)(const void* values, const uint8_t* mask, const int64_t* order, const Lane* lanes,
                        int64_t n_lanes, double* dst);
    using SegmentFn = void (*)(const void* values, const uint8_t* mask, int64_t row, int64_t count, double* dst);
    const void* data = nullptr;
    Fn fn = nullptr;
    SegmentFn segment_fn = nullptr;
    int float_bytes = 0;  // 4: float32, 8: float64 (read in place where it pays); 0: another type
    void gather(const uint8_t* mask, const int64_t* order, const Lane* lanes, int64_t n_lanes, double* dst) const {
        fn(data, mask, order, lanes, n_lanes, dst);
    }
    void segment(const uint8_t* mask, int64_t row, int64_t count, double* dst) const {
        segment_fn(data, mask, row, count, dst);
    }
};

template <class In>
void gather_values(const void* values, const uint8_t* mask, const int64_t* order, const Lane* lanes,
                   int64_t n_lanes, double* dst) {
    const In* v = static_cast<const In*>(values);
    if (mask)
        for_each_lane_row(order, lanes, n_lanes,
                          [&](int64_t r, int64_t i) { dst[i] = mask[r] ? static_cast<double>(v[r]) : NAN; });
    else
        for_each_lane_row(order, lanes, n_lanes, [&](int64_t r, int64_t i) { dst[i] = static_cast<double>(v[r]); });
}

template <class In>
void segment_values(const void* values, const uint8_t* mask, int64_t row, int64_t count, double* dst) {
    const In* v = static_cast<const In*>(values) + row;
    if (mask) {
        const uint8_t* m = mask + row;
        for (int64_t j = 0; j < count; ++j) dst[j] = m[j] ? static_cast<double>(v[j]) : NAN;
    } else {
        for (int64_t j = 0; j < count; ++j) dst[j] = static_cast<double>(v[j]);
    }
}

// A time column by row position: T (double, NaN: no time) or integers read as int64
// (int32 when narrow), with an optional validity (0: no time).
template <class T>
struct TimeReader {
    const void* data = nullptr;
    bool narrow = false;
    const uint8_t* valid = nullptr;
};

// Columns moved beforehand into the layout of a table's shared runs (RowMoves,
// permute.hpp): run i (the pair shared[2i], shared[2i + 1] of TableT) holds its groups'
// rows from slot base[i] on, in bands of neighbouring lanes (moved_bands in
// gather.hpp), band after band, each step-major: lane l of a band of L lanes
// starting at lane b0 has its step j at slot base[i] + b0 * len + j * L + (l - b0). The
// batches of those runs are the bands: each finds its rows side by side there, and leaves
// its values in out at the same slots, to be moved back to row order once for the whole
// column.
struct MovedRuns {
    const int64_t* base = nullptr;  // one entry per shared run
    int64_t n_slots = 0;
    const void* x = nullptr;        // the values, in their own type (float32 or float64)
    const void* y = nullptr;        // the second column likewise, or null
    const uint8_t* mask = nullptr;  // the mask bytes, or null (no mask)
    float* out = nullptr;           // the values of the moved rows, by slot
};

// One table by row position with its layout: rows sorted by group, then by time
// (position p of the layout is row order[p]; group g covers the positions
// [offsets[g], offsets[g + 1]), checked by check_offsets). Source times must ascend
// within each group, rows without a time only forming a tail; rows without a time
// enter no window, and a query without a time gets the value of an empty window.
template <class T>
struct TableT {
    ValueReader x, y;               // source only; y: the second column of corr, cov, beta
    const uint8_t* mask = nullptr;  // by row, 0: the row enters no statistic; null: all do
    TimeReader<T> t;
    const int64_t* order = nullptr;
    const int64_t* offsets = nullptr;
    int64_t n_groups = 0;
    int64_t n_rows = 0;
    const char* order_name = "order";  // names the order in errors
    // Runs of groups known to be laid out as a grid (see grid_runs): n_grid pairs
    // [g0, g1), ascending and disjoint (check_grid_runs). Null: none known; the driver
    // then looks for them itself, checking every row.
    const int64_t* grid = nullptr;
    int64_t n_grid = 0;
    // Runs of groups known to share their times (see shared_runs), checked as grid runs
    // are. Null: none known; the driver then compares the times of groups that may.
    const int64_t* shared = nullptr;
    int64_t n_shared = 0;
    // The columns moved into the layout of the shared runs, or null (rolling within one
    // table only; the rows of other groups are read through the order as ever).
    const MovedRuns* moved = nullptr;
    // Runs of groups known to lie in place, each group whole, split where a group's
    // times differ from the one before it (see in_place_runs), checked as grid runs are;
    // rolling within one table only. Every other group then lies elsewhere; the groups
    // of one run of two or more share their times, so their rows are read where they lie
    // without checking the order or the times again. Null: none known; each batch read
    // in place is checked row by row.
    const int64_t* in_place = nullptr;
    int64_t n_in_place = 0;
};

// The runs of neighbouring groups of a table that each lie in place (their positions a
// run of rows in time order, see in_place.hpp, each group checked whole), as
// int64 pairs [g0, g1), found in one read of the order and one of the times: a run ends
// where a group's length, times or validity differ from the one before it (NaN times
// match nothing), so the groups of a run of two or more share their times. Worked out
// once per time order and kept with it (TableT::in_place). Call it without the GIL.
std::vector<int64_t> in_place_runs(const TableT<double>& tab);
std::vector<int64_t> in_place_runs(const TableT<int64_t>& tab);

// Fills out[row] for every row of the query table: a float32 value, or for the counts
// (count, nonan, nan) an int32 written into the same 4-byte slot (finish::put_count), so
// that they are whole numbers from the start, exact at any size. queries null: rolling within the
// source table (the queries are its rows, both shifts 0; zscore and rank compare a
// row's own value, masked or not, with its window). Otherwise query group g reads
// source group source_group[g] (-1: none, every window is empty). Threaded over
// batches of groups on the shared pool; call it without the GIL. Throws
// std::invalid_argument when times are out of order within a group and
// std::out_of_range for an order entry outside the table.
void compute(Stat stat, const TableT<double>& source, const TableT<double>* queries, const int64_t* source_group,
             const Window& window, float* out);
void compute(Stat stat, const TableT<int64_t>& source, const TableT<int64_t>* queries,
             const int64_t* source_group, const Window& window, float* out);


// The runs of groups of a table laid out as a grid: neighbouring groups of one length
// (at most a tile, at least two groups) whose rows sit side by side at every step
// (order[offsets[g + l] + j] == order[offsets[g] + j] + l) with one time and one
// validity there. Returns the pairs [g0, g1), ascending. Checking that costs a pass over
// the order and the times; the result stays true as long as they do, so it is worked out
// once with the order and handed to compute() through TableT::grid. Runs fewer than
// worth a grid batch are left out. Call it without the GIL.
std::vector<int64_t> grid_runs(const TableT<double>& tab);
std::vector<int64_t> grid_runs(const TableT<int64_t>& tab);
// The bounds grid_runs keeps to: groups of at most grid_max_rows() rows, runs of at
// least grid_min_lanes() groups (layouts whose runs are known otherwise match them).
int64_t grid_max_rows();
int64_t grid_min_lanes();

// The runs of groups of a table that share their times wherever their rows lie:
// neighbouring groups of one length (2 rows up to a tile) with one time and one validity
// at every step. Returns the pairs [g0, g1), ascending. Like the grid runs they stay
// true as long as the order and times do, and are handed to compute() through
// TableT::shared, so that the rows of such groups are read without their times. Throws
// std::out_of_range for an order entry outside the table. Call it without the GIL.
std::vector<int64_t> shared_runs(const TableT<double>& tab);
std::vector<int64_t> shared_runs(const TableT<int64_t>& tab);

// Checks the shape of runs given for TableT::grid (or TableT::shared): n_runs pairs [g0, g1) with
// 0 <= g0 < g1 <= n_groups, ascending and disjoint. Throws std::invalid_argument. (That
// every run is a grid is trusted, except that its rows are checked to lie in the table.)
void check_grid_runs(const int64_t* runs, int64_t n_runs, int64_t n_groups, const char* what);

// Checks group offsets: offsets[0] == 0, non-decreasing, offsets[n_groups] == n (see
// check_group_offsets); `what` names the offsets argument.
// Throws std::invalid_argument.
void check_offsets(const int64_t* offsets, int64_t n_groups, int64_t n, const char* what);

// Checks that every entry of source_group is -1 or a source group index; throws
// std::out_of_range otherwise.
void check_source_groups(const int64_t* source_group, int64_t n_query_groups, int64_t n_source_groups);

}  // namespace rolling
}  // namespace kestrova
