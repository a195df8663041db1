// Argument checks and buffers shared by the bindings of the rolling kernels.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "kestrova/common.hpp"
#include "kestrova/rolling.hpp"

namespace kestrova {
namespace rolling {
namespace py = pybind11;

// A 1-D, C-contiguous numpy array in native byte order; TypeError when obj is not an
// array, ValueError for another shape or layout.
inline py::array vector_arg(const py::handle& obj, const char* what) {
    if (!py::isinstance<py::array>(obj)) throw py::type_error(std::string(what) + ": expected a numpy array");
    py::array a = py::reinterpret_borrow<py::array>(obj);
    if (a.ndim() != 1) throw py::value_error(std::string(what) + ": expected a 1-D array");
    require_native(a, what);
    require_c_contiguous(a, what);
    return a;
}

inline void require_length(const py::array& a, int64_t n, const char* what) {
    if (a.shape(0) != n)
        throw py::value_error(std::string(what) + ": length " + std::to_string(a.shape(0)) + " differs from " +
                              std::to_string(n));
}

template <class T>
const T* typed_data(const py::array& a, const char* what, const char* type_name) {
    if (!a.dtype().equal(py::dtype::of<T>()))
        throw py::type_error(std::string(what) + ": expected " + type_name + ", got " +
                             std::string(py::str(a.dtype())));
    return static_cast<const T*>(a.data());
}

// A mask of n bools or uint8 (nonzero: the row takes part), or null for None.
inline const uint8_t* mask_arg(const py::handle& obj, int64_t n, py::array& keep) {
    if (obj.is_none()) return nullptr;
    keep = vector_arg(obj, "mask");
    const auto dt = keep.dtype();
    if (!((dt.kind() == 'b' || dt.kind() == 'u') && dt.itemsize() == 1))
        throw py::type_error("mask: expected bool or uint8, got " + std::string(py::str(dt)));
    if (keep.shape(0) != n)
        throw py::value_error("mask: length " + std::to_string(keep.shape(0)) + " differs from the row count " +
                              std::to_string(n));
    return static_cast<const uint8_t*>(keep.data());
}

inline double finite_or_inf_arg(double v, const char* what) {
    if (std::isnan(v)) throw py::value_error(std::string(what) + " must not be NaN");
    return v;
}

// values[order[p]] as double into dst, any numeric dtype; rows masked out become NaN.
// Call without the GIL; order must be checked already.
inline void gather_values(const py::array& values, const int64_t* order, int64_t n, const uint8_t* mask,
                          double* dst) {
    dispatch_numeric(
        values.dtype(),
        [&](auto tag) {
            using T = decltype(tag);
            gather_as_double(static_cast<const T*>(values.data()), order, n, mask, dst);
        },
        "values");
}

inline double* buffer_data(py::array_t<double>& a) { return static_cast<double*>(a.mutable_data()); }

}  // namespace rolling
}  // namespace kestrova
