// Binding of the rolling kernel: roll_stat (float64 times) and roll_stat_int (integer
// times, compared exactly), and counts_int32, which turns float32 counts into int32.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "kestrova/digest.hpp"
#include "kestrova/layout_args.hpp"
#include "kestrova/pool.hpp"
#include "kestrova/roll_moves.hpp"
#include "kestrova/rolling/rolling.hpp"
#include "kestrova/rolling/args.hpp"
#include "kestrova/rolling/in_place.hpp"
#include "kestrova/rolling/route.hpp"

namespace py = pybind11;

namespace kestrova {
namespace {

// Computes a rolling statistic per row of one table and offers the calls that plan for it, convert
// its counts and steer it in tests. A roll reads its Python arguments into a TableT of bare
// pointers, releases the GIL and then goes either through a RollMoves plan or through the general
// kernel. The planning calls give int64 pairs of group numbers that a later roll takes back as
// grid, shared or in_place; they hold only for the order and times they were made from. The test
// switches set state that outlasts the call, so a test has to put it back.
template <class T>
py::array roll_any(const std::string& stat_name, const py::object& x_obj, const py::object& y_obj,
                            const py::object& t_obj, const py::object& t_valid_obj, const py::object& order_obj,
                            const py::object& offsets_obj, double k, const py::object& mask_obj,
                            const py::object& grid_obj, const py::object& shared_obj,
                            const py::object& moves_obj = py::none(), double shift_t = 0.0, int64_t shift_k = 0,
                            bool int_counts = false, const py::object& in_place_obj = py::none()) {
    using namespace rolling;
    const Stat stat = parse_stat(stat_name);
    if (!serves(stat, kRoll)) throw py::value_error("roll_stat: stat: '" + stat_name + "' is not served in windows");
    py::array x = vector_arg(x_obj, "roll_stat: x");
    const int64_t n = x.shape(0);
    TableT<T> table;
    table.x = value_reader(x, "roll_stat: x");
    py::array y;
    // A statistic of two columns needs y, and one of a single column refuses it instead of
    // ignoring it, so a mistaken call does not quietly give the statistic of x alone.
    if (is_pair_stat(stat)) {
        if (y_obj.is_none()) throw py::value_error("roll_stat: y: '" + stat_name + "' needs a second column y");
        // The row count is passed along here, unlike for x, because y has to pair with x row by
        // row.
        y = vector_arg(y_obj, "roll_stat: y", n);
        table.y = value_reader(y, "roll_stat: y");
    } else if (!y_obj.is_none()) {
        throw py::value_error("roll_stat: y: '" + stat_name + "' takes one column; y must be None");
    }
    const TimeColumn<T> times = time_arg<T>(t_obj, t_valid_obj, n, "roll_stat: t", "roll_stat: t_valid");
    table.t = times.reader;
    const LayoutArgs lay = layout_args(order_obj, offsets_obj, n, "roll_stat: order", "roll_stat: offsets");
    table.order = lay.order_data;
    table.offsets = lay.offsets_data;
    table.n_groups = lay.n_groups;
    table.n_rows = n;
    table.order_name = "roll_stat: order";
    // The table keeps only pointers to the runs, so the three keep arrays live at function scope
    // until the kernel is done. The runs are read after the group count is set, because they are
    // ranges of groups and the readers are handed the table.
    py::array grid_keep;
    grid_arg(grid_obj, grid_keep, table, "roll_stat: grid");
    py::array shared_keep;
    shared_arg(shared_obj, shared_keep, table, "roll_stat: shared");
    py::array in_place_keep;
    runs_arg(in_place_obj, in_place_keep, table, table.in_place, table.n_in_place, "roll_stat: in_place");
    finite_or_inf_arg(k, "roll_stat: k");
    finite_or_inf_arg(shift_t, "roll_stat: shift_t");
    if (shift_k < 0) throw py::value_error("roll_stat: shift_k: must not be negative");
    // Such a statistic sets a row's value against a window that has to contain the row. Any shift
    // could take it out: shift_k = 1 drops the newest row, which may be the row itself. Shifts of
    // zero change nothing and are let through.
    if ((shift_t != 0.0 || shift_k != 0) && needs_own_value(stat))
        throw py::value_error("roll_stat: shift_t, shift_k: '" + stat_name + "' compares a row with its own window, "
                              "which takes no shifts");
    py::array mask_keep;
    table.mask = mask_arg(mask_obj, n, mask_keep, "roll_stat: mask");

    // The type is tested before the cast, so that a wrong object gives an error naming the
    // argument instead of a general cast failure.
    if (!moves_obj.is_none() && !py::isinstance<RollMoves>(moves_obj))
        throw py::type_error("roll_stat: moves: expected what roll_moves gives, or None");
    // The pointer borrows the plan from moves_obj, which the caller holds for the whole call, so
    // it stays valid while the GIL is released.
    const RollMoves* moves = moves_obj.is_none() ? nullptr : moves_obj.cast<const RollMoves*>();
    // A plan describes particular shared runs, and the fit is judged against the runs in the
    // table, so they have to be passed along with it.
    if (moves && shared_obj.is_none()) throw py::value_error("roll_stat: moves: need the shared runs they were made for");

    py::array result = stat_result(n, stat, int_counts);
    float* result_data = result_slots(result);
    {
        py::gil_scoped_release release;
        // The offsets are checked before either path uses them as ranges into the order.
        check_offsets(table.offsets, table.n_groups, n, "roll_stat: offsets");
        // With k = 5, no shifts and a row at time 12, the window holds the times in (7, 12] of the
        // row's group. With shift_t = 2 it becomes (5, 10].
        Window w;
        w.k = k;
        w.shift_t = shift_t;
        w.shift_k = shift_k;
        // The fit covers rows, groups and runs but not the entries of the order, so the caller has
        // to pair a plan with the order it was made from. pybind11 turns std::invalid_argument
        // into a ValueError.
        if (moves && !moves->fits(table))
            throw std::invalid_argument("roll_stat: moves: made for another layout (rows, groups or shared runs differ)");
        // A path forced by roll_force_path can rule out the moved path. The plan is then left
        // unused and the general kernel takes the table.
        if (moves && path_allowed(Path::moved))
            moves->compute(stat, table, w, result_data);
        else
            compute(stat, table, nullptr, nullptr, w, result_data);
        // Both paths write through the same float pointer, so this step on the counts is shared by
        // them and has to come after either.
        counts_to_floats(stat, int_counts, result_data, n);
    }
    return result;
}

py::array roll_stat(const std::string& stat, const py::object& x, const py::object& y, const py::object& t,
                             const py::object& order, const py::object& offsets, double k, const py::object& mask,
                             const py::object& grid, const py::object& shared, const py::object& moves,
                             double shift_t, int64_t shift_k, bool int_counts, const py::object& in_place) {
    // Float64 times mark a missing time by NaN, so there are no flags to pass and None goes in for
    // t_valid.
    return roll_any<double>(stat, x, y, t, py::none(), order, offsets, k, mask, grid, shared, moves, shift_t,
                            shift_k, int_counts, in_place);
}


// Runs (or any int64 values) as a fresh numpy array.
py::array_t<int64_t> int64_array(const std::vector<int64_t>& v) {
    // The values are copied, so the array does not depend on the vector. No runs give an array of
    // length zero, not None.
    py::array_t<int64_t> out(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), out.mutable_data());
    return out;
}

// The times, order and offsets of one layout as a table, for the bindings that plan
// over it; `name` names the binding in errors. Filled in place: the table points at
// the names kept here.
template <class T>
struct LayoutTable {
    // These strings have to live as long as the table, because its order_name points into
    // order_what.
    std::string order_what, offsets_what;
    rolling::TimeColumn<T> times;
    rolling::TableT<T> table;

