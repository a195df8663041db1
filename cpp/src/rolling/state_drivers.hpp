// The rolling driver of each window state, each in a translation unit of its own
// (rolling_<state>.cpp; the moments of order 2, one for each time type) so that they
// build side by side: the moment states alone instantiate the lane steps at every width
// and CPU level. compute (rolling.cpp) picks the state's driver.
#pragma once

#include <cstdint>

#include "kestrova/rolling/rolling.hpp"
#include "kestrova/stat_registry.hpp"

namespace kestrova {
namespace rolling {

template <StatState S>
struct StateDriver {
    static void run(Stat stat, const TableT<double>& source, const TableT<double>* queries,
                    const int64_t* source_group, const Window& window, float* out);
    static void run(Stat stat, const TableT<int64_t>& source, const TableT<int64_t>* queries,
                    const int64_t* source_group, const Window& window, float* out);
};

}  // namespace rolling
}  // namespace kestrova
