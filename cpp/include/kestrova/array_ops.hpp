// Whole-array kernels of kestrova.util.npy_numba besides the gathers: a rolling
// least-squares fit, a seeded, threaded standard-normal fill and an in-place NaN fill.
#pragma once

#include <cstdint>

namespace kestrova {

// beta[t, n, :] = least-squares coefficients (no intercept) of y[s, n] on X[s, n, :]
// over the rows s in (t - K, t] whose y and X values are all finite. NaN where fewer
// than P rows are valid or the normal equations are singular. increment: running
// sums updated row by row (rebuilt every K steps to bound rounding drift); otherwise
// every window is summed afresh. Arrays are C-contiguous: y (T, N), X and beta (T, N, P).
void rolling_lr(const double* y, const double* X, double* beta, int64_t T, int64_t N, int64_t P, int64_t K,
                bool increment);

// p[i] = fill wherever p[i] is NaN, on the shared pool.
void fill_nan_values(float* p, int64_t n, float fill);
void fill_nan_values(double* p, int64_t n, double fill);

// n standard-normal draws; the values depend only on seed, not on the thread count.
void fill_standard_normal(double* out, int64_t n, uint64_t seed);

}  // namespace kestrova
