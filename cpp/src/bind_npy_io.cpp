#include <pybind11/pybind11.h>

namespace kestrova {
void bind_npy_io(pybind11::module_& /*m*/) {}
}  // namespace kestrova