    LayoutTable(const py::object& t_obj, const py::object& t_valid_obj, const py::object& order_obj,
                const py::object& offsets_obj, const std::string& name)
        : order_what(name + ": order"), offsets_what(name + ": offsets") {
        using namespace rolling;
        // The planning calls get no value column, so the length of the order gives the row count
        // that the times and flags are read against.
        const int64_t n = vector_arg(order_obj, order_what.c_str()).shape(0);
        // The joined names here are temporaries that last only until this call returns, unlike
        // order_what, which the table goes on using.
        times = time_arg<T>(t_obj, t_valid_obj, n, (name + ": t").c_str(), (name + ": t_valid").c_str());
        const LayoutArgs lay = layout_args(order_obj, offsets_obj, n, order_what.c_str(), offsets_what.c_str());
        table.t = times.reader;
        table.order = lay.order_data;
        table.offsets = lay.offsets_data;
        table.n_groups = lay.n_groups;
        table.n_rows = n;
        table.order_name = order_what.c_str();
    }
    // A copied table would still point at the name inside the object it was copied from, and that
    // pointer would dangle once the other object is gone.
    LayoutTable(const LayoutTable&) = delete;
    LayoutTable& operator=(const LayoutTable&) = delete;
};

// The runs of groups of one layout (shared: the runs that share their times, in_place:
// the runs lying in place, see in_place_runs), as int64 pairs; `name` names the binding
// in errors.
enum class Runs { shared, in_place };
// Sets up the table with the GIL held, searches for the runs without it, and builds the numpy
// array once it is held again. That is why the vector is declared outside the inner block.
template <class T>
py::array_t<int64_t> runs_any(const py::object& t_obj, const py::object& t_valid_obj, const py::object& order_obj,
                              const py::object& offsets_obj, const std::string& name, Runs kind) {
    using namespace rolling;
    const LayoutTable<T> lt(t_obj, t_valid_obj, order_obj, offsets_obj, name);
    const TableT<T>& table = lt.table;
    const int64_t n = table.n_rows;
    const std::string& offsets_what = lt.offsets_what;
    std::vector<int64_t> runs;
    {
        py::gil_scoped_release release;
        // The search reads the order through these ranges, so they are checked first.
        check_offsets(table.offsets, table.n_groups, n, offsets_what.c_str());
        runs = kind == Runs::shared ? shared_runs(table) : in_place_runs(table);
    }
    return int64_array(runs);
}

// Picks the time type from the dtype: floating times are compared as double, and every other kind
// goes to the int64_t version, whose time reading then has to accept it or refuse it.
py::array_t<int64_t> layout_runs(const py::object& t, const py::object& t_valid, const py::object& order,
                                 const py::object& offsets, const std::string& name, Runs kind) {
    py::array a = vector_arg(t, (name + ": t").c_str());
    if (a.dtype().kind() == 'f') {
        // Missing float times are NaN already, so flags beside them are refused rather than
        // ignored.
        if (!t_valid.is_none()) throw py::value_error(name + ": t_valid: float64 times take None (NaN: no time)");
        return runs_any<double>(t, t_valid, order, offsets, name, kind);
    }
    return runs_any<int64_t>(t, t_valid, order, offsets, name, kind);
}

py::array_t<int64_t> roll_grid(const py::object& t, const py::object& t_valid, const py::object& order,
                               const py::object& offsets) {
    // Times, order and offsets are taken as views of the caller's arrays, which stay referenced
    // during the call, so the search can run without the GIL and without copies.
    const layout_steps::Times times = rolling_times_arg(t, t_valid, "roll_grid");
    const auto o = span_arg<int64_t>(order, "roll_grid: order");
    const auto off = span_arg<int64_t>(offsets, "roll_grid: offsets");
    return buffer_array(without_gil([&] { return layout_steps::roll_grid(times, o, off); }));
}

py::array_t<int64_t> roll_shared(const py::object& t, const py::object& t_valid, const py::object& order,
                                 const py::object& offsets) {
    return layout_runs(t, t_valid, order, offsets, "roll_shared", Runs::shared);
}

py::array_t<int64_t> roll_in_place_runs(const py::object& t, const py::object& t_valid, const py::object& order,
                                        const py::object& offsets) {
    return layout_runs(t, t_valid, order, offsets, "roll_in_place_runs", Runs::in_place);
}

py::tuple roll_plan(const py::object& t, const py::object& t_valid, const py::object& order,
                    const py::object& offsets, const py::object& grid, const py::object& shared, double moves_share) {
    const layout_steps::Times times = rolling_times_arg(t, t_valid, "roll_plan");
    const auto o = span_arg<int64_t>(order, "roll_plan: order");
    const auto off = span_arg<int64_t>(offsets, "roll_plan: offsets");
    // None turns into an empty span for both grid and shared, so that no Python object has to be
    // looked at inside the lambda.
    const auto g = grid.is_none() ? layout_steps::Span<int64_t>() : span_arg<int64_t>(grid, "roll_plan: grid");
    const auto sh = shared.is_none() ? layout_steps::Span<int64_t>() : span_arg<int64_t>(shared, "roll_plan: shared");
    layout_steps::Plan got = without_gil([&] { return layout_steps::roll_plan(times, o, off, g, sh, moves_share); });
    // Nothing is registered as a source here, unlike in roll_prepare, because no argument of this
    // call is entered under a source number.
    BufferArrays as_array;
    return plan_tuple(as_array, got);
}

// Counts the window kernels gave as float32 (whole numbers), as int32 in a recycled
// result block, converted on the pool: a fresh array would first fault in and zero
// its pages, which costs more than the counts themselves.
py::array_t<int32_t> counts_int32(const py::object& values_obj) {
    const float* src = typed_vector<float>(values_obj, "counts_int32: values");
    const int64_t n = py::len(values_obj);
    py::array_t<int32_t> out = result_array<int32_t>(n);
    int32_t* dst = out.mutable_data();
    // Worker threads cannot usefully throw into Python, so they only raise this flag; the error is
    // thrown after the loop, when the GIL is held again.
    std::atomic<bool> bad{false};
    {
        py::gil_scoped_release release;
        parallel_for(0, n, [&](int64_t lo, int64_t hi) {
            // Each chunk gathers its outcome in a local and touches the shared flag at most once,
            // so the threads do not contend for it on every row.
            bool out_of_range = false;
            for (int64_t i = lo; i < hi; ++i) {
                const float v = src[i];
                // The upper bound is strict because 2^31 is exact as a float while 2^31 - 1 is not
                // and would round up to it. The largest float that passes is 2147483520;
                // 2147483648 fails. The lower bound is included, as -2^31 fits an int32.
                const bool ok = v >= -2147483648.0f && v < 2147483648.0f;  // false for NaN
                out_of_range |= !ok;
                // Converting NaN or a value out of range to int32 is undefined in C++, so such a
                // row gets 0 instead. That 0 is not seen by the caller, because the flag then
                // makes the whole call fail.
                dst[i] = static_cast<int32_t>(ok ? v : 0.0f);
            }
            if (out_of_range) bad = true;
        }, int64_t(1) << 16);
    }
    if (bad) throw py::value_error("counts_int32: values: expected counts within int32, got NaN or a value beyond");
    return out;
}

// Rows of the groups of a time order that lie in place (see rolling/in_place.hpp).
int64_t roll_rows_in_place(const py::object& order_obj, const py::object& offsets_obj) {
    const int64_t n = vector_arg(order_obj, "roll_rows_in_place: order").shape(0);
    const rolling::LayoutArgs lay =
        rolling::layout_args(order_obj, offsets_obj, n, "roll_rows_in_place: order", "roll_rows_in_place: offsets");
    // The GIL stays released to the end of the function. That works because the result is a plain
    // integer, which pybind11 converts only after this guard is gone.
    py::gil_scoped_release release;
    rolling::check_offsets(lay.offsets_data, lay.n_groups, n, "roll_rows_in_place: offsets");
    return rolling::rows_in_place(lay.order_data, lay.offsets_data, lay.n_groups, n);
}

// The position of a name is the value of its InPlaceMode, cast both ways in roll_in_place_mode, so
// the names have to keep the order of that enum. The search loop there has their number, 3,
// written out.
const char* const kInPlaceModes[] = {"auto", "never", "always"};

// The in-place switch: its setting, after setting it to mode unless None.
std::string roll_in_place_mode(const py::object& mode) {
    using rolling::InPlaceMode;
    if (!mode.is_none()) {
        const std::string m = mode.cast<std::string>();
        int found = -1;
        for (int i = 0; i < 3; ++i)
            if (m == kInPlaceModes[i]) found = i;
        // An unknown name is refused before anything is set, so the earlier setting stays in
        // force.
        if (found < 0) throw py::value_error("roll_in_place_mode: mode: expected 'auto', 'never' or 'always', got '" + m + "'");
        rolling::set_in_place_mode(static_cast<InPlaceMode>(found));
    }
    // The setting is read back in either case. A test can read it first with None, change it, and
    // pass the first answer back at the end.
    return kInPlaceModes[static_cast<int>(rolling::in_place_mode())];
}

// The path switch: the forced path's name (None: the route decides), after forcing
// path unless it is the empty string.
py::object roll_force_path(const py::object& path) {
    using rolling::Path;
    if (!path.is(py::str(""))) {
        // None is a real setting here: it removes the forced path. Leaving the setting alone is
        // what the default argument is for.
        if (path.is_none()) {
            rolling::force_path(nullptr);
        } else {
            const std::string name = path.cast<std::string>();
            Path p;
            if (!rolling::find_path(name, p)) {
                // The list in the error covers the first kRoutes paths, those that can be forced,
                // while roll_paths_taken goes on to kPaths. A new path that can be forced
                // therefore has to stand among the first ones in Path. The text comes out as
                // 'tile', 'piece' and so on, with the comma added from the second name onwards.
                std::string known;
                for (int i = 0; i < rolling::kRoutes; ++i)
                    known += std::string(i ? ", '" : "'") + rolling::path_name(static_cast<Path>(i)) + "'";
                throw py::value_error("roll_force_path: path: expected None or one of " + known + ", got '" + name + "'");
            }
            rolling::force_path(&p);
        }
    }
    // Asks for the state in force instead of repeating the argument, so a call that only reads and
    // a call that sets end the same way.
    Path p;
    if (!rolling::forced_path(p)) return py::none();
    return py::str(rolling::path_name(p));
}

// The batches each path took since the last call, by name.
py::dict roll_paths_taken() {
    // Reading also starts the count afresh, so a test calls this once before the roll it looks at,
    // to clear what earlier calls left, and once after it.
    const auto taken = rolling::take_path_counts();
    py::dict out;
    // Every path gets an entry, including those with a count of zero, so a test can look up a name
    // without checking that it is there.
    for (int i = 0; i < rolling::kPaths; ++i) out[rolling::path_name(static_cast<rolling::Path>(i))] = taken[i];
    return out;
}

uint64_t digest(const py::array& a) {
    // The bytes are read in one pass from data() over nbytes, which covers the elements only if
    // the array has no gaps.
    require_c_contiguous(a, "digest: a");
    const int64_t nbytes = static_cast<int64_t>(a.nbytes());
    const void* data = a.data();
    py::gil_scoped_release release;
    // Only the bytes and their number go in, not the dtype or the shape. Two arrays that differ in
    // those alone get the same digest, so a caller who cares has to compare them separately.
    return digest_bytes(data, nbytes);
}

}  // namespace

