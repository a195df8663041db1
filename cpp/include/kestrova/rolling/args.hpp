// Argument checks and buffers shared by the bindings of the rolling kernels.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "kestrova/boundary.hpp"
#include "kestrova/pool.hpp"
#include "kestrova/rolling/rolling.hpp"

namespace kestrova {
namespace rolling {
namespace py = pybind11;

template <class T>
const T* typed_data(const py::array& a, const char* what) {
    require_dtype<T>(a, what);
    return static_cast<const T*>(a.data());
}

// A mask of n bools or uint8 (nonzero: the row takes part), or null for None.
inline const uint8_t* mask_arg(const py::handle& obj, int64_t n, py::array& keep, const char* what) {
    const uint8_t* flags = optional_flags(obj, what, n);
    if (flags) keep = py::reinterpret_borrow<py::array>(obj);
    return flags;
}

inline double finite_or_inf_arg(double v, const char* what) {
    if (std::isnan(v)) throw py::value_error(message(what, "must not be NaN"));
    return v;
}

// A numeric column read as double through its own type: the dtype is resolved here,
// with the GIL held, so that the kernel can read it without.
inline ValueReader value_reader(const py::array& values, const char* what) {
    ValueReader r;
    r.data = values.data();
    r.fn = dispatch_numeric(
        values.dtype(), [](auto tag) -> ValueReader::Fn { return &gather_values<decltype(tag)>; }, what);
    r.segment_fn = dispatch_numeric(
        values.dtype(), [](auto tag) -> ValueReader::SegmentFn { return &segment_values<decltype(tag)>; }, what);
    const auto dt = values.dtype();
    if (dt.kind() == 'f' && (dt.itemsize() == 4 || dt.itemsize() == 8))
        r.float_bytes = static_cast<int>(dt.itemsize());
    return r;
}

// A time column by row position: float64 (NaN: no time), or integers (int32 or int64,
// compared exactly) with an optional validity (bool/uint8, 0: no time). T: double or
// int64_t, the type the kernel compares in. The arrays are kept alive here.
template <class T>
struct TimeColumn {
    py::array t, valid;
    TimeReader<T> reader;
};

template <class T>
TimeColumn<T> time_arg(const py::handle& t_obj, const py::handle& valid_obj, int64_t n, const char* what,
                       const char* valid_what) {
    TimeColumn<T> c;
    c.t = vector_arg(t_obj, what, n);
    if (std::is_same<T, double>::value) {
        c.reader.data = typed_data<double>(c.t, what);
    } else {
        const auto dt = c.t.dtype();
        if (dt.kind() != 'i' || (dt.itemsize() != 4 && dt.itemsize() != 8))
            throw py::type_error(message(what, "expected int32 or int64 times, got " + dtype_name(dt)));
        c.reader.narrow = dt.itemsize() == 4;
        c.reader.data = c.t.data();
        c.reader.valid = mask_arg(valid_obj, n, c.valid, valid_what);
    }
    return c;
}

// The group-then-time order of n rows with its group offsets; the arrays are kept
// alive here.
struct LayoutArgs {
    py::array order, offsets;
    const int64_t* order_data;
    const int64_t* offsets_data;
    int64_t n_groups;
};

inline LayoutArgs layout_args(const py::handle& order_obj, const py::handle& offsets_obj, int64_t n,
                              const char* order_what, const char* offsets_what) {
    LayoutArgs a;
    a.order = vector_arg(order_obj, order_what, n);
    a.order_data = typed_data<int64_t>(a.order, order_what);
    a.offsets = vector_arg(offsets_obj, offsets_what);
    if (a.offsets.shape(0) < 1) throw py::value_error(message(offsets_what, "expected at least one entry"));
    a.offsets_data = typed_data<int64_t>(a.offsets, offsets_what);
    a.n_groups = a.offsets.shape(0) - 1;
    return a;
}

// The result of n values of statistic stat: float32, or int32 for the counts where
// int_counts, in the 4-byte slots the kernels write (see compute in rolling.hpp); a large
// one in a recycled result block (result_array).
inline py::array stat_result(int64_t n, Stat stat, bool int_counts) {
    if (is_count_stat(stat) && int_counts) return result_array<int32_t>(n);
    return result_array<float>(n);
}

// The 4-byte result slots of a stat_result.
inline float* result_slots(py::array& result) { return static_cast<float*>(result.mutable_data()); }

// The counts the kernels wrote as int32 into a float32 result (int_counts false: the form
// of callers that take every statistic as float32, exact up to 2^24), turned into floats
// in place. Call it without the GIL.
inline void counts_to_floats(Stat stat, bool int_counts, float* slots, int64_t n) {
    if (!is_count_stat(stat) || int_counts) return;
    parallel_for(0, n, [slots](int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi; ++i) {
            int32_t v;
            std::memcpy(&v, slots + i, sizeof v);
            slots[i] = static_cast<float>(v);
        }
    }, int64_t(1) << 16);
}

// Grid runs given for a table (None: none known), an int64 array of pairs [g0, g1), set
// on tab (whose n_groups must be set); `keep` holds the array. Their shape is checked
// by check_grid_runs.
template <class T>
void grid_arg(const py::handle& obj, py::array& keep, TableT<T>& tab, const char* what) {
    if (obj.is_none()) return;
    keep = vector_arg(obj, what);
    if (keep.shape(0) % 2) throw py::value_error(message(what, "expected pairs [g0, g1)"));
    tab.grid = typed_data<int64_t>(keep, what);
    tab.n_grid = keep.shape(0) / 2;
    check_grid_runs(tab.grid, tab.n_grid, tab.n_groups, what);
}

// Runs of groups given for a table other than its grid runs (None: none known), as
// grid_arg takes grid runs: its shared runs (TableT::shared) or its runs lying in place
// (TableT::in_place), whichever `runs` and `n_runs` point at.
template <class T>
void runs_arg(const py::handle& obj, py::array& keep, const TableT<T>& tab, const int64_t*& runs, int64_t& n_runs,
              const char* what) {
    TableT<T> named;
    named.n_groups = tab.n_groups;
    grid_arg(obj, keep, named, what);
    runs = named.grid;
    n_runs = named.n_grid;
}

template <class T>
void shared_arg(const py::handle& obj, py::array& keep, TableT<T>& tab, const char* what) {
    runs_arg(obj, keep, tab, tab.shared, tab.n_shared, what);
}

}  // namespace rolling
}  // namespace kestrova
