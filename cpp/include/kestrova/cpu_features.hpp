// The one switch of the vector instruction sets the kernels use.
//
// Every kernel built for several instruction sets asks level() which to run. The level is
// what the processor (and the operating system) supports, lowered by the environment
// variable KESTROVA_DISABLE_CPU_FEATURES, a list of feature names separated by commas or
// spaces ("AVX512F,AVX2"); turning a feature off turns off every level built on it. It
// is read once, when the module is imported (configure_from_environment); a name the
// list does not know is refused there, so that a misspelt name cannot leave a run on a
// level it meant to avoid. Every level gives the same bits: the builds differ in
// instructions only, never in the order of the arithmetic (no fused multiply-adds).
#pragma once

#include <string>
#include <vector>

// Marks the bodies given to dispatch (functions and lambdas).
#define KS_ALWAYS_INLINE __attribute__((always_inline))

#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
// The x86 builds and their run-time choice; elsewhere only the baseline is built.
#define KESTROVA_X86_LEVELS 1
// AVX-512 with the byte/word, double/quad, conflict and vector-length extensions and
// the AVX2-era instructions beside them (x86-64-v4).
#define KS_TARGET_SKX __attribute__((target("arch=x86-64-v4")))
#define KS_TARGET_AVX512F __attribute__((target("avx512f")))
#define KS_TARGET_AVX2 __attribute__((target("avx2")))
#endif

namespace kestrova::cpu {

// Each level includes the ones before it.
enum Level : int {
    kBaseline = 0,
    kAvx2 = 1,       // "AVX2"
    kAvx512F = 2,    // "AVX512F": the 512-bit foundation
    kAvx512Skx = 3,  // "AVX512_SKX": with CD, BW, DQ and VL, as x86-64-v4
};

// Reads KESTROVA_DISABLE_CPU_FEATURES; throws std::invalid_argument naming an unknown
// feature. Called once at import; level() before it sees the processor's own level.
void configure_from_environment();

// Applies a list in the variable's format (tests and the import use it).
void configure(const std::string& disabled);

// The widest level in use.
Level level();
inline bool has(Level l) { return level() >= l; }

// The names of the levels in use, lowest first ("AVX2", "AVX512F", "AVX512_SKX").
std::vector<std::string> feature_names();

// The processor's own level, whatever the variable says.
Level detected_level();

#ifdef KESTROVA_X86_LEVELS
template <class F>
KS_TARGET_SKX auto run_skx(const F& f) {
    return f();
}
template <class F>
KS_TARGET_AVX2 auto run_avx2(const F& f) {
    return f();
}
#endif

// f() built for x86-64-v4, for AVX2 and for the baseline, and run at the widest of these
// in use. f must be always-inline (`[&]() KS_ALWAYS_INLINE { ... }`) so that its body, and the
// always-inline helpers it calls, are compiled into each build.
template <class F>
auto dispatch(const F& f) {
#ifdef KESTROVA_X86_LEVELS
    const Level l = level();
    if (l >= kAvx512Skx) return run_skx(f);
    if (l >= kAvx2) return run_avx2(f);
#endif
    return f();
}

// dispatch for a body whose caller runs the AVX-512 level another way (eight lanes in
// AVX-512 registers, where has(kAvx512Skx)): built for AVX2 and for the baseline only.
template <class F>
auto dispatch_below_wide(const F& f) {
#ifdef KESTROVA_X86_LEVELS
    if (level() >= kAvx2) return run_avx2(f);
#endif
    return f();
}

}  // namespace kestrova::cpu