void bind_rolling(py::module_& m) {
    // The names pair with the parameters of roll_stat by position. The float64 call has no
    // t_valid, so from order onwards its positions are one lower than in roll_stat_int; passing
    // arguments by name avoids mixing them up.
    m.def("roll_stat", &roll_stat, py::arg("stat"), py::arg("x"), py::arg("y"), py::arg("t"), py::arg("order"),
          py::arg("offsets"), py::arg("k"), py::arg("mask"), py::arg("grid") = py::none(),
          py::arg("shared") = py::none(), py::arg("moves") = py::none(), py::arg("shift_t") = 0.0,
          py::arg("shift_k") = 0, py::arg("int_counts") = false, py::arg("in_place") = py::none(),
          "Rolling statistic over the time window (t - k, t] of each row within its group.\n"
          "order: row positions sorted by group then time; offsets: group ranges into order;\n"
          "x, y, t (float64, NaN: no time), mask: by row position; grid, shared: what roll_grid\n"
          "and roll_shared give for this very t, order and offsets, or None; moves: what\n"
          "roll_moves gives for them (the rows of the shared runs are then moved, not read\n"
          "through the order), or None. shift_t, shift_k: the window of a row at time q is\n"
          "(q - shift_t - k, q - shift_t] without the newest shift_k rows (as merge_roll_stat\n"
          "over the table against itself; not for zscore and rank). Returns float32 values in\n"
          "row order; count, nonan and nan as int32 where int_counts, else as float32 (exact up to\n"
          "2^24). in_place: what roll_in_place_runs gives for this very t, order and offsets\n"
          "(its groups are then read where they lie without checking their rows again), or None.");
    // The default arguments in the signature of roll_any do not carry over through a function
    // pointer, so pybind11 has to be given them again here. The two lists have to agree.
    m.def("roll_stat_int", &roll_any<int64_t>, py::arg("stat"), py::arg("x"), py::arg("y"), py::arg("t"),
          py::arg("t_valid"), py::arg("order"), py::arg("offsets"), py::arg("k"), py::arg("mask"),
          py::arg("grid") = py::none(), py::arg("shared") = py::none(), py::arg("moves") = py::none(),
          py::arg("shift_t") = 0.0, py::arg("shift_k") = 0, py::arg("int_counts") = false,
          py::arg("in_place") = py::none(),
          "roll_stat over int32/int64 times compared exactly as integers; t_valid: bool/uint8 by\n"
          "row (0: no time) or None. A row is in the window of a row at time q when q - k < t <= q.");
    m.def("counts_int32", &counts_int32, py::arg("values"),
          "float32 counts (count, nonan, nan as the window kernels give them) as int32, truncated\n"
          "as numpy casts them, in a recycled result; ValueError for NaN or values beyond int32.");
    // With the default moves_share of 0.125 and a table of 1000 rows, shared runs that hold fewer
    // than 125 rows get no plan of moves.
    m.def("roll_plan", &roll_plan, py::arg("t"), py::arg("t_valid"), py::arg("order"), py::arg("offsets"),
          py::arg("grid"), py::arg("shared") = py::none(), py::arg("moves_share") = 0.125,
          "What a roll keeps beside its time order, in one call: (in_place, shared, moves). in_place:\n"
          "what roll_in_place_runs gives, or None (none, or the in-place switch at 'never'); shared:\n"
          "what roll_shared gives (or the runs passed as shared, which the sort gave), or None where\n"
          "the groups lying in place hold half the rows or more (any with the switch at 'always'):\n"
          "they are read where they lie; moves: what roll_moves gives for them, or None where the\n"
          "runs, or the rows the plan moves, hold less than moves_share of the table. Times as for\n"
          "roll_grid; grid: its runs for this order. Each is valid as long as the order is.");
    m.def("roll_rows_in_place", &roll_rows_in_place, py::arg("order"), py::arg("offsets"),
          "Rows held by the groups of a time order (order, offsets as roll_stat takes them)\n"
          "whose positions are a run of rows in time order: the windows of such groups are\n"
          "read where their rows lie.");
    m.def("roll_in_place_mode", &roll_in_place_mode, py::arg("mode") = py::none(),
          "For tests: which groups roll reads where their rows lie. 'auto' (the route decides),\n"
          "'never' (the other paths take every group) or 'always' (every group lying in place,\n"
          "the shared runs left out wherever one does). Returns the setting, after setting it\n"
          "to mode unless None.");
    // The default leaves the setting alone, so a call without arguments only reports it.
    m.def("roll_force_path", &roll_force_path, py::arg("path") = py::str(""),
          "For tests: forces the path of every rolling batch the path can serve ('tile', 'piece',\n"
          "'grid', 'gathered', 'in_place', 'moved'; None: the route decides). Batches the path\n"
          "cannot serve take the path they take unforced, leaving out the other competing paths\n"
          "(so the switch never fails a call); roll_paths_taken tells what ran. Returns the\n"
          "forced path's name or None, after setting it unless path is ''.");
    m.def("roll_paths_taken", &roll_paths_taken,
          "For tests: the batches of rolling statistics each path took since the last call,\n"
          "as {name: count} (moved: batches of moved runs; in_place: groups read where they\n"
          "lie one at a time; in_place_lanes: the groups of an in-place run as lanes, fed\n"
          "where they lie).");
    // A small lambda is enough here because only the two numbers need names: the first is crowded,
    // the second mixed.
    m.def(
        "roll_scaled_steps",
        []() {
            const auto n = rolling::take_scaled_steps();
            py::dict out;
            out["crowded"] = n[0];
            out["mixed"] = n[1];
            return out;
        },
        "For tests: the steps of grid batches of moment statistics holding a scaled lane since\n"
        "the last call, as {'crowded': every vector stepped at its lanes' scales, 'mixed': only\n"
        "those holding one}.");
    m.def("roll_recounted_rows", &rolling::take_recounted_rows,
          "For tests: the rows the rolling moment and co-moment windows counted afresh since\n"
          "the last call (recounts, and windows read to take up a scale).");
    m.def("digest", &digest, py::arg("a"),
          "64-bit digest of a C-contiguous array's bytes, at the speed of reading them: every\n"
          "byte and its place count. Tells whether a cached grouping or time order still belongs\n"
          "to its column.");
    // For three groups of two rows with offsets 0, 2, 4, 6 and order 0, 3, 1, 4, 2, 5, the first
    // rows of the groups are 0, 1, 2 and the second rows 3, 4, 5. If rows 0 to 2 share one time
    // and rows 3 to 5 another, the result is the single run [0, 3).
    m.def("roll_grid", &roll_grid, py::arg("t"), py::arg("t_valid"), py::arg("order"), py::arg("offsets"),
          "Runs of groups laid out as a grid, int64 pairs [g0, g1): neighbouring groups of one\n"
          "length whose rows sit side by side at every step (order[offsets[g + l] + j] ==\n"
          "order[offsets[g] + j] + l) with one time there. Times as for roll_stat (float64, or\n"
          "int32/int64 with t_valid). Valid as long as the order and times are: the windows of\n"
          "these groups then run over the rows in place without checking the layout again.");
    // Weaker than a grid, as only the times have to agree and the rows may lie anywhere. Two
    // groups with rows 0, 3 and 5, 1 form the run [0, 2) if rows 0 and 5 have one time and rows 3
    // and 1 have one time.
    m.def("roll_shared", &roll_shared, py::arg("t"), py::arg("t_valid"), py::arg("order"), py::arg("offsets"),
          "Runs of groups that share their times wherever their rows lie, int64 pairs [g0, g1):\n"
          "neighbouring groups of one length (2 rows up to a tile) with one time (and validity)\n"
          "at every step. Times as for roll_grid; IndexError for an order entry outside the rows.\n"
          "Valid as long as the order and times are: the rows of these groups are then read\n"
          "without their times.");
    // Here each group's own rows have to be adjacent. With order 0, 1, 2, 3 and two groups of two
    // rows, times 5, 6, 5, 6 give the one run [0, 2), while times 5, 6, 5, 7 give [0, 1) and [1,
    // 2), since the second group's times differ from the first's.
    m.def("roll_in_place_runs", &roll_in_place_runs, py::arg("t"), py::arg("t_valid"), py::arg("order"),
          py::arg("offsets"),
          "Runs of neighbouring groups that each lie in place, int64 pairs [g0, g1): each group's\n"
          "positions a run of rows in time order, checked whole; a run ends where a group's\n"
          "length, times or validity differ from the one before it (NaN times match nothing),\n"
          "so the groups of a run of two or more share their times. Times as for roll_grid.\n"
          "Valid as long as the order and times are: roll_stat then reads these groups where\n"
          "they lie without checking the order or the times again.");
}

}  // namespace kestrova
