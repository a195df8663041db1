// The window policies: the state of one window of each statistic.
//
// Moment sums are kept about a shift c (a value of the window, or its mean after a
// recount), so that a constant window sums exact zeros and its variance is exactly 0.
// When removals leave the sums dominated by rounding (the largest sum of squares seen
// since the last recount dwarfs the present one, or the mean sits far from c compared
// with the spread), the window is recounted in two passes, every time the check asks.
// A recount is due only once the spread fell a thousandfold (or the mean left it as far
// behind) since the last one, and values can fall that way only so many times before
// they leave the range of a double: a recount at every row needs a window shorter than
// such a fall (a few dozen rows for float32 values, a few hundred for float64), so the
// work stays linear in the rows, and a falling scale still gets the moments right.
#pragma once

#include "kestrova/finish.hpp"
#include "kestrova/lanes.hpp"
#include "kestrova/rolling/order.hpp"
#include "kestrova/rolling/route.hpp"
#include "window.hpp"

#include <atomic>
#include <initializer_list>

// The moment step, once for the code built at the dispatched levels (baseline, AVX2,
// AVX-512 through cpu::dispatch) and once for the eight-lane AVX-512 step.
#define KS_STEP_ATTR KS_ALWAYS_INLINE inline
#define KS_STEP_LAMBDA KS_ALWAYS_INLINE
#define KS_STEP_NS plain
#include "moment_step.hpp"
#undef KS_STEP_ATTR
#undef KS_STEP_LAMBDA
#undef KS_STEP_NS
#ifdef KESTROVA_X86_LEVELS
#define KS_STEP_ATTR KS_WIDE_TARGET KS_ALWAYS_INLINE inline
#define KS_STEP_LAMBDA KS_WIDE_TARGET KS_ALWAYS_INLINE
#define KS_STEP_NS wide
#include "moment_step.hpp"
#undef KS_STEP_ATTR
#undef KS_STEP_LAMBDA
#undef KS_STEP_NS
#endif

namespace kestrova {
namespace rolling {
namespace {

using lanes::Four;
using lanes::One;
using moments::is_plain;
using moments::kDrop;
using moments::LaneArrays;
using moments::PairArrays;

// ---------------------------------------------------------------------------------
// Statistic policies. Each keeps the state of one window over source positions and
// offers: begin(b, e) for a new source group, add(p), remove(p), settle(lo, hi) after
// the window moved (lo, hi: the window now), snap(i) for query position i, empty(),
// and a static finish() that turns a block of snapshots into floats.

// Each sum *p of the pairs (p, e) times 2^-e: exact, powers of two.
inline void scale_down(std::initializer_list<std::pair<double*, int>> sums) {
    for (const auto& [p, e] : sums) *p = std::ldexp(*p, -e);
}

// The moment sums s of values times 2^-k turned into those of the values times 2^-(k + d).
template <int P>
void scale_sums(moments::OneSums<P>& s, int d) {
    scale_down({{&s.c, d}, {&s.s1, d}, {&s.s2, 2 * d}, {&s.peak2, 2 * d}, {&s.s3, 3 * d}, {&s.s4, 4 * d},
                {&s.peak4, 4 * d}});
}

// The co-moment sums s of x times 2^-kx and y times 2^-ky turned into those of x times
// 2^-(kx + dx) and y times 2^-(ky + dy).
inline void scale_pair_sums(moments::OnePairSums& s, int dx, int dy) {
    scale_down({{&s.cx, dx}, {&s.cy, dy}, {&s.sx, dx}, {&s.sy, dy}, {&s.sxx, 2 * dx}, {&s.peakx, 2 * dx},
                {&s.syy, 2 * dy}, {&s.peaky, 2 * dy}, {&s.sxy, dx + dy}});
}

// The scale 2^k of a window's sums once a value outside the usual band entered it (see
// moments::kRaise): the largest exponent of its values, the sums rescaled exactly when a
// larger value enters, the window recounted when that exponent fell far below k. Every
// operation of the sums commutes exactly with a power-of-two scale (while nothing
// overflows or turns subnormal), so these sums are the usual sums of the values scaled
// by 2^-k, bit for bit: the same values as the usual sums of the data scaled into the
// band, and the scale-free statistics keep their bits under any scale of the data.
struct ScaledWindow {
    bool on = false;  // the sums hold the values times 2^-k
    int k = 0;
    double inv = 1;  // 2^-k
    moments::TopExponent top;

