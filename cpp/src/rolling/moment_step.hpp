// The step of the moment and co-moment sums of rolling windows, written once over a lane
// type (lanes.hpp) and instantiated for one lane (the windows of one group, and the lanes
// past the last vector), four lanes and eight lanes (the grid batches).
//
// Sums are kept about a shift c (a value of the window, or its mean after a recount), so
// that a constant window sums exact zeros. A value enters (add), leaves (remove), the
// sums are tested for cancellation (lost: the largest sum of squares since the last
// recount dwarfs the present one, or the mean sits far from c compared with the spread;
// the caller then recounts the window in two passes, recount), and the statistic is
// finished (value). Every width runs the same operations in the same order, so every
// width, and every lane whatever its neighbours, gives the same bits.
//
// A statistic of these sums finished in the step is a StepStat (or PairStat) with its
// formula in value() (pair_value()), term for term the formula of finish.hpp that the
// windows of one group use. A new window state of sums gives its Sums type (at,
// put_count, put_sums), add, remove, lost and value over L, and a step_ loop as
// step_moments.
//
// The shared part (state arrays, constants, recounts) is defined once. The step bodies
// are included once per instruction set: KS_STEP_NS names the namespace they fill,
// KS_STEP_ATTR their attributes and KS_STEP_LAMBDA those of the lambdas within them (the
// wide build adds the AVX-512 target, which the eight-lane operations need in the very
// function that uses them).

#ifndef KESTROVA_ROLLING_MOMENT_STEP_SHARED
#define KESTROVA_ROLLING_MOMENT_STEP_SHARED

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestrova/lanes.hpp"

