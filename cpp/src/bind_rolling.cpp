// Binding of the rolling kernel: roll_stat (float64 times) and roll_stat_int (integer
// times, compared exactly).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "kestrova/rolling.hpp"
#include "kestrova/rolling_args.hpp"

namespace py = pybind11;

namespace kestrova {
namespace {

// Reads the Python arguments while holding the GIL, then releases it, gathers values, times and
// mask into scratch in the sorted order, and has compute fill a float32 result. The same sorted
// rows serve as the source of the windows and as the queries. T is the time type: roll_stat runs
// the double form without a validity column, while roll_stat_int is the int64_t form bound
// directly.
template <class T>
py::array_t<float> roll_any(const std::string& stat_name, const py::object& x_obj, const py::object& y_obj,
                            const py::object& t_obj, const py::object& t_valid_obj, const py::object& order_obj,
                            const py::object& offsets_obj, double k, const py::object& mask_obj) {
    using namespace rolling;
    const Stat stat = parse_stat(stat_name);
    // x fixes the row count n that the other columns, the layout and the mask are given to match.
    py::array x = vector_arg(x_obj, "roll_stat: x");
    const int64_t n = x.shape(0);
    const ValueColumn x_col(x, "roll_stat: x");
    py::array y;
    ValueColumn y_col;
    const bool has_y = is_pair_stat(stat);
    if (has_y) {
        if (y_obj.is_none()) throw py::value_error("roll_stat: y: '" + stat_name + "' needs a second column y");
        y = vector_arg(y_obj, "roll_stat: y", n);
        y_col = ValueColumn(y, "roll_stat: y");
    } else if (!y_obj.is_none()) {
        // A y that the statistic would not use is refused rather than ignored, so a caller's
        // mix-up of statistics shows at once.
        throw py::value_error("roll_stat: y: '" + stat_name + "' takes one column; y must be None");
    }
    const TimeColumn<T> times = time_arg<T>(t_obj, t_valid_obj, n, "roll_stat: t", "roll_stat: t_valid");
    const LayoutArgs lay = layout_args(order_obj, offsets_obj, n, "roll_stat: order", "roll_stat: offsets");
    const int64_t* order_data = lay.order_data;
    const int64_t* offsets_data = lay.offsets_data;
    const int64_t n_groups = lay.n_groups;
    finite_or_inf_arg(k, "roll_stat: k");
    py::array mask_keep;
    // mask_keep is declared outside the unlocked block, so an array held in it outlives the loops
    // that read mask and is let go with the GIL held again.
    const uint8_t* mask = mask_arg(mask_obj, n, mask_keep, "roll_stat: mask");
    const bool own_needed = needs_own_value(stat);

    // Creating a numpy array needs the GIL, so the result and its data pointer are taken before
    // the release below.
    py::array_t<float> result(n);
    float* result_data = result.mutable_data();
    {
        py::gil_scoped_release release;
        // Sizes are in bytes: for n = 1000, xs and ts take 8000 each and tv 1000, one byte per
        // row. Columns that the call does not use get size 0.
        ScratchBuffer xs(8 * n), ts(8 * n), tv(times.valid_data ? n : 0);
        ScratchBuffer ys(has_y ? 8 * n : 0), own(own_needed && mask ? 8 * n : 0), present(mask ? n : 0);
        // The offsets are checked before the gathers and compute use them as ranges; an exception
        // from here takes the GIL back as the block unwinds.
        check_offsets(offsets_data, n_groups, n, "roll_stat: offsets");
        const Layout layout = lay.layout();
        SourceT<T> src;
        // ts serves double and int64_t times alike, both being 8 bytes wide; another T would need
        // its own sizing.
        T* t_sorted = reinterpret_cast<T*>(ts.doubles());
        times.gather(layout, n, t_sorted, "roll_stat: order");
        src.t.t = t_sorted;
        if (times.valid_data) {
            gather_bytes(times.valid_data, layout, tv.bytes());
            src.t.valid = tv.bytes();
        }
        x_col.gather(layout, mask, xs.doubles());
        src.x = xs.doubles();
        if (has_y) {
            y_col.gather(layout, mask, ys.doubles());
            src.y = ys.doubles();
        }
        if (mask) {
            gather_bytes(mask, layout, present.bytes());
            src.present = present.bytes();
        }
        src.offsets = offsets_data;
        src.n_groups = n_groups;
        QueriesT<T> q;
        // Copies the time pointers as they stand, so src.t must be complete by now, its valid
        // pointer included.
        q.t = src.t;
        q.offsets = offsets_data;
        q.n_groups = n_groups;
        if (own_needed) {
            // A masked-out row is still compared with its window, by its own value.
            if (mask) {
                x_col.gather(layout, nullptr, own.doubles());
                q.own = own.doubles();
                q.own_in = src.present;
            } else {
                q.own = src.x;
            }
        }
        Window w;
        w.k = k;
        // Results are computed in sorted order and written back by row position: with order = [2,
        // 0, 1], the first sorted row's value goes to result[2].
        q.out_order = order_data;
        compute(stat, src, q, w, result_data);
    }
    return result;
}

py::array_t<float> roll_stat(const std::string& stat, const py::object& x, const py::object& y, const py::object& t,
                             const py::object& order, const py::object& offsets, double k, const py::object& mask) {
    return roll_any<double>(stat, x, y, t, py::none(), order, offsets, k, mask);
}

}  // namespace

void bind_rolling(py::module_& m) {
    m.def("roll_stat", &roll_stat, py::arg("stat"), py::arg("x"), py::arg("y"), py::arg("t"), py::arg("order"),
          py::arg("offsets"), py::arg("k"), py::arg("mask"),
          "Rolling statistic over the time window (t - k, t] of each row within its group.\n"
          "order: row positions sorted by group then time; offsets: group ranges into order;\n"
          "x, y, t (float64, NaN: no time), mask: by row position. Returns float32 values in row order.");
    // For k = 5 and a row at time 10 the window is 5 < t <= 10, so an integer time of 5 is out and
    // 6 is in.
    m.def("roll_stat_int", &roll_any<int64_t>, py::arg("stat"), py::arg("x"), py::arg("y"), py::arg("t"),
          py::arg("t_valid"), py::arg("order"), py::arg("offsets"), py::arg("k"), py::arg("mask"),
          "roll_stat over int32/int64 times compared exactly as integers; t_valid: bool/uint8 by\n"
          "row (0: no time) or None. A row is in the window of a row at time q when q - k < t <= q.");
}

}  // namespace kestrova
