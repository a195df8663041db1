// roll_prepare: a roll's whole layout (grouping, time order, renumbering and plan) in one
// call. Python keeps what it returns, with the digests that tell when to build it again;
// every rule on which layout a roll takes is stated here, once, in the order the steps
// run, and each step is the kernel of its own binding (layout_steps.hpp).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "kestrova/boundary.hpp"
#include "layout_steps.hpp"

namespace py = pybind11;

namespace kestrova {
namespace {

using namespace layout_steps;

// Calls of roll_prepare since the last roll_prepare_calls() (tests count them).
std::atomic<int64_t> g_prepare_calls{0};

py::array arr(const py::object& a) { return py::reinterpret_borrow<py::array>(a); }

const int64_t* i64(const py::object& a) { return static_cast<const int64_t*>(arr(a).data()); }

// A kept array as the steps gave it: None where `may_be_none`, else a one-dimensional
// contiguous numpy array of T (checked as every binding checks its arguments).
template <class T>
py::object kept_array(const py::object& a, const char* what, bool may_be_none = true) {
    if (may_be_none && a.is_none()) return a;
    typed_vector<T>(a, what);
    return a;
}

// Rows held by the grid runs [g0, g1) of a layout.
int64_t grid_rows(const py::object& grid, const py::object& offsets) {
    const py::array g = arr(grid);
    const int64_t* runs = static_cast<const int64_t*>(g.data());
    const int64_t* off = i64(offsets);
    const int64_t n_groups = arr(offsets).shape(0) - 1;
    int64_t rows = 0;
    for (py::ssize_t i = 0; i + 1 < g.shape(0); i += 2) {
        if (runs[i] < 0 || runs[i] > runs[i + 1] || runs[i + 1] > n_groups)
            throw py::index_error("roll_prepare: grid: a run outside the groups");
        rows += off[runs[i + 1]] - off[runs[i]];
    }
    return rows;
}

py::array_t<int64_t> no_runs() { return py::array_t<int64_t>(0); }

// A grouping as Python keeps it. `order` and `codes` of groups kept as runs or by a
// period are laid out only when a step asks for them, and then handed back to be kept.
struct Groups {
    py::object codes = py::none(), order = py::none(), offsets = py::none(), starts = py::none(),
               period = py::none();
    bool laid_out = false;

    int64_t n_rows() const { return i64(offsets)[arr(offsets).shape(0) - 1]; }

    py::object sorted_rows() {
        if (order.is_none()) {
            py::tuple both = period.is_none() ? group_runs_layout(arr(starts), arr(offsets))
                                              : group_period_layout(arr(period), arr(offsets));
            codes = both[0];
            order = both[1];
            laid_out = true;
        }
        return order;
    }
};

// The grouping of a key column: groups that are each one run of rows, else groups that
// repeat one period, else the general grouping; keys without a numeric image come as
// codes of a dense rank (n_ranked groups).
Groups build_groups(const py::object& key, const py::object& key_valid, int64_t n_ranked) {
    Groups g;
    if (n_ranked >= 0) {
        py::tuple csr = group_csr(arr(key), n_ranked);
        g.codes = key;
        g.order = csr[0];
        g.offsets = csr[1];
        return g;
    }
    py::object runs = group_index_runs(arr(key), key_valid);
    if (!runs.is_none()) {
        g.starts = runs[py::int_(0)];
        g.offsets = runs[py::int_(1)];
        return g;
    }
    py::object period = group_index_period(arr(key), key_valid);
    if (!period.is_none()) {
        g.period = period[py::int_(0)];
        g.offsets = period[py::int_(1)];
        return g;
    }
    py::tuple all = group_index(arr(key), key_valid);
    g.codes = all[0];
    g.order = all[1];
    g.offsets = all[2];
    return g;
}

// A time order as kept: the order by key (None where only the renumbered one is kept),
// its grid (None: worked out with the order by key when asked for), and the renumbered
// order (None: not worked out yet; (): not better than the order by key; else
// (order, offsets, grid, perm)).
struct Entry {
    py::object order = py::none(), grid = py::none(), renumbered = py::none();
};

struct Times {
    py::object t, valid;

