// The lane steps of the moment, co-moment and count sums, dispatched by statistic and
// by instruction set: what the grid lane kernels (lane_kernels.hpp) and the per-group
// passes (per_item.hpp) call at each step.
#pragma once

#include "kestrova/cpu_features.hpp"
#include "policies.hpp"

namespace kestrova {
namespace rolling {
namespace {

// ---------------------------------------------------------------------------------
// Window statistics over a panel stored time-major. When the groups of a batch have
// one length and, at every step, their rows sit side by side in row order
// (order[b_l + j] == order[b_0 + j] + l) with one time, all lanes share their window
// bounds: the windows then run over the rows in place, every lane at each step, with
// no tile, and the values go straight to their rows. Each lane does the arithmetic of
// its policy (Moments<P>, Counts, CoMoments) step for step, so both paths give the same
// bits.

// The lane steps (the arithmetic in moment_step.hpp): four lanes at a time, built once
// more for AVX2 and for AVX-512 (twice the vector registers: the sums of a step stay in
// them), the widest in use taken (cpu::dispatch); eight lanes at a time in AVX-512
// registers where the processor has them. The lanes past the last vector are stepped
// one by one with the same code and left to the caller to finish.
#define LANES_CLONES KS_ALWAYS_INLINE inline
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"  // the vector helpers are inlined, never called across objects

using moments::kNoFinish;
using moments::kPairNoFinish;
using moments::kStepKurt;
using moments::kStepMean;
using moments::kStepSkew;
using moments::kStepStd;
using moments::kStepSum;
using moments::kStepVar;
using moments::kStepZscore;
using moments::PairStat;
using moments::StepStat;

template <int P>
inline StepStat step_stat(Stat stat) {
    switch (stat) {
        case Stat::mean: return kStepMean;
        case Stat::sum: return kStepSum;
        case Stat::var: return kStepVar;
        case Stat::std: return kStepStd;
        case Stat::zscore: return kStepZscore;
        case Stat::skew: return P == 3 ? kStepSkew : kNoFinish;
        case Stat::kurt: return P == 4 ? kStepKurt : kNoFinish;
        default: return kNoFinish;
    }
}

// The usual step of a window read straight from the value column (In: float32 or
// float64, or doubles read from it) and, unless S is kNoFinish, finished in the same
// pass (see moments::plain::step_moments): Moments<P>::add of the rows add[l], then
// remove of leave[l] (NaN: none), then the values into out[l]. Returns -1 when an
// entering value is an infinity, 1 when some lane may need a recount, else 0; the tail
// lanes (m not a multiple of four) are stepped but not finished. A lane that settle()
// then recounts must be finished again. The lanes left to the caller (g.step.kept: a value
// outside the band, see LaneArrays) are neither stepped nor finished. Scaled: as
// step_moments.
template <int P, StepStat S, bool Masked, bool Scaled, class In>
KS_ALWAYS_INLINE inline int step_lanes(const LaneArrays& g, const In* add, const In* leave, const uint8_t* mask_add,
                                       const uint8_t* mask_leave, const In* own, float* out, int64_t m) {
    Four::M odd{}, lost{};
    bool odd_tail = false, lost_tail = false;
    const int64_t l = moments::plain::step_moments<Four, P, S, Masked, Scaled>(g, add, leave, mask_add, mask_leave,
                                                                               own, out, 0, m, false, odd, lost);
    moments::plain::step_moments<One, P, kNoFinish, Masked, Scaled>(g, add, leave, mask_add, mask_leave, own, out, l,
                                                                    m, false, odd_tail, lost_tail);
    if (Four::any(odd) || odd_tail) return -1;
    return Four::any(lost) || lost_tail ? 1 : 0;
}

// step_lanes with masks on both sides (mask_add and mask_leave) or on neither; scaled
// (a batch holding a scaled lane) for float64 values alone, as no other reaches a scale.
template <int P, StepStat S, class In>
inline __attribute__((always_inline)) int step_lanes_masked(const LaneArrays& g, const In* add, const In* leave,
                                                            const uint8_t* mask_add, const uint8_t* mask_leave,
                                                            const In* own, float* out, int64_t m, bool scaled) {
    if constexpr (std::is_same<In, double>::value) {
        if (scaled) {
            if (mask_add) return step_lanes<P, S, true, true>(g, add, leave, mask_add, mask_leave, own, out, m);
            return step_lanes<P, S, false, true>(g, add, leave, mask_add, mask_leave, own, out, m);
        }
    }
    if (mask_add) return step_lanes<P, S, true, false>(g, add, leave, mask_add, mask_leave, own, out, m);
    return step_lanes<P, S, false, false>(g, add, leave, mask_add, mask_leave, own, out, m);
}

template <int P, class In>
LANES_CLONES int lanes_step_any(StepStat stat, const LaneArrays& g, const In* add, const In* leave,
                                const uint8_t* mask_add, const uint8_t* mask_leave, const In* own, float* out,
                                int64_t m, bool scaled) {
    switch (stat) {
        case kStepMean: return step_lanes_masked<P, kStepMean>(g, add, leave, mask_add, mask_leave, own, out, m, scaled);
        case kStepSum: return step_lanes_masked<P, kStepSum>(g, add, leave, mask_add, mask_leave, own, out, m, scaled);
        case kStepVar: return step_lanes_masked<P, kStepVar>(g, add, leave, mask_add, mask_leave, own, out, m, scaled);
        case kStepStd: return step_lanes_masked<P, kStepStd>(g, add, leave, mask_add, mask_leave, own, out, m, scaled);
        case kStepZscore: return step_lanes_masked<P, kStepZscore>(g, add, leave, mask_add, mask_leave, own, out, m, scaled);
        case kStepSkew: return step_lanes_masked<P, kStepSkew>(g, add, leave, mask_add, mask_leave, own, out, m, scaled);
        case kStepKurt: return step_lanes_masked<P, kStepKurt>(g, add, leave, mask_add, mask_leave, own, out, m, scaled);
        default: return step_lanes_masked<P, kNoFinish>(g, add, leave, mask_add, mask_leave, own, out, m, scaled);
    }
}
template <int P, class In>
int lanes_step(StepStat stat, const LaneArrays& g, const In* add, const In* leave, const uint8_t* mask_add,
               const uint8_t* mask_leave, const In* own, float* out, int64_t m, bool scaled) {
    return cpu::dispatch([&]() KS_ALWAYS_INLINE {
        return lanes_step_any<P, In>(stat, g, add, leave, mask_add, mask_leave, own, out, m, scaled);
    });
}

#ifdef KESTROVA_X86_LEVELS
#define KESTROVA_WIDE_LANES 1
using lanes::Eight;

// Whether the values of a step go past the caches: asked for (a result too large to
// stay in them) and out 32-byte aligned, as the streaming store needs.
inline bool streams_to(const float* out, bool stream) {
    return stream && (reinterpret_cast<std::uintptr_t>(out) & 31) == 0;
}

// step_lanes<P, S> eight lanes at a time, with half the instructions of the four-lane
// code; the lanes past the last eight go to step_lanes.
template <int P, StepStat S, bool Masked, bool Scaled, class In>
KS_WIDE_TARGET int wide_step(const LaneArrays& g, const In* add, const In* leave, const uint8_t* mask_add,
                             const uint8_t* mask_leave, const In* own, float* out, int64_t m, bool stream) {
    Eight::M odd = 0, lost = 0;
    const int64_t l = moments::wide::step_moments<Eight, P, S, Masked, Scaled>(
        g, add, leave, mask_add, mask_leave, own, out, 0, m, streams_to(out, stream), odd, lost);
    if (odd) return -1;
    const int tail = l < m ? step_lanes<P, S, Masked, Scaled>(g.from(l), add + l, leave + l,
                                                               Masked ? mask_add + l : nullptr,
                                                               Masked ? mask_leave + l : nullptr,
                                                               own ? own + l : nullptr, out + l, m - l)
                           : 0;
    return tail < 0 ? -1 : ((lost || tail > 0) ? 1 : 0);
}

// Whether wide_step takes the statistic S of the sums of powers up to P.
template <int P>
constexpr bool wide_fuses(StepStat S) {
    return P == 2 ? S <= kStepZscore : (P == 3 ? S == kStepSkew : S == kStepKurt);
}

template <int P, class In>
KS_WIDE_TARGET int wide_lanes_step(StepStat stat, const LaneArrays& g, const In* add, const In* leave,
                                   const uint8_t* mask_add, const uint8_t* mask_leave, const In* own, float* out,
                                   int64_t m, bool stream, bool scaled) {
    constexpr bool kMayScale = std::is_same<In, double>::value;  // as step_lanes_masked
#define KESTROVA_WIDE_STEP_AS(S, Scaled)                                                                    \
    (mask_add ? wide_step<P, S, true, Scaled>(g, add, leave, mask_add, mask_leave, own, out, m, stream)      \
              : wide_step<P, S, false, Scaled>(g, add, leave, mask_add, mask_leave, own, out, m, stream))
#define KESTROVA_WIDE_STEP(S) \
    (kMayScale && scaled ? KESTROVA_WIDE_STEP_AS(S, kMayScale) : KESTROVA_WIDE_STEP_AS(S, false))
    if constexpr (P == 2) {
        switch (stat) {
            case kStepMean: return KESTROVA_WIDE_STEP(kStepMean);
            case kStepSum: return KESTROVA_WIDE_STEP(kStepSum);
            case kStepVar: return KESTROVA_WIDE_STEP(kStepVar);
            case kStepStd: return KESTROVA_WIDE_STEP(kStepStd);
            case kStepZscore: return KESTROVA_WIDE_STEP(kStepZscore);
            default: break;
        }
    } else if constexpr (P == 3) {
        if (stat == kStepSkew) return KESTROVA_WIDE_STEP(kStepSkew);
    } else {
        if (stat == kStepKurt) return KESTROVA_WIDE_STEP(kStepKurt);
    }
#undef KESTROVA_WIDE_STEP
#undef KESTROVA_WIDE_STEP_AS
    throw std::logic_error("wide_lanes_step: not a statistic of the usual step");
}

// Whether wide_step runs here (AVX-512 with DQ, VL and BW in use).
inline bool has_wide_lanes() { return cpu::has(cpu::kAvx512Skx); }
#else
inline bool has_wide_lanes() { return false; }
#endif

using moments::count_factor;

using moments::kPairBeta;
using moments::kPairCorr;
using moments::kPairCov;

inline PairStat pair_stat(Stat stat) {
    switch (stat) {
        case Stat::corr: return kPairCorr;
        case Stat::cov: return kPairCov;
        case Stat::beta: return kPairBeta;
        default: return kPairNoFinish;
    }
}

// The step of step_lanes for the co-moments: the pairs (xa, ya) enter and (xl, yl)
// leave, rows whose mask byte is 0 taken as NaN, then (unless S is kPairNoFinish) the
// values of the statistic into out[l]. Returns as step_lanes; the tail lanes are not
// finished; the lanes left to the caller, and Scaled, as there.
template <PairStat S, bool Masked, bool Scaled, class In>
KS_ALWAYS_INLINE inline int step_pairs(const PairArrays& g, const In* xa, const In* ya, const In* xl, const In* yl,
                                       const uint8_t* mask_add, const uint8_t* mask_leave, float* out, int64_t m) {
    Four::M odd{}, lost{};
    bool odd_tail = false, lost_tail = false;
    const int64_t l = moments::plain::step_pairs<Four, S, Masked, Scaled>(g, xa, ya, xl, yl, mask_add, mask_leave,
                                                                          out, 0, m, false, odd, lost);
    moments::plain::step_pairs<One, kPairNoFinish, Masked, Scaled>(g, xa, ya, xl, yl, mask_add, mask_leave, out, l, m,
                                                                   false, odd_tail, lost_tail);
    if (Four::any(odd) || odd_tail) return -1;
    return Four::any(lost) || lost_tail ? 1 : 0;
}

// step_pairs<S> with masks on both sides or on neither, scaled for float64 values alone
// (as step_lanes_masked).
template <PairStat S, class In>
KS_ALWAYS_INLINE inline int step_pairs_masked(const PairArrays& g, const In* xa, const In* ya, const In* xl,
                                              const In* yl, const uint8_t* mask_add, const uint8_t* mask_leave,
                                              float* out, int64_t m, bool scaled) {
    if constexpr (std::is_same<In, double>::value) {
        if (scaled) {
            if (mask_add) return step_pairs<S, true, true>(g, xa, ya, xl, yl, mask_add, mask_leave, out, m);
            return step_pairs<S, false, true>(g, xa, ya, xl, yl, mask_add, mask_leave, out, m);
        }
    }
    if (mask_add) return step_pairs<S, true, false>(g, xa, ya, xl, yl, mask_add, mask_leave, out, m);
    return step_pairs<S, false, false>(g, xa, ya, xl, yl, mask_add, mask_leave, out, m);
}

template <class In>
LANES_CLONES int pairs_step_any(PairStat stat, const PairArrays& g, const In* xa, const In* ya, const In* xl,
                                const In* yl, const uint8_t* mask_add, const uint8_t* mask_leave, float* out,
                                int64_t m, bool scaled) {
    switch (stat) {
        case kPairCorr: return step_pairs_masked<kPairCorr>(g, xa, ya, xl, yl, mask_add, mask_leave, out, m, scaled);
        case kPairCov: return step_pairs_masked<kPairCov>(g, xa, ya, xl, yl, mask_add, mask_leave, out, m, scaled);
        case kPairBeta: return step_pairs_masked<kPairBeta>(g, xa, ya, xl, yl, mask_add, mask_leave, out, m, scaled);
        default: return step_pairs_masked<kPairNoFinish>(g, xa, ya, xl, yl, mask_add, mask_leave, out, m, scaled);
    }
}
template <class In>
int pairs_step(PairStat stat, const PairArrays& g, const In* xa, const In* ya, const In* xl, const In* yl,
               const uint8_t* mask_add, const uint8_t* mask_leave, float* out, int64_t m, bool scaled) {
    return cpu::dispatch([&]() KS_ALWAYS_INLINE {
        return pairs_step_any<In>(stat, g, xa, ya, xl, yl, mask_add, mask_leave, out, m, scaled);
    });
}

#ifdef KESTROVA_WIDE_LANES
// step_pairs<S> eight lanes at a time (see wide_step); the lanes past the last eight go
// to step_pairs.
template <PairStat S, bool Masked, bool Scaled, class In>
KS_WIDE_TARGET int wide_pairs(const PairArrays& g, const In* xa, const In* ya, const In* xl, const In* yl,
                              const uint8_t* mask_add, const uint8_t* mask_leave, float* out, int64_t m, bool stream) {
    Eight::M odd = 0, lost = 0;
    const int64_t l = moments::wide::step_pairs<Eight, S, Masked, Scaled>(g, xa, ya, xl, yl, mask_add, mask_leave, out,
                                                                          0, m, streams_to(out, stream), odd, lost);
    if (odd) return -1;
    if (l == m) return lost ? 1 : 0;
    const int tail = step_pairs<S, Masked, Scaled>(g.from(l), xa + l, ya + l, xl + l, yl + l,
                                                   Masked ? mask_add + l : nullptr, Masked ? mask_leave + l : nullptr,
                                                   out + l, m - l);
    return tail < 0 ? -1 : ((lost || tail > 0) ? 1 : 0);
}

template <class In>
KS_WIDE_TARGET int wide_pairs_step(PairStat stat, const PairArrays& g, const In* xa, const In* ya, const In* xl,
                                   const In* yl, const uint8_t* mask_add, const uint8_t* mask_leave, float* out,
                                   int64_t m, bool stream, bool scaled) {
    constexpr bool kMayScale = std::is_same<In, double>::value;  // as step_lanes_masked
#define KESTROVA_WIDE_PAIRS(S, Scaled)                                                                        \
    (mask_add ? wide_pairs<S, true, Scaled>(g, xa, ya, xl, yl, mask_add, mask_leave, out, m, stream)           \
              : wide_pairs<S, false, Scaled>(g, xa, ya, xl, yl, mask_add, mask_leave, out, m, stream))
#define KESTROVA_WIDE_CASE(S) \
    case S:                   \
        return kMayScale && scaled ? KESTROVA_WIDE_PAIRS(S, kMayScale) : KESTROVA_WIDE_PAIRS(S, false);
    switch (stat) {
        KESTROVA_WIDE_CASE(kPairCorr)
        KESTROVA_WIDE_CASE(kPairCov)
        KESTROVA_WIDE_CASE(kPairBeta)
        default: throw std::logic_error("wide_pairs_step: not a statistic finished in the step");
    }
#undef KESTROVA_WIDE_CASE
#undef KESTROVA_WIDE_PAIRS
}
#endif

// The fused step of the counts: rows ra enter and rl leave (x: their values, read only
// for nonan and nan), then the values of the statistic into out.
enum CountStat { kCountRows, kCountValid, kCountMissing };

template <CountStat S, bool Masked, class In>
inline __attribute__((always_inline)) void step_counts(int32_t* rows, int32_t* valid, const In* xa, const In* xl,
                                                       const uint8_t* ma, const uint8_t* ml, float* out, int64_t m) {
    for (int64_t l = 0; l < m; ++l) {
        const int32_t in = Masked ? ma[l] != 0 : 1, gone = Masked ? ml[l] != 0 : 1;
        const int32_t r = rows[l] + in - gone;
        rows[l] = r;
        if (S == kCountRows) {
            finish::put_count(out + l, r);
            continue;
        }
        const int32_t v = valid[l] + (in & (xa[l] == xa[l])) - (gone & (xl[l] == xl[l]));
        valid[l] = v;
        finish::put_count(out + l, S == kCountValid ? v : r - v);
    }
}

template <class In>
LANES_CLONES void counts_step_any(CountStat stat, int32_t* rows, int32_t* valid, const In* xa, const In* xl,
                                  const uint8_t* ma, const uint8_t* ml, float* out, int64_t m) {
    if (ma) {
        switch (stat) {
            case kCountRows: return step_counts<kCountRows, true>(rows, valid, xa, xl, ma, ml, out, m);
            case kCountValid: return step_counts<kCountValid, true>(rows, valid, xa, xl, ma, ml, out, m);
            default: return step_counts<kCountMissing, true>(rows, valid, xa, xl, ma, ml, out, m);
        }
    }
    switch (stat) {
        case kCountRows: return step_counts<kCountRows, false>(rows, valid, xa, xl, ma, ml, out, m);
        case kCountValid: return step_counts<kCountValid, false>(rows, valid, xa, xl, ma, ml, out, m);
        default: return step_counts<kCountMissing, false>(rows, valid, xa, xl, ma, ml, out, m);
    }
}
template <class In>
void counts_step(CountStat stat, int32_t* rows, int32_t* valid, const In* xa, const In* xl, const uint8_t* ma,
                 const uint8_t* ml, float* out, int64_t m) {
    cpu::dispatch([&]() KS_ALWAYS_INLINE { counts_step_any<In>(stat, rows, valid, xa, xl, ma, ml, out, m); });
}

#pragma GCC diagnostic pop

}  // namespace
}  // namespace rolling
}  // namespace kestrova
