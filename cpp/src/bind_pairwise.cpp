// Binding of the compiled twin of the pairwise operators.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "kestrova/pairwise.hpp"
#include "kestrova/result_buffer.hpp"

namespace py = pybind11;

namespace kestrova {
// Registers four functions on the module. pairwise packs its keyword numbers into one Params and
// hands the name and both operands, unread, to pairwise::apply, so the name and the operands are
// dealt with there. The two cache functions read and empty the same store of freed result blocks.
void bind_pairwise(py::module_& m) {
    m.def(
        "pairwise",
        [](const std::string& name, const py::object& x0, const py::object& x1, double v, double w,
           float v0, float v1, bool inf_as_na, bool zero_numerator, int fixed_side, double fixed_value,
           bool fixed_wide) {
            // Each number is copied by hand, so a new argument needs a line here plus a lambda
            // parameter and a py::arg at matching places, since pybind11 pairs those by position.
            // v0 and v1 narrow to float on entry while v and w stay double.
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
            return pairwise::apply(name, x0, x1, params);
        },
        py::arg("name"), py::arg("x0"), py::arg("x1"), py::arg("v") = 0.5, py::arg("w") = 0.5,
        py::arg("v0") = 0.5f, py::arg("v1") = 0.5f, py::arg("inf_as_na") = false,
        py::arg("zero_numerator") = false, py::arg("fixed_side") = -1, py::arg("fixed_value") = 0.0,
        py::arg("fixed_wide") = false,
        "Pairwise operator `name` over two operands (float32/float64 arrays of one dtype, or numbers).");
    m.def("pairwise_names", &pairwise::names, "Names of the pairwise operators the kernel serves.");
    m.def("_result_cache_bytes", &cached_block_bytes,
          "Bytes of the freed result blocks kept for reuse by the elementwise twins.");
    m.def("_clear_result_cache", &clear_block_cache, "Unmaps the freed result blocks kept for reuse.");
}
}  // namespace kestrova
