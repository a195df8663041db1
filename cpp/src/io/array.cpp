// Whole-array kernels of kestrova.util.npy_numba besides the gathers (see array_ops.hpp):
// the rolling least-squares fit, the seeded standard-normal fill and the NaN fill.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kestrova/array_ops.hpp"
#include "kestrova/pool.hpp"

namespace kestrova {
namespace {

bool row_valid(const double* y, const double* x, int64_t P) {
    if (!std::isfinite(*y)) return false;
    for (int64_t p = 0; p < P; ++p)
        if (!std::isfinite(x[p])) return false;
    return true;
}

// Adds sign * (x x', x y) to the normal equations (upper triangle only).
void accumulate(double* xtx, double* xty, const double* x, double y, int64_t P, double sign) {
    for (int64_t i = 0; i < P; ++i) {
        const double xi = sign * x[i];
        xty[i] += xi * y;
        for (int64_t j = i; j < P; ++j) xtx[i * P + j] += xi * x[j];
    }
}

// Solves (xtx) b = xty by Cholesky on a copy; false when xtx is not positive definite
// to working precision.
bool solve_spd(const double* xtx, const double* xty, double* b, double* work, int64_t P) {
    double* L = work;  // P*P, lower triangle
    double max_diag = 0.0;
    for (int64_t i = 0; i < P; ++i) max_diag = std::max(max_diag, std::fabs(xtx[i * P + i]));
    const double tiny = max_diag * 1e-12;
    for (int64_t j = 0; j < P; ++j) {
        double d = xtx[j * P + j];
        for (int64_t k = 0; k < j; ++k) d -= L[j * P + k] * L[j * P + k];
        if (!(d > tiny)) return false;
        const double ljj = std::sqrt(d);
        L[j * P + j] = ljj;
        for (int64_t i = j + 1; i < P; ++i) {
            double s = xtx[j * P + i];  // upper triangle holds (j, i)
            for (int64_t k = 0; k < j; ++k) s -= L[i * P + k] * L[j * P + k];
            L[i * P + j] = s / ljj;
        }
    }
    for (int64_t i = 0; i < P; ++i) {
        double s = xty[i];
        for (int64_t k = 0; k < i; ++k) s -= L[i * P + k] * b[k];
        b[i] = s / L[i * P + i];
    }
    for (int64_t i = P - 1; i >= 0; --i) {
        double s = b[i];
        for (int64_t k = i + 1; k < P; ++k) s -= L[k * P + i] * b[k];
        b[i] = s / L[i * P + i];
    }
    return true;
}

uint64_t splitmix64(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

}  // namespace

void rolling_lr(const double* y, const double* X, double* beta, int64_t T, int64_t N, int64_t P, int64_t K,
                bool increment) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Series are handled in small consecutive blocks with time outermost, so each step
    // reads one contiguous stretch of X.
    parallel_for(0, N, [&](int64_t lo, int64_t hi) {
        const int64_t nb = hi - lo;
        std::vector<double> xtx(nb * P * P), xty(nb * P), work(P * P), b(P);
        std::vector<int64_t> count(nb);
        auto rebuild = [&](int64_t t) {
            std::fill(xtx.begin(), xtx.end(), 0.0);
            std::fill(xty.begin(), xty.end(), 0.0);
            std::fill(count.begin(), count.end(), 0);
            for (int64_t s = std::max<int64_t>(0, t - K + 1); s <= t; ++s)
                for (int64_t n = lo; n < hi; ++n) {
                    const double* x = X + (s * N + n) * P;
                    const double* yy = y + s * N + n;
                    if (!row_valid(yy, x, P)) continue;
                    accumulate(&xtx[(n - lo) * P * P], &xty[(n - lo) * P], x, *yy, P, 1.0);
                    ++count[n - lo];
                }
        };
        for (int64_t t = 0; t < T; ++t) {
            if (!increment || t % K == 0) {
                rebuild(t);
            } else {
                for (int64_t n = lo; n < hi; ++n) {
                    const int64_t i = n - lo;
                    const double* x = X + (t * N + n) * P;
                    if (row_valid(y + t * N + n, x, P)) {
                        accumulate(&xtx[i * P * P], &xty[i * P], x, y[t * N + n], P, 1.0);
                        ++count[i];
                    }
                    const int64_t s = t - K;
                    if (s >= 0) {
                        const double* xo = X + (s * N + n) * P;
                        if (row_valid(y + s * N + n, xo, P)) {
                            accumulate(&xtx[i * P * P], &xty[i * P], xo, y[s * N + n], P, -1.0);
                            --count[i];
                        }
                    }
                }
            }
            for (int64_t n = lo; n < hi; ++n) {
                const int64_t i = n - lo;
                double* out = beta + (t * N + n) * P;
                if (count[i] < P || !solve_spd(&xtx[i * P * P], &xty[i * P], b.data(), work.data(), P)) {
                    for (int64_t p = 0; p < P; ++p) out[p] = nan;
                } else {
                    for (int64_t p = 0; p < P; ++p) out[p] = b[p];
                }
            }
        }
    }, 8);
}

void fill_standard_normal(double* out, int64_t n, uint64_t seed) {
    // Fixed-size blocks, each with its own stream derived from (seed, block), so the
    // draws do not depend on how the blocks are spread over threads.
    const int64_t block = 1 << 16;
    const int64_t n_blocks = (n + block - 1) / block;
    parallel_for(0, n_blocks, [&](int64_t lo, int64_t hi) {
        for (int64_t b = lo; b < hi; ++b) {
            uint64_t state = seed ^ (static_cast<uint64_t>(b) * 0xD1B54A32D192ED03ULL);
            splitmix64(state);
            const int64_t a = b * block, e = std::min(n, a + block);
            // Marsaglia's polar method: a point drawn in the unit disc gives two
            // independent normals with one log and one square root, no trigonometry.
            for (int64_t i = a; i < e; i += 2) {
                double u, v, s;
                do {
                    u = static_cast<double>(splitmix64(state) >> 11) * 0x1.0p-52 - 1.0;
                    v = static_cast<double>(splitmix64(state) >> 11) * 0x1.0p-52 - 1.0;
                    s = u * u + v * v;
                } while (s >= 1.0 || s == 0.0);
                const double f = std::sqrt(-2.0 * std::log(s) / s);
                out[i] = u * f;
                if (i + 1 < e) out[i + 1] = v * f;
            }
        }
    }, 1);
}

namespace {
template <class T>
void fill_nan_any(T* p, int64_t n, T fill) {
    parallel_for(0, n, [&](int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi; ++i)
            if (std::isnan(p[i])) p[i] = fill;
    }, 1 << 16);
}
}  // namespace

void fill_nan_values(float* p, int64_t n, float fill) { fill_nan_any(p, n, fill); }
void fill_nan_values(double* p, int64_t n, double fill) { fill_nan_any(p, n, fill); }

}  // namespace kestrova
