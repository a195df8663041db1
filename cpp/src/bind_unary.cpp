#include <pybind11/pybind11.h>

namespace kestrova {
void bind_unary(pybind11::module_& /*m*/) {}
}  // namespace kestrova
