#include <pybind11/pybind11.h>

namespace kestrova {
void bind_merge_roll(pybind11::module_& /*m*/) {}
}  // namespace kestrova
