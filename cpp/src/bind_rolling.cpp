#include <pybind11/pybind11.h>

namespace kestrova {
void bind_rolling(pybind11::module_& /*m*/) {}
}  // namespace kestrova