namespace kestrova::rolling::moments {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// A recount is due once the sum of squares fell below this share of its peak.
constexpr double kDrop = 1e-6;
// The lanes ahead of a step whose sums and rows it asks for, every line of eight lanes:
// a batch's sums outgrow the first-level cache, and the prefetchers, following a dozen
// arrays at once, leave the loads of each vector waiting on the second level (the
// scaled step, with its longer body, most: fewer vectors in flight hide less of it).
constexpr int64_t kAheadLanes = 64;
// The band of the usual sums: a window of values within it (or zero) keeps the fourth
// powers of its deviations clear of overflow and, when its largest value is still in
// the band, of underflow. The sums of a window holding any other value are kept at a
// power-of-two scale (ScaledWindow in the window drivers, LaneArrays in the lane steps),
// which gives the same bits as the usual sums of the values scaled into the band; a
// lane step reports infinities, and the batch is run another way.
constexpr double kBig = 0x1p200;
constexpr double kTiny = 0x1p-200;
inline bool is_plain(double v) {
    const double a = std::fabs(v);
    return a <= kBig && (a >= kTiny || a == 0);
}
// Whether values of type In all lie within the band but infinities and NaN: float32 ones.
template <class In>
constexpr bool kNarrow = std::is_same<In, float>::value;

// The scale 2^k of the sums of a window holding values outside the band. A value above
// 2^(k + kRaise) raises k to its exponent (the sums rescaled exactly); once the window's
// largest value fell below 2^(k - kFall), k falls to its exponent and the window is
// recounted. A fall needs a value larger than all that follow it by 2^kFall, so a window
// of w rows is recounted at most about 2100 / kFall times in any w rows: linear work
// whatever the values. k stays within [-kScaleLimit, kScaleLimit], so that 2^k and 2^-k
// are normal (a window of subnormal values is then scaled up to about 2^-74).
constexpr int kRaise = 64;
constexpr int kFall = 200;
constexpr int kScaleLimit = 1000;
// The lane steps' bounds of these, on a value xs = x / 2^k at its lane's scale (the value
// its sums take): one at least kRaiseAbove may raise the scale; one at least kFallBelow
// keeps it from falling. Where the step takes x (within the band, or zero) they tell what
// the bounds 2^(k + kRaise + 1) and 2^(k - kFall) on |x| tell: the scaling is exact but
// where xs leaves the normal range, far from both, and a nonzero value of the band reaches
// 2^-kFall at any scale k <= 0 (so also where every exponent is taken as -kScaleLimit).
constexpr double kRaiseAbove = 0x1p65;  // 2^(kRaise + 1)
constexpr double kFallBelow = 0x1p-200;  // 2^-kFall
static_assert(kRaise == 64 && kFall == 200 && kScaleLimit == 1000, "the lane steps' bounds follow them");
inline int scale_of(double v) {  // v finite, nonzero
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    return std::clamp(biased ? biased - 1023 : std::ilogb(v), -kScaleLimit, kScaleLimit);
}

// The largest exponent of the nonzero finite values of a window whose values enter at its
// end and leave at its start (a deque of the positions whose exponent no later value
// reaches): O(1) a row, amortised.
class TopExponent {
   public:
    static constexpr int kNone = std::numeric_limits<int>::min();
    void clear() {
        q_.clear();
        head_ = 0;
    }
    void enter(int64_t p, double v) {
        if (v == 0 || !std::isfinite(v)) return;
        const int e = scale_of(v);
        while (q_.size() > head_ && q_.back().second <= e) q_.pop_back();
        if (q_.size() == head_) clear();
        q_.emplace_back(p, e);
    }
    void leave(int64_t p) {
        if (head_ < q_.size() && q_[head_].first == p) ++head_;
        if (head_ > 4096 && 2 * head_ > q_.size()) {
            q_.erase(q_.begin(), q_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }
    int top() const { return head_ < q_.size() ? q_[head_].second : kNone; }

   private:
    std::vector<std::pair<int64_t, int>> q_;
    size_t head_ = 0;
};

// A recount is due once the mean sits farther than about sqrt(kSpread) standard
// deviations from c; higher powers lose digits faster, so they tolerate less.
template <int P>
constexpr double kSpread = P == 2 ? 1e6 : (P == 3 ? 1e4 : 1e3);
constexpr double kPairSpread = 1e6;

// The moment sums of the lanes of a grid batch, one array per sum (s3, s4, peak4: P >= 3
// only). by_count: skew and kurt only, the part of their formula that depends on the
// count n alone, by n (see count_factor).
//
// Lanes whose windows hold values outside the band keep their sums at a power-of-two
// scale of their own, as ScaledWindow keeps one window's (scale_step): inv and scale
// 2^-k and 2^k (the steps take their values at inv, the finish back at scale), out the
// count of such values in the window (a lane is scaled while it holds one), big the
// latest step whose value reaches 2^(k - kFall) (the window's largest value fell below
// that once big left it), and on a byte by lane, set from a lane's first value outside
// the band to the settle that takes it back. at is the step entering, lo the window's
// first step once the step is done. The rare events (a value outside the band entering,
// and in a scaled lane a raise or a value entering an empty window) are not stepped: the
// step leaves every lane of their vector as it was and lists them in kept[0, *n_kept),
// for the caller to step one by one in the window drivers' order (StepLists). A batch stepping at the lanes' scales lists the lanes of a
// vector that may need a settle in due rather than flag them all (a scaled lane asks for
// one each time its window changes scale).
struct StepLists {
    int64_t *kept = nullptr, *n_kept = nullptr, *due = nullptr, *n_due = nullptr;
    int64_t base = 0;  // the lane of index 0 here, as the lists name it
    double at = 0, lo = 0;
    StepLists from(int64_t l0) const {
        StepLists r = *this;
        r.base += l0;
        return r;
    }
    // The lanes [l, l + width) into the list to[0, *n).
    void list(int64_t* to, int64_t* n, int64_t l, int width) const {
        for (int k = 0; k < width; ++k) to[(*n)++] = base + l + k;
    }
};

template <class T>
inline T* lanes_from(T* p, int64_t l0) {
    return p ? p + l0 : p;
}

struct LaneArrays {
    double *n, *c, *s1, *s2, *peak2, *s3, *s4, *peak4;
    const double* by_count = nullptr;
    int64_t max_count = 0;  // by_count holds the counts [0, max_count]
    double *out = nullptr, *big = nullptr;
    const uint8_t* on = nullptr;
    StepLists step{};
    const double *scale = nullptr, *inv = nullptr;  // 2^k and 2^-k by lane (1 where not scaled)
    bool crowded = false;  // every vector steps at its lanes' scales (LaneScaling::crowded)
    LaneArrays from(int64_t l0) const {
        auto at = [l0](auto* p) { return lanes_from(p, l0); };
        return {n + l0,    c + l0,  s1 + l0, s2 + l0, peak2 + l0,    at(s3),    at(s4), at(peak4), by_count,
                max_count, at(out), at(big), at(on),  step.from(l0), at(scale), at(inv), crowded};
    }
};

// The co-moment sums of the lanes of a grid batch, and their scales as LaneArrays keeps
// them, one for each column (out: the pairs with a value outside the band).
struct PairArrays {
    double *n, *cx, *cy, *sx, *sy, *sxx, *syy, *sxy, *peakx, *peaky;
    double *big_x = nullptr, *big_y = nullptr, *out = nullptr;
    const uint8_t* on = nullptr;
    StepLists step{};
    const double *scale_x = nullptr, *inv_x = nullptr, *scale_y = nullptr, *inv_y = nullptr;  // as LaneArrays'
    PairArrays from(int64_t l0) const {
        auto at = [l0](auto* p) { return lanes_from(p, l0); };
        return {n + l0,        cx + l0,    cy + l0,    sx + l0,      sy + l0,   sxx + l0,     syy + l0,
                sxy + l0,      peakx + l0, peaky + l0, at(big_x),    at(big_y), at(out),      at(on),
                step.from(l0), at(scale_x), at(inv_x), at(scale_y), at(inv_y)};
    }
};

// The statistics a step finishes (by the state: mean to zscore for moments2, skew for
// moments3, kurt for moments4), and kNoFinish.
enum StepStat { kStepMean, kStepSum, kStepVar, kStepStd, kStepZscore, kStepSkew, kStepKurt, kNoFinish };
enum PairStat { kPairCorr, kPairCov, kPairBeta, kPairNoFinish };

// The part of the skewness (P 3) or kurtosis (P 4) formula that depends on the count n
// alone, as the finishing formulas compute it.
template <int P>
inline double count_factor(double n) {
    if (P == 3) return n * std::sqrt(n - 1) / (n - 2);
    return 3 * (n - 1) * (n - 1) / ((n - 2) * (n - 3));
}

// The sums of one window (one lane), as the window drivers and the recounts keep them.
template <int P>
struct OneSums {
    double n = 0, c = 0, s1 = 0, s2 = 0, peak2 = 0, s3 = 0, s4 = 0, peak4 = 0;
    void clear() { n = s1 = s2 = peak2 = s3 = s4 = peak4 = 0; }
};

struct OnePairSums {
    double n = 0, cx = 0, cy = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0, peakx = 0, peaky = 0;
};

// The window of the finite values value(j), j in [lo, hi), counted afresh in two passes:
// c its mean (its value when constant: every deviation an exact zero), peaks the sums now.
template <int P, class Value>
void recount(OneSums<P>& s, int64_t lo, int64_t hi, Value&& value) {
    double cnt = 0, sum = 0, mn = std::numeric_limits<double>::infinity(), mx = -mn;
    for (int64_t j = lo; j < hi; ++j) {
        const double v = value(j);
        if (!std::isfinite(v)) continue;  // infinities are counted apart, NaN is no value
        cnt += 1;
        sum += v;
        mn = std::min(mn, v);
        mx = std::max(mx, v);
    }
    s.clear();
    if (cnt == 0) return;
    s.n = cnt;
    if (mn == mx) {
        s.c = mn;
        return;
    }
    s.c = sum / cnt;
    double a1 = 0, a2 = 0, a3 = 0, a4 = 0;
    for (int64_t j = lo; j < hi; ++j) {
        const double v = value(j);
        if (!std::isfinite(v)) continue;
        const double d = v - s.c, d2 = d * d;
        a1 += d;
        a2 += d2;
        if (P >= 3) {
            a3 += d2 * d;
            a4 += d2 * d2;
        }
    }
    s.s1 = a1;
    s.s2 = s.peak2 = a2;
    s.s3 = a3;
    s.s4 = s.peak4 = a4;
}

// The sums of the pairs take(j, u, v) gives (false: not a pair of the window), j in
// [lo, hi), about their means (a constant side about its value); the peaks are the sums
// now. cx, cy are left as they were when there is no pair.
template <class Take>
void pair_recount(OnePairSums& s, int64_t lo, int64_t hi, Take&& take) {
    double cnt = 0, su = 0, sv = 0;
    double umin = std::numeric_limits<double>::infinity(), umax = -umin, vmin = umin, vmax = -umin;
    for (int64_t j = lo; j < hi; ++j) {
        double u, v;
        if (!take(j, u, v)) continue;
        cnt += 1;
        su += u;
        sv += v;
        umin = std::min(umin, u);
        umax = std::max(umax, u);
        vmin = std::min(vmin, v);
        vmax = std::max(vmax, v);
    }
    double r[5] = {0, 0, 0, 0, 0};
    if (cnt != 0) {
        s.cx = umin == umax ? umin : su / cnt;
        s.cy = vmin == vmax ? vmin : sv / cnt;
        for (int64_t j = lo; j < hi; ++j) {
            double u, v;
            if (!take(j, u, v)) continue;
            const double du = u - s.cx, dv = v - s.cy;
            r[0] += du;
            r[1] += dv;
            r[2] += du * du;
            r[3] += dv * dv;
            r[4] += du * dv;
        }
    }
    s.n = cnt;
    s.sx = r[0];
    s.sy = r[1];
    s.sxx = s.peakx = r[2];
    s.syy = s.peaky = r[3];
    s.sxy = r[4];
}

}  // namespace kestrova::rolling::moments

#endif  // KESTROVA_ROLLING_MOMENT_STEP_SHARED

#ifdef KS_STEP_NS
namespace kestrova::rolling::moments::KS_STEP_NS {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"  // inlined, never called across objects

// The lanes whose x the usual sums take (see kBig): within the band, or zero. By x * x,
// which overflows above the band and underflows to zero far below it, so that one
// product and three compares tell (false for NaN). Narrow: x was read from float32
// values (kNarrow), so that two bounds tell.
template <class L, bool Narrow = false>
KS_STEP_ATTR typename L::M in_band(typename L::V x) {
    if constexpr (Narrow) return L::both(L::le(x, L::splat(kBig)), L::ge(x, L::splat(-kBig)));
    const typename L::V sq = x * x;
    return L::both(L::le(sq, L::splat(kBig * kBig)),
                   L::either(L::ge(sq, L::splat(kTiny * kTiny)), L::eq(x, L::splat(0))));
}

// v with every NaN the one NaN of the results (the positive quiet NaN): an invalid
// operation gives the processor's own, whose sign differs from it on some.
template <class L>
KS_STEP_ATTR typename L::V canonical(typename L::V v) {
    return L::sel(L::eq(v, v), v, L::splat(kNaN));
}

// The lanes of m, a bit each (rare steps only: through memory).
template <class L>
KS_STEP_ATTR unsigned mask_bits(typename L::M m) {
    alignas(64) double b[L::kWidth];
    L::store(b, L::sel(m, L::splat(1), L::splat(0)));
    unsigned r = 0;
    for (int k = 0; k < L::kWidth; ++k) r |= static_cast<unsigned>(b[k] != 0) << k;
    return r;
}

// The moment sums of L::kWidth lanes.
template <class L, int P>
struct Sums {
    using V = typename L::V;
    V n, c, s1, s2, peak2, s3, s4, peak4;

