// The passes per group (per_item.hpp) of the z-score (see rolling_items_mean.cpp).
#include "items_entry.hpp"

namespace kestrova {
namespace rolling {

KESTROVA_ITEMS_PASS(kStepZscore)

}  // namespace rolling
}  // namespace kestrova