    void set(int k2) {
        k = k2;
        inv = std::ldexp(1.0, -k2);
    }
    void clear() {
        on = false;
        set(0);
        top.clear();
    }
    // Turns scaling on at k = 0 (the usual sums as they are) for the window of the
    // values value(j), j in [lo, hi).
    template <class Value>
    void start(int64_t lo, int64_t hi, Value&& value) {
        clear();
        on = true;
        for (int64_t j = lo; j < hi; ++j) top.enter(j, value(j));
        count_recounted(hi - lo);
    }
    // v enters at p: the scale to raise the sums to first, or k (empty: any scale will do).
    int entering(int64_t p, double v, bool empty) {
        top.enter(p, v);
        if (v == 0 || !std::isfinite(v)) return k;
        const int e = moments::scale_of(v);
        return empty || e > k + moments::kRaise ? e : k;
    }
    // Whether the largest value left fell so far below the scale that the window must
    // be recounted at its own (then k is that scale).
    bool falls() {
        const int t = top.top();
        if (t == moments::TopExponent::kNone || t >= k - moments::kFall) return false;
        set(t);
        return true;
    }
    // v at the scale of the sums (exact but where it turns subnormal, as ldexp would).
    double at(double v) const { return v * inv; }
};

// Sums of powers of (x - c) up to P (2: mean, sum, var, std, zscore; 3: skew; 4: kurt)
// over the finite values of the window, infinities counted apart. A window that met a
// value outside the usual band keeps its sums at a scale (ScaledWindow) until it holds
// none again: it then goes back to the usual sums (rescaled exactly to 2^0).
template <int P>
struct Moments {
    struct Snap {
        double n, c, s1, s2, s3, s4;
        double odd;  // 0, or what a window with infinities gives: +inf, -inf, NaN (both)
        int k = 0;   // the sums are those of the values times 2^-k
    };
    using Step = moments::plain::Sums<One, P>;

    const double* x;
    moments::OneSums<P> s;
    int64_t n_pos = 0, n_neg = 0;  // +inf, -inf
    int64_t n_out = 0;             // finite values outside the band
    int64_t w_lo = 0;              // the window's first row, as remove() moved it
    ScaledWindow scaled;

    template <class Src>
    explicit Moments(const Src& src) : x(src.x) {}

    void begin(int64_t b, int64_t) {
        s.clear();
        n_pos = n_neg = n_out = 0;
        w_lo = b;
        scaled.clear();
    }

    void infinity(double v, int64_t d) { (v > 0 ? n_pos : n_neg) += d; }

    // The sums rescaled from 2^k to 2^k2 (exact: powers of two).
    void rescale(int k2) {
        const int d = k2 - scaled.k;
        if (d == 0) return;
        scale_sums(s, d);
        scaled.set(k2);
    }

    void add(int64_t p) {
        const double v = x[p];
        if (!is_valid(v)) return;
        if (std::isinf(v)) return infinity(v, 1);
        if (!is_plain(v) && n_out++ == 0 && !scaled.on) scaled.start(w_lo, p, [this](int64_t j) { return x[j]; });
        if (scaled.on) rescale(scaled.entering(p, v, s.n == 0));
        Step t = Step::at(s);
        if (scaled.on)
            moments::plain::add<false, true>(t, scaled.at(v), true);
        else
            moments::plain::add<false>(t, v, true);
        t.put(s);
    }

    void remove(int64_t p) {
        w_lo = p + 1;
        const double v = x[p];
        if (!is_valid(v)) return;
        if (std::isinf(v)) return infinity(v, -1);
        n_out -= !is_plain(v);
        if (scaled.on) scaled.top.leave(p);
        Step t = Step::at(s);
        if (scaled.on)
            moments::plain::remove<false, true>(t, scaled.at(v), true);
        else
            moments::plain::remove<false>(t, v, true);
        t.put(s);
    }

    void settle(int64_t l, int64_t h) {
        bool falls = false;
        if (scaled.on) {
            falls = scaled.falls();  // then counted afresh below, at the new scale
            if (n_out == 0) {        // back to the usual sums
                if (!falls) rescale(0);
                scaled.clear();
            }
        }
        if (!falls && !moments::plain::lost(Step::at(s))) return;
        moments::recount(s, l, h, [this](int64_t p) { return scaled.on ? scaled.at(x[p]) : x[p]; });
        count_recounted(h - l);
    }

