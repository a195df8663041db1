// The rolling driver of the skewness, from the moment sums of order 3.
#include "run_all.hpp"

namespace kestrova {
namespace rolling {

KESTROVA_STATE_DRIVER(moments3, Moments<3>)

}  // namespace rolling
}  // namespace kestrova
