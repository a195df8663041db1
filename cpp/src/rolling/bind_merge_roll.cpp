// Binding of the rolling statistics across two tables: merge_roll_stat (float64 times)
// and merge_roll_stat_int (integer times, compared exactly).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "kestrova/rolling/rolling.hpp"
#include "kestrova/rolling/args.hpp"

namespace py = pybind11;

namespace kestrova {
namespace {

// Computes one statistic for each query row from the rows of another table, the source. While the
// GIL is held, the Python arguments are checked and turned into two views, src and q, that hold
// bare pointers into numpy memory; the GIL is then released for the scans over offsets and groups
// and for the kernel, which writes straight into the result array. The float64 and the integer
// entry points share this one template and differ in the time type T and in whether validity flags
// can be given. The array and layout locals have to outlive the kernel call, since the views point
// at what they hold.
template <class T>
py::array merge_roll_any(const std::string& stat_name, const py::object& x_obj, const py::object& t_src_obj,
                                  const py::object& t_src_valid_obj, const py::object& order_src_obj,
                                  const py::object& offsets_src_obj, const py::object& t_query_obj,
                                  const py::object& t_query_valid_obj, const py::object& order_query_obj,
                                  const py::object& offsets_query_obj, const py::object& source_group_obj, double k,
                                  double shift_t, int64_t shift_k, const py::object& grid_src_obj,
                                  const py::object& grid_query_obj, bool int_counts) {
    using namespace rolling;
    const Stat stat = parse_stat(stat_name);
    // The statistic is turned down before any array is looked at, so a wrong stat is reported as
    // such even when other arguments are wrong too.
    if (!serves(stat, kMergeRoll))
        throw py::value_error("merge_roll_stat: stat: '" + stat_name + "' is not served across tables");
    py::array x = vector_arg(x_obj, "merge_roll_stat: x");
    const int64_t n_src = x.shape(0);
    // Only src gets values; q carries times and a layout, because a query row contributes no value
    // of its own to the statistic.
    TableT<T> src, q;
    src.x = value_reader(x, "merge_roll_stat: x");
    const TimeColumn<T> t_src = time_arg<T>(t_src_obj, t_src_valid_obj, n_src, "merge_roll_stat: t_source",
                                            "merge_roll_stat: t_source_valid");
    src.t = t_src.reader;
    const LayoutArgs src_lay = layout_args(order_src_obj, offsets_src_obj, n_src, "merge_roll_stat: order_source",
                                           "merge_roll_stat: offsets_source");
    // This array is needed for its length alone: n_query is what the query times, their flags and
    // the query order are then read against.
    py::array t_query_arr = vector_arg(t_query_obj, "merge_roll_stat: t_query");
    const int64_t n_query = t_query_arr.shape(0);
    const TimeColumn<T> t_query = time_arg<T>(t_query_obj, t_query_valid_obj, n_query, "merge_roll_stat: t_query",
                                              "merge_roll_stat: t_query_valid");
    q.t = t_query.reader;
    const LayoutArgs q_lay = layout_args(order_query_obj, offsets_query_obj, n_query, "merge_roll_stat: order_query",
                                         "merge_roll_stat: offsets_query");
    // There is one entry per query group, not per query row, so the query layout has to be read
    // first to give the expected length.
    const int64_t* source_group_data =
        typed_vector<int64_t>(source_group_obj, "merge_roll_stat: source_group", q_lay.n_groups);
    finite_or_inf_arg(k, "merge_roll_stat: k");
    finite_or_inf_arg(shift_t, "merge_roll_stat: shift_t");
    // shift_k counts rows to leave out at the new end of the window, so zero drops nothing and a
    // negative count has no meaning.
    if (shift_k < 0) throw py::value_error("merge_roll_stat: shift_k: must not be negative");
    src.order = src_lay.order_data;
    src.offsets = src_lay.offsets_data;
    src.n_groups = src_lay.n_groups;
    src.n_rows = n_src;
    src.order_name = "merge_roll_stat: order_source";
    q.order = q_lay.order_data;
    q.offsets = q_lay.offsets_data;
    q.n_groups = q_lay.n_groups;
    q.n_rows = n_query;
    q.order_name = "merge_roll_stat: order_query";
    // The keep arrays are declared at function scope so that what grid_arg stores in them lives
    // until compute has run. Each table already has its group count by now, because grid_arg is
    // handed the table and writes the grid runs into it.
    py::array grid_src_keep, grid_query_keep;
    grid_arg(grid_src_obj, grid_src_keep, src, "merge_roll_stat: grid_source");
    grid_arg(grid_query_obj, grid_query_keep, q, "merge_roll_stat: grid_query");

    // The result has one slot per query row and is created here because making a numpy array needs
    // the GIL.
    py::array result = stat_result(n_query, stat, int_counts);
    float* result_data = result_slots(result);
    {
        // Nothing in this block may touch a Python object. If a check throws, leaving the block
        // takes the GIL back before pybind11 turns the exception into a Python one.
        py::gil_scoped_release release;
        // Both sets of offsets are checked before compute uses them as ranges into the orders. The
        // scans sit here rather than beside the argument checks so that they also run without the
        // GIL.
        check_offsets(src.offsets, src.n_groups, n_src, "merge_roll_stat: offsets_source");
        check_offsets(q.offsets, q.n_groups, n_query, "merge_roll_stat: offsets_query");
        check_source_groups(source_group_data, q.n_groups, src.n_groups);
        // With k = 10 and shift_t = 2, a query at time 100 takes the source rows with times in
        // (88, 98]; shift_k = 1 then leaves out the newest of those rows.
        Window w;
        w.k = k;
        w.shift_t = shift_t;
        w.shift_k = shift_k;
        // Passing q and the group map is what makes this a roll across tables; roll_stat passes
        // null for both and so rolls a table against itself.
        compute(stat, src, &q, source_group_data, w, result_data);
        counts_to_floats(stat, int_counts, result_data, n_query);
    }
    return result;
}

py::array merge_roll_stat(const std::string& stat, const py::object& x, const py::object& t_src,
                                   const py::object& order_src, const py::object& offsets_src,
                                   const py::object& t_query, const py::object& order_query,
                                   const py::object& offsets_query, const py::object& source_group, double k,
                                   double shift_t, int64_t shift_k, const py::object& grid_src,
                                   const py::object& grid_query, bool int_counts) {
    // Float64 times carry no separate flags, so both validity arguments are filled with None here.
    return merge_roll_any<double>(stat, x, t_src, py::none(), order_src, offsets_src, t_query, py::none(),
                                  order_query, offsets_query, source_group, k, shift_t, shift_k, grid_src, grid_query,
                                  int_counts);
}

}  // namespace

void bind_merge_roll(py::module_& m) {
    // pybind11 pairs these names with the parameters by position, so the list and the signature of
    // merge_roll_stat have to change together.
    m.def("merge_roll_stat", &merge_roll_stat, py::arg("stat"), py::arg("x"), py::arg("t_source"),
          py::arg("order_source"), py::arg("offsets_source"), py::arg("t_query"), py::arg("order_query"),
          py::arg("offsets_query"), py::arg("source_group"), py::arg("k"), py::arg("shift_t"), py::arg("shift_k"),
          py::arg("grid_source") = py::none(), py::arg("grid_query") = py::none(), py::arg("int_counts") = false,
          "For each query row at time q: the statistic of x over the source rows of source group\n"
          "source_group[g] (g: the query row's group; -1: none) whose time lies in\n"
          "(q - shift_t - k, q - shift_t], without the newest shift_k of them. Orders, offsets and\n"
          "grids as for roll_stat, one layout per table. Returns float32 values in query row order\n"
          "(count, nonan and nan as int32 where int_counts, else as float32, exact up to 2^24).");
    // The template instance is bound directly, so both validity arguments show up in Python. They
    // have no default: a caller without flags passes None.
    m.def("merge_roll_stat_int", &merge_roll_any<int64_t>, py::arg("stat"), py::arg("x"), py::arg("t_source"),
          py::arg("t_source_valid"), py::arg("order_source"), py::arg("offsets_source"), py::arg("t_query"),
          py::arg("t_query_valid"), py::arg("order_query"), py::arg("offsets_query"), py::arg("source_group"),
          py::arg("k"), py::arg("shift_t"), py::arg("shift_k"), py::arg("grid_source") = py::none(),
          py::arg("grid_query") = py::none(), py::arg("int_counts") = false,
          "merge_roll_stat over int32/int64 times compared exactly as integers; *_valid: bool/uint8\n"
          "by row (0: no time) or None.");
}

}  // namespace kestrova
