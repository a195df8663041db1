// The boundary between Python and the kernels: how every binding checks the numpy
// arrays it is given, how a numpy dtype becomes a C++ value type, and how errors reach
// Python. Only the bind_*.cpp files include it; kernels never see pybind11.
//
// Buffers are never converted. An array argument (a column, a row index, a result to
// fill) must already be a numpy array of the dtype, dimensions and layout its binding
// documents; anything else is refused before any work, so that a binding never reads
// or writes a hidden copy (a result written into a converted copy would be lost). The
// Python callers convert where a copy is acceptable; kestrova/core/op/_boundary.py
// decides whether an array can go to a kernel as it is. Parameters are converted as the
// interpreter converts them: numbers, texts, and short lists of column positions
// (positions_arg), which may be any sequence of integers.
//
// One exception per mistake, its message starting with the function and the argument
// ("group_stat: x: ..."):
//   TypeError   not a numpy array; a dtype the argument does not take; bytes in the
//               other byte order
//   ValueError  wrong number of dimensions; not contiguous; wrong length; a read-only
//               result; a value outside what the argument allows
//   IndexError  a position, code or offset that points outside its array
//   UnknownNameError  an operator or statistic name the kernel does not serve: a
//               ValueError, and also a TypeError as the pairwise kernel raised before
// Kernels throw std:: exceptions only, translated as pybind11 does: std::invalid_argument,
// std::length_error and std::domain_error become ValueError, std::out_of_range becomes
// IndexError, std::bad_alloc MemoryError; kestrova::UnknownName (a std::invalid_argument,
// see names.hpp) becomes UnknownNameError.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kestrova/names.hpp"
#include "kestrova/result_buffer.hpp"

namespace kestrova {
namespace py = pybind11;

// "what: problem", what naming the function and the argument.
inline std::string message(const char* what, const std::string& problem) { return std::string(what) + ": " + problem; }

inline std::string dtype_name(const py::dtype& dt) { return std::string(py::str(dt)); }

// True when the array's bytes are in the other byte order than this machine's.
inline bool is_swapped(const py::dtype& dt) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return dt.byteorder() == '<';
#else
    return dt.byteorder() == '>';
#endif
}

inline void require_native(const py::array& a, const char* what) {
    if (is_swapped(a.dtype())) throw py::type_error(message(what, "non-native byte order is not supported"));
}

inline void require_c_contiguous(const py::array& a, const char* what) {
    if (!(a.flags() & py::array::c_style)) throw py::value_error(message(what, "array must be C-contiguous"));
}

inline bool is_c(const py::array& a) { return (a.flags() & py::array::c_style) != 0; }
inline bool is_f(const py::array& a) { return (a.flags() & py::array::f_style) != 0; }

// C- or Fortran-contiguous.
inline void require_contiguous(const py::array& a, const char* what) {
    if (!is_c(a) && !is_f(a)) throw py::value_error(message(what, "array must be C- or Fortran-contiguous"));
}

inline void require_writeable(const py::array& a, const char* what) {
    if (!a.writeable()) throw py::value_error(message(what, "array is read-only"));
}

inline void require_ndim(const py::array& a, int ndim, const char* what) {
    if (a.ndim() != ndim)
        throw py::value_error(message(what, "expected a " + std::to_string(ndim) + "-D array, got " +
                                                std::to_string(a.ndim()) + "-D"));
}

inline void require_length(const py::array& a, int64_t n, const char* what) {
    if (a.shape(0) != n)
        throw py::value_error(message(what, "length " + std::to_string(a.shape(0)) + " differs from " +
                                                std::to_string(n)));
}

// obj itself as a numpy array (no conversion): TypeError for anything else.
inline py::array array_arg(const py::handle& obj, const char* what) {
    if (!py::isinstance<py::array>(obj))
        throw py::type_error(message(what, std::string("expected a numpy array, got ") +
                                               Py_TYPE(obj.ptr())->tp_name));
    return py::reinterpret_borrow<py::array>(obj);
}

// The one check of a 1-D buffer: a numpy array, one-dimensional, C-contiguous, in
// native byte order, of length n when n >= 0.
inline py::array vector_arg(const py::handle& obj, const char* what, int64_t n = -1) {
    py::array a = array_arg(obj, what);
    require_ndim(a, 1, what);
    require_c_contiguous(a, what);
    require_native(a, what);
    if (n >= 0) require_length(a, n, what);
    return a;
}

