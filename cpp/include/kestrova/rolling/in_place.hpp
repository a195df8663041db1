// Rolling windows over groups whose rows already lie side by side in time order (a
// panel stored item by item, each item's rows by date): such a batch is read where its
// rows lie, with no move and no gather through the order, and its values are written
// straight to their rows.
//
// The window driver and the statistic policies are the ones every other batch runs: a
// batch read in place is a tile whose positions happen to be rows [row0, row0 + n), so
// it gives the same bits as the same batch read into a tile. Float64 values and times
// of their own width are read in the column; other columns (float32 values, int32
// times, masks) are widened into a small scratch one batch at a time, which stays in
// the core's cache.
#pragma once

#include <cstdint>
#include <vector>

#include "kestrova/rolling/rolling.hpp"

namespace kestrova {
namespace rolling {

// Which groups are read in place (a switch for tests, so that one differential test
// runs every path over the same layout):
//   automatic  groups lying side by side in time order are, unless their rows were
//              moved beforehand (RollMoves); the layout chain leaves out the shared runs
//              (and so the moves) where such groups hold most of the rows
//   never      none: the other paths take every group
//   always     as automatic, and the layout chain leaves out the shared runs wherever
//              any group lies in place; the groups of the in-place runs go to the lane
//              kernels as lanes fed where they lie, never one pass per group (per_item),
//              so that such lanes reach the ring wherever they can
enum class InPlaceMode : int { automatic = 0, never = 1, always = 2 };
InPlaceMode in_place_mode();
void set_in_place_mode(InPlaceMode mode);

// Whether the layout positions [p0, p1) of a table are its rows [order[p0], order[p0] +
// p1 - p0) in that order (a run of rows in place). Reads the order of those positions.
bool positions_in_place(const int64_t* order, int64_t n_rows, int64_t p0, int64_t p1);

// Whether group g may lie in place, told from its first and last positions alone (the
// other positions are checked when the batch is read).
inline bool group_may_lie_in_place(const int64_t* order, const int64_t* offsets, int64_t g) {
    const int64_t b = offsets[g], e = offsets[g + 1];
    return e > b && order[e - 1] - order[b] == e - b - 1;
}

// Rows held by the groups whose rows lie in place (each group checked whole), counted
// on the pool: what the layout chain weighs against the shared runs. Call it without
// the GIL.
int64_t rows_in_place(const int64_t* order, const int64_t* offsets, int64_t n_groups, int64_t n_rows);

// The columns of the positions [p0, p1) of a table read in place, as a tile of
// positions 0 .. p1 - p0 (position i: row row0 + i): what SourceT and QueriesT point
// at. Null where a column is absent, as in a tile.
template <class T>
struct InPlaceView {
    int64_t row0 = 0;
    const double* x = nullptr;
    const double* y = nullptr;
    const uint8_t* present = nullptr;  // 0/1 by the mask, null without one
    Times<T> t;
    const double* own = nullptr;       // own values (zscore, rank): x unmasked
    const uint8_t* own_in = nullptr;
};

// Per-thread scratch of the columns that are widened (kept between batches, from the
// scratch pool: fresh pages for every chunk of batches would cost more than reading them).
struct InPlaceScratch {
    ScratchArray<double> x, y, own;
    ScratchArray<uint8_t> present;
    ScratchArray<int64_t> times;
};

// The view of the positions [p0, p1) of tab; false where they are not a run of rows in
// place (the batch is then read through the order as ever). own_needed: the statistic
// compares each row's own value with its window. known: the positions are known to be
// a run of rows in place (known_in_place), so only their bounds are checked.
bool view_in_place(const TableT<double>& tab, int64_t p0, int64_t p1, bool own_needed, InPlaceScratch& scratch,
                   InPlaceView<double>& view, bool known = false);
bool view_in_place(const TableT<int64_t>& tab, int64_t p0, int64_t p1, bool own_needed, InPlaceScratch& scratch,
                   InPlaceView<int64_t>& view, bool known = false);

}  // namespace rolling
}  // namespace kestrova
