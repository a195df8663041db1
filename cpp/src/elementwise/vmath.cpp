// The float32 sine, cosine and log1p blocks of vmath.hpp. The element functions are
// branch-free double arithmetic (selections only), so that each block loop vectorises;
// the loops are built three times (AVX-512, AVX2, the baseline) and the widest one the
// processor runs is chosen once. Every build performs the same IEEE operations in the
// same order (no contraction into fused multiply-adds), so all three give the same bits.
#include "kestrova/vmath.hpp"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "kestrova/bits.hpp"
#include "kestrova/cpu_features.hpp"

namespace kestrova {
namespace vmath {
namespace {

// sin(x) for quadrant shift 0, cos(x) for shift 1; |x| <= kTrigMax.
KS_INLINE double trig(double x, uint64_t shift) {
    // pi/2 in three parts of at most 32 significant bits (the last one rounded):
    // k * kPio2a and k * kPio2b are exact for |k| < 2^21
    constexpr double kPio2a = 0x1.921fb544p+0;
    constexpr double kPio2b = 0x1.0b4611a6p-34;
    constexpr double kPio2c = 0x1.3198a2e037073p-69;
    constexpr double kTwoOverPi = 0x1.45f306dc9c883p-1;
    // adding 1.5 * 2^52 rounds to an integer held in the low bits of the mantissa
    constexpr double kRound = 0x1.8p52;
    const double t = x * kTwoOverPi + kRound;
    const uint64_t quadrant = bits_of(t) + shift;
    const double k = t - kRound;
    double r = x - k * kPio2a;
    r = r - k * kPio2b;
    r = r - k * kPio2c;
    const double z = r * r;
    // Taylor series on |r| <= pi/4: the first term left out is below 1e-16 relative
    // r times a factor near 1, so that sin(-0) stays -0
    const double s = r * (1.0 + z * (-1.0 / 6 + z * (1.0 / 120 + z * (-1.0 / 5040 + z * (1.0 / 362880 + z * (
        -1.0 / 39916800 + z * (1.0 / 6227020800.0 + z * (-1.0 / 1307674368000.0))))))));
    const double c = 1.0 + z * (-0.5 + z * (1.0 / 24 + z * (-1.0 / 720 + z * (1.0 / 40320 + z * (
        -1.0 / 3628800 + z * (1.0 / 479001600 + z * (-1.0 / 87178291200.0 + z * (1.0 / 20922789888000.0))))))));
    const double v = (quadrant & 1) ? c : s;
    return (quadrant & 2) ? -v : v;
}

// log(1 + a) for finite a >= 0: below 2^-12 the series a - a^2/2 + a^3/3 (exact to float
// precision); above, 1 + a (exact for the float a >= 2^-29) = m * 2^e with m within
// [sqrt(1/2), sqrt(2)), and log(m) = 2 atanh((m - 1) / (m + 1)) as a series.
KS_INLINE double log1p_pos(double a) {
    constexpr double kLn2a = 0x1.62e42fefa38p-1;  // k * kLn2a is exact for |k| < 2^11
    constexpr double kLn2b = 0x1.ef35793c7673p-45;
    constexpr uint64_t kMantissa = (uint64_t(1) << 52) - 1;
    constexpr uint64_t kOne = uint64_t(1023) << 52;
    const double u = 1.0 + a;
    const uint64_t b = bits_of(u);
    uint64_t biased = b >> 52;  // u >= 1: a normal number, sign bit clear
    double m = double_of((b & kMantissa) | kOne);
    const uint64_t high = m > 0x1.6a09e667f3bcdp+0 ? 1 : 0;
    m = double_of(bits_of(m) - (high << 52));  // halved when high
    biased += high;
    // the exponent as a double without an integer conversion
    const double e = double_of(biased | (uint64_t(0x433) << 52)) - (0x1p52 + 1023.0);
    const double f = (m - 1.0) / (m + 1.0);
    const double s = f * f;
    const double p = s * (1.0 / 3 + s * (1.0 / 5 + s * (1.0 / 7 + s * (1.0 / 9 + s * (1.0 / 11 + s * (
        1.0 / 13 + s * (1.0 / 15 + s * (1.0 / 17 + s * (1.0 / 19 + s * (1.0 / 21))))))))));
    const double f2 = f + f;
    const double big = e * kLn2a + (e * kLn2b + (f2 + f2 * p));
    const double small = a * (1.0 - a * (0.5 - a / 3.0));
    // a selection by bits: both sides are computed for every lane either way
    const uint64_t take_small = uint64_t(0) - uint64_t(a < 0x1p-12 ? 1 : 0);
    return double_of((bits_of(small) & take_small) | (bits_of(big) & ~take_small));
}

KS_INLINE float sign_of(float v) { return v > 0 ? 1.0f : (v < 0 ? -1.0f : (v == 0 ? 0.0f : v)); }

template <int Shift>
KS_INLINE void trig_loop(const float* x, float* y, int64_t n) {
    int outside = 0;
    for (int64_t i = 0; i < n; ++i) {
        const double v = x[i];
        y[i] = static_cast<float>(trig(v, Shift));
        outside |= !(std::fabs(v) <= kTrigMax);
    }
    if (!outside) return;
    for (int64_t i = 0; i < n; ++i)
        if (!(std::fabs(x[i]) <= static_cast<float>(kTrigMax))) y[i] = Shift ? std::cos(x[i]) : std::sin(x[i]);
}

KS_INLINE void log_loop(const float* x, float* y, int64_t n) {
    int outside = 0;
    for (int64_t i = 0; i < n; ++i) {
        const float v = x[i];
        const double a = std::fabs(static_cast<double>(v));
        // numpy's sign for every value but NaN, which the second pass mends
        const float sign = v == 0 ? 0.0f : std::copysign(1.0f, v);
        y[i] = sign * static_cast<float>(log1p_pos(a));
        outside |= !(a <= double(FLT_MAX));
    }
    if (!outside) return;
    for (int64_t i = 0; i < n; ++i)
        if (!(std::fabs(x[i]) <= FLT_MAX)) y[i] = sign_of(x[i]) * std::log1p(std::fabs(x[i]));
}

using Loop = void (*)(const float*, float*, int64_t);

#define KS_VMATH_BUILD(suffix, attr)                                                                \
    attr void sin_##suffix(const float* x, float* y, int64_t n) { trig_loop<0>(x, y, n); }        \
    attr void cos_##suffix(const float* x, float* y, int64_t n) { trig_loop<1>(x, y, n); }        \
    attr void log_##suffix(const float* x, float* y, int64_t n) { log_loop(x, y, n); }

#ifdef KESTROVA_X86_LEVELS
KS_VMATH_BUILD(avx512, __attribute__((target("avx512f,avx512dq,avx512vl"))))
KS_VMATH_BUILD(avx2, __attribute__((target("avx2"))))
#endif
KS_VMATH_BUILD(base, )

struct Loops {
    Loop sin, cos, log;
};

Loops loops() {
#ifdef KESTROVA_X86_LEVELS
    if (cpu::has(cpu::kAvx512Skx)) return Loops{sin_avx512, cos_avx512, log_avx512};
    if (cpu::has(cpu::kAvx2)) return Loops{sin_avx2, cos_avx2, log_avx2};
#endif
    return Loops{sin_base, cos_base, log_base};
}

}  // namespace

void sin_f32(const float* x, float* y, int64_t n) { loops().sin(x, y, n); }
void cos_f32(const float* x, float* y, int64_t n) { loops().cos(x, y, n); }
void log_abs_f32(const float* x, float* y, int64_t n) { loops().log(x, y, n); }

}  // namespace vmath
}  // namespace kestrova