    KS_STEP_ATTR static Sums at(const LaneArrays& g, int64_t l) {
        const V zero = L::splat(0);
        Sums s{L::load(g.n + l), L::load(g.c + l), L::load(g.s1 + l), L::load(g.s2 + l), L::load(g.peak2 + l),
               zero, zero, zero};
        if (P >= 3) {
            s.s3 = L::load(g.s3 + l);
            s.s4 = L::load(g.s4 + l);
            s.peak4 = L::load(g.peak4 + l);
        }
        return s;
    }
    KS_STEP_ATTR static Sums at(const OneSums<P>& o) { return {o.n, o.c, o.s1, o.s2, o.peak2, o.s3, o.s4, o.peak4}; }
    // The count and the shift, which a usual step leaves as they were.
    KS_STEP_ATTR void put_count(const LaneArrays& g, int64_t l) const {
        L::store(g.c + l, c);
        L::store(g.n + l, n);
    }
    // The sums but the count and the shift.
    KS_STEP_ATTR void put_sums(const LaneArrays& g, int64_t l) const {
        L::store(g.s1 + l, s1);
        L::store(g.s2 + l, s2);
        L::store(g.peak2 + l, peak2);
        if (P >= 3) {
            L::store(g.s3 + l, s3);
            L::store(g.s4 + l, s4);
            L::store(g.peak4 + l, peak4);
        }
    }
    KS_STEP_ATTR void put(OneSums<P>& o) const { o = {n, c, s1, s2, peak2, s3, s4, peak4}; }
};

// d * d. Scaled: the sums of a window at a scale (values times 2^-k), where the values far
// below the scale give deviations |d| < 2^-538, whose square rounds to +0: they are taken
// as 0 first, so that no product underflows. The bits are the same, but a product that
// underflows takes some processors about twice as long, and in a scaled window nearly
// every value makes one (its ordinary values sit about 2^-k).
template <bool Scaled, class L>
KS_STEP_ATTR typename L::V square(typename L::V d) {
    if constexpr (Scaled) {
        const typename L::V z = L::sel(L::lt(L::abs(d), L::splat(0x1p-538)), L::splat(0), d);
        return z * z;
    }
    return d * d;
}

// x enters the lanes where ok (a plain value), the others are left as they were. Usual:
// every lane is ok and already holds a value, so that every select would pick its first
// and none is made, and the count is left to the caller (one leaves in the same step,
// remove with Usual, or none does and the caller counts the row, see grows). Scaled: see
// square().
template <bool Usual, bool Scaled = false, class L, int P>
KS_STEP_ATTR void add(Sums<L, P>& s, typename L::V x, typename L::M ok) {
    using V = typename L::V;
    const V zero = L::splat(0), one = L::splat(1);
    if (Usual) {
        const V d = x - s.c, d2 = square<Scaled, L>(d);
        s.s1 = s.s1 + d;
        s.s2 = s.s2 + d2;
        s.peak2 = L::sel(L::lt(s.peak2, s.s2), s.s2, s.peak2);
        if (P >= 3) {
            s.s3 = s.s3 + d2 * d;
            s.s4 = s.s4 + d2 * d2;
            s.peak4 = L::sel(L::lt(s.peak4, s.s4), s.s4, s.peak4);
        }
        return;
    }
    s.c = L::sel(L::both(ok, L::eq(s.n, zero)), x, s.c);
    const V d = x - s.c, d2 = square<Scaled, L>(d);
    s.s1 = L::sel(ok, s.s1 + d, s.s1);
    s.s2 = L::sel(ok, s.s2 + d2, s.s2);
    s.n = L::sel(ok, s.n + one, s.n);
    s.peak2 = L::sel(L::both(ok, L::lt(s.peak2, s.s2)), s.s2, s.peak2);
    if (P >= 3) {
        s.s3 = L::sel(ok, s.s3 + d2 * d, s.s3);
        s.s4 = L::sel(ok, s.s4 + d2 * d2, s.s4);
        s.peak4 = L::sel(L::both(ok, L::lt(s.peak4, s.s4)), s.s4, s.peak4);
    }
}

// y leaves the lanes where gone (a value the sums hold); a lane left empty is cleared.
// Usual: every lane is gone and keeps a value, one having entered in the same step.
// Scaled: see square().
template <bool Usual, bool Scaled = false, class L, int P>
KS_STEP_ATTR void remove(Sums<L, P>& s, typename L::V y, typename L::M gone) {
    using V = typename L::V;
    const V zero = L::splat(0), one = L::splat(1);
    const V e = y - s.c, e2 = square<Scaled, L>(e);
    if (Usual) {
        s.s1 = s.s1 - e;
        s.s2 = s.s2 - e2;
        if (P >= 3) {
            s.s3 = s.s3 - e2 * e;
            s.s4 = s.s4 - e2 * e2;
        }
        return;
    }
    const V left = s.n - one;
    const typename L::M empty = L::both(gone, L::eq(left, zero));
    s.n = L::sel(gone, left, s.n);
    s.s1 = L::sel(empty, zero, L::sel(gone, s.s1 - e, s.s1));
    s.s2 = L::sel(empty, zero, L::sel(gone, s.s2 - e2, s.s2));
    s.peak2 = L::sel(empty, zero, s.peak2);
    if (P >= 3) {
        s.s3 = L::sel(empty, zero, L::sel(gone, s.s3 - e2 * e, s.s3));
        s.s4 = L::sel(empty, zero, L::sel(gone, s.s4 - e2 * e2, s.s4));
        s.peak4 = L::sel(empty, zero, s.peak4);
    }
}

// The lanes that may need a recount: their sums are dominated by rounding.
template <class L, int P>
KS_STEP_ATTR typename L::M lost(const Sums<L, P>& s) {
    using V = typename L::V;
    const V zero = L::splat(0), drop = L::splat(kDrop), spread = L::splat(kSpread<P>);
    const V nb = s.n * s.s2;
    typename L::M m = L::either(L::lt(s.s2, s.peak2 * drop), L::lt((nb - s.s1 * s.s1) * spread, nb));
    if (P >= 3) m = L::either(m, L::lt(s.s4, s.peak4 * drop));
    return L::both(L::ne(s.n, zero), m);
}

// The statistic S of the sums (own: the rows' own values, zscore only; by_count: the
// count's part of skew and kurt), by the finishing formulas, term for term. Scaled: the
// sums are those of the values times inv = 1 / scale (scale_step), and the formulas take
// them back as Moments<P>::summary does (a scale of 1 gives the bits of the usual sums).
template <StepStat S, bool Scaled, class L, int P>
KS_STEP_ATTR typename L::V value_of(const Sums<L, P>& s, typename L::V own, const LaneArrays& g,
                                    typename L::V scale, typename L::V inv) {
    using V = typename L::V;
    using M = typename L::M;
    const V zero = L::splat(0), one = L::splat(1), two = L::splat(2), three = L::splat(3), nan = L::splat(kNaN);
    const V n = s.n;
    const M some = L::gt(n, zero);
    if (S == kStepMean) return L::sel(some, Scaled ? s.c * scale + (s.s1 * scale) / n : s.c + s.s1 / n, nan);
    if (S == kStepSum) return L::sel(some, Scaled ? s.s1 * scale + n * (s.c * scale) : s.s1 + n * s.c, nan);
    if (S == kStepSkew || S == kStepKurt) {
        const V dm = s.s1 / n, dm2 = dm * dm, r = s.s2 - s.s1 * dm;
        const V m2 = L::sel(L::lt(zero, r), r, zero);
        const V f = L::lookup(g.by_count, n, g.max_count);
        const M flat = L::eq(m2, zero);
        if (S == kStepSkew) {
            const V m3 = (s.s3 - (three * dm) * s.s2) + (two * dm2) * s.s1;
            const V sk = f * (m3 / (m2 * L::sqrt(m2)));
            return L::sel(L::ge(n, three), L::sel(flat, zero, sk), nan);
        }
        const V four = L::splat(4), six = L::splat(6);
        const V m4 = ((s.s4 - (four * dm) * s.s3) + (six * dm2) * s.s2) - ((three * dm2) * dm) * s.s1;
        const V num = ((n * (n + one)) * (n - one)) * m4;
        const V den = (((n - two) * (n - three)) * m2) * m2;
        return L::sel(L::ge(n, four), L::sel(flat, zero, num / den - f), nan);
    }
    const V dm = s.s1 / n, r = s.s2 - s.s1 * dm;
    const V m2 = L::sel(some, L::sel(L::lt(zero, r), r, zero), zero);
    V v = L::sel(L::ge(n, two), m2 / (n - one), nan);
    if (S != kStepVar) v = L::sqrt(v);
    if (S == kStepZscore) {
        V dz = own - L::sel(some, Scaled ? s.c * scale + (s.s1 * scale) / n : s.c + s.s1 / n, nan);
        if (Scaled) dz = dz * inv;
        v = L::sel(L::eq(v, zero), L::sel(L::ne(dz, dz), nan, zero), dz / v);
    } else if (Scaled) {
        v = S == kStepVar ? (v * scale) * scale : v * scale;
    }
    return v;
}

template <StepStat S, class L, int P>
KS_STEP_ATTR typename L::V value(const Sums<L, P>& s, typename L::V own, const LaneArrays& g) {
    const typename L::V one = L::splat(1);
    return canonical<L>(value_of<S, false>(s, own, g, one, one));
}

// Whether a step in which the values enter the lanes where ok and leave them where gone
// only grows every window: each lane takes a value, holds one already, and none leaves.
// Such a step adds as a usual one and counts one more row: every select of add() without
// Usual would pick its first, so the bits are the same.
template <class L, class S>
KS_STEP_ATTR bool grows(const S& s, typename L::M ok, typename L::M gone) {
    return !L::any(gone) && L::all(L::both(ok, L::ne(s.n, L::splat(0))));
}

// One step of the sums s: x enters (where it is plain; NaN: nothing enters) and y leaves
// (NaN: nothing leaves). odd gathers the lanes where an entering value is kept out of
// the sums (an infinity or outside the band), lost those that may need a recount. Returns
// 1 when the step was usual (see add): the count and the shift are then as they were;
// else 0. Keep: a value outside the band leaves every lane as it was (-1) for the caller
// to step (see LaneArrays), and only infinities go to odd. Every driver of the sums,
// whatever it reads its rows from, steps them through here (Narrow: x read from float32
// values, see in_band).
template <bool Narrow = false, bool Keep = false, class L, int P>
KS_STEP_ATTR int enter_leave(Sums<L, P>& s, typename L::V x, typename L::V y, typename L::M& odd,
                             typename L::M& lost_lanes) {
    using V = typename L::V;
    using M = typename L::M;
    const V zero = L::splat(0);
    const M ok = in_band<L, Narrow>(x);
    const M gone = L::eq(y, y);
    const bool usual = L::all(L::both(L::both(ok, gone), L::ne(s.n, zero)));
    if (usual) {
        add<true>(s, x, ok);
        remove<true>(s, y, gone);
    } else if (grows<L>(s, ok, gone)) {
        add<true>(s, x, ok);
        s.n = s.n + L::splat(1);
    } else {
        const M outside = L::but(L::eq(x, x), ok);
        if (Keep && L::any(outside)) {
            const V z = x * zero;  // NaN where x is infinite
            odd = L::either(odd, L::both(outside, L::ne(z, z)));
            return -1;
        }
        odd = L::either(odd, outside);
        add<false>(s, x, ok);
        if (L::any(gone)) remove<false>(s, y, gone);  // none leaves a window that only grows
    }
    lost_lanes = L::either(lost_lanes, lost(s));
    return usual ? 1 : 0;
}

// The lanes whose value lies outside the band, from its magnitude ax: the lanes in_band
// leaves out but those of NaN, by two bounds in place of a product and three compares.
template <class L>
KS_STEP_ATTR typename L::M outside(typename L::V ax) {
    return L::either(L::gt(ax, L::splat(kBig)), L::both(L::lt(ax, L::splat(kTiny)), L::gt(ax, L::splat(0))));
}

// enter_leave for the lanes of a batch that holds a scaled lane (see LaneArrays): x and y
// enter and leave at their lane's scale (1 where the lane is not scaled), out and big
// follow them, and a scaled lane whose largest value fell below 2^(k - kFall), or that
// holds no value outside the band any more, is counted lost (settle() takes it back to
// another scale). A rare event in some lane (or an infinity, which goes to odd too)
// leaves every lane as it was (-1), for the caller to step. The test of a rare event may
// take in more than those: the caller steps them as the window drivers do.
template <class L, int P>
KS_STEP_ATTR int scale_step(Sums<L, P>& s, const LaneArrays& g, int64_t l, typename L::V x, typename L::V y,
                            typename L::M& odd, typename L::M& lost_lanes) {
    using V = typename L::V;
    using M = typename L::M;
    const V zero = L::splat(0), one = L::splat(1);
    const V inv = L::load(g.inv + l), out = L::load(g.out + l);
    const M on = L::gt(out, zero);
    const V ax = L::abs(x), xs = x * inv, axs = L::abs(xs);
    // Rare: a value outside the band (the lane turns scaled, or holds one more), and in a
    // scaled lane a value that raises the scale or enters an empty window (tested below
    // where a lane's window may be empty: the usual and the growing steps have none).
    const M rare = L::either(outside<L>(ax), L::both(on, L::ge(axs, L::splat(kRaiseAbove))));
    auto keep = [&](M kept) KS_STEP_LAMBDA {
        const V z = x * zero;  // NaN where x is infinite
        odd = L::either(odd, L::both(kept, L::ne(z, z)));
        return -1;
    };
    if (L::any(rare)) return keep(rare);
    const M valid = L::eq(x, x), gone = L::eq(y, y), some = L::ne(s.n, zero);
    const bool leaves = L::any(gone);  // none where the window only grows
    const bool usual = L::all(L::both(L::both(valid, gone), some));
    if (usual) {
        add<true, true>(s, xs, valid);
        remove<true, true>(s, y * inv, gone);
    } else if (grows<L>(s, valid, gone)) {
        add<true, true>(s, xs, valid);
        s.n = s.n + one;
    } else {
        // A nonzero value (x != 0, not xs, which may be too small to keep) entering the
        // empty window of a scaled lane.
        const M empty = L::both(L::but(on, some), L::gt(ax, zero));
        if (L::any(empty)) return keep(empty);
        add<false, true>(s, xs, valid);
        if (leaves) remove<false, true>(s, y * inv, gone);
    }
    // The latest step reaching 2^(k - kFall) (an unscaled lane's is taken when it starts).
    const M reaches = L::both(on, L::ge(axs, L::splat(kFallBelow)));
    const V big = L::sel(reaches, L::splat(g.step.at), L::load(g.big + l));
    if (L::any(reaches)) L::store(g.big + l, big);
    M due = L::either(lost(s), L::both(on, L::lt(big, L::splat(g.step.lo))));
    if (leaves) {
        const M fewer = outside<L>(L::abs(y));  // a value outside the band leaves
        if (L::any(fewer)) {
            const V left = L::sel(fewer, out - one, out);
            L::store(g.out + l, left);
            due = L::either(due, L::both(on, L::eq(left, zero)));
        }
    }
    lost_lanes = L::either(lost_lanes, due);
    return usual ? 1 : 0;
}

// Whether a vector of lanes holds a scaled lane: one whose window holds a value outside
// the band, or whose sums are still at a scale other than 1 once its last such value left
// in an earlier move of the same step, until the settle that ends the step takes them
// back. Stepping those at scale 1 would add values unscaled to scaled sums. Every such
// lane is on (see LaneArrays), from its first value outside the band to that settle:
// most vectors of a batch hold none, and one load of their bytes tells. A lane that is on
// but holds neither steps at scale 1 (k 0, out 0) with the usual bits.
template <class L>
KS_STEP_ATTR bool scaled_lanes(const uint8_t* on) {
    uint64_t bytes = 0;
    std::memcpy(&bytes, on, L::kWidth);
    return bytes != 0;
}

// The step of the lanes [l, l + k * L::kWidth) of a grid batch (the most whole vectors
// below m): the rows add[l] enter, leave[l] leave (NaN: none), rows whose mask byte is 0
// taken as NaN; then, unless S is kNoFinish, the values of the statistic into out[l]
// (own[l]: the rows' own values, zscore only). odd gathers the lanes where an entering
// value is an infinity, lost those that may need a recount. Returns the first lane not
// stepped. g is taken by value: the sums stored
// through its pointers could otherwise alias it, and its pointers be read again at
// every step.
// Scaled: the batch holds a scaled lane, and every vector holding one steps at its lanes'
// scales (scale_step; the others in it as usual, a scale of 1 giving the same bits), the
// lanes of such a vector that may need a recount listed in g.step.due, not in lost_lanes;
// the vectors holding none step as in a batch without one. A vector meeting a value
// outside the band, or a rare event of a scaled lane (or an infinity: the batch is then
// run another way), is left as it was, its lanes listed in g.step.kept (see LaneArrays)
// and their values the caller's: the step's loop holds one step of the sums, and such
// vectors are few. The lines kAheadLanes on are asked for as it goes.
template <class L, int P, StepStat S, bool Masked, bool Scaled, class In>
KS_STEP_ATTR int64_t step_moments(const LaneArrays g, const In* add_at, const In* leave_at, const uint8_t* mask_add,
                                  const uint8_t* mask_leave, const In* own, float* out, int64_t l, int64_t m,
                                  bool stream, typename L::M& odd, typename L::M& lost_lanes) {
    using V = typename L::V;
    using M = typename L::M;
    const V zero = L::splat(0), one = L::splat(1);
    // The vector of lanes [l, l + L::kWidth), Here: holding a scaled lane (a batch that
    // is not Scaled has none).
    auto vector = [&](auto here_t) KS_STEP_LAMBDA {
        constexpr bool here = decltype(here_t)::value;
        const V x = L::template load<Masked>(add_at + l, Masked ? mask_add + l : nullptr),
                y = L::template load<Masked>(leave_at + l, Masked ? mask_leave + l : nullptr);
        Sums<L, P> s = Sums<L, P>::at(g, l);
        M due{}, odd_here{};
        int r;
        if constexpr (here)
            r = scale_step(s, g, l, x, y, odd_here, due);
        else
            r = enter_leave<kNarrow<In>, true>(s, x, y, odd_here, lost_lanes);
        if (r < 0) {  // every lane of the vector is the caller's, one at a time
            odd = L::either(odd, odd_here);
            g.step.list(g.step.kept, g.step.n_kept, l, L::kWidth);
            return;
        }
        if (here && L::any(due)) g.step.list(g.step.due, g.step.n_due, l, L::kWidth);
        if (r == 0) s.put_count(g, l);
        s.put_sums(g, l);
        if (S != kNoFinish) {
            const V own_v = S == kStepZscore ? L::template load<false>(own + l, nullptr) : zero;
            const V v = here ? value_of<S, true>(s, own_v, g, L::load(g.scale + l), L::load(g.inv + l))
                             : value_of<S, false>(s, own_v, g, one, one);
            L::put(out + l, canonical<L>(v), stream);
        }
    };
    // The lines kAheadLanes on, every line of eight lanes.
    auto ask_ahead = [&]() KS_STEP_LAMBDA {
        if ((l & 7) != 0) return;
        const int64_t a = l + kAheadLanes;
        for (const double* p : {g.n, g.c, g.s1, g.s2, g.peak2}) __builtin_prefetch(p + a);
        if (P >= 3)
            for (const double* p : {g.s3, g.s4, g.peak4}) __builtin_prefetch(p + a);
        for (const In* p : {add_at, leave_at}) __builtin_prefetch(p + a);
        if (Scaled) __builtin_prefetch(g.out + a);
    };
    // The vectors holding no scaled lane (every vector of a batch that is not Scaled) run
    // in a loop of their own, as tight as that of a batch without one (their lanes that
    // may need a recount go to lost_lanes, and the caller looks at every lane), and those
    // holding one in another: a loop is left only where the kind of vector changes. In a
    // crowded batch every vector steps as one holding a scaled lane: the same bits.
    if constexpr (Scaled) {
        if (g.crowded) {
            for (; l + L::kWidth <= m; l += L::kWidth) {
                ask_ahead();
                vector(std::true_type{});
            }
            return l;
        }
    }
    while (l + L::kWidth <= m) {
        for (; l + L::kWidth <= m; l += L::kWidth) {
            ask_ahead();
            if (Scaled && scaled_lanes<L>(g.on + l)) break;
            vector(std::false_type{});
        }
        if constexpr (Scaled) {
            for (; l + L::kWidth <= m; l += L::kWidth) {
                ask_ahead();
                if (!scaled_lanes<L>(g.on + l)) break;
                vector(std::true_type{});
            }
        }
    }
    return l;
}

// The co-moment sums of L::kWidth lanes.
template <class L>
struct PairSums {
    using V = typename L::V;
    V n, cx, cy, sx, sy, sxx, syy, sxy, peakx, peaky;

