// Binding of the plans that move the rows of shared runs (roll_moves, RollMoves).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>

#include "kestrova/roll_moves.hpp"
#include "kestrova/rolling/args.hpp"

namespace py = pybind11;

namespace kestrova {
namespace {

// Builds a RollMoves plan from a time order and its runs, and hands it to Python as an object that
// roll_stat later takes through its moves argument. The arguments are read with the GIL held; the
// offsets check and the building of the plan run without it.
std::unique_ptr<rolling::RollMoves> roll_moves(const py::object& order_obj, const py::object& offsets_obj,
                                               const py::object& shared_obj, const py::object& grid_obj) {
    using namespace rolling;
    // No value or time column is passed, so the length of the order stands for the number of rows.
    const int64_t n = vector_arg(order_obj, "roll_moves: order").shape(0);
    const LayoutArgs lay = layout_args(order_obj, offsets_obj, n, "roll_moves: order", "roll_moves: offsets");
    // This table only carries runs out of grid_arg. It gets a group count but no times, so its
    // time type plays no part.
    TableT<double> tab;
    tab.n_groups = lay.n_groups;
    py::array shared_keep, grid_keep;
    grid_arg(shared_obj, shared_keep, tab, "roll_moves: shared");
    const int64_t* shared = tab.grid;
    const int64_t n_shared = tab.n_grid;
    // Both calls of grid_arg write to the same two fields. The shared runs are copied out first
    // and the fields cleared, so that nothing of them can pass for grid runs.
    tab.grid = nullptr;
    tab.n_grid = 0;
    grid_arg(grid_obj, grid_keep, tab, "roll_moves: grid");
    // Declared last, so it is destroyed first: the GIL is back before the keep arrays drop their
    // references.
    py::gil_scoped_release release;
    check_offsets(lay.offsets_data, lay.n_groups, n, "roll_moves: offsets");
    return std::unique_ptr<RollMoves>(
        new RollMoves(lay.order_data, lay.offsets_data, lay.n_groups, n, shared, n_shared, tab.grid, tab.n_grid));
}

}  // namespace

void bind_roll_moves(py::module_& m) {
    // No constructor is bound, so Python gets a plan only from roll_moves. The default holder is a
    // unique_ptr, which matches what that function returns.
    py::class_<rolling::RollMoves>(m, "RollMoves",
                                   "A plan that moves the rows of the shared runs of one time order step-major "
                                   "and values back (see roll_moves).")
        .def_property_readonly("n_rows", &rolling::RollMoves::n_rows)
        .def_property_readonly("n_slots", &rolling::RollMoves::n_slots, "Rows the plan moves.")
        .def_property_readonly("nbytes", &rolling::RollMoves::nbytes, "Bytes the plan holds.");
    m.def("roll_moves", &roll_moves, py::arg("order"), py::arg("offsets"), py::arg("shared"), py::arg("grid"),
          "The plan that moves the rows of the shared runs (what roll_shared gives) of a time order\n"
          "step-major, run after run, for roll_stat(moves=...); runs that overlap a grid run (grid:\n"
          "what roll_grid gives, or None) stay where they are. Valid exactly as long as the order:\n"
          "roll_stat checks only its shape. IndexError for an order entry outside the rows,\n"
          "ValueError for runs that do not fit the groups or a row named twice.");
}

}  // namespace kestrova
