// The rolling driver of the statistics of the moment sums of order 2 (mean to zscore).
#include "run_all.hpp"

namespace kestrova {
namespace rolling {

KESTROVA_STATE_DRIVER(moments2, Moments<2>)

}  // namespace rolling
}  // namespace kestrova
