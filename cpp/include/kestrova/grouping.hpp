// One grouping structure for every statistic, rolling window and merge: per-row int32
// group codes (groups in ascending key order, the null group last) and a CSR layout of
// the rows (positions sorted by group, stable, and the group offsets).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "kestrova/partition.hpp"
#include "kestrova/pool.hpp"

namespace kestrova {

// An unsigned 64-bit image of a key whose unsigned order is the key's ascending order.
// Floats: -0.0 and 0.0 share an image, every NaN maps to the largest image (after +inf).
template <class T>
inline uint64_t sortable_key(T x) {
    if constexpr (std::is_floating_point_v<T>) {
        double d = static_cast<double>(x);
        if (std::isnan(d)) return ~uint64_t{0};
        if (d == 0.0) d = 0.0;
        uint64_t b;
        std::memcpy(&b, &d, sizeof b);
        return (b >> 63) ? ~b : (b | (uint64_t{1} << 63));
    } else if constexpr (std::is_same_v<T, bool>) {
        return x ? 1 : 0;
    } else if constexpr (std::is_signed_v<T>) {
        return static_cast<uint64_t>(static_cast<int64_t>(x)) ^ (uint64_t{1} << 63);
    } else {
        return static_cast<uint64_t>(x);
    }
}

// Dense codes 0..G-1 of the valid rows in ascending key order; rows whose `valid` byte
// is 0 (nulls) take the code G, one group listed last. Returns the number of groups
// (G, plus one when a null row exists). `valid` may be null: every row valid.
// When the rows were sorted on the way, order (n rows) and offsets (groups + 1) are
// the CSR layout of csr_from_codes; otherwise offsets is left empty.
template <class T>
int64_t dense_codes(const T* x, const uint8_t* valid, int64_t n, int32_t* codes, int32_t* order,
                    std::vector<int64_t>& offsets);

// The period of keys that repeat one period of distinct keys (a panel stored date by
// date and keyed by item): row i has the key of row i - P, the first P keys are
// distinct, and the rows hold at least 8 periods. Each key of the first period is a
// group that takes every P-th row from its first: first[g] (P entries) is the position
// in the period of group g, groups in ascending key order. Returns 0, first left
// empty, for keys of any other shape (nulls are the caller's to rule out); a
// repetition broken late costs the pass up to the break.
template <class T>
int64_t key_period(const T* x, int64_t n, std::vector<int64_t>& first);

// The group offsets of a period layout of n rows: positions below n % P have one row
// more. period_layout_fault: what keeps (first, offsets) from being such a layout,
// null for none: "first" unless it names every position once, "offsets" unless each
// group holds the rows its position gives it.
void period_offsets(const int64_t* first, int64_t P, int64_t n, std::vector<int64_t>& offsets);
const char* period_layout_fault(const int64_t* first, const int64_t* offsets, int64_t P, int64_t n);

// The codes (optional: null) and CSR order (optional: null) of a period layout, as
// dense_codes and csr_from_codes give them; fill_period_order writes the order alone,
// as int32 or int64 positions. Run on the shared pool.
void fill_period_layout(const int64_t* first, const int64_t* offsets, int64_t P, int64_t n, int32_t* codes,
                        int32_t* order);
template <class O>
void fill_period_order(const int64_t* first, const int64_t* offsets, int64_t P, O* order);

// One pass over the times of the rows of a period layout: whether they rise in row
// order (as rows_in_time_order and rows_in_int_time_order tell), and same[p] (P bytes)
// for each position p of the period: whether the row at p has the time (compared as
// the grid runs compare them: NaN never matches) and validity of the row before it in
// every period (same[0]: 0). same is left undefined when the times do not rise.
bool period_times(const double* t, int64_t n, int64_t P, uint8_t* same);
template <class I>
bool period_int_times(const I* t, const uint8_t* valid, int64_t n, int64_t P, uint8_t* same);

// The time order of groups that are runs of rows (group g: the rows starts[g] ..
// starts[g] + its size, offsets as the CSR layout gives them) whose times rise within
// every run and hold no NaN (times without nulls): out (n) as sort_by_time and
// sort_by_int_time give it, and same_times (null: not wanted) as they set it. False,
// out and same_times left undefined, where some run's times fall or hold a NaN.
// std::invalid_argument for a run outside the n rows.
// Whether every run, starts[g] and the size its offsets give, lies in the n rows.
bool runs_lie_in_rows(const int64_t* starts, const int64_t* offsets, int64_t n_groups, int64_t n);
template <class T>
bool runs_in_time_order(const int64_t* starts, const int64_t* offsets, int64_t n_groups, const T* t, int64_t n,
                        int64_t* out, uint8_t* same_times);

// The grid runs (as roll_grid finds them over the order) of a period layout whose
// groups are numbered so that group g sits at position first[g] of the period: group g
// links to g - 1 when their positions follow one another, they have one length in
// [1, max_len] and same[first[g]]; runs of at least min_lanes groups, as pairs [g0, g1).
std::vector<int64_t> period_grid_runs(const int64_t* first, const int64_t* offsets, int64_t P, const uint8_t* same,
                                      int64_t max_len, int64_t min_lanes);

// Keys whose every group is one run of rows: starts[g] is the first row of group g
// (groups in ascending key order, the null group last) and offsets its bounds, as the
// CSR layout would give them; the group's rows are starts[g] .. starts[g] + its size.
// False, both left empty, when some key comes back in a later run or the runs are too
// many (short) for this to pay.
template <class T>
bool group_runs(const T* x, const uint8_t* valid, int64_t n, std::vector<int64_t>& starts,
                std::vector<int64_t>& offsets);

// Whether groups given as runs (starts, offsets) cover the rows 0 .. n-1 each once, in
// runs that follow one another; by_row then lists the groups by their first rows.
bool runs_tile_rows(const int64_t* starts, const int64_t* offsets, int64_t n_groups, int64_t n,
                    std::vector<int64_t>& by_row);

// The codes (optional: null) and CSR order of groups given as runs that tile the rows
// (by_row as runs_tile_rows gives it).
void fill_run_layout(const int64_t* starts, const int64_t* offsets, const std::vector<int64_t>& by_row,
                     int64_t n, int32_t* codes, int32_t* order);

// Stable counting sort of rows by code: order[offsets[g]:offsets[g+1]] are the rows of
// group g in row order. offsets has n_groups + 1 entries. std::out_of_range on a bad code.
void csr_from_codes(const int32_t* codes, int64_t n, int64_t n_groups, int32_t* order,
                    int64_t* offsets);

// Checks that group offsets run from 0 to n without decreasing, so that every group
// range lies inside the rows (std::invalid_argument naming `what` otherwise). Returns
// whether every group holds exactly one row.
bool check_group_offsets(const int64_t* offsets, int64_t n_groups, int64_t n, const char* what);

// Rows sorted by group, then by time within the group (stable; NaN times last).
// same_times (n_groups bytes, zeroed, or null): where the groups are sorted one by one
// (the times do not rise in row order), same_times[g] is set to 1 when group g has as
// many rows as group g - 1, at least 2, all with a time, and the same times; returns
// whether it was worked out so.
bool sort_by_time(const int32_t* order, const int64_t* offsets, int64_t n_groups,
                  const double* t, int64_t n, int64_t* out, uint8_t* same_times = nullptr);
// The same over int32 or int64 times compared exactly; valid[r] == 0 (or null: none):
// row r has no time and comes last.
template <class I>
bool sort_by_int_time(const int32_t* order, const int64_t* offsets, int64_t n_groups, const I* t,
                      const uint8_t* valid, int64_t n, int64_t* out, uint8_t* same_times = nullptr);

// The groups of an order (group g at order[offsets[g] .. offsets[g + 1]), none empty)
// numbered again by their first position: perm takes, for each new group, its old
// group, ascending by first position (ties by old group, as a stable sort gives).
// Returns false, leaving perm empty, when the groups already come in that order.
// std::invalid_argument on an empty group (it has no first position).
// P: int32_t or int64_t positions.
template <class P>
bool first_row_perm(const P* order, int64_t n, const int64_t* offsets, int64_t n_groups, std::vector<int64_t>& perm);

// Whether the groups numbered by their first positions (as first_row_perm numbers
// them) could hold a run of min_lanes groups linked as grid runs link them: each of one
// length in [1, max_len], at every step its row the row of the group before plus one.
// False where first_row_perm leaves the groups as they are, or where no such run
// exists whatever the times: no grid of that numbering can then hold a row. The same
// errors as first_row_perm.
bool first_rows_may_link(const int64_t* order, int64_t n, const int64_t* offsets, int64_t n_groups, int64_t max_len,
                         int64_t min_lanes);

// The groups of `order` laid out again in the order perm gives (new group j holds old
// group perm[j]): new_offsets (n_groups + 1) from the groups' sizes, and
// out[new_offsets[j] ..] a copy of order[offsets[perm[j]] ..]. perm must name every
// group once (std::invalid_argument otherwise). Runs on the shared pool, split by
// positions, so groups of any sizes spread over the threads.
template <class P>
void copy_group_segments(const P* order, int64_t n, const int64_t* offsets, int64_t n_groups, const int64_t* perm,
                         int64_t* new_offsets, int64_t* out);

// Whether the rows in row order already have non-decreasing times (NaN, or valid 0:
// no time, counting as the largest): then the time order is the grouping's order as
// it is (what sort_by_time and sort_by_int_time give on their way).
bool rows_in_time_order(const double* t, int64_t n);
template <class I>
bool rows_in_int_time_order(const I* t, const uint8_t* valid, int64_t n);

}  // namespace kestrova
