// Binding of the compiled twin of the pairwise operators: reads the two operands,
// chooses the working type from their dtype and runs the operator's loop without the
// GIL into a new array.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <limits>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <string>
#include <vector>

#include "kestrova/boundary.hpp"
#include "kestrova/pairwise.hpp"
#include "kestrova/result_buffer.hpp"
#include "kestrova/rolling/rolling.hpp"
#include "kestrova/scratch.hpp"

namespace kestrova {
namespace {

// One operand: a 1-D float32/float64 array (data != nullptr) or a number.
struct Operand {
    py::array array;
    const void* data = nullptr;
    double number = 0.0;
    int64_t size = -1;
    bool is_double = false;
};

Operand read_operand(const py::object& obj, const char* what) {
    Operand op;
    if (py::isinstance<py::array>(obj)) {
        op.array = vector_arg(obj, what);
        op.is_double = dispatch_float(op.array.dtype(), [](auto tag) { return sizeof(tag) == 8; }, what);
        op.data = op.array.data();
        op.size = op.array.shape(0);
        return op;
    }
    if (!py::isinstance<py::float_>(obj) && !py::isinstance<py::int_>(obj))
        throw py::type_error(message(what, "array or number expected"));
    op.number = obj.cast<double>();
    return op;
}

template <class T, class Loop>
py::array run(const pairwise::Kernel& k, Loop loop, const Operand& a, const Operand& b,
              const pairwise::Params& params) {
    const int64_t n = a.data ? a.size : b.size;
    py::array out;
    switch (k.out) {
        case pairwise::OutKind::working: out = result_array<T>(n); break;
        case pairwise::OutKind::f32: out = result_array<float>(n); break;
        case pairwise::OutKind::i32: out = result_array<int32_t>(n); break;
    }
    void* dst = out.mutable_data();
    const T* pa = static_cast<const T*>(a.data);
    const T* pb = static_cast<const T*>(b.data);
    {
        py::gil_scoped_release release;
        loop(pa, pb, static_cast<T>(a.number), static_cast<T>(b.number), dst, n, params);
    }
    return out;
}

py::array apply(const std::string& name, const py::object& x0, const py::object& x1,
                const pairwise::Params& params) {
    const pairwise::Kernel& k = pairwise::find(name);
    const Operand a = read_operand(x0, "pairwise: x0");
    const Operand b = read_operand(x1, "pairwise: x1");
    if (!a.data && !b.data) throw py::type_error("pairwise: x0, x1: at least one operand must be an array");
    if (a.data && b.data) {
        if (a.is_double != b.is_double) throw py::type_error("pairwise: x1: operands of different dtypes");
        if (a.size != b.size) throw py::value_error("pairwise: x1: operands of different lengths");
    }
    const bool is_double = a.data ? a.is_double : b.is_double;
    return is_double ? run<double>(k, k.f64, a, b, params) : run<float>(k, k.f32, a, b, params);
}

// An uninitialised C-ordered array of `shape` and `dtype` (numbers and booleans only: the
// bytes of a recycled block are no valid objects); a large one in a recycled block.
py::array recycled_array(const std::vector<py::ssize_t>& shape, const py::dtype& dtype) {
    const char kind = dtype.kind();
    if (std::string("biufc").find(kind) == std::string::npos || dtype.itemsize() <= 0)
        throw py::type_error(message("_result_array: dtype", "numbers or booleans expected, got " + dtype_name(dtype)));
    std::size_t bytes = static_cast<std::size_t>(dtype.itemsize());
    for (const py::ssize_t d : shape) {
        if (d < 0) throw py::value_error("_result_array: shape: negative dimension");
        const auto u = static_cast<std::size_t>(d);
        if (u != 0 && bytes > std::numeric_limits<std::size_t>::max() / 2 / u)
            throw py::value_error("_result_array: shape: too large");
        bytes *= u;
    }
    if (bytes < kRecycledMinBytes) return py::array(dtype, shape);
    void* p = acquire_block(bytes);
    py::capsule owner(p, [](void* q) { release_block(q); });
    return py::array(dtype, shape, p, owner);
}

// Everything the kernels keep for reuse goes back to the system: the free result
// blocks (and the one made ready in the background), the scratch pool, and the
// free pages of the C library's heaps, whose trim threshold the row blocks raise.
void release_pools() {
    clear_block_cache();
    clear_scratch_pool();
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

}  // namespace

void bind_pairwise(py::module_& m) {
    m.def(
        "pairwise",
        [](const std::string& name, const py::object& x0, const py::object& x1, double v, double w,
           float v0, float v1, bool inf_as_na, bool zero_numerator, int fixed_side, double fixed_value,
           bool fixed_wide) {
            pairwise::Params params;
            params.v = v;
            params.w = w;
            params.v0 = v0;
            params.v1 = v1;
            params.inf_as_na = inf_as_na;
            params.zero_numerator = zero_numerator;
            params.fixed_side = fixed_side;
            params.fixed_value = fixed_value;
            params.fixed_wide = fixed_wide;
            return apply(name, x0, x1, params);
        },
        py::arg("name"), py::arg("x0"), py::arg("x1"), py::arg("v") = 0.5, py::arg("w") = 0.5,
        py::arg("v0") = 0.5f, py::arg("v1") = 0.5f, py::arg("inf_as_na") = false,
        py::arg("zero_numerator") = false, py::arg("fixed_side") = -1, py::arg("fixed_value") = 0.0,
        py::arg("fixed_wide") = false,
        "Pairwise operator `name` over two operands (float32/float64 arrays of one dtype, or numbers).");
    m.def("_result_cache_bytes", &cached_block_bytes,
          "Bytes of the freed result blocks kept for reuse by the elementwise twins.");
    m.def("_result_array", &recycled_array, py::arg("shape"), py::arg("dtype"),
          "An uninitialised C-ordered array of a number or boolean dtype; a large one in a recycled block.");
    m.def("_clear_result_cache", &clear_block_cache, "Unmaps the freed result blocks kept for reuse.");
    m.def("_release_pools", &release_pools, py::call_guard<py::gil_scoped_release>(),
          "Gives the kept result blocks, the scratch pool and the allocator's free pages back to "
          "the system.");
}
}  // namespace kestrova