    KS_STEP_ATTR static PairSums at(const PairArrays& g, int64_t l) {
        return {L::load(g.n + l),   L::load(g.cx + l),  L::load(g.cy + l),  L::load(g.sx + l),
                L::load(g.sy + l),  L::load(g.sxx + l), L::load(g.syy + l), L::load(g.sxy + l),
                L::load(g.peakx + l), L::load(g.peaky + l)};
    }
    KS_STEP_ATTR static PairSums at(const OnePairSums& o) {
        return {o.n, o.cx, o.cy, o.sx, o.sy, o.sxx, o.syy, o.sxy, o.peakx, o.peaky};
    }
    KS_STEP_ATTR void put_count(const PairArrays& g, int64_t l) const {
        L::store(g.n + l, n);
        L::store(g.cx + l, cx);
        L::store(g.cy + l, cy);
    }
    KS_STEP_ATTR void put_sums(const PairArrays& g, int64_t l) const {
        L::store(g.sx + l, sx);
        L::store(g.sy + l, sy);
        L::store(g.sxx + l, sxx);
        L::store(g.syy + l, syy);
        L::store(g.sxy + l, sxy);
        L::store(g.peakx + l, peakx);
        L::store(g.peaky + l, peaky);
    }
    KS_STEP_ATTR void put(OnePairSums& o) const { o = {n, cx, cy, sx, sy, sxx, syy, sxy, peakx, peaky}; }
};

// The pair (u, v) enters the lanes where ok (both plain). Usual and Scaled as for add()
// (the product du * dv is taken as it is: it underflows only where both columns are far
// below their scales).
template <bool Usual, bool Scaled = false, class L>
KS_STEP_ATTR void add(PairSums<L>& s, typename L::V u, typename L::V v, typename L::M ok) {
    using V = typename L::V;
    const V zero = L::splat(0), one = L::splat(1);
    if (Usual) {
        const V du = u - s.cx, dv = v - s.cy;
        s.sx = s.sx + du;
        s.sy = s.sy + dv;
        s.sxx = s.sxx + square<Scaled, L>(du);
        s.syy = s.syy + square<Scaled, L>(dv);
        s.sxy = s.sxy + du * dv;
        s.peakx = L::sel(L::lt(s.peakx, s.sxx), s.sxx, s.peakx);
        s.peaky = L::sel(L::lt(s.peaky, s.syy), s.syy, s.peaky);
        return;
    }
    const typename L::M first = L::both(ok, L::eq(s.n, zero));
    s.cx = L::sel(first, u, s.cx);
    s.cy = L::sel(first, v, s.cy);
    const V du = u - s.cx, dv = v - s.cy;
    s.n = L::sel(ok, s.n + one, s.n);
    s.sx = L::sel(ok, s.sx + du, s.sx);
    s.sy = L::sel(ok, s.sy + dv, s.sy);
    s.sxx = L::sel(ok, s.sxx + square<Scaled, L>(du), s.sxx);
    s.syy = L::sel(ok, s.syy + square<Scaled, L>(dv), s.syy);
    s.sxy = L::sel(ok, s.sxy + du * dv, s.sxy);
    s.peakx = L::sel(L::both(ok, L::lt(s.peakx, s.sxx)), s.sxx, s.peakx);
    s.peaky = L::sel(L::both(ok, L::lt(s.peaky, s.syy)), s.syy, s.peaky);
}

// The pair (p, q) leaves the lanes where gone; a lane left empty is cleared. Scaled as
// for add().
template <bool Usual, bool Scaled = false, class L>
KS_STEP_ATTR void remove(PairSums<L>& s, typename L::V p, typename L::V q, typename L::M gone) {
    using V = typename L::V;
    const V zero = L::splat(0), one = L::splat(1);
    const V ep = p - s.cx, eq = q - s.cy;
    if (Usual) {
        s.sx = s.sx - ep;
        s.sy = s.sy - eq;
        s.sxx = s.sxx - square<Scaled, L>(ep);
        s.syy = s.syy - square<Scaled, L>(eq);
        s.sxy = s.sxy - ep * eq;
        return;
    }
    const V left = s.n - one;
    const typename L::M empty = L::both(gone, L::eq(left, zero));
    s.n = L::sel(gone, left, s.n);
    s.sx = L::sel(empty, zero, L::sel(gone, s.sx - ep, s.sx));
    s.sy = L::sel(empty, zero, L::sel(gone, s.sy - eq, s.sy));
    s.sxx = L::sel(empty, zero, L::sel(gone, s.sxx - square<Scaled, L>(ep), s.sxx));
    s.syy = L::sel(empty, zero, L::sel(gone, s.syy - square<Scaled, L>(eq), s.syy));
    s.sxy = L::sel(empty, zero, L::sel(gone, s.sxy - ep * eq, s.sxy));
    s.peakx = L::sel(empty, zero, s.peakx);
    s.peaky = L::sel(empty, zero, s.peaky);
}

template <class L>
KS_STEP_ATTR typename L::M lost(const PairSums<L>& s) {
    using V = typename L::V;
    const V zero = L::splat(0), drop = L::splat(kDrop), spread = L::splat(kPairSpread);
    const V nx = s.n * s.sxx, ny = s.n * s.syy;
    return L::both(L::ne(s.n, zero),
                   L::either(L::either(L::lt(s.sxx, s.peakx * drop), L::lt(s.syy, s.peaky * drop)),
                             L::either(L::lt((nx - s.sx * s.sx) * spread, nx), L::lt((ny - s.sy * s.sy) * spread, ny))));
}

// Scaled: the sums are those of x times 1 / scale_x and y times 1 / scale_y, taken back
// as CoMoments::summary and the finishing formulas do.
template <PairStat S, bool Scaled, class L>
KS_STEP_ATTR typename L::V pair_value_of(const PairSums<L>& s, typename L::V scale_x, typename L::V scale_y) {
    using V = typename L::V;
    using M = typename L::M;
    const V zero = L::splat(0), one = L::splat(1), two = L::splat(2), nan = L::splat(kNaN);
    const V n = s.n;
    const V dx = s.sx / n, dy = s.sy / n;
    const V rxx = s.sxx - s.sx * dx, rxy = s.sxy - s.sx * dy;
    const V cxx = L::sel(L::lt(zero, rxx), rxx, zero);
    const M enough = L::ge(n, two), spread_x = L::gt(cxx, zero);
    if (S == kPairCov) {
        const V cov = L::sel(enough, rxy / (n - one), nan);
        return Scaled ? (cov * scale_x) * scale_y : cov;
    }
    if (S == kPairBeta) {
        const V beta = L::sel(L::both(enough, spread_x), rxy / cxx, nan);
        return Scaled ? beta * (scale_y / scale_x) : beta;
    }
    const V ryy = s.syy - s.sy * dy;
    const V cyy = L::sel(L::lt(zero, ryy), ryy, zero);
    const V r = rxy / L::sqrt(cxx * cyy);
    const V below = L::sel(L::lt(r, one), r, one);
    const V lo1 = L::splat(-1);
    const V clipped = L::sel(L::lt(lo1, below), below, lo1);
    return L::sel(L::both(L::both(enough, spread_x), L::both(L::gt(cyy, zero), L::eq(r, r))), clipped, nan);
}

// enter_leave with Keep for the co-moments: the pair (u, v) enters where both values are
// plain, (p, q) leaves.
template <bool Narrow, class L>
KS_STEP_ATTR int pair_enter_leave(PairSums<L>& s, typename L::V u, typename L::V v, typename L::V p, typename L::V q,
                                  typename L::M& odd, typename L::M& lost_lanes) {
    using V = typename L::V;
    using M = typename L::M;
    const V zero = L::splat(0);
    const M ok = L::both(in_band<L, Narrow>(u), in_band<L, Narrow>(v));
    const M gone = L::both(L::eq(p, p), L::eq(q, q));
    const bool usual = L::all(L::both(L::both(ok, gone), L::ne(s.n, zero)));
    if (usual) {
        add<true>(s, u, v, ok);
        remove<true>(s, p, q, gone);
    } else if (grows<L>(s, ok, gone)) {
        add<true>(s, u, v, ok);
        s.n = s.n + L::splat(1);
    } else {
        const M outside = L::but(L::both(L::eq(u, u), L::eq(v, v)), ok);
        if (L::any(outside)) {  // left as they were for the caller (infinities: to odd)
            const V z = u * zero + v * zero;
            odd = L::either(odd, L::both(outside, L::ne(z, z)));
            return -1;
        }
        add<false>(s, u, v, ok);
        if (L::any(gone)) remove<false>(s, p, q, gone);  // as enter_leave's
    }
    lost_lanes = L::either(lost_lanes, lost(s));
    return usual ? 1 : 0;
}

// pair_scale_step: enter_leave's scale_step for the co-moments, each column at its own
// scale, a pair outside the band where either value is.
template <class L>
KS_STEP_ATTR int pair_scale_step(PairSums<L>& s, const PairArrays& g, int64_t l, typename L::V u, typename L::V v,
                                 typename L::V p, typename L::V q, typename L::M& odd, typename L::M& due) {
    using V = typename L::V;
    using M = typename L::M;
    const V zero = L::splat(0), one = L::splat(1), up = L::splat(kRaiseAbove);
    const V inv_x = L::load(g.inv_x + l), inv_y = L::load(g.inv_y + l), out = L::load(g.out + l);
    const M on = L::gt(out, zero), valid = L::both(L::eq(u, u), L::eq(v, v));
    const V us = u * inv_x, vs = v * inv_y, au = L::abs(us), av = L::abs(vs);
    // Rare, as scale_step's: a pair with a value outside the band, and in a scaled lane a
    // pair that raises a scale or (below) enters an empty window.
    const M rare = L::both(valid, L::either(L::either(outside<L>(L::abs(u)), outside<L>(L::abs(v))),
                                            L::both(on, L::either(L::ge(au, up), L::ge(av, up)))));
    auto keep = [&](M kept) KS_STEP_LAMBDA {
        const V z = u * zero + v * zero;  // NaN where either is infinite
        odd = L::either(odd, L::both(kept, L::ne(z, z)));
        return -1;
    };
    if (L::any(rare)) return keep(rare);
    const M gone = L::both(L::eq(p, p), L::eq(q, q)), some = L::ne(s.n, zero);
    const bool leaves = L::any(gone);
    const bool usual = L::all(L::both(L::both(valid, gone), some));
    if (usual) {
        add<true, true>(s, us, vs, valid);
        remove<true, true>(s, p * inv_x, q * inv_y, gone);
    } else if (grows<L>(s, valid, gone)) {
        add<true, true>(s, us, vs, valid);
        s.n = s.n + one;
    } else {
        const M empty = L::both(L::but(on, some), valid);
        if (L::any(empty)) return keep(empty);
        add<false, true>(s, us, vs, valid);
        if (leaves) remove<false, true>(s, p * inv_x, q * inv_y, gone);
    }
    const M on_pair = L::both(on, valid);
    const V at = L::splat(g.step.at), lo = L::splat(g.step.lo), reach = L::splat(kFallBelow);
    const M reaches_x = L::both(on_pair, L::ge(au, reach)), reaches_y = L::both(on_pair, L::ge(av, reach));
    const V big_x = L::sel(reaches_x, at, L::load(g.big_x + l)), big_y = L::sel(reaches_y, at, L::load(g.big_y + l));
    if (L::any(reaches_x)) L::store(g.big_x + l, big_x);
    if (L::any(reaches_y)) L::store(g.big_y + l, big_y);
    M d = L::either(lost(s), L::both(on, L::either(L::lt(big_x, lo), L::lt(big_y, lo))));
    if (leaves) {  // a pair with a value outside the band leaves
        const M fewer = L::both(gone, L::either(outside<L>(L::abs(p)), outside<L>(L::abs(q))));
        if (L::any(fewer)) {
            const V left = L::sel(fewer, out - one, out);
            L::store(g.out + l, left);
            d = L::either(d, L::both(on, L::eq(left, zero)));
        }
    }
    due = L::either(due, d);
    return usual ? 1 : 0;
}

template <PairStat S, class L>
KS_STEP_ATTR typename L::V pair_value(const PairSums<L>& s) {
    const typename L::V one = L::splat(1);
    return canonical<L>(pair_value_of<S, false>(s, one, one));
}

// The step of step_moments for the co-moments: the pairs (xa, ya) enter and (xl, yl)
// leave, then (unless S is kPairNoFinish) the values of the statistic into out. Scaled,
// and the lanes left or due, as for step_moments.
template <class L, PairStat S, bool Masked, bool Scaled, class In>
KS_STEP_ATTR int64_t step_pairs(const PairArrays g, const In* xa, const In* ya, const In* xl, const In* yl,
                                const uint8_t* mask_add, const uint8_t* mask_leave, float* out, int64_t l, int64_t m,
                                bool stream, typename L::M& odd, typename L::M& lost_lanes) {
    using V = typename L::V;
    using M = typename L::M;
    const V one = L::splat(1);
    for (; l + L::kWidth <= m; l += L::kWidth) {
        if ((l & 7) == 0) {
            const int64_t a = l + kAheadLanes;
            for (const double* p : {g.n, g.cx, g.cy, g.sx, g.sy, g.sxx, g.syy, g.sxy, g.peakx, g.peaky})
                __builtin_prefetch(p + a);
            for (const In* p : {xa, ya, xl, yl}) __builtin_prefetch(p + a);
            if (Scaled) __builtin_prefetch(g.out + a);
        }
        const uint8_t* ma = Masked ? mask_add + l : nullptr;
        const uint8_t* ml = Masked ? mask_leave + l : nullptr;
        const V u = L::template load<Masked>(xa + l, ma), v = L::template load<Masked>(ya + l, ma),
                p = L::template load<Masked>(xl + l, ml), q = L::template load<Masked>(yl + l, ml);
        PairSums<L> s = PairSums<L>::at(g, l);
        M due{}, odd_here{};
        const bool here = Scaled && scaled_lanes<L>(g.on + l);
        const int r = here ? pair_scale_step(s, g, l, u, v, p, q, odd_here, due)
                           : pair_enter_leave<kNarrow<In>>(s, u, v, p, q, odd_here, Scaled ? due : lost_lanes);
        if (r < 0) {  // as step_moments
            odd = L::either(odd, odd_here);
            g.step.list(g.step.kept, g.step.n_kept, l, L::kWidth);
            continue;
        }
        if (Scaled && L::any(due)) g.step.list(g.step.due, g.step.n_due, l, L::kWidth);
        if (r == 0) s.put_count(g, l);
        s.put_sums(g, l);
        if (S != kPairNoFinish) {
            const V w = here ? pair_value_of<S, Scaled>(s, L::load(g.scale_x + l), L::load(g.scale_y + l))
                             : pair_value_of<S, false>(s, one, one);
            L::put(out + l, canonical<L>(w), stream);
        }
    }
    return l;
}

#pragma GCC diagnostic pop

}  // namespace kestrova::rolling::moments::KS_STEP_NS
#endif  // KS_STEP_NS
