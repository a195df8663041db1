// Lane types: the arithmetic of one, four or eight doubles side by side, for code written
// once over a lane type L and instantiated at each width.
//
// Every type gives the same operations with the same IEEE results lane for lane, so code
// written over them gives the same bits at every width (no fused multiply-adds: the
// build turns contraction off). Arithmetic is the plain operators (+ - * /), which
// double, the four-lane vector and the AVX-512 register all take. The rest:
//   V, M                     a value per lane, a truth per lane
//   kWidth                   the lanes
//   load(p), store(p, v)     kWidth doubles
//   load<Masked>(p, mask)    kWidth values (float or double) as doubles, NaN where the
//                            mask byte is 0 (Masked: a mask is given)
//   put(out, v, stream)      kWidth values rounded to float (stream: past the caches;
//                            out must then be 32-byte aligned)
//   gather(base, at, j)      base[at[k] + j] (float or double) as doubles, lane k from
//                            its own run of rows
//   scatter(base, at, j, v)  base[at[k] + j] = v rounded to float, for every lane k
//   rows, put_rows           (Four, Eight) gather and scatter of eight steps at once
//   splat(d)
//   lt le eq ge gt (ordered: false with a NaN), ne (true with a NaN)
//   both(a, b), either(a, b), but(a, b) (a and not b), any(m), all(m)
//   sel(m, yes, no), sqrt(v), abs(v)
//   lookup(table, n, last)   table[min(int(n), last)] for every lane
// Four is what the compiler builds at the level of the code that inlines it (baseline,
// AVX2 or AVX-512 through cpu::dispatch); Eight is AVX-512 with DQ, VL and BW, and only
// code built for that target (KS_WIDE_TARGET) may use it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "kestrova/cpu_features.hpp"
#ifdef KESTROVA_X86_LEVELS
#include <immintrin.h>
#endif

