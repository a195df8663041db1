// The passes per group (per_item.hpp) of the mean and the sum. The passes are the longest
// of the rolling code to build: each statistic or two has a unit of its own, and the units
// build side by side.
#include "items_entry.hpp"

namespace kestrova {
namespace rolling {

KESTROVA_ITEMS_PASS(kStepMean)
KESTROVA_ITEMS_PASS(kStepSum)

}  // namespace rolling
}  // namespace kestrova
