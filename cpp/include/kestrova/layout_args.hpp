// The numpy side of the layout steps (layout_steps.hpp), for the bindings that call
// them: their arrays checked for dtype and shape (the steps check lengths and values)
// and turned into spans, keys and times, and the buffers they give back turned into
// numpy arrays without a copy. Only the bind_*.cpp files include it.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "kestrova/boundary.hpp"
#include "kestrova/layout_steps.hpp"
#include "kestrova/roll_moves.hpp"

namespace kestrova {

// f() run without the GIL (the layout steps take none); what it gives is handed back
// with the GIL held again.
template <class F>
decltype(auto) without_gil(F&& f) {
    py::gil_scoped_release nogil;
    return f();
}

// A 1-D array of exactly dtype T, read in place.
template <class T>
layout_steps::Span<T> span_arg(const py::handle& obj, const char* what) {
    const T* data = typed_vector<T>(obj, what);
    return {data, static_cast<int64_t>(py::reinterpret_borrow<py::array>(obj).shape(0))};
}

// One flag byte a row (bool or uint8), or none for None.
inline layout_steps::Span<uint8_t> flags_arg(const py::handle& obj, const char* what) {
    const uint8_t* data = optional_flags(obj, what, -1);
    if (!data) return {};
    return {data, static_cast<int64_t>(py::reinterpret_borrow<py::array>(obj).shape(0))};
}

// A numeric key column with its flags (None: every row valid).
inline layout_steps::Keys keys_arg(const py::array& x, const py::object& valid, const char* what,
                                   const char* valid_what) {
    vector_arg(x, what);
    layout_steps::Keys k;
    k.valid = flags_arg(valid, valid_what);
    k.type = dispatch_numeric(x.dtype(), [](auto tag) { return layout_steps::key_type_index<decltype(tag)>(); }, what);
    k.data = x.data();
    k.n = x.shape(0);
    return k;
}

// A time column as the grouping steps take it: float64 (t_valid None), or int32/int64
// with t_valid or None.
inline layout_steps::Times grouping_times_arg(const py::array& t, const py::object& t_valid, const char* what,
                                              const char* valid_what) {
    using Kind = layout_steps::Times::Kind;
    layout_steps::Times a;
    const auto dt = t.dtype();
    const bool is_int = dt.kind() == 'i' && (dt.itemsize() == 4 || dt.itemsize() == 8);
    if (!t_valid.is_none()) {
        if (!is_int) throw py::value_error(std::string(valid_what) + ": goes with integer times only");
        a.valid = flags_arg(t_valid, valid_what);
    }
    if (is_int) vector_arg(t, what);
    else typed_vector<double>(t, what);
    a.kind = !is_int ? Kind::f64 : dt.itemsize() == 4 ? Kind::i32 : Kind::i64;
    a.data = t.data();
    a.n = t.shape(0);
    return a;
}

// A time column as the rolling kernels take it (roll_grid, roll_plan): float64 (NaN: no
// time; t_valid None), or int32/int64 compared exactly with t_valid or None; `name`
// names the binding.
inline layout_steps::Times rolling_times_arg(const py::object& t, const py::object& t_valid, const std::string& name) {
    using Kind = layout_steps::Times::Kind;
    const std::string what = name + ": t";
    const py::array a = vector_arg(t, what.c_str());
    layout_steps::Times out;
    const auto dt = a.dtype();
    if (dt.kind() == 'f') {
        if (!t_valid.is_none()) throw py::value_error(name + ": t_valid: float64 times take None (NaN: no time)");
        typed_vector<double>(a, what.c_str());
        out.kind = Kind::f64;
    } else {
        if (dt.kind() != 'i' || (dt.itemsize() != 4 && dt.itemsize() != 8))
            throw py::type_error(message(what.c_str(), "expected int32 or int64 times, got " + dtype_name(dt)));
        out.kind = dt.itemsize() == 4 ? Kind::i32 : Kind::i64;
        out.valid = flags_arg(t_valid, (name + ": t_valid").c_str());
    }
    out.data = a.data();
    out.n = a.shape(0);
    return out;
}

// An owned buffer as a numpy array over its own values: the array keeps the buffer's
// owner (a recycled block goes back to the cache when the last array on it goes).
template <class T>
py::array_t<T> buffer_array(const Buffer<T>& b) {
    auto* keep = new std::shared_ptr<void>(b.owner);
    py::capsule owner(keep, [](void* p) { delete static_cast<std::shared_ptr<void>*>(p); });
    return py::array_t<T>({b.n}, {static_cast<py::ssize_t>(sizeof(T))}, b.data, owner);
}

// The buffers of one call's result as Python objects: None for a buffer without data,
// the caller's own array for a borrowed one (`sources`, by number), and for an owned
// one its array, one array however many times the buffer comes back.
class BufferArrays {
public:
    explicit BufferArrays(std::vector<py::object> sources = {}) : sources_(std::move(sources)) {}

    template <class T>
    py::object operator()(const Buffer<T>& b) {
        if (!b) return py::none();
        if (b.source >= 0) return sources_.at(static_cast<size_t>(b.source));
        for (const auto& made : made_)
            if (made.first == b.data) return made.second;
        py::object a = buffer_array(b);
        made_.emplace_back(b.data, a);
        return a;
    }

private:
    std::vector<py::object> sources_;
    std::vector<std::pair<const void*, py::object>> made_;
};

// What roll_plan gives, as (in_place, shared, moves); the plan handed to Python.
inline py::tuple plan_tuple(BufferArrays& as_array, layout_steps::Plan& plan) {
    return py::make_tuple(as_array(plan.in_place), as_array(plan.shared),
                          plan.moves ? py::cast(std::move(plan.moves)) : py::object(py::none()));
}

}  // namespace kestrova
