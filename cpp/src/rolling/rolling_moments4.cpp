// The rolling driver of the kurtosis, from the moment sums of order 4.
#include "run_all.hpp"

namespace kestrova {
namespace rolling {

KESTROVA_STATE_DRIVER(moments4, Moments<4>)

}  // namespace rolling
}  // namespace kestrova
