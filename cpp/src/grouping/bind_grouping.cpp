// Bindings of the grouping structure and the per-group statistics.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kestrova/boundary.hpp"
#include "kestrova/grouping.hpp"
#include "kestrova/key_lookup.hpp"
#include "kestrova/layout_args.hpp"
#include "kestrova/stats.hpp"
#include "kestrova/text_codes.hpp"

namespace kestrova {
namespace {

// f(values, out) with both typed float* (single) or double*.
template <class F>
int64_t dispatch_float_values(const void* src, void* dst, F&& f, bool single) {
    // single describes both ends at once: src and dst hold the same float width, so the caller
    // must have allocated dst to match.
    if (single) return f(static_cast<const float*>(src), static_cast<float*>(dst));
    return f(static_cast<const double*>(src), static_cast<double*>(dst));
}

// The layout steps (layout_steps.hpp), each as a binding: the arrays checked and read
// in place, the step run without the GIL, its buffers handed back as numpy arrays.
namespace steps = layout_steps;
using steps::require_row_limit;

// The bindings below share this pattern: arguments are turned into plain views while the GIL is
// held, the step runs without it, and Python objects are made after without_gil has come back.
py::tuple group_index(const py::array& x, const py::object& valid) {
    const steps::Keys keys = keys_arg(x, valid, "group_index: keys", "group_index: valid");
    const steps::CodesOrder got = without_gil([&] { return steps::group_index(keys); });
    BufferArrays as_array;
    return py::make_tuple(as_array(got.codes), as_array(got.order), as_array(got.offsets));
}

// (first, offsets) of groups given by runs or by a period, or None.
py::object groups_by(const std::optional<steps::GroupsBy>& got) {
    // An empty optional means the keys do not have the shape asked for; as None it lets the caller
    // fall back on group_index.
    if (!got) return py::none();
    BufferArrays as_array;
    return py::make_tuple(as_array(got->first), as_array(got->offsets));
}

// Gives neither codes nor order: group_runs_layout makes them from the returned starts and offsets
// when they are wanted.
py::object group_index_runs(const py::array& x, const py::object& valid) {
    const steps::Keys keys = keys_arg(x, valid, "group_index_runs: keys", "group_index_runs: valid");
    const auto got = without_gil([&] { return steps::group_index_runs(keys); });
    return groups_by(got);
}

// The counterpart for keys that repeat a period; its first and offsets go to group_period_layout
// for the codes and the order.
py::object group_index_period(const py::array& x, const py::object& valid) {
    const steps::Keys keys = keys_arg(x, valid, "group_index_period: keys", "group_index_period: valid");
    const auto got = without_gil([&] { return steps::group_index_period(keys); });
    return groups_by(got);
}

// (codes, order) of a step that lays out a grouping's codes and order.
template <class Step>
py::tuple codes_and_order(const Step& step) {
    // Offsets are left out of the returned tuple, since the callers of these steps handed them in.
    const steps::CodesOrder got = without_gil(step);
    BufferArrays as_array;
    return py::make_tuple(as_array(got.codes), as_array(got.order));
}

py::tuple group_runs_layout(const py::array& starts, const py::array& offsets) {
    const auto s = span_arg<int64_t>(starts, "group_runs_layout: starts");
    const auto off = span_arg<int64_t>(offsets, "group_runs_layout: offsets");
    // The lambda holds s and off by reference, which works because codes_and_order runs it before
    // this function returns.
    return codes_and_order([&] { return steps::group_runs_layout(s, off); });
}

py::tuple group_period_layout(const py::array& first, const py::array& offsets) {
    // These are positions within the period, not first rows of runs, so they cannot be exchanged
    // with the starts of group_runs_layout although both are int64.
    const auto f = span_arg<int64_t>(first, "group_period_layout: first");
    const auto off = span_arg<int64_t>(offsets, "group_period_layout: offsets");
    return codes_and_order([&] { return steps::group_period_layout(f, off); });
}

py::tuple group_csr(const py::array& codes, int64_t n_groups) {
    const auto c = span_arg<int32_t>(codes, "group_csr: codes");
    // The codes are the caller's own, so order and offsets are what comes back: codes 1, 0, 1 with
    // 2 groups give order 1, 0, 2 and offsets 0, 1, 3.
    const steps::CodesOrder got = without_gil([&] { return steps::group_csr(c, n_groups); });
    BufferArrays as_array;
    return py::make_tuple(as_array(got.order), as_array(got.offsets));
}

bool times_rise(const py::array& t, const py::object& t_valid) {
    vector_arg(t, "times_rise: t");
    const steps::Times times = grouping_times_arg(t, t_valid, "times_rise: t", "times_rise: t_valid");
    return without_gil([&] { return steps::times_rise(times); });
}

// A time order as time_order gives it: the order alone, or with `shared` (order, runs).
py::object sorted_order(const steps::SortedOrder& got, bool shared) {
    BufferArrays as_array;
    // Without shared the result is a bare array, not a tuple of one, so callers unpack the two
    // cases differently.
    if (!shared) return as_array(got.order);
    return py::make_tuple(as_array(got.order), as_array(got.runs));
}

py::object time_order(const py::array& order, const py::array& offsets, const py::array& t,
                      const py::object& t_valid, bool shared) {
    // The incoming order is int32, as group_index and group_csr give it, while the time order
    // handed back is int64.
    const auto o = span_arg<int32_t>(order, "time_order: order");
    const auto off = span_arg<int64_t>(offsets, "time_order: offsets");
    const steps::Times times = grouping_times_arg(t, t_valid, "time_order: t", "time_order: t_valid");
    // The same shared goes to the step and to sorted_order, so runs is handed out exactly when it
    // was asked for.
    const steps::SortedOrder got = without_gil([&] { return steps::time_order(o, off, times, shared); });
    return sorted_order(got, shared);
}

py::object time_order_runs(const py::array& starts, const py::array& offsets, const py::array& t,
                           const py::object& t_valid, bool shared) {
    const auto s = span_arg<int64_t>(starts, "time_order_runs: starts");
    const auto off = span_arg<int64_t>(offsets, "time_order_runs: offsets");
    const steps::Times times = grouping_times_arg(t, t_valid, "time_order_runs: t", "time_order_runs: t_valid");
    const auto got = without_gil([&] { return steps::time_order_runs(s, off, times, shared); });
    // The step gives nothing when the times within a run fall or one is missing; time_order takes
    // such input.
    if (!got) return py::none();
    return sorted_order(*got, shared);
}

// (order, offsets, perm) of groups numbered again, or None.
py::object renumbered(const std::optional<steps::Renumbered>& got) {
    // What None tells the caller depends on the step: times that do not rise for
    // time_order_rows_first, groups already in first-row order for groups_by_first_row.
    if (!got) return py::none();
    BufferArrays as_array;
    return py::make_tuple(as_array(got->order), as_array(got->offsets), as_array(got->perm));
}

py::object time_order_rows_first(const py::array& order, const py::array& offsets, const py::array& t,
                                 const py::object& t_valid) {
    const auto o = span_arg<int32_t>(order, "time_order_rows_first: order");
    const auto off = span_arg<int64_t>(offsets, "time_order_rows_first: offsets");
    const steps::Times times =
        grouping_times_arg(t, t_valid, "time_order_rows_first: t", "time_order_rows_first: t_valid");
    // When the times rise but the groups need no new numbers, the result is still a tuple, with
    // perm as None inside it; callers have to test both levels.
    const auto got = without_gil([&] { return steps::time_order_rows_first(o, off, times); });
    return renumbered(got);
}

py::object time_order_period(const py::array& first, const py::array& offsets, const py::array& t,
                             const py::object& t_valid, bool by_key) {
    const auto f = span_arg<int64_t>(first, "time_order_period: first");
    const auto off = span_arg<int64_t>(offsets, "time_order_period: offsets");
    const steps::Times times = grouping_times_arg(t, t_valid, "time_order_period: t", "time_order_period: t_valid");
    const auto got = without_gil([&] { return steps::time_order_period(f, off, times, by_key); });
    if (!got) return py::none();
    BufferArrays as_array;
    return py::make_tuple(as_array(got->order), as_array(got->offsets), as_array(got->perm), as_array(got->grid),
                          as_array(got->grid_by_key));
}

py::object groups_by_first_row(const py::array& order, const py::array& offsets) {
    // int64 here, unlike the int32 order of group_index: this takes an order such as time_order
    // returns.
    const auto o = span_arg<int64_t>(order, "groups_by_first_row: order");
    const auto off = span_arg<int64_t>(offsets, "groups_by_first_row: offsets");
    const auto got = without_gil([&] { return steps::groups_by_first_row(o, off); });
    return renumbered(got);
}

bool renumbering_may_grid(const py::array& order, const py::array& offsets) {
    const auto o = span_arg<int64_t>(order, "renumbering_may_grid: order");
    const auto off = span_arg<int64_t>(offsets, "renumbering_may_grid: offsets");
    // The answer is a plain bool, so a caller can find out whether renumbering may pay off before
    // groups_by_first_row builds new arrays.
    return without_gil([&] { return steps::renumbering_may_grid(o, off); });
}

py::tuple group_segments(const py::array& order, const py::array& offsets, const py::array& perm) {
    const auto o = span_arg<int64_t>(order, "group_segments: order");
    const auto off = span_arg<int64_t>(offsets, "group_segments: offsets");
    const auto p = span_arg<int64_t>(perm, "group_segments: perm");
    // This step returns its result directly and not as an optional, so there is no None case.
    // Order 2, 3, 0, 1 with offsets 0, 2, 4 and perm 1, 0 gives order 0, 1, 2, 3 and the same
    // offsets.
    const steps::Renumbered got = without_gil([&] { return steps::group_segments(o, off, p); });
    BufferArrays as_array;
    return py::make_tuple(as_array(got.order), as_array(got.offsets));
}

// The statistic's name comes first, as it decides whether y is wanted and which dtype the result
// has. The length of x then sets the size that codes, order, mask and y are held to.
py::array group_stat_py(const std::string& name, const py::array& x, const py::object& y,
                        const py::object& codes, const py::object& order,
                        const py::array& offsets, const py::object& mask, bool per_row,
                        bool one_row_each, const py::object& starts) {
    const GroupStat stat = parse_group_stat(name);
    // group_stat writes one value per row for zscore and rank whatever per_row says, so asking
    // them for one value per group must stop here, before an output of n_groups values is made.
    if (!per_row && !serves(stat, kGp))
        throw py::value_error("group_stat: '" + name + "' gives " +
                              (serves(stat, kAgg) ? "one value per row, not per group" : "no value per group"));
    if (per_row && !serves(stat, kAgg)) throw py::value_error("group_stat: '" + name + "' is not served per row");
    vector_arg(x, "group_stat: x");
    const int64_t n = x.shape(0);
    // The layout carries pointers into the arguments, not references to them; the parameters keep
    // the arrays alive until group_stat is done.
    GroupLayout L;
    L.n = n;
    // Groups given as runs read neither codes nor order: either may be None then.
    L.codes = starts.is_none() || !codes.is_none() ? typed_vector<int32_t>(codes, "group_stat: codes", n) : nullptr;
    L.order = starts.is_none() || !order.is_none() ? typed_vector<int32_t>(order, "group_stat: order", n) : nullptr;
    L.offsets = typed_vector<int64_t>(offsets, "group_stat: offsets");
    // Offsets hold one more entry than there are groups: 0, 2, 5 means two groups, of 2 and 3
    // rows. An empty array gives -1, which the next line refuses.
    L.n_groups = offsets.shape(0) - 1;
    if (L.n_groups < 0) throw py::value_error("group_stat: offsets: must not be empty");
    // The order of the tests inside matters: once n_groups equals n, offsets has n + 1 entries, so
    // offsets[0] and offsets[n] both exist.
    if (one_row_each) {
        // A grouping whose groups are never empty and as many as the rows: one row each.
        // The one-row statistics read no offsets, and the order only with bounds checks.
        if (L.n_groups != n || L.offsets[0] != 0 || L.offsets[n] != n)
            throw py::value_error("group_stat: offsets: one row per group needs offsets 0 .. n, one per row");
        L.one_row_each = true;
    } else {
        // Without the caller's word the offsets are checked here, and the same call tells whether
        // each group holds one row.
        L.one_row_each = check_group_offsets(L.offsets, L.n_groups, n, "group_stat: offsets");
    }
    if (!starts.is_none()) {
        // One start per group, the run's length being the difference of two offsets: starts 3, 0
        // with offsets 0, 2, 5 put group 0 on rows 3 and 4 and group 1 on rows 0 to 2, which
        // covers five rows once.
        L.starts = typed_vector<int64_t>(starts, "group_stat: starts", L.n_groups);
        std::vector<int64_t> by_row;
        if (!runs_tile_rows(L.starts, L.offsets, L.n_groups, n, by_row))
            throw py::value_error("group_stat: starts: the groups' runs must cover the rows once, one after another");
    }
    // A null mask lets all rows count; otherwise a row counts where its byte is not 0.
    L.mask = optional_flags(mask, "group_stat: mask", n);
    const void* y_data = nullptr;
    if (is_pair_stat(stat)) {
        if (y.is_none()) throw py::value_error("group_stat: y: '" + name + "' needs a second value array");
        const py::array ya = vector_arg(y, "group_stat: y", n);
        // One T is chosen from the dtype of x and used to read both arrays, so a y of another
        // width would be misread.
        if (!ya.dtype().equal(x.dtype())) throw py::type_error("group_stat: y: x and y must share a dtype");
        y_data = ya.data();
    } else if (!y.is_none()) {
        // A second column that the statistic would ignore is refused, so a mistaken call does not
        // pass unnoticed.
        throw py::value_error("group_stat: y: '" + name + "' takes one column; y must be None");
    }
    const int64_t out_len = per_row ? n : L.n_groups;
    // A large result goes into a recycled block: its pages are mapped already.
    py::array out = is_count_stat(stat) ? py::array(result_array<int32_t>(out_len))
                                        : py::array(result_array<float>(out_len));
    void* dst = out.mutable_data();
    dispatch_numeric(x.dtype(), [&](auto tag) {
        using T = decltype(tag);
        // The lambda is compiled for the other numeric types too; if constexpr keeps them from
        // asking for a group_stat that is instantiated for float and double alone.
        if constexpr (std::is_floating_point_v<T>) {
            const T* xv = static_cast<const T*>(x.data());
            const T* yv = static_cast<const T*>(y_data);
            // The raw pointers were taken first, because no Python object may be touched while the
            // GIL is released. It is taken again when nogil goes out of scope, also when
            // group_stat throws.
            py::gil_scoped_release nogil;
            // Both casts point at the same block. is_count_stat chose its dtype, and group_stat
            // splits the same way, so the pointer it writes through fits.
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
    // Both sides are read through one T below, so a difference in width or kind has to be caught
    // first.
    if (!left.dtype().equal(right.dtype()))
        throw py::type_error("key_lookup: right: left and right keys must share a dtype");
    const int64_t n = left.shape(0), m = right.shape(0);
    // Right positions come back from the lookup as int32, so the right side has to stay within the
    // row limit; left rows are counted in int64.
    require_row_limit(m);
    const uint8_t* lv = optional_flags(left_valid, "key_lookup: left_valid", n);
    const uint8_t* rv = optional_flags(right_valid, "key_lookup: right_valid", m);
    py::array vals;
    if (!values.is_none()) {
        vals = vector_arg(values, "key_lookup: values", m);
        // Called for its dtype check alone: the function it is given does nothing.
        dispatch_float(vals.dtype(), [](auto) {}, "key_lookup: values");
    }
    // The check above has settled the dtype, so the item size is enough to tell float from double.
    // Without values, vals is just a default array, hence the first test.
    const bool single = !values.is_none() && vals.itemsize() == 4;
    // Positions are int64; looked-up values keep the width of the values array, as
    // dispatch_float_values expects.
    py::array out = values.is_none() ? py::array(py::array_t<int64_t>(n))
                    : single         ? py::array(py::array_t<float>(n))
                                     : py::array(py::array_t<double>(n));
    void* dst = out.mutable_data();
    // Number of left rows without a match, or -1 for a repeated right key: a real count cannot be
    // negative, so one number carries both.
    const int64_t n_miss = dispatch_numeric(left.dtype(), [&](auto tag) -> int64_t {
        using T = decltype(tag);
        const T* l = static_cast<const T*>(left.data());
        const T* r = static_cast<const T*>(right.data());
        const void* src = values.is_none() ? nullptr : vals.data();
        py::gil_scoped_release nogil;
        KeyIndex index;
        // The index is built before any result is written, so a repeated right key ends the call
        // with out still unfilled, and out is then dropped.
        if (!index.build(r, rv, m)) return -1;
        if (src == nullptr) {
            int64_t* o = static_cast<int64_t*>(dst);
            // p is the matched right row or -1 and is stored as it is: left 20, 30 against right
            // 10, 20 gives 1, -1 and one unmatched row.
            return lookup_rows(index, l, lv, n, [o](int64_t i, int32_t p) { o[i] = p; });
        }
        return dispatch_float_values(src, dst, [&](auto* v, auto* o) {
            using V = std::remove_pointer_t<decltype(o)>;
            const V nan = std::numeric_limits<V>::quiet_NaN();
            // The sign is tested before p is used as an index. With values 1.5, 2.5 on right keys
            // 10, 20, the left keys 20, 30 give 2.5 and NaN.
            return lookup_rows(index, l, lv, n, [v, o, nan](int64_t i, int32_t p) { o[i] = p < 0 ? nan : v[p]; });
        }, single);
    }, "key_lookup: keys");
    // The GIL is held again by now, nogil having ended with the lambda, so Python objects can be
    // made.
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
    // Sized once for all chunks: parts keeps pointers into the inner vectors, so none of them may
    // grow after its chunk has been recorded.
    std::vector<std::vector<const char*>> data(chunks.size());
    std::vector<std::vector<int64_t>> sizes(chunks.size());
    int64_t n = 0;
    for (size_t k = 0; k < chunks.size(); ++k) {
        const py::handle item = chunks[k];
        // The type is tested before the length, so py::len is not asked of an object that may have
        // none.
        if (!py::isinstance<py::tuple>(item) || py::len(item) != 5)
            throw py::type_error(std::string(what) +
                                 ": each chunk must be a tuple (views, validity, offset, length, data)");
        const py::tuple desc = py::reinterpret_borrow<py::tuple>(item);
        const int64_t offset = desc[2].cast<int64_t>(), length = desc[3].cast<int64_t>();
        // Ruled out before the size checks, which a negative number could satisfy: offset -4 with
        // length 2 would ask for -2 rows.
        if (offset < 0 || length < 0)
            throw py::value_error(std::string(what) + ": offset and length must not be negative");
        const py::array views = vector_arg(desc[0], "text_view_codes: views");
        require_dtype<uint8_t>(views, "text_view_codes: views");
        // The buffer must reach the last row wanted, counted from its own start and not from
        // offset: 50 bytes hold 3 whole views, enough for offset 1 and length 2 but not for length
        // 3.
        if (views.shape(0) / 16 < offset + length)
            throw py::value_error("text_view_codes: views: fewer than 16 bytes for each row");
        const uint8_t* validity = nullptr;
        if (!desc[1].is_none()) {
            const py::array bits = vector_arg(desc[1], "text_view_codes: validity");
            require_dtype<uint8_t>(bits, "text_view_codes: validity");
            // One bit per row, again counted from the start of the bitmap: 2 bytes serve offset
            // and length up to 16 together.
            if (bits.shape(0) * 8 < offset + length)
                throw py::value_error("text_view_codes: validity: fewer bits than rows");
            validity = static_cast<const uint8_t*>(bits.data());
        }
        const py::object buffers = desc[4];
        for (const py::handle buffer : buffers) {
            const py::array bytes = vector_arg(buffer, "text_view_codes: data");
            require_dtype<uint8_t>(bytes, "text_view_codes: data");
            // data[k] and sizes[k] grow together, so one index names a buffer and its length.
            data[k].push_back(static_cast<const char*>(bytes.data()));
            sizes[k].push_back(bytes.shape(0));
        }
        // views is moved on to the chunk's first row, but validity is not, since that row's bit
        // may lie inside a byte; offset goes along so it can be found. data[k] and sizes[k] are
        // complete by now, which keeps their pointers good.
        parts.push_back(TextViewChunk{static_cast<const uint8_t*>(views.data()) + 16 * offset, validity, offset,
                                      length, data[k].data(), sizes[k].data(),
                                      static_cast<int64_t>(data[k].size())});
        n += length;
    }
    // Codes are int32, so the total over all chunks is checked, and before the result array is
    // made.
    require_row_limit(n);
    py::array_t<int32_t> codes = result_array<int32_t>(n);
    int32_t* out = codes.mutable_data();
    int64_t n_distinct;
    {
        // The inner block limits the release, so the tuple below is made with the GIL held again.
        // The step works on parts and out, which are plain C++ data.
        py::gil_scoped_release nogil;
        n_distinct = text_view_codes(parts, out);
    }
    return py::make_tuple(codes, n_distinct);
}

}  // namespace

// The py::arg entries follow the C++ parameters by position, so a change to a parameter list has
// to be repeated here. The names and defaults given here are what Python callers see.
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
    // shared defaults to false, so a plain call returns one array and not a pair.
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
    // y and mask may be None but have no default, so a caller has to pass None outright.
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
    // values is the one argument with a default, and leaving it out switches the result from
    // looked-up values to positions.
    m.def("key_lookup", &key_lookup, py::arg("left"), py::arg("left_valid"), py::arg("right"),
          py::arg("right_valid"), py::arg("values") = py::none(),
          "Left keys among the unique right keys (same dtype; a left null matches the right null): "
          "(right values with NaN, or int64 positions with -1, where none matches; the number "
          "of unmatched rows), or None when a right key (or the null) repeats.");
}

}  // namespace kestrova
