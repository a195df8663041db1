// The rolling driver of the statistics of the moment sums of order 2 (mean to zscore), for
// times as doubles; rolling_moments2_int.cpp holds the one for integer times (the lane
// steps of this state, at every width and CPU level, make it the longest to build).
#include "run_all.hpp"

namespace kestrova {
namespace rolling {

KESTROVA_STATE_DRIVER_FOR(moments2, Moments<2>, double)

}  // namespace rolling
}  // namespace kestrova
