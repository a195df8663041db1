// The passes per group (per_item.hpp) of the variance and the standard deviation (see
// rolling_items_mean.cpp).
#include "items_entry.hpp"

namespace kestrova {
namespace rolling {

KESTROVA_ITEMS_PASS(kStepVar)
KESTROVA_ITEMS_PASS(kStepStd)

}  // namespace rolling
}  // namespace kestrova