    // The usual sums, held by the driver over a run of rows while the window holds only
    // plain values (none outside the band or infinite, the sums unscaled): kept in s,
    // they would be stored and read back at every step, since any value read through x
    // might be one of them. Each held step gives the bits of add, remove, settle and snap.
    using Held = Step;
    bool may_hold() const { return !scaled.on && (n_pos | n_neg | n_out) == 0; }
    Held hold() const { return Step::at(s); }
    void release(const Held& h, int64_t lo) {
        h.put(s);
        w_lo = lo;
    }
    // Whether the value of row p enters and leaves the held sums as add and remove take it
    // (plain, or NaN: no value); then it does so.
    bool plain_at(int64_t p) const { return !is_valid(x[p]) || is_plain(x[p]); }
    void add_held(Held& h, int64_t p) const {
        if (is_valid(x[p])) moments::plain::add<false>(h, x[p], true);
    }
    void remove_held(Held& h, int64_t p) const {
        if (is_valid(x[p])) moments::plain::remove<false>(h, x[p], true);
    }
    static bool lost_held(const Held& h) { return moments::plain::lost(h); }
    Snap snap_held(const Held& h) const { return {h.n, h.c, h.s1, h.s2, h.s3, h.s4, 0, scaled.k}; }

    Snap snap(int64_t) const {
        if (n_pos | n_neg) {
            const double inf = std::numeric_limits<double>::infinity();
            return {s.n + double(n_pos + n_neg), 0, 0, 0, 0, 0, n_pos && n_neg ? kNaN : (n_pos ? inf : -inf)};
        }
        return {s.n, s.c, s.s1, s.s2, s.s3, s.s4, 0, scaled.k};
    }
    static Snap empty() { return {0, 0, 0, 0, 0, 0, 0}; }

    static constexpr StatState kState =
        P == 2 ? StatState::moments2 : (P == 3 ? StatState::moments3 : StatState::moments4);

    // The sums about c turned into sums about the window's mean (d: mean - c); shift and
    // s1 back at the values' own scale, the central sums at 2^k (the summary's scale).
    static finish::MomentSummary summary(const Snap& s) {
        if (!(s.n > 0)) return {s.n, s.c, s.s1, 0, 0, 0, s.odd};
        const double d = s.s1 / s.n, d2 = d * d;
        finish::MomentSummary r{s.n, s.c, s.s1, std::max(0.0, s.s2 - s.s1 * d), 0, 0, s.odd};
        if (P >= 3) r.m3 = s.s3 - 3 * d * s.s2 + 2 * d2 * s.s1;
        if (P >= 4) r.m4 = s.s4 - 4 * d * s.s3 + 6 * d2 * s.s2 - 3 * d2 * d * s.s1;
        if (s.k != 0) {
            r.shift = std::ldexp(s.c, s.k);
            r.s1 = std::ldexp(s.s1, s.k);
            r.scale = std::ldexp(1.0, s.k);
        }
        return r;
    }

    static void finish(Stat stat, const Snap* snaps, int64_t m, const double* own, float* out) {
        finish_with(stat, [snaps](int64_t j) -> const Snap& { return snaps[j]; }, m, own, out);
    }

    // The values of m windows whose snapshots snap(j) gives.
    template <class Get>
    static void finish_with(Stat stat, Get&& snap, int64_t m, const double* own, float* out) {
        finish::values<kState>(stat, m, [&snap](int64_t j) { return summary(snap(j)); }, own, out);
    }
};

// Rows in the window (count), valid values (nonan), NaN values (nan).
struct Counts {
    struct Snap {
        int64_t rows, valid;
    };
    const double* x;
    const uint8_t* present;
    int64_t rows = 0, valid = 0;

    template <class Src>
    explicit Counts(const Src& s) : x(s.x), present(s.present) {}
    void begin(int64_t, int64_t) { rows = valid = 0; }
    void add(int64_t p) {
        rows += present ? present[p] : 1;
        valid += is_valid(x[p]);
    }
    void remove(int64_t p) {
        rows -= present ? present[p] : 1;
        valid -= is_valid(x[p]);
    }
    void settle(int64_t, int64_t) {}
    Snap snap(int64_t) const { return {rows, valid}; }
    static Snap empty() { return {0, 0}; }
    static void finish(Stat stat, const Snap* snaps, int64_t m, const double*, float* out) {
        finish::values<StatState::counts>(
            stat, m, [snaps](int64_t j) { return finish::CountSummary{snaps[j].rows, snaps[j].valid}; }, nullptr, out);
    }
};

// Minimum or maximum (the window structure in kestrova/rolling/order.hpp).
template <bool IsMax>
struct Extreme {
    struct Snap {
        double v;
    };
    WindowExtreme<IsMax> win;

