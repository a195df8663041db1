// Bindings of the compiled twins: unary_op, ternary_op and many_op. Each takes float32
// or float64 numpy buffers without copying and returns a new numpy array (a large one in
// a recycled block, see result_buffer.hpp); the Python
// twins decide which inputs come here and hand every other input to the plain family.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "kestrova/boundary.hpp"
#include "kestrova/pool.hpp"
#include "kestrova/unary.hpp"

namespace py = pybind11;

namespace kestrova {
namespace {

using namespace unary;

// Turns Python calls into typed kernel runs. The operator functions first resolve the name to an
// enum value, then check the arrays; dispatch_float calls a generic lambda whose tag carries the
// item type T. Inside it the result is allocated while the GIL is held, and only then is the GIL
// released for a kernel that works on raw pointers. nulls_to_nan_py follows the same path without
// a name.
py::array unary_op(const std::string& name, const py::array& x, const std::vector<double>& params) {
    Op1 op;
    if (!op1_from_name(name, op)) throw UnknownName("unary operator", name);
    // The kernel gets params.data() with no length, so a wrong count must be stopped here.
    if (static_cast<int>(params.size()) != op1_param_count(op))
        throw py::value_error("unary_op: params: '" + name + "' takes " + std::to_string(op1_param_count(op)) +
                              " numbers");
    // Called for its checks alone: the returned array is dropped and x itself is read below.
    vector_arg(x, "unary_op: x");
    return dispatch_float(x.dtype(), [&](auto tag) -> py::array {
        using T = decltype(tag);
        const int64_t n = x.shape(0);
        const T* src = static_cast<const T*>(x.data());
        // The kernel has one destination pointer for T and one for int32_t; the branch fills the
        // one that fits the operator and passes nullptr for the other.
        if (op1_gives_int(op)) {
            py::array_t<int32_t> out = result_array<int32_t>(n);
            int32_t* dst = out.mutable_data();
            py::gil_scoped_release nogil;
            apply_op1<T>(op, src, nullptr, dst, n, params.data());
            // The return value is built before nogil is destroyed, so the GIL is still released
            // here. Moving hands the reference over without touching its count; a copy would
            // change the count without the GIL.
            return std::move(out);
        }
        py::array_t<T> out = result_array<T>(n);
        T* dst = out.mutable_data();
        py::gil_scoped_release nogil;
        apply_op1<T>(op, src, dst, nullptr, n, params.data());
        return std::move(out);
    }, "unary_op: x");
}

py::array ternary_op(const std::string& name, const py::array& x0, const py::array& x1,
                     const py::array& x2, double v, double w) {
    Op3 op;
    if (!op3_from_name(name, op)) throw UnknownName("ternary operator", name);
    const std::pair<const py::array*, const char*> operands[] = {
        {&x0, "ternary_op: x0"}, {&x1, "ternary_op: x1"}, {&x2, "ternary_op: x2"}};
    for (const auto& [a, what] : operands) {
        // x0 sets the length for all three. Its ndim is tested first because a 0-d array has no
        // shape(0), and x0 leads the list so that its own check comes before the others are
        // compared with it.
        vector_arg(*a, what, x0.ndim() == 1 ? x0.shape(0) : -1);
        // T is chosen from x0 alone and all three data pointers are cast to it, so a float32
        // operand beside a float64 x0 would be misread.
        if (!a->dtype().equal(x0.dtype())) throw py::type_error(message(what, "operands of one dtype expected"));
    }
    return dispatch_float(x0.dtype(), [&](auto tag) -> py::array {
        using T = decltype(tag);
        const int64_t n = x0.shape(0);
        py::array_t<T> out = result_array<T>(n);
        T* dst = out.mutable_data();
        const T* a = static_cast<const T*>(x0.data());
        const T* b = static_cast<const T*>(x1.data());
        const T* c = static_cast<const T*>(x2.data());
        py::gil_scoped_release nogil;
        apply_op3<T>(op, a, b, c, dst, n, v, w);
        return std::move(out);
    }, "ternary_op: x0");
}

py::array many_op(const std::string& name, const py::array& x) {
    OpM op;
    if (!opm_from_name(name, op)) throw UnknownName("many-column operator", name);
    require_ndim(x, 2, "many_op: x");
    require_native(x, "many_op: x");
    return dispatch_float(x.dtype(), [&](auto tag) -> py::array {
        using T = decltype(tag);
        const int64_t rows = x.shape(0), k = x.shape(1);
        // Signed on purpose: numpy strides may be negative, and dividing by an unsigned sizeof
        // would turn them into huge positive numbers.
        const auto item = static_cast<int64_t>(sizeof(T));
        if (x.strides(0) % item != 0 || x.strides(1) % item != 0)
            throw py::value_error("many_op: x: strides must be multiples of the item size");
        // Strides go from bytes to items. A C-ordered float32 matrix of 100 rows and 3 columns has
        // strides 12 and 4, giving rs = 3 and cs = 1; in Fortran order they are 4 and 400, giving
        // rs = 1 and cs = 100.
        const int64_t rs = x.strides(0) / item, cs = x.strides(1) / item;
        const T* src = static_cast<const T*>(x.data());
        if (opm_gives_int(op)) {
            py::array_t<int32_t> out = result_array<int32_t>(rows);
            int32_t* dst = out.mutable_data();
            py::gil_scoped_release nogil;
            apply_opm<T>(op, src, rows, k, rs, cs, nullptr, dst);
            return std::move(out);
        }
        // One result per row, whatever the number of columns k.
        py::array_t<T> out = result_array<T>(rows);
        T* dst = out.mutable_data();
        py::gil_scoped_release nogil;
        apply_opm<T>(op, src, rows, k, rs, cs, dst, nullptr);
        return std::move(out);
    }, "many_op: x");
}

// A float column with a validity bitmap (Arrow layout: bit i of the bytes, counted from
// `offset`, set for a valid value) as a new array with NaN in place of the nulls.
py::array nulls_to_nan_py(const py::array& values, const py::array& validity, int64_t offset, int64_t length) {
    vector_arg(values, "nulls_to_nan: values");
    const uint8_t* bits = typed_vector<uint8_t>(validity, "nulls_to_nan: validity");
    // The offset counts in the values as well as in the bits. With offset 3 and length 10, at
    // least 13 values are needed and (13 + 7) / 8 = 2 bitmap bytes, the division rounding up to
    // whole bytes.
    if (offset < 0 || length < 0 || offset + length > values.shape(0) ||
        (offset + length + 7) / 8 > validity.shape(0))
        throw py::index_error("nulls_to_nan: length: offset and length exceed the buffers");
    return dispatch_float(values.dtype(), [&](auto tag) -> py::array {
        using T = decltype(tag);
        // Holds only the length rows asked for, not the whole of values.
        py::array_t<T> out = result_array<T>(length);
        T* dst = out.mutable_data();
        const T* src = static_cast<const T*>(values.data());
        const int64_t n_bytes = validity.shape(0);
        py::gil_scoped_release nogil;
        unary::nulls_to_nan<T>(src, bits, n_bytes, offset, length, dst);
        return std::move(out);
    }, "nulls_to_nan: values");
}

}  // namespace

// The array parameters are typed py::array, which pybind11 does not convert to: a list or a number
// is refused with a TypeError before the functions run. params has no default, so an operator
// without numbers still needs an empty list.
void bind_unary(py::module_& m) {
    m.def("nulls_to_nan", &nulls_to_nan_py, py::arg("values"), py::arg("validity"), py::arg("offset"),
          py::arg("length"), "Float values with an Arrow validity bitmap as a new array, NaN where null.");
    m.def("unary_op", &unary_op, py::arg("name"), py::arg("x"), py::arg("params"),
          "One-column operator on a float32/float64 array with its numbers; a new array.");
    m.def("ternary_op", &ternary_op, py::arg("name"), py::arg("x0"), py::arg("x1"), py::arg("x2"),
          py::arg("v") = 0.5, py::arg("w") = 0.25,
          "Three-operand operator on three float arrays of one dtype and length; a new array.");
    m.def("many_op", &many_op, py::arg("name"), py::arg("x"),
          "Row-wise operator over the columns of a float32/float64 matrix (any strides); a new array.");
}

}  // namespace kestrova
