// A roll's whole layout in one call: the grouping of its key column, the time order,
// its renumbering by the groups' first rows and the plan of what a roll keeps beside
// it, each built by its step (layout_steps.hpp) where the caller keeps none. Every rule
// on which layout a roll takes is stated in roll_prepare.cpp, once, in the order the
// steps run. Nothing here holds the GIL or knows Python: what the caller keeps comes in
// as borrowed buffers and goes back out as the very same arrays.
#pragma once

#include <cstdint>
#include <optional>

#include "kestrova/layout_steps.hpp"

namespace kestrova {
namespace layout_steps {

// The key column of a grouping to build: its numeric image (as group_index takes it),
// or int32 codes of a dense rank (n_ranked >= 0 their number of groups; the grouping
// keeps them as its codes).
struct Key {
    Keys image;
    Buffer<int32_t> ranked;
    int64_t n_ranked = -1;
};

// A grouping as the caller keeps it: codes and order (none for groups kept as runs or
// by a period until a step lays them out), offsets, and the first row of each run
// (starts) or each group's position in the period (period), where the groups are such.
struct Grouping {
    Buffer<int32_t> codes, order;
    Buffer<int64_t> offsets, starts, period;
};

// The time order renumbered by the groups' first rows, with its grid runs.
struct RowsFirst {
    Buffer<int64_t> order, offsets, grid, perm;
};

// A time order as the caller keeps it: the order by key (none where only the renumbered
// one is kept), its grid runs (none: worked out with the order by key when asked for),
// and whether the renumbered order is still to be worked out (unknown), is no better
// than the order by key (by_key) or is `renumbered`.
struct TimeEntry {
    enum class Renumbering { unknown, by_key, renumbered };
    Buffer<int64_t> order, grid;
    Renumbering renumbering = Renumbering::unknown;
    RowsFirst renumbered;
};

// Fewest rows of the table, as a fraction, that shared runs must hold to be moved
// through a plan (2 bytes a row of the table, 2 a row moved) rather than read through
// the order.
constexpr double kMovesShare = 1.0 / 8;

struct PrepareArgs {
    Key key;                              // read where no grouping is kept
    std::optional<Grouping> grouping;     // kept
    Times t;
    std::optional<TimeEntry> time_order;  // kept for these very columns
    bool by_key = false;                  // the layout is the order by key
    bool plan = true;                     // with the runs in place, the shared runs, the moves
    bool sorted_shared = true;            // a fresh sort also tells the shared runs
    double moves_share = kMovesShare;
};

struct Prepared {
    Grouping grouping;  // laid out as far as a step asked
    bool grouping_built = false, grouping_laid_out = false;
    TimeEntry time_order;  // the entry to keep
    bool time_order_built = false, time_order_changed = false;
    Buffer<int64_t> order, offsets, grid;  // the layout a roll reads
    std::optional<Plan> plan;
    Buffer<int64_t> sorted_runs;  // what a fresh sort told of the shared runs
};

Prepared roll_prepare(const PrepareArgs& args);

// The grouping alone (agg and gp), built as roll_prepare builds it.
Grouping group_prepare(const Key& key);

// For tests: the calls of roll_prepare since the last call of this one.
int64_t roll_prepare_calls();

}  // namespace layout_steps
}  // namespace kestrova
