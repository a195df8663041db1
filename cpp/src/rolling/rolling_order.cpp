// The rolling driver of the order statistics (median, rank), over the window's sorted values.
#include "run_all.hpp"

namespace kestrova {
namespace rolling {

KESTROVA_STATE_DRIVER(order, OrderStat)

}  // namespace rolling
}  // namespace kestrova
