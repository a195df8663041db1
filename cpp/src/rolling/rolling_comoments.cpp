// The rolling driver of the statistics of pairs (corr, cov, beta), from the co-moment sums.
#include "run_all.hpp"

namespace kestrova {
namespace rolling {

KESTROVA_STATE_DRIVER(comoments, CoMoments)

}  // namespace rolling
}  // namespace kestrova
