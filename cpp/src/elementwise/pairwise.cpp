// The one elementwise driver of the pairwise operators and the table from operator
// names to their functors; every functor is instantiated for float and double only, the
// binding choosing one from the operands' dtype.
#include "kestrova/pairwise.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "kestrova/bits.hpp"
#include "kestrova/cpu_features.hpp"
#include "kestrova/names.hpp"
#include "kestrova/pool.hpp"

namespace kestrova {
namespace pairwise {
namespace {

// c ? a : b of two values computed already, by their bits: the compiler keeps no branch
// (an ordered comparison or a conversion to an integer may trap, so it would not move
// one out of a branch into vector code).
KS_INLINE double pick(bool c, double a, double b) {
    const uint64_t m = uint64_t(0) - uint64_t(c);
    return double_of((bits_of(a) & m) | (bits_of(b) & ~m));
}
KS_INLINE float pick(bool c, float a, float b) {
    const uint32_t m = uint32_t(0) - uint32_t(c);
    return float_of((bits_of(a) & m) | (bits_of(b) & ~m));
}

// One lane of numpy's float32 divmod (the floor quotient for Floor, else the remainder)
// without a branch, valid where x / y in double is finite and under 2^29 in magnitude
// (else *slow is set, and np_divmod redoes the lane). fmod's result is exactly
// representable, so any exact method gives its bits: with q the truncated quotient,
// q * y (24 + 29 bits) and x - q * y (a multiple of the finer unit of x and y, under
// 2|y|) are exact in double, and a q one off (a rounded quotient whose true value lies
// just below an integer) is mended by one step of |y|. numpy's steps from the remainder
// on are then taken in float, in its order.
template <bool Floor>
KS_INLINE float divmod_lane(float x, float y, int* slow) {
    const double dx = x, dy = y;
    const double qd = dx / dy;
    const bool fast = std::fabs(qd) < 0x1p29;
    *slow |= !fast;
    const double q = static_cast<double>(static_cast<int32_t>(pick(fast, qd, 0.0)));
    const double ay = std::fabs(dy);
    const bool xpos = x > 0;
    const double r0 = dx - q * dy;
    const double step = pick(xpos, ay, -ay);  // towards the sign of x
    const double up = r0 + step, down = r0 - step;
    const bool over = (xpos & (r0 < 0)) | (!xpos & (r0 > 0));
    const bool under = std::fabs(r0) >= ay;
    const double r = pick(over, up, pick(under, down, r0));
    float fm = pick(r == 0, std::copysign(0.0f, x), static_cast<float>(r));
    fm = pick(q == 0, x, fm);  // |x| < |y|, an infinite y included
    const bool nonzero = fm != 0;
    const bool flip = nonzero & ((y < 0) != (fm < 0));
    if (!Floor) return pick(nonzero, pick(flip, fm + y, fm), std::copysign(0.0f, y));
    const float div0 = (x - fm) / y;
    const float div = pick(flip, div0 - 1.0f, div0);
    // floor(div), snapped: through int32 below 2^23, where a float may have a fraction
    const bool small = std::fabs(div) < 0x1p23f;
    const float t = static_cast<float>(static_cast<int32_t>(pick(small, div, 0.0f)));
    const float floor0 = pick(small, pick(t > div, t - 1.0f, t), div);
    const float floored = pick(div - floor0 > 0.5f, floor0 + 1.0f, floor0);
    return pick(div != 0, floored, std::copysign(0.0f, x / y));
}

template <bool Floor>
KS_INLINE void divmod_loop(const float* a, const float* b, float* out, int64_t m) {
    int slow = 0;
    for (int64_t i = 0; i < m; ++i) out[i] = divmod_lane<Floor>(a[i], b[i], &slow);
    if (!slow) return;
    for (int64_t i = 0; i < m; ++i) {
        if (std::fabs(double(a[i]) / double(b[i])) < 0x1p29) continue;
        out[i] = Floor ? np_floor_divide(a[i], b[i]) : np_remainder(a[i], b[i]);
    }
}

using DivmodLoop = void (*)(const float*, const float*, float*, int64_t);

// Built for AVX-512, AVX2 and the baseline: the same IEEE operations in the same order
// (no fused multiply-adds), so every build gives the same bits.
#define KS_DIVMOD_BUILD(suffix, attr)                                                                  \
    attr void floor_##suffix(const float* a, const float* b, float* out, int64_t m) {                  \
        divmod_loop<true>(a, b, out, m);                                                              \
    }                                                                                                 \
    attr void mod_##suffix(const float* a, const float* b, float* out, int64_t m) {                    \
        divmod_loop<false>(a, b, out, m);                                                             \
    }

#ifdef KESTROVA_X86_LEVELS
KS_DIVMOD_BUILD(avx512, __attribute__((target("avx512f,avx512dq,avx512vl"))))
KS_DIVMOD_BUILD(avx2, __attribute__((target("avx2"))))
#endif
KS_DIVMOD_BUILD(base, )

struct DivmodLoops {
    DivmodLoop floor, mod;
};

DivmodLoops divmod_loops() {
#ifdef KESTROVA_X86_LEVELS
    if (cpu::has(cpu::kAvx512Skx)) return DivmodLoops{floor_avx512, mod_avx512};
    if (cpu::has(cpu::kAvx2)) return DivmodLoops{floor_avx2, mod_avx2};
#endif
    return DivmodLoops{floor_base, mod_base};
}

// Functors with a block form (kBlocks true) run block by block.
template <class G, class = void>
struct blocked : std::false_type {};
template <class G>
struct blocked<G, std::enable_if_t<G::kBlocks>> : std::true_type {};

// Runs F<T> over the operands into out. The three shapes (array/array, array/number,
// number/array) are separate loops so that each one vectorises.
template <template <class> class F, class T>
void run_typed(const T* pa, const T* pb, T na, T nb, void* out_data, int64_t n, const Params& params) {
    using Out = typename F<T>::Out;
    Out* out = static_cast<Out*>(out_data);
    const F<T> f{params};
    if constexpr (blocked<F<T>>::value) {
        parallel_for(0, n, [&](int64_t lo, int64_t hi) {
            for (int64_t i = lo; i < hi; i += kBlock)
                f.block(pa ? pa + i : nullptr, pb ? pb + i : nullptr, na, nb, out + i, std::min(kBlock, hi - i));
        }, 1 << 15);
        return;
    }
    parallel_for(0, n, [&](int64_t lo, int64_t hi) {
        if (pa && pb) {
            for (int64_t i = lo; i < hi; ++i) out[i] = f(pa[i], pb[i]);
        } else if (pa) {
            for (int64_t i = lo; i < hi; ++i) out[i] = f(pa[i], nb);
        } else {
            for (int64_t i = lo; i < hi; ++i) out[i] = f(na, pb[i]);
        }
    }, 1 << 15);
}

template <template <class> class F>
constexpr Kernel run() {
    using Out = typename F<double>::Out;
    constexpr OutKind out = std::is_same<Out, int32_t>::value  ? OutKind::i32
                            : std::is_same<Out, double>::value ? OutKind::working
                                                               : OutKind::f32;
    return Kernel{out, &run_typed<F, float>, &run_typed<F, double>};
}

template <class Tr0, class Tr1, class Join, class Outer>
constexpr Kernel blend() { return run<Blend<Tr0, Tr1, Join, Outer>::template F>(); }

template <char X, char J, char Y>
constexpr Kernel three() { return run<Three<X, J, Y>::template F>(); }

const std::unordered_map<std::string, Kernel>& table() {
    static const std::unordered_map<std::string, Kernel> t = {
        {"add", run<Arith<'+'>::F>()},
        {"dif", run<Arith<'-'>::F>()},
        {"mul", run<Arith<'*'>::F>()},
        {"gap", run<Arith<'g'>::F>()},
        {"div", run<GuardedDiv<false>::F>()},
        {"ddiv", run<GuardedDiv<true>::F>()},
        {"mod", run<Mod>()},
        {"min", run<Extremum<false>::F>()},
        {"max", run<Extremum<true>::F>()},
        {"ret", run<Ret>()},
        {"log_ret", run<LogRet>()},
        {"rsiv", run<Rsiv>()},
        {"cmp", run<Compare<'>'>::F>()},
        {"gt", run<Compare<'>'>::F>()},
        {"lt", run<Compare<'<'>::F>()},
        {"ge", run<Compare<'G'>::F>()},
        {"le", run<Compare<'L'>::F>()},
        {"eq", run<Compare<'='>::F>()},
        {"_and", run<Logic<'&', false>::F>()},
        {"_or", run<Logic<'|', false>::F>()},
        {"_xor", run<Logic<'^', false>::F>()},
        {"sand", run<Logic<'&', true>::F>()},
        {"sor", run<Logic<'|', true>::F>()},
        {"sxor", run<Logic<'^', true>::F>()},
        // blends
        {"amean_v", blend<Ident, Ident, JoinAdd, OuterNone>()},
        {"gmean_v", run<GMean>()},
        {"hmean_v", run<Harmonic<false, false>::F>()},
        {"logmean_v", blend<LogAbs, LogAbs, JoinAdd, OuterNone>()},
        {"invmean_v", blend<Inv, Inv, JoinAdd, OuterNone>()},
        {"sqrtmean_v", blend<SqrtAbs, SqrtAbs, JoinAdd, OuterSquare>()},
        {"powmean_v", blend<Square, Square, JoinAdd, OuterRoot>()},
        {"absmean_v", blend<Abs, Abs, JoinAdd, OuterNone>()},
        {"negpos_v", blend<CutPos, CutNeg, JoinAdd, OuterNone>()},
        {"posneg_v", blend<CutNeg, CutPos, JoinAdd, OuterNone>()},
        {"ameant_v", blend<Ident, Ident, JoinDif, OuterNone>()},
        {"hmeant_v", run<Harmonic<true, false>::F>()},
        {"logmeant_v", blend<LogAbs, LogAbs, JoinDif, OuterNone>()},
        {"invmeant_v", blend<Inv, Inv, JoinDif, OuterNone>()},
        {"sqrtmeant_v", blend<SqrtAbs, SqrtAbs, JoinDif, OuterSquare>()},
        {"powmeant_v", blend<Square, Square, JoinGap, OuterRoot>()},
        {"absmeant_v", blend<Abs, Abs, JoinDif, OuterNone>()},
        {"negpost_v", blend<CutPos, CutNeg, JoinDif, OuterNone>()},
        {"posnegt_v", blend<CutNeg, CutPos, JoinDif, OuterNone>()},
        {"ameang_v", blend<Ident, Ident, JoinGap, OuterNone>()},
        {"hmeang_v", run<Harmonic<true, true>::F>()},
        {"logmeang_v", blend<LogAbs, LogAbs, JoinGap, OuterNone>()},
        {"invmeang_v", blend<Inv, Inv, JoinGap, OuterNone>()},
        {"absmeang_v", blend<Abs, Abs, JoinGap, OuterNone>()},
        {"negposg_v", blend<CutPos, CutNeg, JoinGap, OuterNone>()},
        {"posnegg_v", blend<CutNeg, CutPos, JoinGap, OuterNone>()},
        {"addss_v", blend<Sin, Sin, JoinAdd, OuterNone>()},
        {"addcc_v", blend<Cos, Cos, JoinAdd, OuterNone>()},
        {"addsc_v", blend<Sin, Cos, JoinAdd, OuterNone>()},
        {"addcs_v", blend<Cos, Sin, JoinAdd, OuterNone>()},
        {"difss_v", blend<Sin, Sin, JoinDif, OuterNone>()},
        {"difcc_v", blend<Cos, Cos, JoinDif, OuterNone>()},
        {"difsc_v", blend<Sin, Cos, JoinDif, OuterNone>()},
        {"difcs_v", blend<Cos, Sin, JoinDif, OuterNone>()},
        {"gapss_v", blend<Sin, Sin, JoinGap, OuterNone>()},
        {"gapcc_v", blend<Cos, Cos, JoinGap, OuterNone>()},
        {"gapsc_v", blend<Sin, Cos, JoinGap, OuterNone>()},
        {"gapcs_v", blend<Cos, Sin, JoinGap, OuterNone>()},
        // three-letter codes: ratios
        {"oda", three<'o', 'd', 'a'>()}, {"odt", three<'o', 'd', 't'>()}, {"odg", three<'o', 'd', 'g'>()},
        {"mda", three<'m', 'd', 'a'>()}, {"mdt", three<'m', 'd', 't'>()}, {"mdg", three<'m', 'd', 'g'>()},
        {"adm", three<'a', 'd', 'm'>()}, {"tdm", three<'t', 'd', 'm'>()}, {"gdm", three<'g', 'd', 'm'>()},
        {"adt", three<'a', 'd', 't'>()}, {"adg", three<'a', 'd', 'g'>()}, {"tda", three<'t', 'd', 'a'>()},
        {"gda", three<'g', 'd', 'a'>()}, {"odn", three<'o', 'd', 'n'>()}, {"odx", three<'o', 'd', 'x'>()},
        {"ndo", three<'n', 'd', 'o'>()}, {"xdo", three<'x', 'd', 'o'>()}, {"mdn", three<'m', 'd', 'n'>()},
        {"mdx", three<'m', 'd', 'x'>()}, {"adn", three<'a', 'd', 'n'>()}, {"adx", three<'a', 'd', 'x'>()},
        {"tdn", three<'t', 'd', 'n'>()}, {"tdx", three<'t', 'd', 'x'>()}, {"gdn", three<'g', 'd', 'n'>()},
        {"gdx", three<'g', 'd', 'x'>()}, {"ndm", three<'n', 'd', 'm'>()}, {"xdm", three<'x', 'd', 'm'>()},
        {"nda", three<'n', 'd', 'a'>()}, {"xda", three<'x', 'd', 'a'>()}, {"ndt", three<'n', 'd', 't'>()},
        {"xdt", three<'x', 'd', 't'>()}, {"ndg", three<'n', 'd', 'g'>()}, {"xdg", three<'x', 'd', 'g'>()},
        {"ndx", three<'n', 'd', 'x'>()}, {"xdn", three<'x', 'd', 'n'>()},
        // three-letter codes: products, sums and differences (amp, amq: the operand a times p/q of b)
        {"oma", three<'o', 'm', 'a'>()}, {"omt", three<'o', 'm', 't'>()}, {"omg", three<'o', 'm', 'g'>()},
        {"amp", three<'o', 'm', 'p'>()}, {"amq", three<'o', 'm', 'q'>()}, {"ama", three<'a', 'm', 'a'>()},
        {"tmt", three<'t', 'm', 't'>()}, {"ptp", three<'p', 't', 'p'>()}, {"pgp", three<'p', 'g', 'p'>()},
        {"qtq", three<'q', 't', 'q'>()}, {"qgq", three<'q', 'g', 'q'>()}, {"pap", three<'p', 'a', 'p'>()},
        {"qaq", three<'q', 'a', 'q'>()}, {"omn", three<'o', 'm', 'n'>()}, {"omx", three<'o', 'm', 'x'>()},
        {"amn", three<'a', 'm', 'n'>()}, {"amx", three<'a', 'm', 'x'>()}, {"tmn", three<'t', 'm', 'n'>()},
        {"tmx", three<'t', 'm', 'x'>()}, {"gmn", three<'g', 'm', 'n'>()}, {"gmx", three<'g', 'm', 'x'>()},
        {"nmx", three<'n', 'm', 'x'>()}, {"otn", three<'o', 't', 'n'>()}, {"otx", three<'o', 't', 'x'>()},
        {"oan", three<'o', 'a', 'n'>()}, {"oax", three<'o', 'a', 'x'>()},
        // p and q codes of a number operand, formed by the caller: name + ":A" (x0) or ":B" (x1)
        {"amp:B", three<'o', 'm', 'B'>()}, {"amq:B", three<'o', 'm', 'B'>()},
        {"ptp:A", three<'A', 't', 'p'>()}, {"ptp:B", three<'p', 't', 'B'>()},
        {"pgp:A", three<'A', 'g', 'p'>()}, {"pgp:B", three<'p', 'g', 'B'>()},
        {"qtq:A", three<'A', 't', 'q'>()}, {"qtq:B", three<'q', 't', 'B'>()},
        {"qgq:A", three<'A', 'g', 'q'>()}, {"qgq:B", three<'q', 'g', 'B'>()},
        {"pap:A", three<'A', 'a', 'p'>()}, {"pap:B", three<'p', 'a', 'B'>()},
        {"qaq:A", three<'A', 'a', 'q'>()}, {"qaq:B", three<'q', 'a', 'B'>()},
    };
    return t;
}

}  // namespace

void divmod_f32(const float* a, const float* b, float* out, int64_t m, bool floor) {
    (floor ? divmod_loops().floor : divmod_loops().mod)(a, b, out, m);
}

const Kernel& find(const std::string& name) {
    const auto& t = table();
    const auto it = t.find(name);
    if (it == t.end()) throw UnknownName("pairwise operator", name);
    return it->second;
}

}  // namespace pairwise
}  // namespace kestrova
