// The rolling driver of the statistics of the moment sums of order 2 (mean to zscore), for
// integer times (see rolling_moments2.cpp).
#include "run_all.hpp"

namespace kestrova {
namespace rolling {

KESTROVA_STATE_DRIVER_FOR(moments2, Moments<2>, int64_t)

}  // namespace rolling
}  // namespace kestrova
