// The rolling drivers of the counts and of the window's least and largest value.
#include "run_all.hpp"

namespace kestrova {
namespace rolling {

KESTROVA_STATE_DRIVER(counts, Counts)
KESTROVA_STATE_DRIVER(minimum, Extreme<false>)
KESTROVA_STATE_DRIVER(maximum, Extreme<true>)

}  // namespace rolling
}  // namespace kestrova
