// Bindings of the grouping structure and the per-group statistics.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestrova/boundary.hpp"
#include "kestrova/grouping.hpp"
#include "kestrova/key_lookup.hpp"
#include "kestrova/rolling/rolling.hpp"
#include "kestrova/rolling/gather.hpp"
#include "kestrova/stats.hpp"
#include "kestrova/text_codes.hpp"
#include "../rolling/layout_steps.hpp"

namespace kestrova {
namespace {

// f(values, out) with both typed float* (single) or double*.
template <class F>
int64_t dispatch_float_values(const void* src, void* dst, F&& f, bool single) {
    if (single) return f(static_cast<const float*>(src), static_cast<float*>(dst));
    return f(static_cast<const double*>(src), static_cast<double*>(dst));
}

void require_row_limit(int64_t n) {
    if (n >= std::numeric_limits<int32_t>::max())
        throw py::value_error("grouping: at most 2**31 - 2 rows are supported, got " + std::to_string(n));
}

// The codes and the order of a grouping of n rows. A large grouping's two arrays share
// one recycled block, freed when both are gone: for the block cache they are one
// result, not two of one size in a row, which it takes for columns being kept (and
// faults in a third block ahead for, held while nothing of that size comes).
std::pair<py::array_t<int32_t>, py::array_t<int32_t>> codes_order_arrays(int64_t n) {
    const std::size_t bytes = 2 * static_cast<std::size_t>(std::max<int64_t>(n, 0)) * sizeof(int32_t);
    if (n <= 0 || bytes < kRecycledMinBytes) return {result_array<int32_t>(n), result_array<int32_t>(n)};
    void* p = acquire_block(bytes);
    py::capsule owner(p, [](void* q) { release_block(q); });
    int32_t* codes = static_cast<int32_t*>(p);
    const py::ssize_t stride = sizeof(int32_t);
    return {py::array_t<int32_t>({n}, {stride}, codes, owner), py::array_t<int32_t>({n}, {stride}, codes + n, owner)};
}

// The whole grouping of a numeric key column: (codes, order, offsets).
py::tuple group_index(const py::array& x, const py::object& valid) {
    vector_arg(x, "group_index: keys");
    const int64_t n = x.shape(0);
    require_row_limit(n);
    const uint8_t* v = optional_flags(valid, "group_index: valid", n);
    // Per-row arrays of a large grouping go into a recycled block: pages already mapped.
    auto [codes, order] = codes_order_arrays(n);
    int32_t* c = codes.mutable_data();
    int32_t* o = order.mutable_data();
    std::vector<int64_t> sorted_offsets;
    const int64_t n_groups = dispatch_numeric(x.dtype(), [&](auto tag) {
        using T = decltype(tag);
        const T* data = static_cast<const T*>(x.data());
        py::gil_scoped_release nogil;
        return dense_codes<T>(data, v, n, c, o, sorted_offsets);
    }, "group_index: keys");
    py::array_t<int64_t> offsets(n_groups + 1);
    int64_t* off = offsets.mutable_data();
    {
        py::gil_scoped_release nogil;
        if (sorted_offsets.empty()) csr_from_codes(c, n, n_groups, o, off);
        else std::copy(sorted_offsets.begin(), sorted_offsets.end(), off);
    }
    return py::make_tuple(codes, order, offsets);
}

// The grouping of a numeric key column whose every group is one run of rows: (starts,
// offsets), int64 first row and bounds of each group; None for any other key column.
py::object group_index_runs(const py::array& x, const py::object& valid) {
    vector_arg(x, "group_index_runs: keys");
    const int64_t n = x.shape(0);
    require_row_limit(n);
    const uint8_t* v = optional_flags(valid, "group_index_runs: valid", n);
    std::vector<int64_t> starts, offsets;
    const bool runs = dispatch_numeric(x.dtype(), [&](auto tag) {
        using T = decltype(tag);
        const T* data = static_cast<const T*>(x.data());
        py::gil_scoped_release nogil;
        return group_runs<T>(data, v, n, starts, offsets);
    }, "group_index_runs: keys");
    if (!runs) return py::none();
    py::array_t<int64_t> starts_out(static_cast<py::ssize_t>(starts.size())), offsets_out(static_cast<py::ssize_t>(offsets.size()));
    std::copy(starts.begin(), starts.end(), starts_out.mutable_data());
    std::copy(offsets.begin(), offsets.end(), offsets_out.mutable_data());
    return py::make_tuple(starts_out, offsets_out);
}

// (codes, order) of n rows in recycled blocks, as fill(codes, order) writes them
// without the GIL.
template <class Fill>
py::tuple codes_and_order(int64_t n, const Fill& fill) {
    auto [codes, order] = codes_order_arrays(n);
    int32_t* c = codes.mutable_data();
    int32_t* o = order.mutable_data();
    {
        py::gil_scoped_release nogil;
        fill(c, o);
    }
    return py::make_tuple(codes, order);
}

// The number of groups given as runs (starts, offsets), their offsets checked to run
// from 0 to the row count without decreasing; `name` names the binding in errors.
int64_t runs_arg(const py::array& starts, const py::array& offsets, const std::string& name, const int64_t*& st,
                 const int64_t*& off) {
    off = typed_vector<int64_t>(offsets, (name + ": offsets").c_str());
    const int64_t n_groups = offsets.shape(0) - 1;
    if (n_groups < 0) throw py::value_error(name + ": offsets: must not be empty");
    const int64_t n = off[n_groups];
    require_row_limit(n);
    check_group_offsets(off, n_groups, n, (name + ": offsets").c_str());
    st = typed_vector<int64_t>(starts, (name + ": starts").c_str(), n_groups);
    return n_groups;
}

// (codes, order) of groups given as runs, as group_index lays them out.
py::tuple group_runs_layout(const py::array& starts, const py::array& offsets) {
    const int64_t *st, *off;
    const int64_t n_groups = runs_arg(starts, offsets, "group_runs_layout", st, off);
    const int64_t n = off[n_groups];
    std::vector<int64_t> by_row;
    if (!runs_tile_rows(st, off, n_groups, n, by_row))
        throw py::value_error("group_runs_layout: starts: the groups' runs must cover the rows once, one after another");
    return codes_and_order(n, [&](int32_t* c, int32_t* o) { fill_run_layout(st, off, by_row, n, c, o); });
}

// The grouping of a numeric key column without nulls that repeats one period of
// distinct keys (see key_period): (first, offsets), int64 position in the period and
// bounds of each group; None for any other key column.
py::object group_index_period(const py::array& x, const py::object& valid) {
    vector_arg(x, "group_index_period: keys");
    const int64_t n = x.shape(0);
    require_row_limit(n);
    optional_flags(valid, "group_index_period: valid", n);
    if (!valid.is_none()) return py::none();
    std::vector<int64_t> first, offsets;
    const int64_t P = dispatch_numeric(x.dtype(), [&](auto tag) {
        using T = decltype(tag);
        const T* data = static_cast<const T*>(x.data());
        py::gil_scoped_release nogil;
        const int64_t p = key_period<T>(data, n, first);
        if (p > 0) period_offsets(first.data(), p, n, offsets);
        return p;
    }, "group_index_period: keys");
    if (P == 0) return py::none();
    py::array_t<int64_t> first_out(P), offsets_out(P + 1);
    std::copy(first.begin(), first.end(), first_out.mutable_data());
    std::copy(offsets.begin(), offsets.end(), offsets_out.mutable_data());
    return py::make_tuple(first_out, offsets_out);
}

// The period P = len(first) of a period layout given as (first, offsets), checked.
int64_t period_arg(const py::array& first, const py::array& offsets, const char* what, const int64_t*& f,
                   const int64_t*& off) {
    const std::string name(what);
    off = typed_vector<int64_t>(offsets, (name + ": offsets").c_str());
    const int64_t P = offsets.shape(0) - 1;
    if (P < 1) throw py::value_error(name + ": offsets: must hold at least two entries");
    f = typed_vector<int64_t>(first, (name + ": first").c_str(), P);
    const int64_t n = off[P];
    require_row_limit(n);
    const char* fault = period_layout_fault(f, off, P, n);
    if (fault && std::string(fault) == "first")
        throw py::value_error(name + ": first: must name each position of the period once");
    if (fault)
        throw py::value_error(name + ": offsets: must give each group " + std::to_string(n / P) +
                              " rows, one more below position " + std::to_string(n % P) + ", from 0 to " +
                              std::to_string(n));
    return P;
}

// (codes, order) of a grouping given by its period, as group_index lays them out.
py::tuple group_period_layout(const py::array& first, const py::array& offsets) {
    const int64_t *f, *off;
    const int64_t P = period_arg(first, offsets, "group_period_layout", f, off);
    const int64_t n = off[P];
    return codes_and_order(n, [&](int32_t* c, int32_t* o) { fill_period_layout(f, off, P, n, c, o); });
}

py::tuple group_csr(const py::array& codes, int64_t n_groups) {
    const int32_t* c = typed_vector<int32_t>(codes, "group_csr: codes");
    const int64_t n = codes.shape(0);
    require_row_limit(n);
    if (n_groups < 0 || n_groups > n + 1)
        throw py::value_error("group_csr: n_groups: must lie in [0, n + 1]");
    py::array_t<int32_t> order = result_array<int32_t>(n);  // kept with the grouping
    py::array_t<int64_t> offsets(n_groups + 1);
    int32_t* o = order.mutable_data();
    int64_t* off = offsets.mutable_data();
    {
        py::gil_scoped_release nogil;
        csr_from_codes(c, n, n_groups, o, off);
    }
    return py::make_tuple(order, offsets);
}

// A time column as time_order and time_order_rows_first take it.
struct TimeArg {
    const void* data = nullptr;
    const uint8_t* valid = nullptr;
    bool is_int = false;
    int itemsize = 8;
};

TimeArg time_arg(const py::array& t, const py::object& t_valid, int64_t n, const char* what_t,
                 const char* what_valid) {
    TimeArg a;
    const auto dt = t.dtype();
    a.is_int = dt.kind() == 'i' && (dt.itemsize() == 4 || dt.itemsize() == 8);
    a.itemsize = static_cast<int>(dt.itemsize());
    if (!t_valid.is_none()) {
        if (!a.is_int) throw py::value_error(std::string(what_valid) + ": goes with integer times only");
        a.valid = optional_flags(t_valid, what_valid, n);
    }
    a.data = a.is_int ? t.data() : typed_vector<double>(t, what_t, n);
    if (a.is_int) vector_arg(t, what_t, n);
    return a;
}

// f(t) with the times typed as they are: const double*, const int32_t* or const int64_t*.
template <class F>
decltype(auto) with_times(const TimeArg& a, F&& f) {
    if (!a.is_int) return f(static_cast<const double*>(a.data));
    if (a.itemsize == 4) return f(static_cast<const int32_t*>(a.data));
    return f(static_cast<const int64_t*>(a.data));
}

// Whether the times rise in row order (a row without a time counting as the largest).
bool times_rise(const py::array& t, const py::object& t_valid) {
    const int64_t n = vector_arg(t, "times_rise: t").shape(0);
    const TimeArg a = time_arg(t, t_valid, n, "times_rise: t", "times_rise: t_valid");
    py::gil_scoped_release nogil;
    return with_times(a, [&](const auto* tp) {
        if constexpr (std::is_same_v<decltype(tp), const double*>) return rows_in_time_order(tp, n);
        else return rows_in_int_time_order(tp, a.valid, n);
    });
}

// The runs [g0, g1) of at least two groups each with the times of the one before
// (same[g]), as int64 pairs.
py::array_t<int64_t> same_time_runs(const std::vector<uint8_t>& same, int64_t n_groups) {
    const std::vector<int64_t> runs = rolling::linked_runs(same, n_groups, 2);
    py::array_t<int64_t> runs_out(static_cast<py::ssize_t>(runs.size()));
    std::copy(runs.begin(), runs.end(), runs_out.mutable_data());
    return runs_out;
}

// time_order; with `shared`, also the runs of groups that share their times, as the
// sort gives them (None where the times rise in row order and nothing is sorted).
py::object time_order(const py::array& order, const py::array& offsets, const py::array& t,
                      const py::object& t_valid, bool shared) {
    const int32_t* o = typed_vector<int32_t>(order, "time_order: order");
    const int64_t n = order.shape(0);
    const int64_t* off = typed_vector<int64_t>(offsets, "time_order: offsets");
    const int64_t n_groups = offsets.shape(0) - 1;
    if (n_groups < 0) throw py::value_error("time_order: offsets: must not be empty");
    check_group_offsets(off, n_groups, n, "time_order: offsets");
    const TimeArg a = time_arg(t, t_valid, n, "time_order: t", "time_order: t_valid");
    // The order is kept with the layout: a recycled block spares faulting in fresh pages.
    py::array_t<int64_t> out = result_array<int64_t>(n);
    int64_t* dst = out.mutable_data();
    std::vector<uint8_t> same(shared ? std::max<int64_t>(n_groups, 1) : 0, 0);
    uint8_t* same_times = shared ? same.data() : nullptr;
    bool sorted;
    {
        py::gil_scoped_release nogil;
        if (!a.is_int)
            sorted = sort_by_time(o, off, n_groups, static_cast<const double*>(a.data), n, dst, same_times);
        else if (a.itemsize == 4)
            sorted = sort_by_int_time(o, off, n_groups, static_cast<const int32_t*>(a.data), a.valid, n, dst,
                                      same_times);
        else
            sorted = sort_by_int_time(o, off, n_groups, static_cast<const int64_t*>(a.data), a.valid, n, dst,
                                      same_times);
    }
    if (!shared) return std::move(out);
    if (!sorted) return py::make_tuple(out, py::none());
    return py::make_tuple(out, same_time_runs(same, n_groups));
}

// time_order of groups that are runs of rows (group_index_runs), where the times rise
// within every run, hold no NaN and no null: laid out without the grouping's order or
// a sort; None where that does not hold.
py::object time_order_runs(const py::array& starts, const py::array& offsets, const py::array& t,
                           const py::object& t_valid, bool shared) {
    const int64_t *st, *off;
    const int64_t n_groups = runs_arg(starts, offsets, "time_order_runs", st, off);
    const int64_t n = off[n_groups];
    const TimeArg a = time_arg(t, t_valid, n, "time_order_runs: t", "time_order_runs: t_valid");
    if (!runs_lie_in_rows(st, off, n_groups, n))
        throw py::value_error("time_order_runs: starts: every run must lie in the rows");
    if (a.valid) return py::none();
    py::array_t<int64_t> out = result_array<int64_t>(n);
    int64_t* dst = out.mutable_data();
    std::vector<uint8_t> same(shared ? std::max<int64_t>(n_groups, 1) : 0, 0);
    uint8_t* same_times = shared ? same.data() : nullptr;
    bool in_order;
    {
        py::gil_scoped_release nogil;
        in_order = with_times(a, [&](const auto* tp) { return runs_in_time_order(st, off, n_groups, tp, n, dst, same_times); });
    }
    if (!in_order) return py::none();
    if (!shared) return std::move(out);
    // As time_order tells it: times that rise in row order are not sorted.
    if (n > 0 && times_rise(t, t_valid)) return py::make_tuple(out, py::none());
    return py::make_tuple(out, same_time_runs(same, n_groups));
}

// The time order of rows whose times already rise in row order, laid out with the
// groups in the order of their first rows: None when the times do not rise, else
// (order, offsets, perm), perm None when the groups already come that way (order and
// offsets then those of time_order).
py::object time_order_rows_first(const py::array& order, const py::array& offsets, const py::array& t,
                                 const py::object& t_valid) {
    const int32_t* o = typed_vector<int32_t>(order, "time_order_rows_first: order");
    const int64_t n = order.shape(0);
    const int64_t* off = typed_vector<int64_t>(offsets, "time_order_rows_first: offsets");
    const int64_t n_groups = offsets.shape(0) - 1;
    if (n_groups < 0) throw py::value_error("time_order_rows_first: offsets: must not be empty");
    check_group_offsets(off, n_groups, n, "time_order_rows_first: offsets");
    const TimeArg a = time_arg(t, t_valid, n, "time_order_rows_first: t", "time_order_rows_first: t_valid");
    std::vector<int64_t> perm;
    bool in_order, renumbered = false;
    {
        py::gil_scoped_release nogil;
        if (!a.is_int)
            in_order = rows_in_time_order(static_cast<const double*>(a.data), n);
        else if (a.itemsize == 4)
            in_order = rows_in_int_time_order(static_cast<const int32_t*>(a.data), a.valid, n);
        else
            in_order = rows_in_int_time_order(static_cast<const int64_t*>(a.data), a.valid, n);
        if (in_order) renumbered = first_row_perm(o, n, off, n_groups, perm);
    }
    if (!in_order) return py::none();
    if (!renumbered) {
        perm.resize(static_cast<size_t>(n_groups));
        for (int64_t g = 0; g < n_groups; ++g) perm[g] = g;
    }
    py::array_t<int64_t> out = result_array<int64_t>(n), new_offsets(n_groups + 1);
    int64_t* dst = out.mutable_data();
    int64_t* new_off = new_offsets.mutable_data();
    {
        py::gil_scoped_release nogil;
        copy_group_segments(o, n, off, n_groups, perm.data(), new_off, dst);
    }
    if (!renumbered) return py::make_tuple(out, new_offsets, py::none());
    py::array_t<int64_t> perm_out(n_groups);
    std::copy(perm.begin(), perm.end(), perm_out.mutable_data());
    return py::make_tuple(out, new_offsets, perm_out);
}

// time_order_rows_first and roll_grid of a grouping given by its period, in one pass
// over the times and without its order: None when the times do not rise in row order,
// else (order, offsets, perm, grid, grid_by_key): the time order with the groups in the
// order of their first rows (their positions in the period), its offsets, perm (None
// when the groups already come that way), the grid runs of that order and those of the
// order by key, each as roll_grid gives them. by_key: the order (and offsets) are those
// by key instead, as time_order gives them. The order goes to a recycled block.
py::object time_order_period(const py::array& first, const py::array& offsets, const py::array& t,
                             const py::object& t_valid, bool by_key) {
    const int64_t *f, *off;
    const int64_t P = period_arg(first, offsets, "time_order_period", f, off);
    const int64_t n = off[P];
    const TimeArg a = time_arg(t, t_valid, n, "time_order_period: t", "time_order_period: t_valid");
    std::vector<uint8_t> same(static_cast<size_t>(P));
    bool in_order;
    {
        py::gil_scoped_release nogil;
        in_order = with_times(a, [&](const auto* tp) {
            if constexpr (std::is_same_v<decltype(tp), const double*>) return period_times(tp, n, P, same.data());
            else return period_int_times(tp, a.valid, n, P, same.data());
        });
    }
    if (!in_order) return py::none();
    bool renumbered = false;
    for (int64_t g = 0; g < P && !renumbered; ++g) renumbered = f[g] != g;
    // By first row, group j is the one at position j: perm is the inverse of first.
    std::vector<int64_t> position(static_cast<size_t>(P)), by_row_offsets;
    for (int64_t g = 0; g < P; ++g) position[g] = g;
    period_offsets(position.data(), P, n, by_row_offsets);
    py::array_t<int64_t> order = result_array<int64_t>(n);
    int64_t* o = order.mutable_data();
    const int64_t max_len = rolling::grid_max_rows(), min_lanes = rolling::grid_min_lanes();
    std::vector<int64_t> grid, grid_by_key;
    {
        py::gil_scoped_release nogil;
        if (by_key)
            fill_period_order(f, off, P, o);
        else
            fill_period_order(position.data(), by_row_offsets.data(), P, o);
        grid = period_grid_runs(position.data(), by_row_offsets.data(), P, same.data(), max_len, min_lanes);
        if (renumbered) grid_by_key = period_grid_runs(f, off, P, same.data(), max_len, min_lanes);
    }
    const auto as_array = [](const std::vector<int64_t>& v) {
        py::array_t<int64_t> out(static_cast<py::ssize_t>(v.size()));
        std::copy(v.begin(), v.end(), out.mutable_data());
        return out;
    };
    py::array_t<int64_t> new_offsets = by_key ? as_array(std::vector<int64_t>(off, off + P + 1)) : as_array(by_row_offsets);
    py::array_t<int64_t> grid_out = as_array(grid);
    if (!renumbered) return py::make_tuple(order, new_offsets, py::none(), grid_out, grid_out);
    std::vector<int64_t> perm(static_cast<size_t>(P));
    for (int64_t g = 0; g < P; ++g) perm[f[g]] = g;
    return py::make_tuple(order, new_offsets, as_array(perm), grid_out, as_array(grid_by_key));
}

// The layout of one numbering of the groups taken to another: (order, offsets) with
// new group j holding the positions of old group perm[j], copied as they are.
py::tuple segments_in_order(const int64_t* o, int64_t n, const int64_t* off, int64_t n_groups, const int64_t* perm) {
    py::array_t<int64_t> out = result_array<int64_t>(n), new_offsets(n_groups + 1);
    int64_t* dst = out.mutable_data();
    int64_t* new_off = new_offsets.mutable_data();
    {
        py::gil_scoped_release nogil;
        copy_group_segments(o, n, off, n_groups, perm, new_off, dst);
    }
    return py::make_tuple(out, new_offsets);
}

int64_t checked_groups(const py::array& order, const py::array& offsets, const char* what_order,
                       const char* what_offsets, const int64_t*& o, const int64_t*& off) {
    o = typed_vector<int64_t>(order, what_order);
    off = typed_vector<int64_t>(offsets, what_offsets);
    const int64_t n_groups = offsets.shape(0) - 1;
    if (n_groups < 0) throw py::value_error(std::string(what_offsets) + ": must not be empty");
    check_group_offsets(off, n_groups, order.shape(0), what_offsets);
    return n_groups;
}

py::object groups_by_first_row(const py::array& order, const py::array& offsets) {
    const int64_t *o, *off;
    const int64_t n_groups = checked_groups(order, offsets, "groups_by_first_row: order",
                                            "groups_by_first_row: offsets", o, off);
    const int64_t n = order.shape(0);
    std::vector<int64_t> perm;
    bool renumbered;
    {
        py::gil_scoped_release nogil;
        renumbered = first_row_perm(o, n, off, n_groups, perm);
    }
    if (!renumbered) return py::none();
    py::array_t<int64_t> perm_out(n_groups);
    std::copy(perm.begin(), perm.end(), perm_out.mutable_data());
    py::tuple layout = segments_in_order(o, n, off, n_groups, perm.data());
    return py::make_tuple(layout[0], layout[1], perm_out);
}

bool renumbering_may_grid(const py::array& order, const py::array& offsets) {
    const int64_t *o, *off;
    const int64_t n_groups = checked_groups(order, offsets, "renumbering_may_grid: order",
                                            "renumbering_may_grid: offsets", o, off);
    const int64_t n = order.shape(0);
    py::gil_scoped_release nogil;
    try {
        return first_rows_may_link(o, n, off, n_groups, rolling::grid_max_rows(), rolling::grid_min_lanes());
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("renumbering_may_grid: offsets: every group must hold a position");
    }
}

py::tuple group_segments(const py::array& order, const py::array& offsets, const py::array& perm) {
    const int64_t *o, *off;
    const int64_t n_groups = checked_groups(order, offsets, "group_segments: order", "group_segments: offsets", o,
                                            off);
    const int64_t* p = typed_vector<int64_t>(perm, "group_segments: perm", n_groups);
    return segments_in_order(o, order.shape(0), off, n_groups, p);
}

py::array group_stat_py(const std::string& name, const py::array& x, const py::object& y,
                        const py::object& codes, const py::object& order,
                        const py::array& offsets, const py::object& mask, bool per_row,
                        bool one_row_each, const py::object& starts) {
    const GroupStat stat = parse_group_stat(name);
    if (!per_row && !serves(stat, kGp))
        throw py::value_error("group_stat: '" + name + "' gives " +
                              (serves(stat, kAgg) ? "one value per row, not per group" : "no value per group"));
    if (per_row && !serves(stat, kAgg)) throw py::value_error("group_stat: '" + name + "' is not served per row");
    vector_arg(x, "group_stat: x");
    const int64_t n = x.shape(0);
    GroupLayout L;
    L.n = n;
    // Groups given as runs read neither codes nor order: either may be None then.
    L.codes = starts.is_none() || !codes.is_none() ? typed_vector<int32_t>(codes, "group_stat: codes", n) : nullptr;
    L.order = starts.is_none() || !order.is_none() ? typed_vector<int32_t>(order, "group_stat: order", n) : nullptr;
    L.offsets = typed_vector<int64_t>(offsets, "group_stat: offsets");
    L.n_groups = offsets.shape(0) - 1;
    if (L.n_groups < 0) throw py::value_error("group_stat: offsets: must not be empty");
    if (one_row_each) {
        // A grouping whose groups are never empty and as many as the rows: one row each.
        // The one-row statistics read no offsets, and the order only with bounds checks.
        if (L.n_groups != n || L.offsets[0] != 0 || L.offsets[n] != n)
            throw py::value_error("group_stat: offsets: one row per group needs offsets 0 .. n, one per row");
        L.one_row_each = true;
    } else {
        L.one_row_each = check_group_offsets(L.offsets, L.n_groups, n, "group_stat: offsets");
    }
    if (!starts.is_none()) {
        L.starts = typed_vector<int64_t>(starts, "group_stat: starts", L.n_groups);
        std::vector<int64_t> by_row;
        if (!runs_tile_rows(L.starts, L.offsets, L.n_groups, n, by_row))
            throw py::value_error("group_stat: starts: the groups' runs must cover the rows once, one after another");
    }
    L.mask = optional_flags(mask, "group_stat: mask", n);
    const void* y_data = nullptr;
    if (is_pair_stat(stat)) {
        if (y.is_none()) throw py::value_error("group_stat: y: '" + name + "' needs a second value array");
        const py::array ya = vector_arg(y, "group_stat: y", n);
        if (!ya.dtype().equal(x.dtype())) throw py::type_error("group_stat: y: x and y must share a dtype");
        y_data = ya.data();
    } else if (!y.is_none()) {
        throw py::value_error("group_stat: y: '" + name + "' takes one column; y must be None");
    }
    const int64_t out_len = per_row ? n : L.n_groups;
    // A large result goes into a recycled block: its pages are mapped already.
    py::array out = is_count_stat(stat) ? py::array(result_array<int32_t>(out_len))
                                        : py::array(result_array<float>(out_len));
    void* dst = out.mutable_data();
    dispatch_numeric(x.dtype(), [&](auto tag) {
        using T = decltype(tag);
        if constexpr (std::is_floating_point_v<T>) {
            const T* xv = static_cast<const T*>(x.data());
            const T* yv = static_cast<const T*>(y_data);
            py::gil_scoped_release nogil;
            group_stat<T>(stat, xv, yv, L, per_row, static_cast<float*>(dst), static_cast<int32_t*>(dst));
        } else {
            throw py::type_error("group_stat: x: values must be float32 or float64");
        }
    }, "group_stat: x");
    return out;
}

// Left keys looked up among the unique right keys, a null matching the right null:
// (the matched right values, NaN where no row matches) when values are given, else
// (int64 right positions, -1 where none), each with the number of unmatched rows; None
// when a right key (or the null) repeats.
py::object key_lookup(const py::array& left, const py::object& left_valid, const py::array& right,
                      const py::object& right_valid, const py::object& values) {
    vector_arg(left, "key_lookup: left");
    vector_arg(right, "key_lookup: right");
    if (!left.dtype().equal(right.dtype()))
        throw py::type_error("key_lookup: right: left and right keys must share a dtype");
    const int64_t n = left.shape(0), m = right.shape(0);
    require_row_limit(m);
    const uint8_t* lv = optional_flags(left_valid, "key_lookup: left_valid", n);
    const uint8_t* rv = optional_flags(right_valid, "key_lookup: right_valid", m);
    py::array vals;
    if (!values.is_none()) {
        vals = vector_arg(values, "key_lookup: values", m);
        dispatch_float(vals.dtype(), [](auto) {}, "key_lookup: values");
    }
    const bool single = !values.is_none() && vals.itemsize() == 4;
    py::array out = values.is_none() ? py::array(py::array_t<int64_t>(n))
                    : single         ? py::array(py::array_t<float>(n))
                                     : py::array(py::array_t<double>(n));
    void* dst = out.mutable_data();
    const int64_t n_miss = dispatch_numeric(left.dtype(), [&](auto tag) -> int64_t {
        using T = decltype(tag);
        const T* l = static_cast<const T*>(left.data());
        const T* r = static_cast<const T*>(right.data());
        const void* src = values.is_none() ? nullptr : vals.data();
        py::gil_scoped_release nogil;
        KeyIndex index;
        if (!index.build(r, rv, m)) return -1;
        if (src == nullptr) {
            int64_t* o = static_cast<int64_t*>(dst);
            return lookup_rows(index, l, lv, n, [o](int64_t i, int32_t p) { o[i] = p; });
        }
        return dispatch_float_values(src, dst, [&](auto* v, auto* o) {
            using V = std::remove_pointer_t<decltype(o)>;
            const V nan = std::numeric_limits<V>::quiet_NaN();
            return lookup_rows(index, l, lv, n, [v, o, nan](int64_t i, int32_t p) { o[i] = p < 0 ? nan : v[p]; });
        }, single);
    }, "key_lookup: keys");
    if (n_miss < 0) return py::none();
    return py::make_tuple(out, n_miss);
}

// chunks: one tuple (views, validity, offset, length, data) per chunk of a text column
// in Arrow's view layout, the buffers as uint8 arrays read in place: views (16 bytes a
// row), validity (a bitmap, or None), the chunk's first row in both, its row count,
// and the list of its data buffers. Returns (int32 codes, number of distinct texts).
py::tuple text_view_codes_py(const py::list& chunks) {
    const char* what = "text_view_codes: chunks";
    std::vector<TextViewChunk> parts;
    std::vector<std::vector<const char*>> data(chunks.size());
    std::vector<std::vector<int64_t>> sizes(chunks.size());
    int64_t n = 0;
    for (size_t k = 0; k < chunks.size(); ++k) {
        const py::handle item = chunks[k];
        if (!py::isinstance<py::tuple>(item) || py::len(item) != 5)
            throw py::type_error(std::string(what) +
                                 ": each chunk must be a tuple (views, validity, offset, length, data)");
        const py::tuple desc = py::reinterpret_borrow<py::tuple>(item);
        const int64_t offset = desc[2].cast<int64_t>(), length = desc[3].cast<int64_t>();
        if (offset < 0 || length < 0)
            throw py::value_error(std::string(what) + ": offset and length must not be negative");
        const py::array views = vector_arg(desc[0], "text_view_codes: views");
        require_dtype<uint8_t>(views, "text_view_codes: views");
        if (views.shape(0) / 16 < offset + length)
            throw py::value_error("text_view_codes: views: fewer than 16 bytes for each row");
        const uint8_t* validity = nullptr;
        if (!desc[1].is_none()) {
            const py::array bits = vector_arg(desc[1], "text_view_codes: validity");
            require_dtype<uint8_t>(bits, "text_view_codes: validity");
            if (bits.shape(0) * 8 < offset + length)
                throw py::value_error("text_view_codes: validity: fewer bits than rows");
            validity = static_cast<const uint8_t*>(bits.data());
        }
        const py::object buffers = desc[4];
        for (const py::handle buffer : buffers) {
            const py::array bytes = vector_arg(buffer, "text_view_codes: data");
            require_dtype<uint8_t>(bytes, "text_view_codes: data");
            data[k].push_back(static_cast<const char*>(bytes.data()));
            sizes[k].push_back(bytes.shape(0));
        }
        parts.push_back(TextViewChunk{static_cast<const uint8_t*>(views.data()) + 16 * offset, validity, offset,
                                      length, data[k].data(), sizes[k].data(),
                                      static_cast<int64_t>(data[k].size())});
        n += length;
    }
    require_row_limit(n);
    py::array_t<int32_t> codes = result_array<int32_t>(n);
    int32_t* out = codes.mutable_data();
    int64_t n_distinct;
    {
        py::gil_scoped_release nogil;
        n_distinct = text_view_codes(parts, out);
    }
    return py::make_tuple(codes, n_distinct);
}

}  // namespace

// The same steps for roll_prepare (layout_steps.hpp).
namespace layout_steps {
py::tuple group_index(const py::array& x, const py::object& valid) { return kestrova::group_index(x, valid); }
py::object group_index_runs(const py::array& x, const py::object& valid) {
    return kestrova::group_index_runs(x, valid);
}
py::object group_index_period(const py::array& x, const py::object& valid) {
    return kestrova::group_index_period(x, valid);
}
py::tuple group_csr(const py::array& codes, int64_t n_groups) { return kestrova::group_csr(codes, n_groups); }
py::tuple group_runs_layout(const py::array& starts, const py::array& offsets) {
    return kestrova::group_runs_layout(starts, offsets);
}
py::tuple group_period_layout(const py::array& first, const py::array& offsets) {
    return kestrova::group_period_layout(first, offsets);
}
bool times_rise(const py::array& t, const py::object& t_valid) { return kestrova::times_rise(t, t_valid); }
py::object time_order(const py::array& order, const py::array& offsets, const py::array& t,
                      const py::object& t_valid, bool shared) {
    return kestrova::time_order(order, offsets, t, t_valid, shared);
}
py::object time_order_runs(const py::array& starts, const py::array& offsets, const py::array& t,
                           const py::object& t_valid, bool shared) {
    return kestrova::time_order_runs(starts, offsets, t, t_valid, shared);
}
py::object time_order_rows_first(const py::array& order, const py::array& offsets, const py::array& t,
                                 const py::object& t_valid) {
    return kestrova::time_order_rows_first(order, offsets, t, t_valid);
}
py::object time_order_period(const py::array& first, const py::array& offsets, const py::array& t,
                             const py::object& t_valid, bool by_key) {
    return kestrova::time_order_period(first, offsets, t, t_valid, by_key);
}
py::object groups_by_first_row(const py::array& order, const py::array& offsets) {
    return kestrova::groups_by_first_row(order, offsets);
}
bool renumbering_may_grid(const py::array& order, const py::array& offsets) {
    return kestrova::renumbering_may_grid(order, offsets);
}
py::tuple group_segments(const py::array& order, const py::array& offsets, const py::array& perm) {
    return kestrova::group_segments(order, offsets, perm);
}
}  // namespace layout_steps

void bind_grouping(py::module_& m) {
    m.def("group_index", &group_index, py::arg("keys"), py::arg("valid") = py::none(),
          "Grouping of a numeric key column: int32 codes in ascending key order (rows whose "
          "valid byte is 0 form one group, listed last), int32 row positions sorted by group "
          "(stable) and int64 group offsets.");
    m.def("group_index_runs", &group_index_runs, py::arg("keys"), py::arg("valid") = py::none(),
          "Grouping of a numeric key column whose every group is one run of rows (keys in long "
          "runs, none coming back later): (int64 first row of each group, int64 group offsets), "
          "groups in ascending key order, the null group last; None for any other key column.");
    m.def("group_runs_layout", &group_runs_layout, py::arg("starts"), py::arg("offsets"),
          "(int32 codes, int32 row positions sorted by group) of groups given as runs "
          "(group_index_runs), as group_index lays them out.");
    m.def("group_index_period", &group_index_period, py::arg("keys"), py::arg("valid") = py::none(),
          "The grouping of numeric keys without nulls that repeat one period of distinct keys (at least\n"
          "8 periods): (first, offsets), int64 position in the period and bounds of each group, groups\n"
          "in ascending key order; None for keys of any other shape (or with nulls).");
    m.def("group_period_layout", &group_period_layout, py::arg("first"), py::arg("offsets"),
          "(codes, order) of a grouping given by its period (group_index_period), as group_index lays\n"
          "them out; ValueError when (first, offsets) are no such layout.");
    m.def("time_order_period", &time_order_period, py::arg("first"), py::arg("offsets"), py::arg("t"),
          py::arg("t_valid") = py::none(), py::arg("by_key") = false,
          "time_order_rows_first and roll_grid of a grouping given by its period, from one pass over\n"
          "the times: None when they do not rise in row order, else (order, offsets, perm, grid,\n"
          "grid_by_key): perm None when the groups already come by first row; grid: the grid runs of\n"
          "that order, grid_by_key: those of the order by key. by_key: order and offsets by key\n"
          "instead (as time_order gives them), the rest as they are.");
    m.def("group_csr", &group_csr, py::arg("codes"), py::arg("n_groups"),
          "Stable counting sort by code: (int32 row positions sorted by group, int64 offsets).");
    m.def("time_order", &time_order, py::arg("order"), py::arg("offsets"), py::arg("t"),
          py::arg("t_valid") = py::none(), py::arg("shared") = false,
          "int64 row positions sorted by group, then by time (stable, NaN last). t: float64, or\n"
          "int32/int64 compared exactly with t_valid (bool/uint8, 0: no time, sorted last) or None.\n"
          "shared: returns (order, runs), runs the int64 pairs [g0, g1) of neighbouring groups of\n"
          "one length (2 rows or more, every row with a time) that have the same times, as\n"
          "roll_shared names such groups; None where the times already rise in row order.");
    m.def("times_rise", &times_rise, py::arg("t"), py::arg("t_valid") = py::none(),
          "Whether the times rise in row order (non-decreasing; a row without a time, NaN or t_valid 0,\n"
          "counts as the largest), as time_order and time_order_rows_first tell it. Times as they take them.");
    m.def("time_order_runs", &time_order_runs, py::arg("starts"), py::arg("offsets"), py::arg("t"),
          py::arg("t_valid") = py::none(), py::arg("shared") = false,
          "time_order (with shared: and its runs) of groups that are runs of rows (group_index_runs:\n"
          "starts, offsets), where the times rise within every run and hold no NaN and no null (t_valid\n"
          "None): the runs laid out one after another in key order; None where that does not hold.");
    m.def("time_order_rows_first", &time_order_rows_first, py::arg("order"), py::arg("offsets"), py::arg("t"),
          py::arg("t_valid") = py::none(),
          "time_order of rows whose times already rise in row order (as time_order takes its\n"
          "arguments), with the groups numbered by their first row: None when the times do\n"
          "not rise in row order, else (order, offsets, perm) as groups_by_first_row gives them\n"
          "for that time order, perm None (and order, offsets those of time_order) when the\n"
          "groups already come that way.");
    m.def("groups_by_first_row", &groups_by_first_row, py::arg("order"), py::arg("offsets"),
          "The groups of an int64 order (group g at order[offsets[g]:offsets[g + 1]], none empty)\n"
          "numbered by their first position: None when they already come that way, else\n"
          "(order, offsets, perm), int64: new group j holds the positions of old group perm[j]\n"
          "as they were (perm is the stable argsort of the first positions).");
    m.def("renumbering_may_grid", &renumbering_may_grid, py::arg("order"), py::arg("offsets"),
          "Whether groups_by_first_row could give an order whose grid runs (roll_grid) hold any row:\n"
          "False where it gives None, or where no grid_min_lanes groups next to one another by first\n"
          "position sit side by side at every step, whatever the times. Takes what\n"
          "groups_by_first_row takes, with the same errors.");
    m.def("group_segments", &group_segments, py::arg("order"), py::arg("offsets"), py::arg("perm"),
          "(order, offsets) with new group j holding the positions of group perm[j] as they\n"
          "were; perm (int64) names every group once. The inverse of groups_by_first_row's perm\n"
          "takes its order back to the one it came from.");
    m.def("group_stat", &group_stat_py, py::arg("stat"), py::arg("x"), py::arg("y"), py::arg("codes"),
          py::arg("order"), py::arg("offsets"), py::arg("mask"), py::arg("per_row"),
          py::arg("one_row_each") = false, py::arg("starts") = py::none(),
          "A statistic of x (and y for corr, cov, beta) within each group: one value per group "
          "(per_row false) or per row. int32 for count, nonan and nan, else float32. "
          "one_row_each: the caller knows every group holds one row (a grouping without empty "
          "groups and as many groups as rows); the offsets are then not read. starts: int64 "
          "first row of each group whose rows are one run (group_index_runs); codes and order "
          "may then be None.");
    m.def("text_view_codes", &text_view_codes_py, py::arg("chunks"),
          "Dense codes of a text column given as the Arrow view arrays of its chunks, read in place:\n"
          "chunks a list of (views, validity, offset, length, data), the buffers uint8 arrays (views\n"
          "16 bytes a row, validity a bitmap or None, data the list of data buffers), offset the\n"
          "chunk's first row in both. Returns (int32 codes, n): each row's rank among the n distinct\n"
          "texts in byte order, null rows n. ValueError for a view outside its buffers.");
    m.def("key_lookup", &key_lookup, py::arg("left"), py::arg("left_valid"), py::arg("right"),
          py::arg("right_valid"), py::arg("values") = py::none(),
          "Left keys among the unique right keys (same dtype; a left null matches the right null): "
          "(right values with NaN, or int64 positions with -1, where none matches; the number "
          "of unmatched rows), or None when a right key (or the null) repeats.");
}

}  // namespace kestrova