    template <class Src>
    explicit Extreme(const Src& s) : win(s.x) {}
    void begin(int64_t b, int64_t e) { win.begin(b, e); }
    void add(int64_t) {}  // settle() moves the window
    void remove(int64_t) {}
    void settle(int64_t lo, int64_t hi) { win.move_to(lo, hi); }
    Snap snap(int64_t) const { return {win.value()}; }
    static Snap empty() { return {kNaN}; }
    static void finish(Stat stat, const Snap* snaps, int64_t m, const double*, float* out) {
        finish::values<IsMax ? StatState::maximum : StatState::minimum>(
            stat, m, [snaps](int64_t j) { return finish::ValueSummary{snaps[j].v}; }, nullptr, out);
    }
};

// Median and rank (the window structure in kestrova/rolling/order.hpp).
struct OrderStat {
    struct Snap {
        double a, b, c;  // median: value, -, -; rank: values in window, below, equal
    };
    OrderWindow win;
    const double* own;  // rank only: the values whose ranks are asked (x where not masked)
    const uint8_t* own_in;
    bool is_rank;

    template <class Src, class Qry>
    OrderStat(const Src& s, const Qry& q, bool rank)
        : win(s.x, rank && q.own ? q.own : s.x, rank), own(rank && q.own ? q.own : s.x), own_in(q.own_in), is_rank(rank) {}
    void begin(int64_t b, int64_t e) { win.begin(b, e); }
    void add(int64_t) {}  // settle() moves the window
    void remove(int64_t) {}
    void settle(int64_t lo, int64_t hi) { win.move_to(lo, hi); }
    Snap snap(int64_t i) const {
        const int64_t n = win.size();
        if (n == 0) return empty();
        if (!is_rank) return {win.median(), 0, 0};
        if (!win.covers(i) || !is_valid(own[i])) return empty();
        int64_t below, equal;
        win.below_equal(i, below, equal);
        double eq = static_cast<double>(equal), count = static_cast<double>(n);
        // A masked-out row is not in its window: rank it as if it were added to it.
        if (own_in && !own_in[i]) {
            eq += 1;
            count += 1;
        }
        return {count, static_cast<double>(below), eq};
    }
    static Snap empty() { return {kNaN, kNaN, kNaN}; }
    static void finish(Stat stat, const Snap* snaps, int64_t m, const double*, float* out) {
        finish::values<StatState::order>(
            stat, m,
            [snaps](int64_t j) {
                const Snap& s = snaps[j];
                return finish::OrderSummary{s.a, s.a, s.b, s.c};
            },
            nullptr, out);
    }
};

// Co-moments of (x, y) over the rows where both are valid, each about its own shift.
// Pairs with an infinity stay out of the sums, counted apart (the window gives NaN); a
// window that met a value outside the usual band keeps each side's sums at its own scale
// (ScaledWindow) until it holds none again.
struct CoMoments {
    struct Snap {
        double n, sx, sy, sxx, syy, sxy;
        int kx = 0, ky = 0;  // the sums are those of x times 2^-kx, y times 2^-ky
    };
    using Step = moments::plain::PairSums<One>;
    const double* x;
    const double* y;
    moments::OnePairSums s;
    int64_t n_inf = 0;
    int64_t n_out = 0;  // pairs with a value outside the band
    int64_t w_lo = 0;
    ScaledWindow sx, sy;

