// The definition of run_items_pass (per_item.hpp), for the units that build the passes of
// its statistics (rolling_items_mean.cpp and the others beside it), each once for every
// type of times: a pass reads the windows' rows, never their times.
#pragma once

#include "per_item.hpp"

namespace kestrova {
namespace rolling {

template <moments::StepStat S>
bool run_items_pass(Stat stat, const StepBounds& w, const void* x, int float_bytes, const uint8_t* mask, float* out,
                    const int64_t* rows, int64_t n, int64_t len) {
    auto run = [&](auto masked_tag) {
        constexpr bool Masked = decltype(masked_tag)::value;
        if (float_bytes == 4)
            return items_run_any<2, S, Masked>(stat, w, static_cast<const float*>(x), mask, out, rows, n, len);
        return items_run_any<2, S, Masked>(stat, w, static_cast<const double*>(x), mask, out, rows, n, len);
    };
    return mask ? run(std::true_type{}) : run(std::false_type{});
}

}  // namespace rolling
}  // namespace kestrova

// The passes of the statistic S (a moments::StepStat): one use in a unit.
#define KESTROVA_ITEMS_PASS(S)                                                                               \
    template bool run_items_pass<moments::S>(Stat, const StepBounds&, const void*, int, const uint8_t*, float*, \
                                             const int64_t*, int64_t, int64_t);
