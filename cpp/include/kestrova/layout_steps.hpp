// The steps that lay out a roll: the grouping of a key column (general, as runs of rows
// or by a period), the time order, the renumbering of the groups by their first rows,
// the grid runs and the plan of what a roll keeps beside its order. roll_prepare takes
// them in order in one call (roll_prepare.hpp); each also has a binding of its own.
//
// A step reads plain buffers (Span: pointer and length) and returns owned buffers
// (Buffer, result_buffer.hpp; large ones in recycled blocks) and plain structs; an
// optional result is absent where the binding gives None. Each step checks the values
// it is given (lengths that must agree, offsets, runs, bounds), with the message of its
// binding, and throws std:: exceptions only; the dtype and shape of the numpy arrays
// are the bindings' to check. Steps take no GIL and run their kernels on the shared pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>

#include "kestrova/result_buffer.hpp"

namespace kestrova {
namespace rolling {
class RollMoves;
}
namespace layout_steps {

// n values of T read in place.
template <class T>
struct Span {
    const T* data = nullptr;
    int64_t n = 0;

    Span() = default;
    Span(const T* d, int64_t len) : data(d), n(len) {}
    Span(const Buffer<T>& b) : data(b.data), n(b.n) {}  // NOLINT: a buffer reads as a span
};

// The C++ types of the numeric key columns; a key column names its type by its place here.
using KeyTypes = std::tuple<bool, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t, uint64_t, float,
                            double>;

template <class T, std::size_t I = 0>
constexpr std::size_t key_type_index() {
    if constexpr (std::is_same_v<T, std::tuple_element_t<I, KeyTypes>>) return I;
    else return key_type_index<T, I + 1>();
}

// A numeric key column: its values, of the type KeyTypes holds at `type`, and one flag
// byte a row (0: null), or no flags at all.
struct Keys {
    const void* data = nullptr;
    int64_t n = 0;
    std::size_t type = key_type_index<int64_t>();
    Span<uint8_t> valid;
};

// A time column: float64 (NaN: no time), or int32/int64 compared exactly with an
// optional validity (0: no time).
struct Times {
    enum class Kind { f64, i32, i64 };
    Kind kind = Kind::f64;
    const void* data = nullptr;
    int64_t n = 0;
    Span<uint8_t> valid;
};

// The whole grouping of a key column (group_index), and the codes and order a grouping
// given as runs or by a period lays out (then without offsets).
struct CodesOrder {
    Buffer<int32_t> codes, order;
    Buffer<int64_t> offsets;
};

// Groups given by one int64 value each (the first row of a run, or the position in a
// period) and their bounds.
struct GroupsBy {
    Buffer<int64_t> first, offsets;
};

// A time order, with the runs of groups that share their times where they were asked
// for and the sort gave them (runs: none where the times already rise in row order).
struct SortedOrder {
    Buffer<int64_t> order, runs;
};

// An order with its groups numbered again: group j holds the positions of group perm[j]
// (perm: none where nothing changed).
struct Renumbered {
    Buffer<int64_t> order, offsets, perm;
};

// time_order_period's result: as Renumbered, with the grid runs of that order and those
// of the order by key (one buffer where they are the same).
struct PeriodOrder {
    Buffer<int64_t> order, offsets, perm, grid, grid_by_key;
};

// What roll_plan gives: the runs lying in place (none: none, or the switch at 'never'),
// the shared runs (none where the groups lying in place leave them out) and the plan
// that moves their rows (null where it does not pay).
struct Plan {
    Buffer<int64_t> in_place, shared;
    std::unique_ptr<rolling::RollMoves> moves;
    Plan();
    Plan(Plan&&) noexcept;
    Plan& operator=(Plan&&) noexcept;
    ~Plan();
};

// Codes and orders are int32: std::invalid_argument for a grouping of more rows than they
// can number.
void require_row_limit(int64_t n);

CodesOrder group_index(const Keys& keys);
std::optional<GroupsBy> group_index_runs(const Keys& keys);
std::optional<GroupsBy> group_index_period(const Keys& keys);
CodesOrder group_csr(Span<int32_t> codes, int64_t n_groups);  // codes: none; order and offsets
CodesOrder group_runs_layout(Span<int64_t> starts, Span<int64_t> offsets);
CodesOrder group_period_layout(Span<int64_t> first, Span<int64_t> offsets);
bool times_rise(const Times& t);
SortedOrder time_order(Span<int32_t> order, Span<int64_t> offsets, const Times& t, bool shared);
std::optional<SortedOrder> time_order_runs(Span<int64_t> starts, Span<int64_t> offsets, const Times& t,
                                           bool shared);
std::optional<Renumbered> time_order_rows_first(Span<int32_t> order, Span<int64_t> offsets, const Times& t);
std::optional<PeriodOrder> time_order_period(Span<int64_t> first, Span<int64_t> offsets, const Times& t,
                                             bool by_key);
std::optional<Renumbered> groups_by_first_row(Span<int64_t> order, Span<int64_t> offsets);
bool renumbering_may_grid(Span<int64_t> order, Span<int64_t> offsets);
Renumbered group_segments(Span<int64_t> order, Span<int64_t> offsets, Span<int64_t> perm);  // perm: none
Buffer<int64_t> roll_grid(const Times& t, Span<int64_t> order, Span<int64_t> offsets);
// grid, shared: none (data null) where not given.
Plan roll_plan(const Times& t, Span<int64_t> order, Span<int64_t> offsets, Span<int64_t> grid,
               Span<int64_t> shared, double moves_share);

}  // namespace layout_steps
}  // namespace kestrova