template <class T>
bool has_dtype(const py::array& a) {
    return a.dtype().equal(py::dtype::of<T>());
}

template <class T>
void require_dtype(const py::array& a, const char* what) {
    if (!has_dtype<T>(a))
        throw py::type_error(message(what, "expected dtype " + dtype_name(py::dtype::of<T>()) + ", got " +
                                               dtype_name(a.dtype())));
}

// vector_arg of exactly dtype T: its data. obj must outlive the pointer (an argument of
// the call, or an item of a list argument, does).
template <class T>
const T* typed_vector(const py::handle& obj, const char* what, int64_t n = -1) {
    const py::array a = vector_arg(obj, what, n);
    require_dtype<T>(a, what);
    return static_cast<const T*>(a.data());
}

// typed_vector of an array the kernel writes into.
template <class T>
T* typed_output(const py::handle& obj, const char* what, int64_t n = -1) {
    py::array a = vector_arg(obj, what, n);
    require_dtype<T>(a, what);
    require_writeable(a, what);
    return static_cast<T*>(a.mutable_data());
}

// One flag byte per row (bool or uint8, read as bytes: nonzero is set), or null for None.
inline const uint8_t* optional_flags(const py::handle& obj, const char* what, int64_t n) {
    if (obj.is_none()) return nullptr;
    const py::array a = vector_arg(obj, what, n);
    const auto dt = a.dtype();
    if (!((dt.kind() == 'b' || dt.kind() == 'u') && dt.itemsize() == 1))
        throw py::type_error(message(what, "expected bool or uint8, got " + dtype_name(dt)));
    return static_cast<const uint8_t*>(a.data());
}

// A short list of positions (columns of a matrix or of a file row): a parameter like a
// number, not a buffer, so any 1-D sequence of integers is taken and copied; TypeError
// for values that are not integers.
inline std::vector<int64_t> positions_arg(const py::handle& obj, const char* what) {
    const py::array a = py::array::ensure(obj);
    if (!a) {
        PyErr_Clear();
        throw py::type_error(message(what, "expected a sequence of integer positions"));
    }
    require_ndim(a, 1, what);
    if (a.size() == 0) return {};
    const char kind = a.dtype().kind();
    if (kind != 'i' && kind != 'u')
        throw py::type_error(message(what, "expected integer positions, got " + dtype_name(a.dtype())));
    const auto as_int64 = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(a);
    if (!as_int64) throw py::error_already_set();
    return std::vector<int64_t>(as_int64.data(), as_int64.data() + as_int64.size());
}

// Calls f(T{}) with T the C++ type of the numpy dtype; TypeError for any other dtype.
// Covers bool, the signed and unsigned integers of 1 to 8 bytes, float32 and float64.
template <class F>
decltype(auto) dispatch_numeric(const py::dtype& dt, F&& f, const char* what = "array") {
    const char kind = dt.kind();
    const auto size = dt.itemsize();
    if (is_swapped(dt)) throw py::type_error(message(what, "non-native byte order is not supported"));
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
    throw py::type_error(message(what, "unsupported dtype " + dtype_name(dt)));
}

// Calls f(T{}) for float32 or float64 (native order); TypeError for any other dtype.
template <class F>
decltype(auto) dispatch_float(const py::dtype& dt, F&& f, const char* what) {
    if (!is_swapped(dt) && dt.kind() == 'f') {
        if (dt.itemsize() == 4) return f(float{});
        if (dt.itemsize() == 8) return f(double{});
    }
    throw py::type_error(message(what, "expected float32 or float64, got " + dtype_name(dt)));
}

// A new 1-D numpy array of n values; a large one in a recycled block (see
// result_buffer.hpp).
template <class T>
py::array_t<T> result_array(int64_t n) {
    const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(T);
    if (n <= 0 || bytes < kRecycledMinBytes) return py::array_t<T>(n);
    void* p = acquire_block(bytes);
    py::capsule owner(p, [](void* q) { release_block(q); });
    return py::array_t<T>({n}, {static_cast<py::ssize_t>(sizeof(T))}, static_cast<T*>(p), owner);
}

// Registers UnknownNameError on the module and the translation of UnknownName to it.
void bind_boundary(py::module_& m);

}  // namespace kestrova
