// The bits of a float or double and back, without aliasing: the compiler turns each
// into a register move. Always inlined, so that the vectorised loops that select by bits
// keep no call.
#pragma once

#include <cstdint>
#include <cstring>

#define KS_INLINE inline __attribute__((always_inline))

namespace kestrova {

KS_INLINE uint64_t bits_of(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}
KS_INLINE uint32_t bits_of(float v) {
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}
KS_INLINE double double_of(uint64_t b) {
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}
KS_INLINE float float_of(uint32_t b) {
    float v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

}  // namespace kestrova