    template <class Src>
    explicit CoMoments(const Src& src) : x(src.x), y(src.y) {}
    void begin(int64_t b, int64_t) {
        s = {};
        n_inf = n_out = 0;
        w_lo = b;
        sx.clear();
        sy.clear();
    }
    // 0: a plain pair, 1: a value outside the band, 2: an infinity.
    static int oddness(double u, double v) {
        if (is_plain(u) && is_plain(v)) return 0;
        return (std::isinf(u) || std::isinf(v)) ? 2 : 1;
    }
    // The pair at p, scaled as the sums are; false: no pair of the sums.
    bool take(int64_t p, double& u, double& v) const {
        u = x[p];
        v = y[p];
        if (!is_valid(u) || !is_valid(v) || std::isinf(u) || std::isinf(v)) return false;
        if (sx.on) {
            u = sx.at(u);
            v = sy.at(v);
        }
        return true;
    }
    void rescale(int kx, int ky) {
        const int dx = kx - sx.k, dy = ky - sy.k;
        if ((dx | dy) == 0) return;
        scale_pair_sums(s, dx, dy);
        sx.set(kx);
        sy.set(ky);
    }
    void add(int64_t p) {
        const double u = x[p], v = y[p];
        if (!is_valid(u) || !is_valid(v)) return;
        const int odd = oddness(u, v);
        if (odd == 2) {
            n_inf += 1;
            return;
        }
        if (odd == 1 && n_out++ == 0 && !sx.on) {
            auto pair_side = [this](const double* col) {
                return [this, col](int64_t j) {
                    double u, v;
                    return take(j, u, v) ? col[j] : kNaN;
                };
            };
            sx.start(w_lo, p, pair_side(x));
            sy.start(w_lo, p, pair_side(y));
        }
        if (sx.on) rescale(sx.entering(p, u, s.n == 0), sy.entering(p, v, s.n == 0));
        Step t = Step::at(s);
        if (sx.on)
            moments::plain::add<false, true>(t, sx.at(u), sy.at(v), true);
        else
            moments::plain::add<false>(t, u, v, true);
        t.put(s);
    }
    void remove(int64_t p) {
        w_lo = p + 1;
        double u, v;
        if (!is_valid(x[p]) || !is_valid(y[p])) return;
        if (!take(p, u, v)) {
            n_inf -= 1;
            return;
        }
        n_out -= oddness(x[p], y[p]) == 1;
        if (sx.on) {
            sx.top.leave(p);
            sy.top.leave(p);
        }
        Step t = Step::at(s);
        if (sx.on)
            moments::plain::remove<false, true>(t, u, v, true);
        else
            moments::plain::remove<false>(t, u, v, true);
        t.put(s);
    }
    void settle(int64_t l, int64_t h) {
        bool falls = false;
        if (sx.on) {
            falls = sx.falls();
            falls = sy.falls() || falls;
            if (n_out == 0) {  // back to the usual sums
                if (!falls) rescale(0, 0);
                sx.clear();
                sy.clear();
            }
        }
        if (!falls && !moments::plain::lost(Step::at(s))) return;
        moments::pair_recount(s, l, h, [this](int64_t p, double& u, double& v) { return take(p, u, v); });
        count_recounted(h - l);
    }
    // The usual sums held by the driver, as Moments::Held: while no pair of the window
    // holds a value outside the band or an infinity, and the sums are unscaled.
    using Held = Step;
    bool may_hold() const { return !sx.on && (n_inf | n_out) == 0; }
    Held hold() const { return Step::at(s); }
    void release(const Held& h, int64_t lo) {
        h.put(s);
        w_lo = lo;
    }
    // As Moments: the pair of row p is plain, or not a pair of the sums (a NaN in it).
    bool plain_at(int64_t p) const { return !(is_valid(x[p]) && is_valid(y[p])) || oddness(x[p], y[p]) == 0; }
    void add_held(Held& h, int64_t p) const {
        if (is_valid(x[p]) && is_valid(y[p])) moments::plain::add<false>(h, x[p], y[p], true);
    }
    void remove_held(Held& h, int64_t p) const {
        if (is_valid(x[p]) && is_valid(y[p])) moments::plain::remove<false>(h, x[p], y[p], true);
    }
    static bool lost_held(const Held& h) { return moments::plain::lost(h); }
    Snap snap_held(const Held& h) const { return {h.n, h.sx, h.sy, h.sxx, h.syy, h.sxy, sx.k, sy.k}; }

    Snap snap(int64_t) const {
        if (n_inf) return {kNaN, 0, 0, 0, 0, 0};
        return {s.n, s.sx, s.sy, s.sxx, s.syy, s.sxy, sx.k, sy.k};
    }
    static Snap empty() { return {0, 0, 0, 0, 0, 0}; }
    // The sums about (cx, cy) turned into central co-moments, at the scales of the sums.
    static finish::PairSummary summary(const Snap& s) {
        if (!(s.n > 0)) return {s.n, 0, 0, 0};
        const double dx = s.sx / s.n, dy = s.sy / s.n;
        finish::PairSummary r{s.n, std::max(0.0, s.sxx - s.sx * dx), std::max(0.0, s.syy - s.sy * dy),
                              s.sxy - s.sx * dy};
        if ((s.kx | s.ky) != 0) {
            r.scale_x = std::ldexp(1.0, s.kx);
            r.scale_y = std::ldexp(1.0, s.ky);
        }
        return r;
    }
    static void finish(Stat stat, const Snap* snaps, int64_t m, const double*, float* out) {
        finish::values<StatState::comoments>(stat, m, [snaps](int64_t j) { return summary(snaps[j]); }, nullptr, out);
    }
};

}  // namespace
}  // namespace rolling
}  // namespace kestrova
