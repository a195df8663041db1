// Steps of one stride written past the caches, for the orders laid out from a period
// or from runs (key_period.cpp, time_order.cpp).
#pragma once

#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrova {

// dst[d] = r + d * step for d < m, stored past the caches where the target allows (a
// line written whole need not be read first); end_line_writes() orders the stores.
inline void stream_steps(int64_t* dst, int64_t m, int64_t r, int64_t step) {
    int64_t d = 0;
#if defined(__SSE2__)
    for (; d < m && (reinterpret_cast<std::uintptr_t>(dst + d) & 15); ++d, r += step) dst[d] = r;
    __m128i v = _mm_set_epi64x(r + step, r);
    const __m128i two = _mm_set1_epi64x(2 * step);
    for (; d + 2 <= m; d += 2, r += 2 * step) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + d), v);
        v = _mm_add_epi64(v, two);
    }
#endif
    for (; d < m; ++d, r += step) dst[d] = r;
}

}  // namespace kestrova
