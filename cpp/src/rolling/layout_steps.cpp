// The steps that lay out a roll (layout_steps.hpp): each checks the values it is given,
// runs its kernels (grouping.hpp, rolling.hpp) and hands back owned buffers. The
// per-row arrays a layout keeps go into recycled blocks (new_buffer), as every result
// column does; the short ones beside them (offsets, runs, perm) are plain allocations.
#include "kestrova/layout_steps.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestrova/grouping.hpp"
#include "kestrova/roll_moves.hpp"
#include "kestrova/rolling/gather.hpp"
#include "kestrova/rolling/in_place.hpp"
#include "kestrova/rolling/rolling.hpp"
#include "kestrova/rolling/route.hpp"

namespace kestrova {
namespace layout_steps {

Plan::Plan() = default;
Plan::Plan(Plan&&) noexcept = default;
Plan& Plan::operator=(Plan&&) noexcept = default;
Plan::~Plan() = default;

void require_row_limit(int64_t n) {
    if (n >= std::numeric_limits<int32_t>::max())
        throw std::invalid_argument("grouping: at most 2**31 - 2 rows are supported, got " + std::to_string(n));
}

namespace {

void require_length(int64_t got, int64_t want, const std::string& what) {
    if (got != want)
        throw std::invalid_argument(what + ": length " + std::to_string(got) + " differs from " + std::to_string(want));
}

// The flags of n rows, or null for none.
const uint8_t* flags(Span<uint8_t> valid, int64_t n, const std::string& what) {
    if (!valid.data) return nullptr;
    require_length(valid.n, n, what);
    return valid.data;
}

// f(x) with the keys typed as they are.
template <std::size_t I = 0, class F>
decltype(auto) with_keys(const Keys& k, F&& f) {
    using T = std::tuple_element_t<I, KeyTypes>;
    if constexpr (I + 1 < std::tuple_size_v<KeyTypes>) {
        if (k.type != I) return with_keys<I + 1>(k, std::forward<F>(f));
    }
    return f(static_cast<const T*>(k.data));
}

// The flags of a time column of n rows, its length checked; `name` names the step.
const uint8_t* time_flags(const Times& t, int64_t n, const std::string& name) {
    const uint8_t* v = flags(t.valid, n, name + ": t_valid");
    require_length(t.n, n, name + ": t");
    return v;
}

// f(t) with the times typed as they are: const double*, const int32_t* or const int64_t*.
template <class F>
decltype(auto) with_times(const Times& t, F&& f) {
    if (t.kind == Times::Kind::f64) return f(static_cast<const double*>(t.data));
    if (t.kind == Times::Kind::i32) return f(static_cast<const int32_t*>(t.data));
    return f(static_cast<const int64_t*>(t.data));
}

// Whether the rows of n times already rise in row order.
bool rise(const Times& t, const uint8_t* valid, int64_t n) {
    return with_times(t, [&](const auto* tp) {
        if constexpr (std::is_same_v<decltype(tp), const double*>) return rows_in_time_order(tp, n);
        else return rows_in_int_time_order(tp, valid, n);
    });
}

// The codes and the order of n rows, as fill(codes, order) writes them.
template <class Fill>
CodesOrder codes_and_order(int64_t n, const Fill& fill) {
    CodesOrder out;
    std::tie(out.codes, out.order) = new_buffer_pair<int32_t>(n);
    fill(out.codes.data, out.order.data);
    return out;
}

// The number of groups given as runs (starts, offsets), their offsets checked to run
// from 0 to the row count without decreasing; `name` names the step in errors.
int64_t runs_arg(Span<int64_t> starts, Span<int64_t> offsets, const std::string& name) {
    const int64_t n_groups = offsets.n - 1;
    if (n_groups < 0) throw std::invalid_argument(name + ": offsets: must not be empty");
    const int64_t n = offsets.data[n_groups];
    require_row_limit(n);
    check_group_offsets(offsets.data, n_groups, n, (name + ": offsets").c_str());
    require_length(starts.n, n_groups, name + ": starts");
    return n_groups;
}

// The period P of a period layout given as (first, offsets), checked.
int64_t period_arg(Span<int64_t> first, Span<int64_t> offsets, const std::string& name) {
    const int64_t P = offsets.n - 1;
    if (P < 1) throw std::invalid_argument(name + ": offsets: must hold at least two entries");
    require_length(first.n, P, name + ": first");
    const int64_t n = offsets.data[P];
    require_row_limit(n);
    const char* fault = period_layout_fault(first.data, offsets.data, P, n);
    if (fault && std::string(fault) == "first")
        throw std::invalid_argument(name + ": first: must name each position of the period once");
    if (fault)
        throw std::invalid_argument(name + ": offsets: must give each group " + std::to_string(n / P) +
                                    " rows, one more below position " + std::to_string(n % P) + ", from 0 to " +
                                    std::to_string(n));
    return P;
}

// The number of groups of an order with its offsets, checked; `name` names the step.
template <class P>
int64_t checked_groups(Span<P> order, Span<int64_t> offsets, const std::string& name) {
    const int64_t n_groups = offsets.n - 1;
    if (n_groups < 0) throw std::invalid_argument(name + ": offsets: must not be empty");
    check_group_offsets(offsets.data, n_groups, order.n, (name + ": offsets").c_str());
    return n_groups;
}

// The runs [g0, g1) of at least two groups each with the times of the one before
// (same[g]), as int64 pairs.
Buffer<int64_t> same_time_runs(const std::vector<uint8_t>& same, int64_t n_groups) {
    return buffer_of(rolling::linked_runs(same, n_groups, 2));
}

// The layout of one numbering of the groups taken to another: new group j holds the
// positions of old group perm[j], copied as they are.
Renumbered segments_in_order(const int64_t* o, int64_t n, const int64_t* off, int64_t n_groups, const int64_t* perm) {
    Renumbered out;
    out.order = new_buffer<int64_t>(n);
    out.offsets = plain_buffer<int64_t>(n_groups + 1);
    copy_group_segments(o, n, off, n_groups, perm, out.offsets.data, out.order.data);
    return out;
}

// The times, order and offsets of one layout as a table, for the steps that plan over
// it; `name` names the step in errors.
template <class T>
struct LayoutTable {
    std::string order_what, offsets_what;
    rolling::TableT<T> table;