    py::object grid_of(const py::object& grid, const py::object& order, const py::object& offsets) const {
        return grid.is_none() ? py::object(roll_grid(t, valid, order, offsets)) : grid;
    }
};

// The order by key laid out again from the renumbered one: each group's rows copied
// back to its own place.
py::object order_by_key(const py::object& renumbered, const py::object& offsets) {
    const py::array perm = arr(renumbered[py::int_(3)]);
    const int64_t n_groups = perm.shape(0);
    const int64_t* p = static_cast<const int64_t*>(perm.data());
    py::array_t<int64_t> back(n_groups);
    int64_t* b = back.mutable_data();
    for (int64_t j = 0; j < n_groups; ++j) {
        if (p[j] < 0 || p[j] >= n_groups) throw py::index_error("roll_prepare: renumbered perm: a group outside them");
        b[p[j]] = j;
    }
    py::tuple laid = group_segments(arr(renumbered[py::int_(0)]), arr(renumbered[py::int_(1)]), back);
    const py::array got = arr(laid[1]), want = arr(offsets);
    const int64_t* a = static_cast<const int64_t*>(got.data());
    const int64_t* w = static_cast<const int64_t*>(want.data());
    bool same = got.shape(0) == want.shape(0);
    for (py::ssize_t i = 0; same && i < got.shape(0); ++i) same = a[i] == w[i];
    if (!same) throw std::runtime_error("the renumbered time order no longer fits its grouping");
    return laid[0];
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
bool rows_first_entry(Groups& g, const Times& tm, Entry& out) {
    py::object order2, offsets2, perm, grid2 = py::none(), grid_by_key = py::none();
    if (!g.period.is_none()) {
        py::object built = time_order_period(arr(g.period), arr(g.offsets), arr(tm.t), tm.valid, false);
        if (built.is_none()) return false;
        order2 = built[py::int_(0)];
        offsets2 = built[py::int_(1)];
        perm = built[py::int_(2)];
        grid2 = built[py::int_(3)];
        grid_by_key = built[py::int_(4)];
    } else {
        // told without laying out the grouping's order
        if (!g.starts.is_none() && !times_rise(arr(tm.t), tm.valid)) return false;
        py::object built = time_order_rows_first(arr(g.sorted_rows()), arr(g.offsets), arr(tm.t), tm.valid);
        if (built.is_none()) return false;
        order2 = built[py::int_(0)];
        offsets2 = built[py::int_(1)];
        perm = built[py::int_(2)];
    }
    if (perm.is_none()) {
        // The groups already come by their first rows: this is the order by key, and
        // nothing is left to renumber.
        out.order = order2;
        out.grid = tm.grid_of(grid_by_key, order2, offsets2);
        out.renumbered = py::tuple();
        return true;
    }
    const int64_t* off = i64(g.offsets);
    const int64_t n_groups = arr(g.offsets).shape(0) - 1;
    std::vector<int64_t> first(static_cast<size_t>(n_groups));
    if (!g.period.is_none()) {
        const int64_t* f = i64(g.period);
        first.assign(f, f + n_groups);
    } else {
        const py::array o = arr(g.sorted_rows());
        const int32_t* rows = static_cast<const int32_t*>(o.data());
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
    py::tuple renumbered = py::make_tuple(order2, offsets2, tm.grid_of(grid2, order2, offsets2), perm);
    const int64_t rows2 = grid_rows(renumbered[2], offsets2);
    py::object grid;
    if (!any_follows) {
        grid = no_runs();
    } else if (rows2 == g.n_rows() && some_alone) {
        grid = py::none();
    } else {
        out.order = order_by_key(renumbered, g.offsets);
        out.grid = tm.grid_of(grid_by_key, out.order, g.offsets);
        out.renumbered = py::none();
        return true;
    }
    if (rows2 == 0) {
        out.order = order_by_key(renumbered, g.offsets);
        out.grid = grid;
        out.renumbered = py::tuple();
        return true;
    }
    out.order = py::none();
    out.grid = grid;
    out.renumbered = renumbered;
    return true;
}

// The order by key sorted afresh (with `shared`: (order, runs the sort gave or None)).
// Groups that are runs of rows whose times already rise are laid out from their runs.
py::object sorted_by_time(Groups& g, const Times& tm, bool shared) {
    if (!g.starts.is_none()) {
        py::object built = time_order_runs(arr(g.starts), arr(g.offsets), arr(tm.t), tm.valid, shared);
        if (!built.is_none()) return built;
    }
    return time_order(arr(g.sorted_rows()), arr(g.offsets), arr(tm.t), tm.valid, shared);
}

bool is_empty_tuple(const py::object& o) { return py::isinstance<py::tuple>(o) && py::len(o) == 0; }

// Fewest rows of the table, as a fraction, that shared runs must hold to be moved
// through a plan (2 bytes a row of the table, 2 a row moved) rather than read through
// the order.
constexpr double kMovesShare = 1.0 / 8;

py::dict roll_prepare(const py::object& key, const py::object& key_valid, int64_t n_ranked,
                      const py::object& grouping, const py::object& t, const py::object& t_valid,
                      const py::object& time_order_kept, bool by_key, bool plan, bool sorted_shared,
                      double moves_share) {
    g_prepare_calls.fetch_add(1, std::memory_order_relaxed);
    const Times tm{t, t_valid};
    Groups g;
    const bool fresh_grouping = grouping.is_none();
    if (!py::isinstance<py::array>(t)) throw py::type_error("roll_prepare: t: must be a numpy array");
    if (fresh_grouping) {
        if (key.is_none()) throw py::value_error("roll_prepare: key: needed where no grouping is kept");
        if (!py::isinstance<py::array>(key)) throw py::type_error("roll_prepare: key: must be a numpy array");
        g = build_groups(key, key_valid, n_ranked);
    } else {
        const py::tuple kept = py::cast<py::tuple>(grouping);
        if (kept.size() != 5) throw py::value_error("roll_prepare: grouping: (codes, order, offsets, starts, period)");
        g.codes = kept_array<int32_t>(kept[0], "roll_prepare: grouping: codes");
        g.order = kept_array<int32_t>(kept[1], "roll_prepare: grouping: order");
        g.offsets = kept_array<int64_t>(kept[2], "roll_prepare: grouping: offsets", false);
        g.starts = kept_array<int64_t>(kept[3], "roll_prepare: grouping: starts");
        g.period = kept_array<int64_t>(kept[4], "roll_prepare: grouping: period");
        if (g.order.is_none() && g.starts.is_none() == g.period.is_none())
            throw py::value_error("roll_prepare: grouping: order, starts or period (one of the last two)");
    }

    Entry e;
    bool fresh_entry = time_order_kept.is_none(), changed = fresh_entry;
    py::object sorted_order = py::none(), sorted_runs = py::none();
    if (!fresh_entry) {
        const py::tuple kept = py::cast<py::tuple>(time_order_kept);
        if (kept.size() != 3) throw py::value_error("roll_prepare: time_order: (order, grid, renumbered)");
        e.order = kept_array<int64_t>(kept[0], "roll_prepare: time_order: order");
        e.grid = kept_array<int64_t>(kept[1], "roll_prepare: time_order: grid");
        e.renumbered = kept[2];
        const bool renumbered = !e.renumbered.is_none() && !is_empty_tuple(e.renumbered);
        if (renumbered) {
            const py::tuple r = py::cast<py::tuple>(e.renumbered);
            if (r.size() != 4) throw py::value_error("roll_prepare: time_order: renumbered: (order, offsets, grid, perm)");
            const char* what[] = {"roll_prepare: time_order: renumbered: order",
                                  "roll_prepare: time_order: renumbered: offsets",
                                  "roll_prepare: time_order: renumbered: grid",
                                  "roll_prepare: time_order: renumbered: perm"};
            for (py::size_t i = 0; i < 4; ++i) kept_array<int64_t>(r[i], what[i], false);
        }
        if (e.order.is_none() && !renumbered)
            throw py::value_error("roll_prepare: time_order: order: None only where a renumbered order is kept");
    } else if (!by_key && rows_first_entry(g, tm, e)) {
        // built renumbered straight away (or by key where that is the better one)
    } else {
        py::object grid = py::none();
        if (by_key && !g.period.is_none()) {
            // Times that rise in row order give the order by key and its grid from the period.
            py::object built = time_order_period(arr(g.period), arr(g.offsets), arr(t), t_valid, true);
            if (!built.is_none()) {
                e.order = built[py::int_(0)];
                grid = built[py::int_(4)];
            }
        }
        if (e.order.is_none() && sorted_shared) {
            // The sort tells on its way which groups share their times.
            py::object built = sorted_by_time(g, tm, true);
            e.order = sorted_order = built[py::int_(0)];
            sorted_runs = built[py::int_(1)];
        } else if (e.order.is_none()) {
            e.order = sorted_by_time(g, tm, false);
        }
        e.grid = tm.grid_of(grid, e.order, g.offsets);
    }

    py::object order, offsets, grid;
    if (by_key) {
        // The order by key, laid out again (not kept) where only the renumbered one is.
        order = e.order;
        grid = e.grid;
        if (order.is_none()) {
            order = order_by_key(e.renumbered, g.offsets);
            grid = tm.grid_of(grid, order, g.offsets);
        }
        offsets = g.offsets;
    } else {
        if (e.renumbered.is_none()) {
            // Renumbering pays only where it brings groups side by side that can make a
            // grid (told from the groups' first rows, without the copy of the order it
            // lays out), and is kept only where it lays out more rows as a grid than the
            // order by key does. The order by key then gives way to it: it is laid out
            // again from it when asked for.
            py::object renumbered = py::tuple();
            if (renumbering_may_grid(arr(e.order), arr(g.offsets))) {
                py::object built = groups_by_first_row(arr(e.order), arr(g.offsets));
                if (!built.is_none()) {
                    py::object order2 = built[py::int_(0)], offsets2 = built[py::int_(1)];
                    py::object grid2 = roll_grid(t, t_valid, order2, offsets2);
                    if (grid_rows(grid2, offsets2) > grid_rows(e.grid, g.offsets))
                        renumbered = py::make_tuple(order2, offsets2, grid2, built[py::int_(2)]);
                }
            }
            if (!is_empty_tuple(renumbered)) e.order = py::none();
            e.renumbered = renumbered;
            changed = true;
        }
        if (is_empty_tuple(e.renumbered)) {
            order = e.order;
            offsets = g.offsets;
            grid = e.grid;
        } else {
            order = e.renumbered[py::int_(0)];
            offsets = e.renumbered[py::int_(1)];
            grid = e.renumbered[py::int_(2)];
        }
    }

    // What a roll keeps beside its time order: the runs lying in place, the shared runs
    // and the plan that moves their rows; nothing where the grid holds every row.
    py::object planned = py::none();
    if (plan && grid_rows(grid, offsets) != arr(order).shape(0)) {
        const py::object given = order.is(sorted_order) ? sorted_runs : py::none();
        planned = roll_plan(t, t_valid, order, offsets, grid, given, moves_share);
    }

    py::dict out;
    out["grouping"] = py::make_tuple(g.codes, g.order, g.offsets, g.starts, g.period);
    out["grouping_built"] = fresh_grouping;
    out["grouping_laid_out"] = g.laid_out;
    out["time_order"] = py::make_tuple(e.order, e.grid, e.renumbered);
    out["time_order_built"] = fresh_entry;
    out["time_order_changed"] = changed;
    out["layout"] = py::make_tuple(order, offsets, grid);
    out["plan"] = planned;
    out["sorted_runs"] = sorted_runs;
    return out;
}

// The grouping alone (agg and gp), built as roll_prepare builds it.
py::tuple group_prepare(const py::object& key, const py::object& key_valid, int64_t n_ranked) {
    const Groups g = build_groups(key, key_valid, n_ranked);
    return py::make_tuple(g.codes, g.order, g.offsets, g.starts, g.period);
}

int64_t roll_prepare_calls() { return g_prepare_calls.exchange(0, std::memory_order_relaxed); }

}  // namespace

void bind_roll_prepare(py::module_& m) {
    m.def("roll_prepare", &roll_prepare, py::arg("key"), py::arg("key_valid"), py::arg("n_ranked"),
          py::arg("grouping"), py::arg("t"), py::arg("t_valid"), py::arg("time_order"), py::arg("by_key") = false,
          py::arg("plan") = true, py::arg("sorted_shared") = true, py::arg("moves_share") = kMovesShare,
          "A roll's layout in one call. key, key_valid: the key column's numeric image (as group_index\n"
          "takes it), or int32 codes of a dense rank with n_ranked >= 0 their number of groups; None\n"
          "where grouping is kept: (codes, order, offsets, starts, period) as the Grouping holds them\n"
          "(None where not laid out). t, t_valid: the times as roll_stat_int / roll_stat take them.\n"
          "time_order: the kept entry (order, grid, renumbered) of these very columns, or None. by_key:\n"
          "the layout is the order by key (else renumbered by the groups' first rows where that lays\n"
          "out more rows as a grid); plan: also the runs in place, the shared runs and the moves\n"
          "(roll_plan, moves_share) unless the grid holds every row; sorted_shared: a fresh sort also\n"
          "tells the shared runs. Returns a dict: grouping (its arrays, laid out as far as a step asked),\n"
          "grouping_built, grouping_laid_out, time_order (the entry to keep), time_order_built,\n"
          "time_order_changed, layout (order, offsets, grid), plan ((in_place, shared, moves) or None)\n"
          "and sorted_runs (what a fresh sort told, or None).");
    m.def("group_prepare", &group_prepare, py::arg("key"), py::arg("key_valid"), py::arg("n_ranked"),
          "The grouping of a key column as roll_prepare builds it (key, key_valid, n_ranked as it takes\n"
          "them): (codes, order, offsets, starts, period), with starts where every group is one run of\n"
          "rows, period where the keys repeat one period (codes and order then None), else codes and order.");
    m.def("roll_prepare_calls", &roll_prepare_calls,
          "For tests: the calls of roll_prepare since the last call of this one.");
}

}  // namespace kestrova
