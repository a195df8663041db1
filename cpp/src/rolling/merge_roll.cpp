// Rolling statistics across two tables: the pieces the window driver does not share
// with rolling inside one table.
#include <string>

#include "kestrova/rolling/rolling.hpp"

namespace kestrova {
namespace rolling {

void check_source_groups(const int64_t* source_group, int64_t n_query_groups, int64_t n_source_groups) {
    for (int64_t g = 0; g < n_query_groups; ++g) {
        const int64_t s = source_group[g];
        if (s < -1 || s >= n_source_groups)
            throw std::out_of_range("source_group[" + std::to_string(g) + "] = " + std::to_string(s) +
                                    " is not -1 or a group of the source table");
    }
}

}  // namespace rolling
}  // namespace kestrova
