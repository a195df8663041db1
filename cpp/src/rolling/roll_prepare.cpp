// roll_prepare (roll_prepare.hpp): a roll's whole layout from its steps, in the order
// they run, each rule on which layout a roll takes stated once here.
#include "kestrova/roll_prepare.hpp"

#include <atomic>
#include <stdexcept>
#include <vector>

namespace kestrova {
namespace layout_steps {
namespace {

using Renumbering = TimeEntry::Renumbering;

// Calls of roll_prepare since the last roll_prepare_calls() (tests count them).
std::atomic<int64_t> g_prepare_calls{0};

// Rows held by the grid runs [g0, g1) of a layout.
int64_t grid_rows(const Buffer<int64_t>& grid, const Buffer<int64_t>& offsets) {
    const int64_t* runs = grid.data;
    const int64_t n_groups = offsets.n - 1;
    int64_t rows = 0;
    for (int64_t i = 0; i + 1 < grid.n; i += 2) {
        if (runs[i] < 0 || runs[i] > runs[i + 1] || runs[i + 1] > n_groups)
            throw std::out_of_range("roll_prepare: grid: a run outside the groups");
        rows += offsets.data[runs[i + 1]] - offsets.data[runs[i]];
    }
    return rows;
}

// The grid runs of a layout: `grid` where known, else worked out.
Buffer<int64_t> grid_of(const Times& t, const Buffer<int64_t>& grid, const Buffer<int64_t>& order,
                        const Buffer<int64_t>& offsets) {
    return grid ? grid : roll_grid(t, order, offsets);
}

// A grouping being built on. `order` and `codes` of groups kept as runs or by a period
// are laid out only when a step asks for them, and then handed back to be kept.
struct Groups {
    Grouping g;
    bool laid_out = false;

    int64_t n_rows() const { return g.offsets.data[g.offsets.n - 1]; }

