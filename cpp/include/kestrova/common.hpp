// Shared pieces of the bindings: numpy buffer checks and the one place where a numpy
// dtype is turned into a C++ value type.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace kestrova {
namespace py = pybind11;

// Raises TypeError unless the array's bytes are in this machine's byte order.
inline void require_native(const py::array& a, const char* what) {
    const char order = a.dtype().byteorder();
    if (order == '>') throw py::type_error(std::string(what) + ": non-native byte order is not supported");
}

inline void require_c_contiguous(const py::array& a, const char* what) {
    if (!(a.flags() & py::array::c_style))
        throw py::value_error(std::string(what) + ": array must be C-contiguous");
}

inline void require_writeable(const py::array& a, const char* what) {
    if (!a.writeable()) throw py::value_error(std::string(what) + ": array is read-only");
}

// Calls f(T{}) with T the C++ type of the numpy dtype; TypeError for any other dtype.
// Covers bool, the signed and unsigned integers of 1 to 8 bytes, float32 and float64.
template <class F>
decltype(auto) dispatch_numeric(const py::dtype& dt, F&& f, const char* what = "array") {
    const char kind = dt.kind();
    const auto size = dt.itemsize();
    if (dt.byteorder() == '>') throw py::type_error(std::string(what) + ": non-native byte order is not supported");
    switch (kind) {
        case 'b':
            return f(bool{});
        case 'i':
            if (size == 1) return f(int8_t{});
            if (size == 2) return f(int16_t{});
            if (size == 4) return f(int32_t{});
            if (size == 8) return f(int64_t{});
            break;
        case 'u':
            if (size == 1) return f(uint8_t{});
            if (size == 2) return f(uint16_t{});
            if (size == 4) return f(uint32_t{});
            if (size == 8) return f(uint64_t{});
            break;
        case 'f':
            if (size == 4) return f(float{});
            if (size == 8) return f(double{});
            break;
        default:
            break;
    }
    throw py::type_error(std::string(what) + ": unsupported dtype " + std::string(py::str(dt)));
}

}  // namespace kestrova
