// Keys that repeat one period of distinct keys (a panel stored date by date, keyed by
// item): the period, its offsets, and the codes and order laid out from it only when
// asked for (grouping.hpp).
#include "kestrova/grouping.hpp"
#include "kestrova/mix.hpp"

#include <algorithm>
#include <cstring>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kestrova/cpu_features.hpp"
#include "kestrova/pool.hpp"
#include "kestrova/scratch.hpp"
#include "stream_steps.hpp"

namespace kestrova {

template <class T>
int64_t key_period(const T* x, int64_t n, std::vector<int64_t>& first) {
    first.clear();
    const int64_t most = std::min<int64_t>(n / 8, int64_t(1) << 22);
    if (most < 2) return 0;
    const uint64_t k0 = sortable_key(x[0]);
    int64_t P = 0;
    for (int64_t i = 1; i <= most && !P; ++i)
        if (sortable_key(x[i]) == k0) P = i;
    if (P < 2) return 0;
    // Every row after the first period repeats the row a period before; pieces stop
    // once another has found a break.
    std::atomic<bool> broken{false};
    parallel_for(P, n, [&](int64_t lo, int64_t hi) {
        for (int64_t i0 = lo; i0 < hi && !broken.load(std::memory_order_relaxed); i0 += 4096) {
            int differ = 0;
            for (int64_t i = i0, i1 = std::min(hi, i0 + 4096); i < i1; ++i)
                differ |= sortable_key(x[i]) != sortable_key(x[i - P]);
            if (differ) broken = true;
        }
    }, 1 << 16);
    if (broken) return 0;
    // The keys of the first period, distinct, in ascending order: group g is the key at
    // position first[g] of the period.
    std::vector<std::pair<uint64_t, int64_t>> keys(P);
    for (int64_t p = 0; p < P; ++p) keys[p] = {sortable_key(x[p]), p};
    std::sort(keys.begin(), keys.end());
    for (int64_t g = 1; g < P; ++g)
        if (keys[g].first == keys[g - 1].first) return 0;
    first.resize(P);
    for (int64_t g = 0; g < P; ++g) first[g] = keys[g].second;
    return P;
}

#define KESTROVA_KEY_PERIOD(T) template int64_t key_period<T>(const T*, int64_t, std::vector<int64_t>&);
KESTROVA_KEY_PERIOD(bool)
KESTROVA_KEY_PERIOD(int8_t)
KESTROVA_KEY_PERIOD(int16_t)
KESTROVA_KEY_PERIOD(int32_t)
KESTROVA_KEY_PERIOD(int64_t)
KESTROVA_KEY_PERIOD(uint8_t)
KESTROVA_KEY_PERIOD(uint16_t)
KESTROVA_KEY_PERIOD(uint32_t)
KESTROVA_KEY_PERIOD(uint64_t)
KESTROVA_KEY_PERIOD(float)
KESTROVA_KEY_PERIOD(double)
#undef KESTROVA_KEY_PERIOD

void period_offsets(const int64_t* first, int64_t P, int64_t n, std::vector<int64_t>& offsets) {
    const int64_t whole = n / P, rest = n % P;  // positions below rest have one row more
    offsets.assign(P + 1, 0);
    for (int64_t g = 0; g < P; ++g) offsets[g + 1] = offsets[g] + whole + (first[g] < rest ? 1 : 0);
}

const char* period_layout_fault(const int64_t* first, const int64_t* offsets, int64_t P, int64_t n) {
    std::vector<uint8_t> seen(static_cast<size_t>(std::max<int64_t>(P, 0)), 0);
    for (int64_t g = 0; g < P; ++g) {
        const int64_t f = first[g];
        if (f < 0 || f >= P || seen[f]) return "first";
        seen[f] = 1;
    }
    if (P < 1 || offsets[0] != 0 || offsets[P] != n) return "offsets";
    const int64_t whole = n / P, rest = n % P;
    for (int64_t g = 0; g < P; ++g)
        if (offsets[g + 1] - offsets[g] != whole + (first[g] < rest ? 1 : 0)) return "offsets";
    return nullptr;
}

void fill_period_layout(const int64_t* first, const int64_t* offsets, int64_t P, int64_t n, int32_t* codes,
                        int32_t* order) {
    const int64_t whole = n / P, rest = n % P;
    if (codes) {
        std::vector<int32_t> code_at(P);
        for (int64_t g = 0; g < P; ++g) code_at[first[g]] = static_cast<int32_t>(g);
        const int64_t n_periods = whole + (rest ? 1 : 0);
        parallel_for(0, n_periods, [&](int64_t d0, int64_t d1) {
            for (int64_t d = d0; d < d1; ++d) {
                const int64_t at = d * P;
                std::copy(code_at.data(), code_at.data() + std::min(P, n - at), codes + at);
            }
        }, std::max<int64_t>(1, (int64_t(1) << 16) / P));
    }
    if (order) fill_period_order(first, offsets, P, order);
}

template <class O>
void fill_period_order(const int64_t* first, const int64_t* offsets, int64_t P, O* order) {
    const int64_t n = offsets[P];
    parallel_for(0, P, [&](int64_t g0, int64_t g1) {
        for (int64_t g = g0; g < g1; ++g) {
            O* dst = order + offsets[g];
            const int64_t m = offsets[g + 1] - offsets[g];
            if constexpr (std::is_same_v<O, int64_t>) {
                // Past the caches: nothing reads the order soon (a roll over a grid reads
                // a few of its groups).
                stream_steps(dst, m, first[g], P);
            } else {
                int64_t r = first[g];
                for (int64_t d = 0; d < m; ++d, r += P) dst[d] = static_cast<O>(r);
            }
        }
        detail::end_line_writes();
    }, std::max<int64_t>(1, (int64_t(1) << 16) / std::max<int64_t>(1, n / P)));
}
template void fill_period_order(const int64_t*, const int64_t*, int64_t, int32_t*);
template void fill_period_order(const int64_t*, const int64_t*, int64_t, int64_t*);

}  // namespace kestrova
