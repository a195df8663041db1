// The steps that lay out a roll, as the bindings of grouping and rolling serve them one
// by one, for roll_prepare, which takes them in one call: each step checks its arrays
// as its own binding does and returns what that binding returns.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace kestrova {
namespace py = pybind11;
namespace layout_steps {

// bind_grouping.cpp
py::tuple group_index(const py::array& x, const py::object& valid);
py::object group_index_runs(const py::array& x, const py::object& valid);
py::object group_index_period(const py::array& x, const py::object& valid);
py::tuple group_csr(const py::array& codes, int64_t n_groups);
py::tuple group_runs_layout(const py::array& starts, const py::array& offsets);
py::tuple group_period_layout(const py::array& first, const py::array& offsets);
bool times_rise(const py::array& t, const py::object& t_valid);
py::object time_order(const py::array& order, const py::array& offsets, const py::array& t,
                      const py::object& t_valid, bool shared);
py::object time_order_runs(const py::array& starts, const py::array& offsets, const py::array& t,
                           const py::object& t_valid, bool shared);
py::object time_order_rows_first(const py::array& order, const py::array& offsets, const py::array& t,
                                 const py::object& t_valid);
py::object time_order_period(const py::array& first, const py::array& offsets, const py::array& t,
                             const py::object& t_valid, bool by_key);
py::object groups_by_first_row(const py::array& order, const py::array& offsets);
bool renumbering_may_grid(const py::array& order, const py::array& offsets);
py::tuple group_segments(const py::array& order, const py::array& offsets, const py::array& perm);

// bind_rolling.cpp
py::array_t<int64_t> roll_grid(const py::object& t, const py::object& t_valid, const py::object& order,
                               const py::object& offsets);
py::tuple roll_plan(const py::object& t, const py::object& t_valid, const py::object& order,
                    const py::object& offsets, const py::object& grid, const py::object& shared, double moves_share);

}  // namespace layout_steps
}  // namespace kestrova
