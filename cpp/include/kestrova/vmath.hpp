// Sine, cosine and sign(x) * log1p(|x|) of float32 blocks, in loops the compiler turns
// into vector code (one build per instruction set, picked at run time).
//
// Each value is computed in double (Cody-Waite reduction by pi/2 and Taylor polynomials
// for sine and cosine, a reduced logarithm for log1p) and rounded once to float, so the
// float result is the correctly rounded one except where the exact value lies within
// about 1e-16 of a rounding boundary. Arguments the fast path does not cover (|x| beyond
// kTrigMax, infinities, NaN) go to the C library's float functions, one by one.
// x and y must not overlap.
#pragma once

#include <cstdint>

namespace kestrova {
namespace vmath {

constexpr double kTrigMax = 65536.0;

void sin_f32(const float* x, float* y, int64_t n);
void cos_f32(const float* x, float* y, int64_t n);
// y = sign(x) * log1p(|x|), the sign being numpy's (NaN for NaN, 0 for 0).
void log_abs_f32(const float* x, float* y, int64_t n);

}  // namespace vmath
}  // namespace kestrova