namespace kestrova::lanes {

#define KS_LANE KS_ALWAYS_INLINE static inline

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"  // the lane helpers are inlined, never called across objects

// The compares and selects of double and of the compiler's vectors: its operators.
template <class Value, class Truth>
struct Operators {
    using V = Value;
    using M = Truth;
    KS_LANE M lt(V a, V b) { return a < b; }
    KS_LANE M le(V a, V b) { return a <= b; }
    KS_LANE M eq(V a, V b) { return a == b; }
    KS_LANE M ge(V a, V b) { return a >= b; }
    KS_LANE M gt(V a, V b) { return a > b; }
    KS_LANE M ne(V a, V b) { return a != b; }
    KS_LANE M both(M a, M b) { return a & b; }
    KS_LANE M either(M a, M b) { return a | b; }
    KS_LANE V sel(M m, V yes, V no) { return m ? yes : no; }
};

struct One : Operators<double, bool> {
    static constexpr int kWidth = 1;
    KS_LANE V load(const double* p) { return *p; }
    KS_LANE void store(double* p, V v) { *p = v; }
    template <bool Masked, class In>
    KS_LANE V load(const In* p, const uint8_t* mask) {
        return Masked && !*mask ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(*p);
    }
    KS_LANE void put(float* out, V v, bool) { *out = static_cast<float>(v); }
    template <class In>
    KS_LANE V gather(const In* base, const int64_t* at, int64_t j) {
        return static_cast<double>(base[at[0] + j]);
    }
    KS_LANE void scatter(float* base, const int64_t* at, int64_t j, V v) { base[at[0] + j] = static_cast<float>(v); }
    KS_LANE V splat(double d) { return d; }
    KS_LANE M but(M a, M b) { return a & !b; }
    KS_LANE bool any(M m) { return m; }
    KS_LANE bool all(M m) { return m; }
    KS_LANE V abs(V v) { return std::fabs(v); }
    KS_LANE V sqrt(V v) { return std::sqrt(v); }
    KS_LANE V lookup(const double* table, V n, int64_t last) {
        return table[std::min<int64_t>(static_cast<int64_t>(n), last)];
    }
};

// Four lanes as the compiler's vectors, with selects in place of branches (it does not
// turn the scalar form into vector code by itself).
typedef double FourValues __attribute__((vector_size(32)));
typedef int64_t FourTruths __attribute__((vector_size(32)));
typedef float FourFloats __attribute__((vector_size(16)));
typedef int64_t TwoTruths __attribute__((vector_size(16)));
typedef double TwoValues __attribute__((vector_size(16)));
struct Four : Operators<FourValues, FourTruths> {
    static constexpr int kWidth = 4;
    KS_LANE V load(const double* p) {
        V v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    KS_LANE void store(double* p, V v) { std::memcpy(p, &v, sizeof v); }
    template <bool Masked, class In>
    KS_LANE V load(const In* p, const uint8_t* mask) {
        double d[4];
        for (int j = 0; j < 4; ++j) d[j] = static_cast<double>(p[j]);
        if (Masked)
            for (int j = 0; j < 4; ++j) d[j] = mask[j] ? d[j] : std::numeric_limits<double>::quiet_NaN();
        return load(d);
    }
    KS_LANE void put(float* out, V v, bool) {
        double w[4];
        store(w, v);
        for (int j = 0; j < 4; ++j) out[j] = static_cast<float>(w[j]);
    }
    template <class In>
    KS_LANE V gather(const In* base, const int64_t* at, int64_t j) {
        double d[4];
        for (int k = 0; k < 4; ++k) d[k] = static_cast<double>(base[at[k] + j]);
        return load(d);
    }
    KS_LANE void scatter(float* base, const int64_t* at, int64_t j, V v) {
        double w[4];
        store(w, v);
        for (int k = 0; k < 4; ++k) base[at[k] + j] = static_cast<float>(w[k]);
    }
    KS_LANE V splat(double d) { return V{d, d, d, d}; }
    KS_LANE M but(M a, M b) { return a & ~b; }
    // Lanes 2h and 2h + 1 of m.
    KS_LANE TwoTruths half(M m, int h) {
        TwoTruths t;
        std::memcpy(&t, reinterpret_cast<const char*>(&m) + 16 * h, sizeof t);
        return t;
    }
#ifdef __SSE2__
    // The halves folded into one pair and its sign bits read at once (movmskpd: SSE2, so
    // every level). Read lane by lane, as the compiler does otherwise, a test takes about
    // three times the instructions, and the steps ask several a vector.
    KS_LANE int pair_signs(TwoTruths t) { return __builtin_ia32_movmskpd((TwoValues)t); }
    KS_LANE bool any(M m) { return pair_signs(half(m, 0) | half(m, 1)) != 0; }
    KS_LANE bool all(M m) { return pair_signs(half(m, 0) & half(m, 1)) == 3; }
#else
    KS_LANE bool any(M m) { return m[0] | m[1] | m[2] | m[3]; }
    KS_LANE bool all(M m) { return m[0] & m[1] & m[2] & m[3]; }
#endif
    KS_LANE V abs(V v) { return (V)((FourTruths)v & ~(FourTruths{1, 1, 1, 1} << 63)); }
    KS_LANE V sqrt(V v) {
        double d[4];
        store(d, v);
        for (int j = 0; j < 4; ++j) d[j] = std::sqrt(d[j]);
        return load(d);
    }
    KS_LANE V lookup(const double* table, V n, int64_t last) {
        V f;
        for (int j = 0; j < 4; ++j) f[j] = table[std::min<int64_t>(static_cast<int64_t>(n[j]), last)];
        return f;
    }
    // Eight rows of each lane's run at once, as Eight's: two loads a lane, turned as two
    // 4 x 4 blocks (the compiler's shuffles, which it builds at the level of the caller).
    template <class In>
    KS_LANE void rows(const In* base, const int64_t* at, int64_t j, V (&r)[8]) {
        V lo[4], hi[4];
        for (int k = 0; k < 4; ++k) {
            lo[k] = load_values(base + at[k] + j);
            hi[k] = load_values(base + at[k] + j + 4);
        }
        turn(lo);
        turn(hi);
        for (int t = 0; t < 4; ++t) {
            r[t] = lo[t];
            r[t + 4] = hi[t];
        }
    }
    KS_LANE void put_rows(float* base, const int64_t* at, int64_t j, const V (&r)[8], int n) {
        V lo[4] = {r[0], r[1], r[2], r[3]}, hi[4] = {r[4], r[5], r[6], r[7]};
        turn(lo);
        turn(hi);
        for (int k = 0; k < n; ++k) {
            const FourFloats a = __builtin_convertvector(lo[k], FourFloats), b = __builtin_convertvector(hi[k], FourFloats);
            std::memcpy(base + at[k] + j, &a, sizeof a);
            std::memcpy(base + at[k] + j + 4, &b, sizeof b);
        }
    }
    KS_LANE V load_values(const float* p) {
        FourFloats f;
        std::memcpy(&f, p, sizeof f);
        return __builtin_convertvector(f, V);
    }
    KS_LANE V load_values(const double* p) { return load(p); }
    // The 4 x 4 matrix of the vectors a transposed in place.
    KS_LANE void turn(V (&a)[4]) {
        const V t0 = __builtin_shuffle(a[0], a[1], M{0, 4, 2, 6}), t1 = __builtin_shuffle(a[0], a[1], M{1, 5, 3, 7});
        const V t2 = __builtin_shuffle(a[2], a[3], M{0, 4, 2, 6}), t3 = __builtin_shuffle(a[2], a[3], M{1, 5, 3, 7});
        a[0] = __builtin_shuffle(t0, t2, M{0, 1, 4, 5});
        a[1] = __builtin_shuffle(t1, t3, M{0, 1, 4, 5});
        a[2] = __builtin_shuffle(t0, t2, M{2, 3, 6, 7});
        a[3] = __builtin_shuffle(t1, t3, M{2, 3, 6, 7});
    }
};

#ifdef KESTROVA_X86_LEVELS
#define KS_WIDE_TARGET __attribute__((target("avx512f,avx512dq,avx512vl,avx512bw")))
#define KS_WIDE_LANE KS_WIDE_TARGET KS_LANE

// Eight lanes in AVX-512 registers, truths in mask registers. The compiler does not widen
// the four-lane form to this by itself: it splits compares of eight doubles into scalars.
struct Eight {
    using V = __m512d;
    using M = __mmask8;
    static constexpr int kWidth = 8;
    KS_WIDE_LANE V load(const double* p) { return _mm512_loadu_pd(p); }
    KS_WIDE_LANE void store(double* p, V v) { _mm512_storeu_pd(p, v); }
    KS_WIDE_LANE V load_values(const float* p) { return _mm512_cvtps_pd(_mm256_loadu_ps(p)); }
    KS_WIDE_LANE V load_values(const double* p) { return _mm512_loadu_pd(p); }
    template <bool Masked, class In>
    KS_WIDE_LANE V load(const In* p, const uint8_t* mask) {
        const V v = load_values(p);
        if (!Masked) return v;
        uint64_t bytes;
        std::memcpy(&bytes, mask, sizeof bytes);
        const __mmask8 keep = _mm512_test_epi64_mask(
            _mm512_cvtepu8_epi64(_mm_cvtsi64_si128(static_cast<long long>(bytes))), _mm512_set1_epi64(0xff));
        return _mm512_mask_blend_pd(keep, _mm512_set1_pd(std::numeric_limits<double>::quiet_NaN()), v);
    }
    // Streamed, no line of the result is read for the store, and none of the rows a later
    // step reads is pushed out of the caches for it.
    KS_WIDE_LANE void put(float* out, V v, bool stream) {
        if (stream)
            _mm256_stream_ps(out, _mm512_cvtpd_ps(v));
        else
            _mm256_storeu_ps(out, _mm512_cvtpd_ps(v));
    }
    // The rows of the lanes are read and written one at a time, not by the gather and
    // scatter instructions: on processors whose microcode guards those against a leak of
    // gathered data (many AVX-512 servers, the machine these kernels are timed on among
    // them), each waits for the loads before it, a trip to memory at every step of a loop
    // that streams its rows. lookup reads its table the same way.
    template <class In>
    KS_WIDE_LANE V gather(const In* base, const int64_t* at, int64_t j) {
        const In* p = base + j;
        return _mm512_setr_pd(static_cast<double>(p[at[0]]), static_cast<double>(p[at[1]]),
                              static_cast<double>(p[at[2]]), static_cast<double>(p[at[3]]),
                              static_cast<double>(p[at[4]]), static_cast<double>(p[at[5]]),
                              static_cast<double>(p[at[6]]), static_cast<double>(p[at[7]]));
    }
    KS_WIDE_LANE void scatter(float* base, const int64_t* at, int64_t j, V v) {
        alignas(32) float w[8];
        _mm256_store_ps(w, _mm512_cvtpd_ps(v));
        float* p = base + j;
        for (int k = 0; k < 8; ++k) p[at[k]] = w[k];
    }
    // Eight rows of each lane's run at once: rows[t] the values base[at[k] + j + t] of the
    // lanes k, one load a lane, turned (a lane's rows lie side by side, a step's across the
    // lanes); put_rows the other way, rows[t] rounded to float into base[at[k] + j + t] for
    // the lanes k < n.
    KS_WIDE_LANE void rows(const float* base, const int64_t* at, int64_t j, V (&r)[8]) {
        for (int k = 0; k < 8; ++k) r[k] = _mm512_cvtps_pd(_mm256_loadu_ps(base + at[k] + j));
        turn(r);
    }
    KS_WIDE_LANE void rows(const double* base, const int64_t* at, int64_t j, V (&r)[8]) {
        for (int k = 0; k < 8; ++k) r[k] = _mm512_loadu_pd(base + at[k] + j);
        turn(r);
    }
    KS_WIDE_LANE void put_rows(float* base, const int64_t* at, int64_t j, const V (&r)[8], int n) {
        V a[8];
        for (int t = 0; t < 8; ++t) a[t] = r[t];
        turn(a);
        for (int k = 0; k < n; ++k) _mm256_storeu_ps(base + at[k] + j, _mm512_cvtpd_ps(a[k]));
    }
    // The 8 x 8 matrix of the vectors a transposed in place.
    KS_WIDE_LANE void turn(__m512d (&a)[8]) {
        const __m512d t0 = _mm512_unpacklo_pd(a[0], a[1]), t1 = _mm512_unpackhi_pd(a[0], a[1]);
        const __m512d t2 = _mm512_unpacklo_pd(a[2], a[3]), t3 = _mm512_unpackhi_pd(a[2], a[3]);
        const __m512d t4 = _mm512_unpacklo_pd(a[4], a[5]), t5 = _mm512_unpackhi_pd(a[4], a[5]);
        const __m512d t6 = _mm512_unpacklo_pd(a[6], a[7]), t7 = _mm512_unpackhi_pd(a[6], a[7]);
        const __m512d u0 = _mm512_shuffle_f64x2(t0, t2, 0x88), u1 = _mm512_shuffle_f64x2(t1, t3, 0x88);
        const __m512d u2 = _mm512_shuffle_f64x2(t0, t2, 0xdd), u3 = _mm512_shuffle_f64x2(t1, t3, 0xdd);
        const __m512d u4 = _mm512_shuffle_f64x2(t4, t6, 0x88), u5 = _mm512_shuffle_f64x2(t5, t7, 0x88);
        const __m512d u6 = _mm512_shuffle_f64x2(t4, t6, 0xdd), u7 = _mm512_shuffle_f64x2(t5, t7, 0xdd);
        a[0] = _mm512_shuffle_f64x2(u0, u4, 0x88);
        a[1] = _mm512_shuffle_f64x2(u1, u5, 0x88);
        a[2] = _mm512_shuffle_f64x2(u2, u6, 0x88);
        a[3] = _mm512_shuffle_f64x2(u3, u7, 0x88);
        a[4] = _mm512_shuffle_f64x2(u0, u4, 0xdd);
        a[5] = _mm512_shuffle_f64x2(u1, u5, 0xdd);
        a[6] = _mm512_shuffle_f64x2(u2, u6, 0xdd);
        a[7] = _mm512_shuffle_f64x2(u3, u7, 0xdd);
    }
    KS_WIDE_LANE V splat(double d) { return _mm512_set1_pd(d); }
    KS_WIDE_LANE M lt(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
    KS_WIDE_LANE M le(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_LE_OQ); }
    KS_WIDE_LANE M eq(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ); }
    KS_WIDE_LANE M ge(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_GE_OQ); }
    KS_WIDE_LANE M gt(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
    KS_WIDE_LANE M ne(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_NEQ_UQ); }
    KS_WIDE_LANE M both(M a, M b) { return a & b; }
    KS_WIDE_LANE M either(M a, M b) { return a | b; }
    KS_WIDE_LANE M but(M a, M b) { return a & static_cast<M>(~b); }
    KS_WIDE_LANE bool any(M m) { return m != 0; }
    KS_WIDE_LANE bool all(M m) { return m == 0xff; }
    KS_WIDE_LANE V sel(M m, V yes, V no) { return _mm512_mask_blend_pd(m, no, yes); }
    KS_WIDE_LANE V sqrt(V v) { return _mm512_sqrt_pd(v); }
    KS_WIDE_LANE V abs(V v) { return _mm512_abs_pd(v); }
    KS_WIDE_LANE V lookup(const double* table, V n, int64_t last) {
        alignas(64) int64_t at[8];
        _mm512_store_si512(at, _mm512_min_epi64(_mm512_cvttpd_epi64(n), _mm512_set1_epi64(last)));
        return _mm512_setr_pd(table[at[0]], table[at[1]], table[at[2]], table[at[3]], table[at[4]], table[at[5]],
                              table[at[6]], table[at[7]]);
    }
};
#endif

#pragma GCC diagnostic pop

}  // namespace kestrova::lanes