    LayoutTable(const Times& t, Span<int64_t> order, Span<int64_t> offsets, const std::string& name)
        : order_what(name + ": order"), offsets_what(name + ": offsets") {
        const int64_t n = order.n;
        require_length(t.n, n, name + ": t");
        table.t.data = t.data;
        if constexpr (std::is_same_v<T, int64_t>) {
            table.t.narrow = t.kind == Times::Kind::i32;
            table.t.valid = flags(t.valid, n, name + ": t_valid");
        }
        if (offsets.n < 1) throw std::invalid_argument(offsets_what + ": expected at least one entry");
        table.order = order.data;
        table.offsets = offsets.data;
        table.n_groups = offsets.n - 1;
        table.n_rows = n;
        table.order_name = order_what.c_str();
    }
    LayoutTable(const LayoutTable&) = delete;
    LayoutTable& operator=(const LayoutTable&) = delete;
};

// f(table) over the layout with the times read as the rolling kernels compare them.
template <class F>
decltype(auto) with_table(const Times& t, Span<int64_t> order, Span<int64_t> offsets, const std::string& name,
                          F&& f) {
    if (t.kind == Times::Kind::f64) {
        LayoutTable<double> lt(t, order, offsets, name);
        return f(lt.table);
    }
    LayoutTable<int64_t> lt(t, order, offsets, name);
    return f(lt.table);
}

// Runs of groups given for a table: pairs [g0, g1) that fit its groups; none where not given.
void check_runs(Span<int64_t> runs, int64_t n_groups, const std::string& what) {
    if (!runs.data) return;
    if (runs.n % 2) throw std::invalid_argument(what + ": expected pairs [g0, g1)");
    rolling::check_grid_runs(runs.data, runs.n / 2, n_groups, what.c_str());
}

}  // namespace

CodesOrder group_index(const Keys& keys) {
    const int64_t n = keys.n;
    require_row_limit(n);
    const uint8_t* v = flags(keys.valid, n, "group_index: valid");
    // Per-row arrays of a large grouping go into a recycled block: pages already mapped.
    CodesOrder out;
    std::tie(out.codes, out.order) = new_buffer_pair<int32_t>(n);
    std::vector<int64_t> sorted_offsets;
    const int64_t n_groups = with_keys(
        keys, [&](const auto* x) { return dense_codes(x, v, n, out.codes.data, out.order.data, sorted_offsets); });
    if (sorted_offsets.empty()) {
        out.offsets = plain_buffer<int64_t>(n_groups + 1);
        csr_from_codes(out.codes.data, n, n_groups, out.order.data, out.offsets.data);
    } else {
        out.offsets = buffer_of(std::move(sorted_offsets));
    }
    return out;
}

std::optional<GroupsBy> group_index_runs(const Keys& keys) {
    const int64_t n = keys.n;
    require_row_limit(n);
    const uint8_t* v = flags(keys.valid, n, "group_index_runs: valid");
    std::vector<int64_t> starts, offsets;
    if (!with_keys(keys, [&](const auto* x) { return group_runs(x, v, n, starts, offsets); })) return std::nullopt;
    return GroupsBy{buffer_of(std::move(starts)), buffer_of(std::move(offsets))};
}

std::optional<GroupsBy> group_index_period(const Keys& keys) {
    const int64_t n = keys.n;
    require_row_limit(n);
    if (flags(keys.valid, n, "group_index_period: valid")) return std::nullopt;
    std::vector<int64_t> first, offsets;
    const int64_t P = with_keys(keys, [&](const auto* x) { return key_period(x, n, first); });
    if (P == 0) return std::nullopt;
    period_offsets(first.data(), P, n, offsets);
    return GroupsBy{buffer_of(std::move(first)), buffer_of(std::move(offsets))};
}

CodesOrder group_csr(Span<int32_t> codes, int64_t n_groups) {
    const int64_t n = codes.n;
    require_row_limit(n);
    if (n_groups < 0 || n_groups > n + 1) throw std::invalid_argument("group_csr: n_groups: must lie in [0, n + 1]");
    CodesOrder out;
    out.order = new_buffer<int32_t>(n);  // kept with the grouping
    out.offsets = plain_buffer<int64_t>(n_groups + 1);
    csr_from_codes(codes.data, n, n_groups, out.order.data, out.offsets.data);
    return out;
}

CodesOrder group_runs_layout(Span<int64_t> starts, Span<int64_t> offsets) {
    const int64_t n_groups = runs_arg(starts, offsets, "group_runs_layout");
    const int64_t n = offsets.data[n_groups];
    std::vector<int64_t> by_row;
    if (!runs_tile_rows(starts.data, offsets.data, n_groups, n, by_row))
        throw std::invalid_argument(
            "group_runs_layout: starts: the groups' runs must cover the rows once, one after another");
    return codes_and_order(n, [&](int32_t* c, int32_t* o) { fill_run_layout(starts.data, offsets.data, by_row, n, c, o); });
}

CodesOrder group_period_layout(Span<int64_t> first, Span<int64_t> offsets) {
    const int64_t P = period_arg(first, offsets, "group_period_layout");
    const int64_t n = offsets.data[P];
    return codes_and_order(n, [&](int32_t* c, int32_t* o) { fill_period_layout(first.data, offsets.data, P, n, c, o); });
}

bool times_rise(const Times& t) { return rise(t, time_flags(t, t.n, "times_rise"), t.n); }

SortedOrder time_order(Span<int32_t> order, Span<int64_t> offsets, const Times& t, bool shared) {
    const int64_t n = order.n;
    const int64_t n_groups = checked_groups(order, offsets, "time_order");
    const uint8_t* valid = time_flags(t, n, "time_order");
    // The order is kept with the layout: a recycled block spares faulting in fresh pages.
    SortedOrder out;
    out.order = new_buffer<int64_t>(n);
    std::vector<uint8_t> same(shared ? std::max<int64_t>(n_groups, 1) : 0, 0);
    uint8_t* same_times = shared ? same.data() : nullptr;
    const bool sorted = with_times(t, [&](const auto* tp) {
        if constexpr (std::is_same_v<decltype(tp), const double*>)
            return sort_by_time(order.data, offsets.data, n_groups, tp, n, out.order.data, same_times);
        else
            return sort_by_int_time(order.data, offsets.data, n_groups, tp, valid, n, out.order.data, same_times);
    });
    if (shared && sorted) out.runs = same_time_runs(same, n_groups);
    return out;
}

std::optional<SortedOrder> time_order_runs(Span<int64_t> starts, Span<int64_t> offsets, const Times& t,
                                           bool shared) {
    const int64_t n_groups = runs_arg(starts, offsets, "time_order_runs");
    const int64_t n = offsets.data[n_groups];
    const uint8_t* valid = time_flags(t, n, "time_order_runs");
    if (!runs_lie_in_rows(starts.data, offsets.data, n_groups, n))
        throw std::invalid_argument("time_order_runs: starts: every run must lie in the rows");
    if (valid) return std::nullopt;
    SortedOrder out;
    out.order = new_buffer<int64_t>(n);
    std::vector<uint8_t> same(shared ? std::max<int64_t>(n_groups, 1) : 0, 0);
    uint8_t* same_times = shared ? same.data() : nullptr;
    const bool in_order = with_times(t, [&](const auto* tp) {
        return runs_in_time_order(starts.data, offsets.data, n_groups, tp, n, out.order.data, same_times);
    });
    if (!in_order) return std::nullopt;
    // As time_order tells it: times that rise in row order are not sorted.
    if (shared && !(n > 0 && rise(t, valid, n))) out.runs = same_time_runs(same, n_groups);
    return out;
}

std::optional<Renumbered> time_order_rows_first(Span<int32_t> order, Span<int64_t> offsets, const Times& t) {
    const int64_t n = order.n;
    const int64_t n_groups = checked_groups(order, offsets, "time_order_rows_first");
    const uint8_t* valid = time_flags(t, n, "time_order_rows_first");
    if (!rise(t, valid, n)) return std::nullopt;
    std::vector<int64_t> perm;
    const bool renumbered = first_row_perm(order.data, n, offsets.data, n_groups, perm);
    if (!renumbered) {
        perm.resize(static_cast<size_t>(n_groups));
        for (int64_t g = 0; g < n_groups; ++g) perm[g] = g;
    }
    Renumbered out;
    out.order = new_buffer<int64_t>(n);
    out.offsets = plain_buffer<int64_t>(n_groups + 1);
    copy_group_segments(order.data, n, offsets.data, n_groups, perm.data(), out.offsets.data, out.order.data);
    if (renumbered) out.perm = buffer_of(std::move(perm));
    return out;
}

std::optional<PeriodOrder> time_order_period(Span<int64_t> first, Span<int64_t> offsets, const Times& t,
                                             bool by_key) {
    const int64_t P = period_arg(first, offsets, "time_order_period");
    const int64_t* f = first.data;
    const int64_t* off = offsets.data;
    const int64_t n = off[P];
    const uint8_t* valid = time_flags(t, n, "time_order_period");
    std::vector<uint8_t> same(static_cast<size_t>(P));
    const bool in_order = with_times(t, [&](const auto* tp) {
        if constexpr (std::is_same_v<decltype(tp), const double*>) return period_times(tp, n, P, same.data());
        else return period_int_times(tp, valid, n, P, same.data());
    });
    if (!in_order) return std::nullopt;
    bool renumbered = false;
    for (int64_t g = 0; g < P && !renumbered; ++g) renumbered = f[g] != g;
    // By first row, group j is the one at position j: perm is the inverse of first.
    std::vector<int64_t> position(static_cast<size_t>(P)), by_row_offsets;
    for (int64_t g = 0; g < P; ++g) position[g] = g;
    period_offsets(position.data(), P, n, by_row_offsets);
    PeriodOrder out;
    out.order = new_buffer<int64_t>(n);
    if (by_key)
        fill_period_order(f, off, P, out.order.data);
    else
        fill_period_order(position.data(), by_row_offsets.data(), P, out.order.data);
    const int64_t max_len = rolling::grid_max_rows(), min_lanes = rolling::grid_min_lanes();
    out.grid = buffer_of(period_grid_runs(position.data(), by_row_offsets.data(), P, same.data(), max_len, min_lanes));
    out.offsets = by_key ? buffer_of(std::vector<int64_t>(off, off + P + 1)) : buffer_of(std::move(by_row_offsets));
    if (!renumbered) {
        out.grid_by_key = out.grid;
        return out;
    }
    out.grid_by_key = buffer_of(period_grid_runs(f, off, P, same.data(), max_len, min_lanes));
    std::vector<int64_t> perm(static_cast<size_t>(P));
    for (int64_t g = 0; g < P; ++g) perm[f[g]] = g;
    out.perm = buffer_of(std::move(perm));
    return out;
}

std::optional<Renumbered> groups_by_first_row(Span<int64_t> order, Span<int64_t> offsets) {
    const int64_t n_groups = checked_groups(order, offsets, "groups_by_first_row");
    std::vector<int64_t> perm;
    if (!first_row_perm(order.data, order.n, offsets.data, n_groups, perm)) return std::nullopt;
    Buffer<int64_t> perm_out = buffer_of(std::move(perm));
    Renumbered out = segments_in_order(order.data, order.n, offsets.data, n_groups, perm_out.data);
    out.perm = std::move(perm_out);
    return out;
}

bool renumbering_may_grid(Span<int64_t> order, Span<int64_t> offsets) {
    const int64_t n_groups = checked_groups(order, offsets, "renumbering_may_grid");
    try {
        return first_rows_may_link(order.data, order.n, offsets.data, n_groups, rolling::grid_max_rows(),
                                   rolling::grid_min_lanes());
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("renumbering_may_grid: offsets: every group must hold a position");
    }
}

Renumbered group_segments(Span<int64_t> order, Span<int64_t> offsets, Span<int64_t> perm) {
    const int64_t n_groups = checked_groups(order, offsets, "group_segments");
    require_length(perm.n, n_groups, "group_segments: perm");
    return segments_in_order(order.data, order.n, offsets.data, n_groups, perm.data);
}

Buffer<int64_t> roll_grid(const Times& t, Span<int64_t> order, Span<int64_t> offsets) {
    return with_table(t, order, offsets, "roll_grid", [](const auto& table) {
        rolling::check_offsets(table.offsets, table.n_groups, table.n_rows, "roll_grid: offsets");
        return buffer_of(rolling::grid_runs(table));
    });
}

// What a roll keeps beside its time order, worked out in one call once per order: the
// runs of groups lying in place (none: none, or the in-place switch at 'never'), the
// shared runs (none where the groups lying in place leave them out: leave_out_shared;
// shared: the runs the sort gave, else worked out here) and the plan that moves their
// rows (none where it does not pay: moves_pay).
Plan roll_plan(const Times& t, Span<int64_t> order, Span<int64_t> offsets, Span<int64_t> grid, Span<int64_t> shared,
               double moves_share) {
    using namespace rolling;
    return with_table(t, order, offsets, "roll_plan", [&](auto& table) {
        const int64_t n = table.n_rows;
        check_runs(grid, table.n_groups, "roll_plan: grid");
        check_runs(shared, table.n_groups, "roll_plan: shared");
        if (grid.data) {
            table.grid = grid.data;
            table.n_grid = grid.n / 2;
        }
        if (shared.data) {
            table.shared = shared.data;
            table.n_shared = shared.n / 2;
        }
        check_offsets(table.offsets, table.n_groups, n, "roll_plan: offsets");
        std::vector<int64_t> in_place, runs;
        if (in_place_mode() != InPlaceMode::never) in_place = in_place_runs(table);
        int64_t rows_in_place = 0;
        for (size_t i = 0; i < in_place.size(); i += 2)
            rows_in_place += table.offsets[in_place[i + 1]] - table.offsets[in_place[i]];
        Plan out;
        const bool keep_shared = !leave_out_shared(rows_in_place, n);
        if (keep_shared) {
            if (table.shared)
                runs.assign(table.shared, table.shared + 2 * table.n_shared);
            else
                runs = shared_runs(table);
        }
        int64_t rows_shared = 0;
        for (size_t i = 0; i < runs.size(); i += 2)
            rows_shared += table.offsets[runs[i + 1]] - table.offsets[runs[i]];
        if (moves_pay(rows_shared, n, moves_share)) {
            out.moves.reset(new RollMoves(table.order, table.offsets, table.n_groups, n, runs.data(),
                                          static_cast<int64_t>(runs.size() / 2), table.grid, table.n_grid));
            if (!moves_pay(out.moves->n_slots(), n, moves_share)) out.moves.reset();  // the runs lie mostly in the grid
        }
        if (!in_place.empty()) out.in_place = buffer_of(std::move(in_place));
        if (keep_shared) out.shared = buffer_of(std::move(runs));
        return out;
    });
}

}  // namespace layout_steps
}  // namespace kestrova
