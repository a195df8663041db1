// The error a kernel throws for an operator or statistic name it does not serve. Free
// of pybind11: the bindings turn it into the Python UnknownNameError (boundary.hpp).
#pragma once

#include <stdexcept>
#include <string>

namespace kestrova {

struct UnknownName : std::invalid_argument {
    // what: the kind of name ("rolling statistic", "pairwise operator", ...)
    UnknownName(const std::string& what, const std::string& name)
        : std::invalid_argument("unknown " + what + " '" + name + "'") {}
};

}  // namespace kestrova