    const Buffer<int32_t>& sorted_rows() {
        if (!g.order) {
            CodesOrder both = g.period ? group_period_layout(g.period, g.offsets) : group_runs_layout(g.starts, g.offsets);
            g.codes = both.codes;
            g.order = both.order;
            laid_out = true;
        }
        return g.order;
    }
};

// The grouping of a key column: groups that are each one run of rows, else groups that
// repeat one period, else the general grouping; keys without a numeric image come as
// codes of a dense rank.
Grouping build_groups(const Key& key) {
    Grouping g;
    if (key.n_ranked >= 0) {
        CodesOrder csr = group_csr(key.ranked, key.n_ranked);
        g.codes = key.ranked;
        g.order = csr.order;
        g.offsets = csr.offsets;
        return g;
    }
    if (auto runs = group_index_runs(key.image)) {
        g.starts = runs->first;
        g.offsets = runs->offsets;
        return g;
    }
    if (auto period = group_index_period(key.image)) {
        g.period = period->first;
        g.offsets = period->offsets;
        return g;
    }
    CodesOrder all = group_index(key.image);
    g.codes = all.codes;
    g.order = all.order;
    g.offsets = all.offsets;
    return g;
}

// The order by key laid out again from the renumbered one: each group's rows copied
// back to its own place.
Buffer<int64_t> order_by_key(const RowsFirst& renumbered, const Buffer<int64_t>& offsets) {
    const int64_t n_groups = renumbered.perm.n;
    const int64_t* p = renumbered.perm.data;
    std::vector<int64_t> back(static_cast<size_t>(n_groups));
    for (int64_t j = 0; j < n_groups; ++j) {
        if (p[j] < 0 || p[j] >= n_groups)
            throw std::out_of_range("roll_prepare: renumbered perm: a group outside them");
        back[p[j]] = j;
    }
    const Renumbered laid = group_segments(renumbered.order, renumbered.offsets, Span<int64_t>(back.data(), n_groups));
    bool same = laid.offsets.n == offsets.n;
    for (int64_t i = 0; same && i < laid.offsets.n; ++i) same = laid.offsets.data[i] == offsets.data[i];
    if (!same) throw std::runtime_error("the renumbered time order no longer fits its grouping");
    return laid.order;
}

// The entry of times that already rise in row order, built renumbered by the groups'
// first rows straight away, without the order by key where that is not needed. A grid
// run needs groups whose first rows follow one another, so the grid by key is known
// without its order where no two groups neighbouring by key start on neighbouring rows
// (none), or it is left to be worked out (None) where the renumbered order is a grid
// over every row and some group has no such neighbour (the grid by key then leaves it
// out, so the renumbered order is the better one). Where neither holds, the entry is
// the order by key with its grid, renumbering still to be worked out. False where the
// times do not rise in row order.
bool rows_first_entry(Groups& g, const Times& t, TimeEntry& out) {
    Buffer<int64_t> order2, offsets2, perm, grid2, grid_by_key;
    if (g.g.period) {
        auto built = time_order_period(g.g.period, g.g.offsets, t, false);
        if (!built) return false;
        order2 = built->order;
        offsets2 = built->offsets;
        perm = built->perm;
        grid2 = built->grid;
        grid_by_key = built->grid_by_key;
    } else {
        // told without laying out the grouping's order
        if (g.g.starts && !times_rise(t)) return false;
        auto built = time_order_rows_first(g.sorted_rows(), g.g.offsets, t);
        if (!built) return false;
        order2 = built->order;
        offsets2 = built->offsets;
        perm = built->perm;
    }
    if (!perm) {
        // The groups already come by their first rows: this is the order by key, and
        // nothing is left to renumber.
        out.order = order2;
        out.grid = grid_of(t, grid_by_key, order2, offsets2);
        out.renumbering = Renumbering::by_key;
        return true;
    }
    const int64_t* off = g.g.offsets.data;
    const int64_t n_groups = g.g.offsets.n - 1;
    std::vector<int64_t> first(static_cast<size_t>(n_groups));
    if (g.g.period) {
        first.assign(g.g.period.data, g.g.period.data + n_groups);
    } else {
        const int32_t* rows = g.sorted_rows().data;
        for (int64_t j = 0; j < n_groups; ++j) first[j] = rows[off[j]];
    }
    // follows[j]: group j + 1 starts on the row after group j's first
    bool any_follows = false, some_alone = false;
    for (int64_t j = 0; j < n_groups; ++j) {
        const bool after = j + 1 < n_groups && first[j + 1] == first[j] + 1;
        const bool before = j > 0 && first[j] == first[j - 1] + 1;
        any_follows = any_follows || after;
        some_alone = some_alone || !(after || before);
    }
    const RowsFirst renumbered{order2, offsets2, grid_of(t, grid2, order2, offsets2), perm};
    const int64_t rows2 = grid_rows(renumbered.grid, offsets2);
    Buffer<int64_t> grid;  // none: left to be worked out
    if (!any_follows) {
        grid = plain_buffer<int64_t>(0);
    } else if (!(rows2 == g.n_rows() && some_alone)) {
        out.order = order_by_key(renumbered, g.g.offsets);
        out.grid = grid_of(t, grid_by_key, out.order, g.g.offsets);
        out.renumbering = Renumbering::unknown;
        return true;
    }
    if (rows2 == 0) {
        out.order = order_by_key(renumbered, g.g.offsets);
        out.grid = grid;
        out.renumbering = Renumbering::by_key;
        return true;
    }
    out.order = {};
    out.grid = grid;
    out.renumbering = Renumbering::renumbered;
    out.renumbered = renumbered;
    return true;
}

// The order by key sorted afresh (with `shared`: and the runs the sort gave, if any).
// Groups that are runs of rows whose times already rise are laid out from their runs.
SortedOrder sorted_by_time(Groups& g, const Times& t, bool shared) {
    if (g.g.starts) {
        if (auto built = time_order_runs(g.g.starts, g.g.offsets, t, shared)) return *built;
    }
    return time_order(g.sorted_rows(), g.g.offsets, t, shared);
}

// The time order of a roll with no kept entry: built renumbered straight away where the
// times rise in row order (or by key where that is the better one), else the order by
// key, from the period where its times rise, else sorted afresh (with sorted_shared:
// keeping what the sort told of the shared runs in `sorted`).
TimeEntry fresh_time_entry(const PrepareArgs& args, Groups& g, SortedOrder& sorted) {
    const Times& t = args.t;
    TimeEntry e;
    if (!args.by_key && rows_first_entry(g, t, e)) return e;
    Buffer<int64_t> grid;
    if (args.by_key && g.g.period) {
        // Times that rise in row order give the order by key and its grid from the period.
        if (auto built = time_order_period(g.g.period, g.g.offsets, t, true)) {
            e.order = built->order;
            grid = built->grid_by_key;
        }
    }
    if (!e.order && args.sorted_shared) {
        // The sort tells on its way which groups share their times.
        sorted = sorted_by_time(g, t, true);
        e.order = sorted.order;
    } else if (!e.order) {
        e.order = sorted_by_time(g, t, false).order;
    }
    e.grid = grid_of(t, grid, e.order, g.g.offsets);
    return e;
}

struct Layout {
    Buffer<int64_t> order, offsets, grid;
};

// The layout a roll reads from the entry: the order by key where asked for (laid out
// again, not kept, where only the renumbered one is), else the one the entry chose,
// working out first whether renumbering pays where that is still unknown (the entry
// then changed).
Layout layout_of(const PrepareArgs& args, const Grouping& g, TimeEntry& e, bool& changed) {
    const Times& t = args.t;
    if (args.by_key) {
        Layout l{e.order, g.offsets, e.grid};
        if (!l.order) {
            l.order = order_by_key(e.renumbered, g.offsets);
            l.grid = grid_of(t, l.grid, l.order, g.offsets);
        }
        return l;
    }
    if (e.renumbering == Renumbering::unknown) {
        // Renumbering pays only where it brings groups side by side that can make a
        // grid (told from the groups' first rows, without the copy of the order it
        // lays out), and is kept only where it lays out more rows as a grid than the
        // order by key does. The order by key then gives way to it: it is laid out
        // again from it when asked for.
        e.renumbering = Renumbering::by_key;
        if (renumbering_may_grid(e.order, g.offsets)) {
            if (auto built = groups_by_first_row(e.order, g.offsets)) {
                Buffer<int64_t> grid2 = roll_grid(t, built->order, built->offsets);
                if (grid_rows(grid2, built->offsets) > grid_rows(e.grid, g.offsets)) {
                    e.renumbered = RowsFirst{built->order, built->offsets, grid2, built->perm};
                    e.renumbering = Renumbering::renumbered;
                    e.order = {};
                }
            }
        }
        changed = true;
    }
    if (e.renumbering == Renumbering::by_key) return Layout{e.order, g.offsets, e.grid};
    return Layout{e.renumbered.order, e.renumbered.offsets, e.renumbered.grid};
}

}  // namespace

Prepared roll_prepare(const PrepareArgs& args) {
    g_prepare_calls.fetch_add(1, std::memory_order_relaxed);
    Groups g;
    const bool fresh_grouping = !args.grouping;
    g.g = fresh_grouping ? build_groups(args.key) : *args.grouping;

    const bool fresh_entry = !args.time_order;
    bool changed = fresh_entry;
    SortedOrder sorted;
    TimeEntry e = fresh_entry ? fresh_time_entry(args, g, sorted) : *args.time_order;
    const Layout l = layout_of(args, g.g, e, changed);

    Prepared out;
    // What a roll keeps beside its time order: the runs lying in place, the shared runs
    // and the plan that moves their rows; nothing where the grid holds every row.
    if (args.plan && grid_rows(l.grid, l.offsets) != l.order.n) {
        const bool sorted_here = sorted.order && l.order.data == sorted.order.data;
        out.plan = roll_plan(args.t, l.order, l.offsets, l.grid, sorted_here ? sorted.runs : Buffer<int64_t>(),
                             args.moves_share);
    }
    out.grouping = g.g;
    out.grouping_built = fresh_grouping;
    out.grouping_laid_out = g.laid_out;
    out.time_order = e;
    out.time_order_built = fresh_entry;
    out.time_order_changed = changed;
    out.order = l.order;
    out.offsets = l.offsets;
    out.grid = l.grid;
    out.sorted_runs = sorted.runs;
    return out;
}

Grouping group_prepare(const Key& key) { return build_groups(key); }

int64_t roll_prepare_calls() { return g_prepare_calls.exchange(0, std::memory_order_relaxed); }

}  // namespace layout_steps
}  // namespace kestrova
