// Loops of the compiled twins; see unary.hpp for the contract.
#include "kestrova/unary.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "kestrova/pool.hpp"
#include "kestrova/vmath.hpp"

namespace kestrova {
namespace unary {
namespace {

// Transcendental loops cost ~20x a streaming one per element, so they are worth a
// thread at a smaller size.
constexpr int64_t kChunkCheap = 1 << 16;
// Eight times below the cheap limit: 8192 elements against 65536. Both are handed to parallel_for
// as its minimum chunk.
constexpr int64_t kChunkCostly = 1 << 13;

template <class T>
inline T nan_of() {
    return std::numeric_limits<T>::quiet_NaN();
}

// numpy's sign: NaN stays NaN, both zeros give +0.
template <class T>
inline T sign_of(T x) {
    // NaN fails this comparison, the next one and x == 0 as well, so it reaches the last return
    // and comes back unchanged; -0 compares equal to 0 and becomes +0.
    if (x > 0) return T(1);
    if (x < 0) return T(-1);
    return x == 0 ? T(0) : x;
}

// numpy's minimum / maximum: a NaN on either side wins.
template <class T>
inline T min_prop(T a, T b) {
    // A NaN in a is caught by the isnan test; a NaN in b makes a < b false, so b itself is
    // returned. On a tie b is returned too, so min_prop(-0, +0) gives +0.
    return (a < b || std::isnan(a)) ? a : b;
}
template <class T>
inline T max_prop(T a, T b) {
    return (a > b || std::isnan(a)) ? a : b;
}

// Transcendental functions run in the operand's own type (glibc's float versions stay
// within 2 ulp of numpy's vectorised ones; float32 sin, cos and log_abs take the vector
// code of vmath.hpp, correctly rounded but for rare cases), except tanh, computed one step wider: glibc's
// own tanh and numpy's differ by up to 3 ulp in either type.
template <class T> inline T exp_(T v) { return std::exp(v); }
inline double log1p_(double v) { return std::log1p(v); }
// log(1 + a) for a >= 0 in double: 1 + a is exact for a >= 2^-29, and below 2^-12 the
// series a - a^2/2 + a^3/3 is exact to float precision; about 3x faster than log1pf.
inline float log1p_(float v) {
    const double a = v;
    // Horner form of the series: a * (1 - a * (1/2 - a/3)) multiplies out to a - a^2/2 + a^3/3.
    // The negated test also sends NaN this way, and it stays NaN through the products.
    if (!(a >= 0x1p-12)) return float(a * (1.0 - a * (0.5 - a / 3.0)));
    return float(std::log(1.0 + a));
}
template <class T> inline T sin_(T v) { return std::sin(v); }
template <class T> inline T cos_(T v) { return std::cos(v); }
template <class T> inline T pow_(T v, T e) { return std::pow(v, e); }
// float: the whole expression in double and rounded once, as the plain family does
inline float sigmoid_(float v) { return float(1.0 / (1.0 + std::exp(-double(v)))); }
// Below about v = -709.8 the exponential overflows to infinity and the quotient is exactly 0, the
// right limit, so no range test is needed.
inline double sigmoid_(double v) { return 1.0 / (1.0 + std::exp(-v)); }
// (1 - e) / (1 + e) with e = exp(-2|x|) in double: 1 - e keeps more than 40 bits for
// |x| >= 2^-10, and below that the series x - x^3/3 is exact to float precision.
inline float tanh_(float v) {
    // Works on |x| and puts the sign back at the end. For x = 1, e is 0.1353 and 0.8647 / 1.1353 =
    // 0.7616. An infinity gives e = 0 and so +1 or -1; NaN fails the comparison and passes through
    // exp; -0 takes the series and keeps its sign.
    const double x = v, a = std::fabs(x);
    if (a < 0x1p-10) return float(x * (1.0 - x * x / 3.0));
    const double e = std::exp(-2.0 * a);
    return float(std::copysign((1.0 - e) / (1.0 + e), x));
}
inline double tanh_(double v) { return double(std::tanh(static_cast<long double>(v))); }

// Each out[i] depends on x[i] alone, so the result doesn't depend on how the range is split. The
// chunks share the one f by reference, so f must not change any state.
template <class T, class F>
void map_rows(const T* x, T* out, int64_t n, int64_t min_chunk, F f) {
    parallel_for(0, n, [&](int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi; ++i) out[i] = f(x[i]);
    }, min_chunk);
}

// The float32 sine, cosine and log_abs in vector code, block by block (vmath.hpp); the
// double ones element by element.
template <class T, class F>
void map_vector(const T* x, T* out, int64_t n, void (*block)(const float*, float*, int64_t), F f) {
    // The branch has to be decided at compile time: block takes float pointers, so the call would
    // not compile for double.
    if constexpr (std::is_same_v<T, float>) {
        // The block function gets pointers already moved to the start of the chunk and counts from
        // 0. The minimum chunk, 32768, lies between the cheap and the costly limit.
        parallel_for(0, n, [&](int64_t lo, int64_t hi) { block(x + lo, out + lo, hi - lo); }, 1 << 15);
    } else {
        (void)block;
        map_rows(x, out, n, kChunkCostly, f);
    }
}

// On an unknown name op is left as it was, so callers must test the returned bool before using it.
template <class K>
bool lookup(const std::unordered_map<std::string, K>& table, const std::string& name, K& op) {
    auto it = table.find(name);
    if (it == table.end()) return false;
    op = it->second;
    return true;
}

}  // namespace

bool op1_from_name(const std::string& name, Op1& op) {
    // Built once, on the first call; C++ makes that initialisation thread-safe, and afterwards the
    // table is only read.
    static const std::unordered_map<std::string, Op1> table = {
        {"abs", Op1::Abs}, {"neg", Op1::Neg}, {"sign", Op1::Sign}, {"inv", Op1::Inv},
        {"sqrt", Op1::Sqrt}, {"log_abs", Op1::LogAbs}, {"power", Op1::Power},
        {"cutpos", Op1::CutPos}, {"cutneg", Op1::CutNeg}, {"sin", Op1::Sin}, {"cos", Op1::Cos},
        {"tanh", Op1::Tanh}, {"sigmoid", Op1::Sigmoid}, {"exp", Op1::Exp}, {"isnan", Op1::IsNan},
        {"notnan", Op1::NotNan}, {"fillna_v", Op1::FillNa}, {"zscore_v", Op1::ZScore},
        {"bin_v", Op1::Bin}, {"clip_v", Op1::Clip}, {"linear_v", Op1::Linear},
        {"power_v", Op1::PowerV}};
    return lookup(table, name, op);
}

// The table is indexed by the enum's numeric value, so its 22 entries must stay in the declaration
// order of Op1: a new operator needs its count at the matching position. The last six counts equal
// the number of p entries read by the FillNa, ZScore, Bin, Clip, Linear and PowerV cases of
// apply_op1.
int op1_param_count(Op1 op) {
    static const int n_params[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 2, 2, 1};
    return n_params[static_cast<int>(op)];
}

bool op3_from_name(const std::string& name, Op3& op) {
    static const std::unordered_map<std::string, Op3> table = {
        {"sum3", Op3::Sum}, {"mean3", Op3::Mean}, {"min3", Op3::Min}, {"max3", Op3::Max},
        {"median3", Op3::Median}, {"std3", Op3::Std}, {"where3", Op3::Where},
        {"clip3", Op3::Clip}, {"wmean3_v", Op3::WMean}};
    return lookup(table, name, op);
}

bool opm_from_name(const std::string& name, OpM& op) {
    static const std::unordered_map<std::string, OpM> table = {
        {"mean_m", OpM::Mean}, {"sum_m", OpM::Sum}, {"std_m", OpM::Std}, {"min_m", OpM::Min},
        {"max_m", OpM::Max}, {"median_m", OpM::Median}, {"range_m", OpM::Range},
        {"argmin_m", OpM::ArgMin}, {"argmax_m", OpM::ArgMax}, {"nonan_m", OpM::NoNan}};
    return lookup(table, name, op);
}

// Results go to out, except for IsNan and NotNan, which write out_int and leave out alone. The
// array p is read only from the FillNa case on, and must then hold op1_param_count(op) values.
template <class T>
void apply_op1(Op1 op, const T* x, T* out, int32_t* out_int, int64_t n, const double* p) {
    switch (op) {
        case Op1::Abs: return map_rows(x, out, n, kChunkCheap, [](T v) { return std::fabs(v); });
        case Op1::Neg: return map_rows(x, out, n, kChunkCheap, [](T v) { return -v; });
        case Op1::Sign: return map_rows(x, out, n, kChunkCheap, [](T v) { return sign_of(v); });
        // No test for zero: IEEE division gives an infinity with the sign of the zero.
        case Op1::Inv: return map_rows(x, out, n, kChunkCheap, [](T v) { return T(1) / v; });
        case Op1::Sqrt: return map_rows(x, out, n, kChunkCheap, [](T v) { return std::sqrt(v); });
        // A plain square, which loses the sign: -3 gives 9, whereas PowerV with exponent 2 gives
        // -9.
        case Op1::Power: return map_rows(x, out, n, kChunkCheap, [](T v) { return v * v; });
        // Positive values become 0 and the others stay: 5 gives 0, -2 gives -2. CutNeg below is
        // the mirror image; both let NaN through.
        case Op1::CutPos:
            return map_rows(x, out, n, kChunkCheap, [](T v) { return min_prop(v, T(0)); });
        case Op1::CutNeg:
            return map_rows(x, out, n, kChunkCheap, [](T v) { return max_prop(v, T(0)); });
        // Odd in v: the logarithm is taken of 1 + |v| and the sign put back, so -1 gives -0.6931
        // and 0 gives 0.
        case Op1::LogAbs:
            return map_vector(x, out, n, vmath::log_abs_f32,
                              [](T v) { return sign_of(v) * log1p_(std::fabs(v)); });
        case Op1::Sin: return map_vector(x, out, n, vmath::sin_f32, [](T v) { return sin_(v); });
        case Op1::Cos: return map_vector(x, out, n, vmath::cos_f32, [](T v) { return cos_(v); });
        case Op1::Tanh: return map_rows(x, out, n, kChunkCostly, [](T v) { return tanh_(v); });
        case Op1::Exp: return map_rows(x, out, n, kChunkCostly, [](T v) { return exp_(v); });
        case Op1::Sigmoid:
            return map_rows(x, out, n, kChunkCostly,
                            [](T v) { return sigmoid_(v); });
        case Op1::IsNan:
        case Op1::NotNan: {
            // One loop serves both operators: a NaN writes when_nan and any other value its
            // complement, so the two results always add up to 1.
            const int32_t when_nan = op == Op1::IsNan ? 1 : 0;
            parallel_for(0, n, [&](int64_t lo, int64_t hi) {
                for (int64_t i = lo; i < hi; ++i) out_int[i] = std::isnan(x[i]) ? when_nan : 1 - when_nan;
            }, kChunkCheap);
            return;
        }
        case Op1::FillNa: {
            // Only NaN is replaced; infinities are kept.
            const T v = T(p[0]);
            return map_rows(x, out, n, kChunkCheap, [v](T e) { return std::isnan(e) ? v : e; });
        }
        case Op1::ZScore: {
            const T mean = T(p[0]), sd = T(p[1]);
            // a zero spread means no signal: 0, with NaN and infinities still NaN
            if (p[1] == 0) return map_rows(x, out, n, kChunkCheap, [mean](T e) { return (e - mean) * T(0); });
            return map_rows(x, out, n, kChunkCheap, [mean, sd](T e) { return (e - mean) / sd; });
        }
        case Op1::Bin: {
            // placed in double whatever the column's type, so that bounds given in
            // the column's type and the same bounds as doubles give the same bins
            const double lo = p[0], scale = p[1], top = p[2];
            // p[1] multiplies, so it is bins per unit and not a bin width. With lo = 0, scale = 10
            // and top = 9, 0.37 falls in bin 3, 1.0 would be bin 10 and is held at 9, and -0.1
            // gives -1 and is raised to 0. NaN passes through floor and both limits.
            return map_rows(x, out, n, kChunkCheap, [=](T e) {
                return T(min_prop(max_prop(std::floor((double(e) - lo) * scale), 0.0), top));
            });
        }
        case Op1::Clip: {
            const T lo = T(p[0]), hi = T(p[1]);
            // The upper bound is applied last, so it wins if lo > hi. A NaN bound turns the whole
            // column into NaN.
            return map_rows(x, out, n, kChunkCheap, [=](T e) { return min_prop(max_prop(e, lo), hi); });
        }
        case Op1::Linear: {
            const T a = T(p[0]), b = T(p[1]);
            return map_rows(x, out, n, kChunkCheap, [=](T e) { return e * a + b; });
        }
        case Op1::PowerV: {
            const T e_ = T(p[0]);
            // The power is taken of |e| and the sign restored, so a fractional exponent works for
            // negative values: -4 with 0.5 gives -2, where pow(-4, 0.5) would be NaN. Zero with a
            // negative exponent is 0 times infinity, hence NaN. The sign factor also keeps NaN
            // when the exponent is 0, where pow alone returns 1.
            return map_rows(x, out, n, kChunkCostly,
                            [e_](T e) { return sign_of(e) * pow_(std::fabs(e), e_); });
        }
    }
}

// Row-wise over three columns of equal length. Apart from Where, a NaN in any operand makes the
// result NaN, unlike the many-column operators, which skip NaN. Only WMean reads v and w.
template <class T>
void apply_op3(Op3 op, const T* a, const T* b, const T* c, T* out, int64_t n, double v, double w) {
    // f is a template parameter in effect, so each operator gets a loop of its own and the switch
    // is passed once per call, not once per row.
    auto run = [&](auto f) {
        parallel_for(0, n, [&](int64_t lo, int64_t hi) {
            for (int64_t i = lo; i < hi; ++i) out[i] = f(a[i], b[i], c[i]);
        }, kChunkCheap);
    };
    switch (op) {
        case Op3::Sum: return run([](T x, T y, T z) { return (x + y) + z; });
        case Op3::Mean: return run([](T x, T y, T z) { return ((x + y) + z) / T(3); });
        case Op3::Min: return run([](T x, T y, T z) { return min_prop(min_prop(x, y), z); });
        case Op3::Max: return run([](T x, T y, T z) { return max_prop(max_prop(x, y), z); });
        // The median without sorting: for 3, 1, 2 the inner values are min(3, 1) = 1 and
        // min(max(3, 1), 2) = 2, and the larger one, 2, is the answer.
        case Op3::Median:
            return run([](T x, T y, T z) { return max_prop(min_prop(x, y), min_prop(max_prop(x, y), z)); });
        case Op3::Std:
            return run([](T x, T y, T z) {
                const T m = ((x + y) + z) / T(3);
                const T d0 = x - m, d1 = y - m, d2 = z - m;
                // Sample deviation, with divisor 3 - 1: for 1, 2, 3 the squares add up to 2 and
                // the result is 1.
                return std::sqrt(((d0 * d0 + d1 * d1) + d2 * d2) / T(2));
            });
        // The test is strict, and false for NaN: zero, negative and NaN conditions all take z. A
        // NaN in the operand not chosen has no effect.
        case Op3::Where: return run([](T x, T y, T z) { return x > 0 ? y : z; });
        case Op3::Clip: return run([](T x, T y, T z) { return min_prop(max_prop(x, y), z); });
        case Op3::WMean: {
            const T tv = T(v), tw = T(w);
            // y and z share the weight w, and nothing is divided by the total weight: with v = 0.5
            // and w = 0.25, the row 4, 2, 6 gives 2 + 0.5 + 1.5 = 4.
            return run([=](T x, T y, T z) { return (tv * x + tw * y) + tw * z; });
        }
    }
}

// Rows per block of the column-by-column many-column loops.
constexpr int64_t kRowBlock = 256;

// The many-column operators but the median over the rows [a, a + m), m <= kRowBlock:
// per-row accumulators updated one column at a time, in the column order of the row-wise
// definition (so sums round alike) and with selections instead of branches, so that each
// column's loop vectorises. A NaN adds +0 to a sum that is never -0, which changes nothing.
template <OpM Op, class T>
void opm_rows(const T* x, int64_t a, int64_t m, int64_t k, int64_t rs, int64_t cs, T* out, int32_t* out_int) {
    const T nan = nan_of<T>();
    // Strides count elements, not bytes: row a + b of column j is base[b * rs + j * cs].
    // Contiguous rows have cs = 1, contiguous columns rs = 1.
    const T* base = x + a * rs;
    if constexpr (Op == OpM::NoNan) {
        int32_t cnt[kRowBlock] = {};
        for (int64_t j = 0; j < k; ++j)
            for (int64_t b = 0; b < m; ++b) cnt[b] += std::isnan(base[b * rs + j * cs]) ? 0 : 1;
        for (int64_t b = 0; b < m; ++b) out_int[a + b] = cnt[b];
    } else if constexpr (Op == OpM::Sum || Op == OpM::Mean || Op == OpM::Std) {
        // Starting from zero settles the empty case: a row with no values, or k = 0, has sum 0.
        T sum[kRowBlock] = {};
        int32_t cnt[kRowBlock] = {};
        for (int64_t j = 0; j < k; ++j)
            for (int64_t b = 0; b < m; ++b) {
                const T e = base[b * rs + j * cs];
                const bool ok = !std::isnan(e);
                sum[b] += ok ? e : T(0);
                cnt[b] += ok ? 1 : 0;
            }
        if constexpr (Op == OpM::Sum) {
            for (int64_t b = 0; b < m; ++b) out[a + b] = sum[b];
            return;
        }
        T mean[kRowBlock];
        // A row without values divides 0 by 0 and gets the NaN it should have, with no test.
        for (int64_t b = 0; b < m; ++b) mean[b] = sum[b] / T(cnt[b]);
        if constexpr (Op == OpM::Mean) {
            for (int64_t b = 0; b < m; ++b) out[a + b] = mean[b];
            return;
        }
        // The deviations need the finished means, hence a second pass over all columns.
        T ss[kRowBlock] = {};
        for (int64_t j = 0; j < k; ++j)
            for (int64_t b = 0; b < m; ++b) {
                const T e = base[b * rs + j * cs];
                const T d = e - mean[b];
                ss[b] += std::isnan(e) ? T(0) : d * d;
            }
        // The test matters for a row without values: 0 / -1 is -0, whose square root is -0 and not
        // NaN.
        for (int64_t b = 0; b < m; ++b) out[a + b] = cnt[b] < 2 ? nan : std::sqrt(ss[b] / T(cnt[b] - 1));
    } else {
        T mn[kRowBlock], mx[kRowBlock];
        int32_t imn[kRowBlock], imx[kRowBlock];
        for (int64_t b = 0; b < m; ++b) {
            // Index -1 means no value seen yet. It is what lets the first value in, since
            // comparing with the initial NaN is false; a row of NaN keeps both markers to the end.
            mn[b] = mx[b] = nan;
            imn[b] = imx[b] = -1;
        }
        for (int64_t j = 0; j < k; ++j)
            for (int64_t b = 0; b < m; ++b) {
                const T e = base[b * rs + j * cs];
                // For the row 5, NaN, 2, 2 the minimum is replaced at columns 0 and 2 only: NaN is
                // not ok and the second 2 is not lower. The result is minimum 2 at index 2,
                // maximum 5 at index 0.
                const bool ok = !std::isnan(e);
                // the first of equal extremes is kept
                // & and | rather than && and ||: no branch in the loop
                const bool lower = ok & ((imn[b] < 0) | (e < mn[b]));
                const bool higher = ok & ((imx[b] < 0) | (e > mx[b]));
                mn[b] = lower ? e : mn[b];
                imn[b] = lower ? int32_t(j) : imn[b];
                mx[b] = higher ? e : mx[b];
                imx[b] = higher ? int32_t(j) : imx[b];
            }
        for (int64_t b = 0; b < m; ++b) {
            // For a row without values mn and mx are still NaN, so Min, Max and Range need no
            // test; the index operators check for -1. Indices are returned as T.
            if constexpr (Op == OpM::Min) out[a + b] = mn[b];
            else if constexpr (Op == OpM::Max) out[a + b] = mx[b];
            else if constexpr (Op == OpM::Range) out[a + b] = mx[b] - mn[b];
            else if constexpr (Op == OpM::ArgMin) out[a + b] = imn[b] < 0 ? nan : T(imn[b]);
            else out[a + b] = imx[b] < 0 ? nan : T(imx[b]);
        }
    }
}

template <OpM Op, class T>
void opm_blocks(const T* x, int64_t rows, int64_t k, int64_t rs, int64_t cs, T* out, int32_t* out_int) {
    // The minimum chunk is in rows and shrinks with the width to keep about 65536 elements: k = 10
    // gives 6554 rows. The inner condition avoids dividing by zero, and the + 1 keeps the chunk at
    // least 1 for very wide input.
    parallel_for(0, rows, [&](int64_t lo, int64_t hi) {
        // Blocks count from the chunk's own start and the last may be short: 600 rows are done as
        // 256, 256 and 88. The limit of kRowBlock keeps opm_rows inside its stack arrays.
        for (int64_t a = lo; a < hi; a += kRowBlock)
            opm_rows<Op>(x, a, std::min(kRowBlock, hi - a), k, rs, cs, out, out_int);
    }, kChunkCheap / (k > 0 ? k : 1) + 1);
}

// The block path turns op into a template argument. The row-by-row loop further down serves
// Median, which needs a row's values together to sort them, and any k too large for the block
// counters; both paths follow the same NaN rules and order of summation. NoNan writes out_int, the
// others out.
template <class T>
void apply_opm(OpM op, const T* x, int64_t rows, int64_t k, int64_t rs, int64_t cs, T* out,
               int32_t* out_int) {
    // the column counter of the blocks is an int32
    if (k < (int64_t(1) << 31)) {
        switch (op) {
            case OpM::Sum: return opm_blocks<OpM::Sum>(x, rows, k, rs, cs, out, out_int);
            case OpM::Mean: return opm_blocks<OpM::Mean>(x, rows, k, rs, cs, out, out_int);
            case OpM::Std: return opm_blocks<OpM::Std>(x, rows, k, rs, cs, out, out_int);
            case OpM::Min: return opm_blocks<OpM::Min>(x, rows, k, rs, cs, out, out_int);
            case OpM::Max: return opm_blocks<OpM::Max>(x, rows, k, rs, cs, out, out_int);
            case OpM::Range: return opm_blocks<OpM::Range>(x, rows, k, rs, cs, out, out_int);
            case OpM::ArgMin: return opm_blocks<OpM::ArgMin>(x, rows, k, rs, cs, out, out_int);
            case OpM::ArgMax: return opm_blocks<OpM::ArgMax>(x, rows, k, rs, cs, out, out_int);
            case OpM::NoNan: return opm_blocks<OpM::NoNan>(x, rows, k, rs, cs, out, out_int);
            // Leaves the switch and goes on to the row-by-row loop.
            case OpM::Median: break;
        }
    }
    const T nan = nan_of<T>();
    parallel_for(0, rows, [&](int64_t lo, int64_t hi) {
        // Allocated once per chunk and reused by its rows, so concurrent chunks don't share it.
        // With k places it holds a row even when none of it is NaN.
        std::vector<T> scratch(op == OpM::Median ? static_cast<size_t>(k) : 0);
        for (int64_t i = lo; i < hi; ++i) {
            const T* row = x + i * rs;
            switch (op) {
                case OpM::Sum:
                case OpM::Mean:
                case OpM::Std: {
                    T sum = T(0);
                    int64_t cnt = 0;
                    for (int64_t j = 0; j < k; ++j) {
                        const T e = row[j * cs];
                        if (!std::isnan(e)) { sum += e; ++cnt; }
                    }
                    // These breaks leave the switch, not the loop over rows, so the next row
                    // follows.
                    if (op == OpM::Sum) { out[i] = sum; break; }
                    const T mean = sum / T(cnt);
                    if (op == OpM::Mean) { out[i] = mean; break; }
                    if (cnt < 2) { out[i] = nan; break; }
                    T ss = T(0);
                    for (int64_t j = 0; j < k; ++j) {
                        const T e = row[j * cs];
                        if (!std::isnan(e)) { const T d = e - mean; ss += d * d; }
                    }
                    out[i] = std::sqrt(ss / T(cnt - 1));
                    break;
                }
                case OpM::Min:
                case OpM::Max:
                case OpM::Range:
                case OpM::ArgMin:
                case OpM::ArgMax: {
                    T mn = nan, mx = nan;
                    int64_t imn = -1, imx = -1;
                    for (int64_t j = 0; j < k; ++j) {
                        const T e = row[j * cs];
                        if (std::isnan(e)) continue;
                        // The index test comes first because mn is still NaN at the first value
                        // and e < mn would be false.
                        if (imn < 0 || e < mn) { mn = e; imn = j; }
                        if (imx < 0 || e > mx) { mx = e; imx = j; }
                    }
                    if (op == OpM::Min) out[i] = mn;
                    else if (op == OpM::Max) out[i] = mx;
                    else if (op == OpM::Range) out[i] = mx - mn;
                    else if (op == OpM::ArgMin) out[i] = imn < 0 ? nan : T(imn);
                    else out[i] = imx < 0 ? nan : T(imx);
                    break;
                }
                case OpM::Median: {
                    int64_t cnt = 0;
                    for (int64_t j = 0; j < k; ++j) {
                        const T e = row[j * cs];
                        // NaN has to be dropped before the sort: it breaks the strict ordering
                        // std::sort requires.
                        if (!std::isnan(e)) scratch[cnt++] = e;
                    }
                    if (cnt == 0) { out[i] = nan; break; }
                    // Only the first cnt places belong to this row; those after them may hold
                    // values of an earlier one.
                    std::sort(scratch.begin(), scratch.begin() + cnt);
                    // The two middle positions coincide for an odd count: cnt = 5 gives 2 and 2,
                    // cnt = 4 gives 1 and 2. The row 4, 1, 3, 2 thus gives (2 + 3) / 2 = 2.5.
                    const T lo_v = scratch[(cnt - 1) / 2], hi_v = scratch[cnt / 2];
                    out[i] = (cnt % 2) ? lo_v : (lo_v + hi_v) / T(2);
                    break;
                }
                case OpM::NoNan: {
                    int32_t cnt = 0;
                    for (int64_t j = 0; j < k; ++j) cnt += std::isnan(row[j * cs]) ? 0 : 1;
                    out_int[i] = cnt;
                    break;
                }
            }
        }
    }, op == OpM::Median ? kChunkCostly : kChunkCheap / (k > 0 ? k : 1) + 1);
}

// Bit i of the bitmap, lowest bit of each byte first, is 1 where src[i] is valid. The offset
// applies to both src and bits, while dst is written from 0; n_bytes is the size of bits.
template <class T>
void nulls_to_nan(const T* src, const uint8_t* bits, int64_t n_bytes, int64_t offset, int64_t length, T* dst) {
    src += offset;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    // blocks of 8 values share one byte of validity (two when `offset` is unaligned);
    // a block without nulls is a plain copy
    parallel_for(0, (length + 7) / 8, [&](int64_t lo, int64_t hi) {
        for (int64_t blk = lo; blk < hi; ++blk) {
            // With offset = 5, block 1 starts at value 8, so its first bit is 13: byte 1, shift 5.
            // Three bits come from byte 1 and five from byte 2.
            const int64_t i0 = blk * 8, b0 = offset + i0, byte = b0 >> 3, shift = b0 & 7;
            unsigned word = bits[byte];
            // The second byte is read only if the bitmap has one; otherwise the upper bits of the
            // mask are 0.
            if (shift && byte + 1 < n_bytes) word |= unsigned(bits[byte + 1]) << 8;
            const unsigned mask = (word >> shift) & 0xFFu;
            // The last block may be short: length 20 makes three blocks, the last with 4 values.
            // Mask bits beyond m are not used to pick values; they can only decide which of the
            // two equivalent loops runs.
            const int64_t m = std::min<int64_t>(8, length - i0);
            if (mask == 0xFFu) {
                for (int64_t j = 0; j < m; ++j) dst[i0 + j] = src[i0 + j];
            } else {
                for (int64_t j = 0; j < m; ++j) dst[i0 + j] = (mask >> j) & 1u ? src[i0 + j] : nan;
            }
        }
    }, 1 << 13);
}

// The templates are defined in this source file, so other translation units can link only to the
// types instantiated here; a further type needs a line for each of the four functions.
template void nulls_to_nan<float>(const float*, const uint8_t*, int64_t, int64_t, int64_t, float*);
template void nulls_to_nan<double>(const double*, const uint8_t*, int64_t, int64_t, int64_t, double*);
template void apply_op1<float>(Op1, const float*, float*, int32_t*, int64_t, const double*);
template void apply_op1<double>(Op1, const double*, double*, int32_t*, int64_t, const double*);
template void apply_op3<float>(Op3, const float*, const float*, const float*, float*, int64_t, double, double);
template void apply_op3<double>(Op3, const double*, const double*, const double*, double*, int64_t, double, double);
template void apply_opm<float>(OpM, const float*, int64_t, int64_t, int64_t, int64_t, float*, int32_t*);
template void apply_opm<double>(OpM, const double*, int64_t, int64_t, int64_t, int64_t, double*, int32_t*);

}  // namespace unary
}  // namespace kestrova
