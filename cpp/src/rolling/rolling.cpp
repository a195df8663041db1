// Rolling-window statistics: the window driver and the statistic policies.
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
#include "kestrova/rolling/rolling.hpp"
#include "kestrova/finish.hpp"
#include "kestrova/rolling/gather.hpp"
#include "kestrova/grouping.hpp"
#include "kestrova/names.hpp"
#include "kestrova/rolling/grid_order.hpp"
#include "kestrova/rolling/order.hpp"
#include "kestrova/rolling/in_place.hpp"
#include "kestrova/rolling/route.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <limits>
#include <new>
#include <numeric>
#include <utility>
#include <vector>

#include "kestrova/cpu_features.hpp"
#include "kestrova/lanes.hpp"

// The moment step, once for the code built at the dispatched levels (baseline, AVX2,
// AVX-512 through cpu::dispatch) and once for the eight-lane AVX-512 step.
#define KS_STEP_ATTR KS_ALWAYS_INLINE inline
#define KS_STEP_NS plain
#include "moment_step.hpp"
#undef KS_STEP_ATTR
#undef KS_STEP_NS
#ifdef KESTROVA_X86_LEVELS
#define KS_STEP_ATTR KS_WIDE_TARGET KS_ALWAYS_INLINE inline
#define KS_STEP_NS wide
#include "moment_step.hpp"
#undef KS_STEP_ATTR
#undef KS_STEP_NS
#endif

namespace kestrova {
namespace rolling {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using lanes::Four;
using lanes::One;
using moments::is_plain;
using moments::kDrop;
using moments::LaneArrays;
using moments::PairArrays;
// Snapshots are turned into values in blocks of this many rows.
constexpr int64_t kBlock = 256;

inline bool is_valid(double v) { return v == v; }

// Throws unless, within the rows [a, b) of one group, the times ascend and rows without
// a time only form a tail. Branch-free, so that it costs one pass over cached rows.
template <class T>
void check_times(const Times<T>& t, int64_t a, int64_t b) {
    if (b - a < 2) return;
    bool disorder = false, gap = false, had = t.has(a);
    for (int64_t p = a + 1; p < b; ++p) {
        const bool has = t.has(p);
        disorder |= has & (t.t[p] < t.t[p - 1]);  // NaN compares false
        gap |= has & !had;
        had = has;
    }
    if (gap) throw std::invalid_argument("rows without a time (NaN or null) must come last within each group");
    if (disorder) throw std::invalid_argument("times must ascend within each group (order is not sorted by time)");
}

// One past the last row of [b, e) with a time (times checked by check_times).
template <class Tm>
int64_t timed_end(const Tm& t, int64_t b, int64_t e) {
    while (b < e) {
        const int64_t mid = b + (e - b) / 2;
        if (t.has(mid))
            b = mid + 1;
        else
            e = mid;
    }
    return b;
}

// The window bounds of a query time q, as values comparable with source times:
// a source time s is inside when start < s <= anchor.
template <class T>
struct Span;

template <>
struct Span<double> {
    using B = double;
    double k, shift_t;
    explicit Span(const Window& w) : k(w.k), shift_t(w.shift_t) {}
    B anchor(double q) const { return q - shift_t; }
    B start(double q) const { return (q - shift_t) - k; }
    static B at(double s) { return s; }
};

// Integer times: s <= q - shift_t holds for s <= q - ceil(shift_t), and s > q - shift_t - k
// for s > q - ceil(shift_t + k); 128-bit bounds never overflow.
template <>
struct Span<int64_t> {
    using B = __int128;
    B lead, lag;  // ceil(shift_t), ceil(shift_t + k), clamped far beyond any int64 time
    static B ceil_clamped(long double v) {
        const long double lim = 1e30L;
        if (!(v < lim)) return static_cast<B>(lim);
        if (!(v > -lim)) return -static_cast<B>(lim);
        return static_cast<B>(std::ceil(v));
    }
    explicit Span(const Window& w)
        : lead(ceil_clamped(w.shift_t)), lag(ceil_clamped(static_cast<long double>(w.shift_t) + w.k)) {}
    B anchor(int64_t q) const { return static_cast<B>(q) - lead; }
    B start(int64_t q) const { return static_cast<B>(q) - lag; }
    static B at(int64_t s) { return s; }
};

// First row of [b, e) whose time is above v (times ascending).
template <class T, class B>
int64_t first_above(const T* t, int64_t b, int64_t e, B v) {
    return std::upper_bound(t + b, t + e, v, [](B a, T s) { return a < Span<T>::at(s); }) - t;
}

// ---------------------------------------------------------------------------------
// Statistic policies. Each keeps the state of one window over source positions and
// offers: begin(b, e) for a new source group, add(p), remove(p), settle(lo, hi) after
// the window moved (lo, hi: the window now), snap(i) for query position i, empty(),
// and a static finish() that turns a block of snapshots into floats.

// Rows the window policies counted afresh (recounts, and the windows read when they took
// up a scale), for tests: the work per row stays bounded whatever the values.
std::atomic<int64_t> g_recounted{0};
void count_recounted(int64_t rows) { g_recounted.fetch_add(rows, std::memory_order_relaxed); }

// Each sum *p of the pairs (p, e) times 2^-e: exact, powers of two.
inline void scale_down(std::initializer_list<std::pair<double*, int>> sums) {
    for (const auto& [p, e] : sums) *p = std::ldexp(*p, -e);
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
        scale_down({{&s.c, d}, {&s.s1, d}, {&s.s2, 2 * d}, {&s.peak2, 2 * d}, {&s.s3, 3 * d}, {&s.s4, 4 * d},
                    {&s.peak4, 4 * d}});
        scaled.set(k2);
    }

    void add(int64_t p) {
        const double v = x[p];
        if (!is_valid(v)) return;
        if (std::isinf(v)) return infinity(v, 1);
        if (!is_plain(v) && n_out++ == 0 && !scaled.on) scaled.start(w_lo, p, [this](int64_t j) { return x[j]; });
        if (scaled.on) rescale(scaled.entering(p, v, s.n == 0));
        Step t = Step::at(s);
        moments::plain::add<false>(t, scaled.on ? scaled.at(v) : v, true);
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
        moments::plain::remove<false>(t, scaled.on ? scaled.at(v) : v, true);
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

// Minimum or maximum (the window structure in rolling_order.hpp).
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

// Median and rank (the window structure in rolling_order.hpp).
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
        scale_down({{&s.cx, dx}, {&s.cy, dy}, {&s.sx, dx}, {&s.sy, dy}, {&s.sxx, 2 * dx}, {&s.peakx, 2 * dx},
                    {&s.syy, 2 * dy}, {&s.peaky, 2 * dy}, {&s.sxy, dx + dy}});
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
        moments::plain::add<false>(t, sx.on ? sx.at(u) : u, sx.on ? sy.at(v) : v, true);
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

// ---------------------------------------------------------------------------------
// The one window driver: walks the queries of one group over its source group.

// Turns the snapshots of queries [b0, b0 + m) into values at out[b0 ..).
template <class Policy, class Qry>
void emit(Stat stat, const typename Policy::Snap* buf, int64_t b0, int64_t m, const Qry& q, float* out) {
    Policy::finish(stat, buf, m, q.own ? q.own + b0 : nullptr, out + b0);
}

// The source rows [lo, hi) in the window of a query at time q over the timed source rows
// [sb, se) of its group, before shift_k.
template <class T>
std::pair<int64_t, int64_t> window_rows(const Span<T>& span, const T* st, int64_t sb, int64_t se, T q) {
    const int64_t lo = first_above(st, sb, se, span.start(q));
    return {lo, std::max(lo, first_above(st, sb, se, span.anchor(q)))};
}

// Queries [qa, qb) of one group (a whole group or a piece of a large one) over the
// source rows [sb, se) of its source group. The window state starts empty at the
// first query's window, so pieces of one group run independently.
template <class Policy, class T>
void drive_piece(Policy& pol, Stat stat, const SourceT<T>& s, int64_t sb, int64_t se, const QueriesT<T>& q,
                 int64_t qa, int64_t qb, int64_t q_timed, const Span<T>& span, int64_t shift_k, float* out,
                 std::vector<typename Policy::Snap>& snaps) {
    using Snap = typename Policy::Snap;
    const T* st = s.t.t;
    const T* qt = q.t.t;
    const int64_t s_timed = timed_end(s.t, sb, se);
    int64_t lo = s_timed, reach = s_timed;
    if (qa < q_timed) {
        lo = window_rows(span, st, sb, s_timed, qt[qa]).first;
        reach = std::max(lo, window_rows(span, st, sb, s_timed, qt[q_timed - 1]).second);
    }
    pol.begin(lo, reach);
    int64_t hi = lo, in_lo = lo, in_hi = lo;
    for (int64_t b0 = qa; b0 < qb; b0 += kBlock) {
        if (interrupted()) return;  // a piece may take seconds (wide windows of order statistics)
        const int64_t b1 = std::min(qb, b0 + kBlock);
        Snap* __restrict buf = snaps.data();
        for (int64_t i = b0; i < b1; ++i) {
            if (i >= q_timed) {
                buf[i - b0] = Policy::empty();
                continue;
            }
            const auto anchor = span.anchor(qt[i]);
            const auto start = span.start(qt[i]);
            while (hi < reach && Span<T>::at(st[hi]) <= anchor) ++hi;
            while (lo < hi && Span<T>::at(st[lo]) <= start) ++lo;
            // The newest shift_k rows of the window stay out of it.
            const int64_t end = std::max(lo, hi - shift_k);
            for (; in_hi < end; ++in_hi) pol.add(in_hi);
            for (; in_lo < lo; ++in_lo) pol.remove(in_lo);
            pol.settle(in_lo, in_hi);
            buf[i - b0] = pol.snap(i);
        }
        emit<Policy>(stat, buf, b0, b1 - b0, q, out);
    }
}

// ---------------------------------------------------------------------------------
// Batches and tiles: the query groups are taken in batches of whole groups (a group
// larger than a tile in pieces), and each batch is read through the orders into a
// tile that stays in the core's own cache while its windows run.

// Rows per tile (about 40 bytes a row with every column): small enough for the core's
// own cache, large enough that per-batch costs vanish.
constexpr int64_t kTileRows = int64_t(1) << 15;
// Fewest lanes worth a grid batch: below that, a step reads too few rows in place to
// hide the latency of memory.
constexpr int64_t kGridMinLanes = 32;
// Most lanes of a grid batch of the order statistics (and of the groups gathered into
// one): their window structures stay in the core's own cache.
constexpr int64_t kGridMaxLanes = 256;
// Most lanes of a grid batch of the moment, count and pair sums. Each step of a batch
// costs about the same whatever its lanes (the window bounds, the prefetches, the call
// of the step), and reads every column in runs as long as the batch is wide: at 2,000
// steps of 5,000 groups, 1,024 lanes took the mean from 18 to 12 ms on one thread
// against 256, although their sums no longer fit the first-level cache.
constexpr int64_t kGridMaxSumLanes = 1024;

// The lanes of a grid batch of the sums: as many as the steps take at once (a multiple
// of eight, so that only the last batch of a run has lanes past the eight-lane steps),
// with about two batches per thread, so that a thread held up elsewhere is made up for.
inline int64_t grid_sum_lanes(int64_t n_groups, int64_t n_jobs) {
    const int64_t per_thread = n_groups / (2 * std::max<int64_t>(1, n_jobs));
    return std::max(kGridMinLanes, std::min(kGridMaxSumLanes, per_thread) & ~int64_t(7));
}
// Groups stepped side by side by a pass of groups read one pass per group
// (Path::per_item), as lanes (a multiple of eight).
constexpr int kItemLanes = 16;
// Rows of a batch of such groups: enough that the windows of its steps, worked out once,
// serve many groups; few enough for every thread to get batches. Whole sets of lanes.
constexpr int64_t kItemBatchRows = int64_t(1) << 16;
// Rows of each lane asked for this far ahead of the step that reads or writes them, a
// line of floats every kItemAheadEvery steps.
constexpr int64_t kItemAhead = 128, kItemAheadEvery = 16;
inline int64_t item_batch_groups(int64_t len) {
    const int64_t sets = std::max<int64_t>(1, kItemBatchRows / (len * kItemLanes));
    return sets * kItemLanes;
}
// Shortest groups that go faster one pass per group than as lanes fed through a ring
// (LaneFeed): the pass reads each lane's rows from a stream of its own, which the
// prefetchers follow once it is long enough; shorter groups leave the ring's step-major
// rows ahead. Measured on one and on eight threads alike, windows of 5 to 1,000 steps.
constexpr int64_t kItemMinRows = 512;

// The most lanes of a pass whose rows fall in one set of the core's first-level cache
// (64-byte lines, a set every 64 lines) at one step, for groups of len values of `bytes`
// bytes each. Where groups are a multiple of 4 KiB long (or within a few bytes of it),
// the lanes' rows crowd into one set, which cannot hold them: the pass then ran at half
// the ring's speed (float32 groups of 1,023, 1,024, 2,048, 3,072 and 4,096 values; 1,025
// no faster), where lanes spread over sets, at most half of them in one (512, 1,000,
// 1,536, 2,000, 2,560), ran faster than it.
inline int64_t item_lanes_per_set(int64_t len, int bytes) {
    int64_t in_set[64] = {};
    int64_t most = 0;
    for (int64_t k = 0; k < kItemLanes; ++k) most = std::max(most, ++in_set[(k * len * bytes / 64) % 64]);
    return most;
}

// Whether groups of len rows of values of `bytes` bytes, n_groups of them sharing their
// times, go faster one pass per group than as lanes fed through a ring: long enough,
// enough of them to fill the lanes of a pass (fewer leave lanes stepped for nothing),
// and rows that spread over the first-level cache. A forced path takes any.
inline bool items_pay(int64_t len, int64_t n_groups, int bytes) {
    Path forced;
    if (forced_path(forced) && forced == Path::per_item) return true;
    return len >= kItemMinRows && n_groups >= kItemLanes && 2 * item_lanes_per_set(len, bytes) <= kItemLanes;
}

// Steps of a grid batch whose rows are asked for ahead of their use.
constexpr int64_t kAhead = 8;

[[noreturn]] void bad_row(const char* what) {
    throw std::out_of_range(std::string(what) + ": holds a row position out of range");
}

// Times of a table read through its order, each row position checked: for the searches
// that place pieces and windows before the rows are read into a tile.
template <class T>
struct RowTimes {
    const TableT<T>* tab;
    const char* what;
    int64_t row(int64_t p) const {
        const int64_t r = tab->order[p];
        if (static_cast<uint64_t>(r) >= static_cast<uint64_t>(tab->n_rows)) bad_row(what);
        return r;
    }
    bool has(int64_t p) const;
    T at(int64_t p) const;
};
template <>
bool RowTimes<double>::has(int64_t p) const {
    const double v = static_cast<const double*>(tab->t.data)[row(p)];
    return v == v;
}
template <>
double RowTimes<double>::at(int64_t p) const {
    return static_cast<const double*>(tab->t.data)[row(p)];
}
template <>
bool RowTimes<int64_t>::has(int64_t p) const {
    const int64_t r = row(p);
    return !tab->t.valid || tab->t.valid[r];
}
template <>
int64_t RowTimes<int64_t>::at(int64_t p) const {
    const int64_t r = row(p);
    return tab->t.narrow ? static_cast<const int32_t*>(tab->t.data)[r] : static_cast<const int64_t*>(tab->t.data)[r];
}

// First position of [b, e) whose time is above v (times ascending).
template <class T, class B>
int64_t first_above_rows(const RowTimes<T>& t, int64_t b, int64_t e, B v) {
    while (b < e) {
        const int64_t mid = b + (e - b) / 2;
        if (v < Span<T>::at(t.at(mid)))
            e = mid;
        else
            b = mid + 1;
    }
    return b;
}

// The source positions [lo, hi) that the windows of the queries [qa, qb) can reach,
// within the source group [sb, se); {-1, -1} when no query has a time.
template <class T>
std::pair<int64_t, int64_t> reach_rows(const RowTimes<T>& st, int64_t sb, int64_t se, const RowTimes<T>& qt,
                                       int64_t qa, int64_t qb, const Span<T>& span) {
    const int64_t s_timed = timed_end(st, sb, se), q_timed = timed_end(qt, qa, qb);
    if (qa >= q_timed) return {-1, -1};
    const int64_t lo = first_above_rows(st, sb, s_timed, span.start(qt.at(qa)));
    return {lo, std::max(lo, first_above_rows(st, sb, s_timed, span.anchor(qt.at(q_timed - 1))))};
}

// A batch: the whole query groups [g0, g1), or (piece) the query positions [qa, qb) of
// group g0, and the path the route gave it (rolling_route.hpp).
struct Batch {
    int64_t g0, g1, qa, qb;
    bool piece;
    Path path = Path::tile;
    // grid: a run the table's grid runs name (run_grid takes it as such, unchecked);
    // gathered, moved: groups the table's shared runs name (they do share their times);
    // in_place: groups of one of the table's in-place runs of two groups or more (they
    // lie in place and share their times), fed to the lane kernels where they lie
    bool named = false;
};

// One lane of a batch: the query positions [qa, qb) of one group get values; the query
// positions [rb, re) around them (one row before a piece, so that the order of times is
// checked across its first row) go to the query tile at qdst; the source positions
// [sb, se) to the source tile at sdst (rolling within one table: the query tile).
struct LaneRows {
    int64_t qa, qb, rb, re, qdst;
    int64_t sb, se, sdst;
    bool has_source, whole_source;
};

template <class T>
struct Plan {
    const TableT<T>& src;
    const TableT<T>& qry;  // src itself when rolling within one table
    const int64_t* source_group;
    bool same;  // rolling within one table
    Span<T> span;
    int64_t shift_k;
    RowTimes<T> src_times, qry_times;

    Plan(const TableT<T>& s, const TableT<T>* q, const int64_t* sg, const Window& w)
        : src(s), qry(q ? *q : s), source_group(sg), same(!q), span(w), shift_k(w.shift_k),
          src_times{&src, s.order_name}, qry_times{&qry, qry.order_name} {}

    int64_t source_of(int64_t g) const { return same ? g : source_group[g]; }
    int64_t group_rows(const TableT<T>& t, int64_t g) const { return t.offsets[g + 1] - t.offsets[g]; }

    // Rows a whole query group adds to a tile.
    int64_t tile_cost(int64_t g) const {
        const int64_t rows = group_rows(qry, g);
        if (same) return rows;
        const int64_t sg = source_group[g];
        return rows + (sg < 0 ? 0 : std::min(kTileRows, group_rows(src, sg)));
    }

    // The route: the batches of the query groups and the path of each, the one place
    // where a path is chosen. For the groups from g on, in this order:
    //   grid      a run the query table's grid runs name (batches of up to grid_lanes
    //             groups; the last may take up to kGridMinLanes more), or, where it names
    //             none, at least kGridMinLanes groups of one length whose first rows follow
    //             one another in row order (checked row by row when run)
    //   per_item  groups of one of the table's in-place runs where items_pay says one
    //             pass per group is faster (the moment statistics of the usual step):
    //             kItemLanes of them side by side, each read where it lies (run_per_item)
    //   in_place  (named) at least kGridMinLanes groups of one of the table's in-place
    //             runs (they lie in place and share their times): their lanes fed to the
    //             lane kernels where they lie, a few steps at a time (LaneFeed)
    //   gathered  at least kGridMinLanes groups of one length that share their first and
    //             last times, or that one of the table's shared runs names (moved: a run
    //             whose rows were moved; its batches end where a band of the moves does)
    //   in_place  groups of at most a tile in all, each lying in place and following the
    //             one before in row order, up to a group that starts a gathered batch
    //   piece     a group longer than a tile, in pieces of about a tile
    //   tile      whole groups up to a tile, which may still turn out to be a grid when
    //             the table names no grid runs
    // A path the batch turns out not to suit (run_all) leaves it to a tile. lanes_ok: the
    // statistic has grid lanes for its window state; order_ok: lane kernels of the order
    // statistics. A forced path (path_allowed) leaves out the paths competing with it.
    std::vector<Batch> route(bool lanes_ok, bool order_ok, bool items_ok) const {
        const int64_t n_jobs = get_n_jobs();
        // A grid batch reads its rows in place, step by step, so the more lanes the longer
        // the runs of memory each step reads; yet enough batches to keep every thread busy.
        int64_t lane_batch = 0, grid_lanes = 0;
        if (lanes_ok || order_ok) {
            lane_batch = std::max<int64_t>(kGridMinLanes, std::min<int64_t>(kGridMaxLanes, qry.n_groups / (4 * n_jobs)));
            grid_lanes = lanes_ok ? grid_sum_lanes(qry.n_groups, n_jobs) : lane_batch;
        }
        const LaneBatches lanes{path_allowed(Path::gathered) ? lane_batch : 0, path_allowed(Path::in_place) ? lane_batch : 0,
                                items_ok && path_allowed(Path::per_item)};
        const bool grids = grid_lanes > 0 && path_allowed(Path::grid);
        std::vector<Batch> out;
        if (!grids || !qry.grid) {
            route_groups(0, qry.n_groups, grids ? grid_lanes : 0, lanes, out);
            return out;
        }
        int64_t g = 0;
        for (int64_t r = 0; r < qry.n_grid; ++r) {
            const int64_t a = qry.grid[2 * r], b = qry.grid[2 * r + 1];
            route_groups(g, a, 0, lanes, out);
            for (int64_t l = a; l < b;) {
                const int64_t n = b - l < grid_lanes + kGridMinLanes ? b - l : grid_lanes;
                out.push_back({l, l + n, 0, 0, false, Path::grid, true});
                l += n;
            }
            g = b;
        }
        route_groups(g, qry.n_groups, 0, lanes, out);
        return out;
    }

    // Groups a batch of lanes takes at most: gathered (groups that may share their times),
    // placed (groups of the in-place runs fed where they lie); 0: no such batches.
    struct LaneBatches {
        int64_t gathered, placed;
        bool items;  // the statistic has a pass per group (run_per_item)
    };

    // The batches of the groups [g, end) by the rule of route(); grid_lanes > 0: runs of
    // groups whose first rows follow one another may form grid batches; lanes: the lane
    // batches of groups that share their times.
    void route_groups(int64_t g, int64_t end, int64_t grid_lanes, LaneBatches lanes, std::vector<Batch>& out) const {
        const int64_t gather_lanes = lanes.gathered;
        while (g < end) {
            const int64_t qb = qry.offsets[g], qe = qry.offsets[g + 1];
            if (grid_lanes > 0 && qe > qb && qe - qb <= kTileRows) {
                int64_t g1 = g + 1;
                while (g1 < end && g1 - g < grid_lanes && group_rows(qry, g1) == qe - qb &&
                       qry.order[qry.offsets[g1]] == qry.order[qry.offsets[g1 - 1]] + 1)
                    ++g1;
                if (g1 - g >= kGridMinLanes) {
                    out.push_back({g, g1, 0, 0, false, Path::grid});
                    g = g1;
                    continue;
                }
            }
            if (const int64_t g1 = items_end(g, end, lanes); g1 > g) {
                out.push_back({g, g1, 0, 0, false, Path::per_item, true});
                g = g1;
                continue;
            }
            if (const int64_t g1 = placed_end(g, end, lanes.placed); g1 > g) {
                out.push_back({g, g1, 0, 0, false, Path::in_place, true});
                g = g1;
                continue;
            }
            if (const int64_t g1 = gather_end(g, end, gather_lanes); g1 > g) {
                out.push_back({g, g1, 0, 0, false, moved_run(g) ? Path::moved : Path::gathered, qry.shared != nullptr});
                g = g1;
                continue;
            }
            if (const int64_t g1 = in_place_end(g, end, lanes); g1 > g) {
                out.push_back({g, g1, 0, 0, false, Path::in_place});
                g = g1;
                continue;
            }
            if (qe - qb > kTileRows) {
                cut(g, qb, qe, out);
                ++g;
                continue;
            }
            int64_t g1 = g, cost = 0;
            while (g1 < end && group_rows(qry, g1) <= kTileRows) {
                const int64_t c = tile_cost(g1);
                if (g1 > g && cost + c > kTileRows) break;
                cost += c;
                ++g1;
            }
            out.push_back({g, g1, 0, 0, false});
            g = g1;
        }
    }

    // Whether group g lies in a shared run whose rows were moved (RollMoves).
    bool moved_run(int64_t g) const {
        if (!qry.moved || !qry.shared) return false;
        const int64_t lo = run_ending_after(qry.shared, qry.n_shared, g);
        return lo < qry.n_shared && qry.shared[2 * lo] <= g && qry.moved->base[lo] >= 0;
    }

    // Whether group g may be read where its rows lie: rolling within one table, the
    // path allowed, its first and last positions a run of rows (where the table names
    // its in-place runs: one of them holds it), and its columns not moved beforehand
    // (the moves would keep what that batch gives).
    bool may_read_in_place(int64_t g) const {
        if (!same || in_place_mode() == InPlaceMode::never || !path_allowed(Path::in_place)) return false;
        const bool may = qry.in_place ? lanes_known_in_place(qry, g, g + 1) : group_may_lie_in_place(qry.order, qry.offsets, g);
        return may && !moved_run(g);
    }

    // Whether the groups [g0, g1) are known to lie in place (the table's in-place runs
    // hold them) one after another in row order, so that their positions are one run of
    // rows that need not be checked row by row.
    bool known_in_place(int64_t g0, int64_t g1) const {
        if (!lanes_known_in_place(qry, g0, g1)) return false;
        for (int64_t g = g0 + 1; g < g1; ++g)
            if (qry.order[qry.offsets[g]] != qry.order[qry.offsets[g] - 1] + 1) return false;
        return true;
    }

    // One past the last group of the gathered batch that starts at group g (runs of
    // groups that may share their times, gather_lanes > 0: see shared_times_end); g
    // when there is none.
    int64_t gather_end(int64_t g, int64_t end, int64_t gather_lanes) const {
        const int64_t len = group_rows(qry, g);
        if (gather_lanes <= 0 || len < 2 || len > kTileRows) return g;
        const int64_t most = std::min(gather_lanes, std::max(kGridMinLanes, kGatherMaxRows / len));
        const int64_t g1 = qry.shared ? known_shared_end(g, end, most) : shared_times_end(g, end, most);
        return g1 - g >= kGridMinLanes ? g1 : g;
    }

    // One past the last group of the batch of lanes fed where they lie that starts at
    // group g (as many groups as gather_end takes, at most placed_lanes): groups of 2 rows
    // up to a tile within one of the table's in-place runs (placed_run_end), whose
    // columns were not moved; g when there is none, or too few groups of its run are
    // left for a batch.
    int64_t placed_end(int64_t g, int64_t end, int64_t placed_lanes) const {
        if (!same || placed_lanes <= 0 || in_place_mode() == InPlaceMode::never) return g;
        const int64_t len = group_rows(qry, g);
        if (len < 2 || len > kTileRows) return g;
        const int64_t most = std::min(placed_lanes, std::max(kGridMinLanes, kGatherMaxRows / len));
        const int64_t g1 = std::min(std::min(end, placed_run_end(qry, g)), g + most);
        if (g1 - g < kGridMinLanes || moved_run(g) || moved_run(g1 - 1)) return g;
        return g1;
    }

    // One past the last group of the batch read one pass per group that starts at group g:
    // groups of one of the table's in-place runs (which lie in place and share their
    // times), of at most a tile each (longer groups run in pieces, whose windows start
    // afresh), whose columns were not moved, about kItemBatchRows rows in all, where
    // items_pay says the pass is the faster way; g when there is none.
    int64_t items_end(int64_t g, int64_t end, LaneBatches lanes) const {
        if (!same || !lanes.items || !qry.in_place || in_place_mode() == InPlaceMode::never) return g;
        Path forced;
        const bool forced_here = forced_path(forced) && forced == Path::per_item;
        if (in_place_mode() == InPlaceMode::always && !forced_here) return g;  // lanes fed where they lie
        const int64_t len = group_rows(qry, g);
        if (len < 1 || len > kTileRows) return g;
        const int64_t r = run_ending_after(qry.in_place, qry.n_in_place, g);
        if (r == qry.n_in_place || qry.in_place[2 * r] > g) return g;
        const int64_t run_end = std::min(end, qry.in_place[2 * r + 1]);
        if (!items_pay(len, run_end - qry.in_place[2 * r], qry.x.float_bytes)) return g;
        const int64_t g1 = std::min(run_end, g + item_batch_groups(len));
        if (moved_run(g) || moved_run(g1 - 1)) return g;
        return g1;
    }

    // One past the last group of [g, end) of a batch read in place: groups of at most a
    // tile of rows in all, each lying in place and following the one before it in row
    // order (so that the batch is one run of rows), up to a group that starts a batch of
    // lanes (which run as vector code); g when group g does not qualify.
    int64_t in_place_end(int64_t g, int64_t end, LaneBatches lanes) const {
        int64_t g1 = g, rows = 0;
        while (g1 < end) {
            const int64_t len = group_rows(qry, g1);
            if (len > kTileRows || (g1 > g && rows + len > kTileRows) || !may_read_in_place(g1)) break;
            if (g1 > g && qry.order[qry.offsets[g1]] != qry.order[qry.offsets[g1] - 1] + 1) break;
            if (g1 > g && (gather_end(g1, end, lanes.gathered) > g1 || placed_end(g1, end, lanes.placed) > g1)) break;
            rows += len;
            ++g1;
        }
        return g1;
    }

    // One past the last group of [g, end), at most `most` after g, that has the length of
    // group g and its first and last times (the other times are checked as they are read).
    int64_t shared_times_end(int64_t g, int64_t end, int64_t most) const {
        const RowTimes<T>& t = qry_times;
        const int64_t len = group_rows(qry, g);
        // Whether position p has the time (or lack of one) of position a.
        auto same = [&t](int64_t p, int64_t a) { return t.has(p) == t.has(a) && (!t.has(a) || t.at(p) == t.at(a)); };
        const int64_t a = qry.offsets[g];
        int64_t g1 = g + 1;
        for (; g1 < end && g1 - g < most && group_rows(qry, g1) == len; ++g1) {
            const int64_t p = qry.offsets[g1];
            if (!same(p, a) || !same(p + len - 1, a + len - 1)) break;
        }
        return g1;
    }

    // One past the last group of [g, end), at most `most` after g, in the shared run
    // that holds group g; g when none does. The columns of a moved run are read a band
    // at a time: its batches end where g's band does.
    int64_t known_shared_end(int64_t g, int64_t end, int64_t most) const {
        const int64_t* runs = qry.shared;
        const int64_t lo = run_ending_after(runs, qry.n_shared, g);
        if (lo == qry.n_shared || runs[2 * lo] > g) return g;
        const int64_t r0 = runs[2 * lo], r1 = runs[2 * lo + 1];
        if (qry.moved && qry.moved->base[lo] >= 0) {  // the band of g, or what is left of it
            const MovedBands bands(r1 - r0, group_rows(qry, g));
            const int64_t band = bands.band_of(g - r0);
            return std::min(end, r0 + bands.first(band) + bands.width(band));
        }
        return std::min(std::min(end, r1), g + most);
    }

    void cut(int64_t g, int64_t qb, int64_t qe, std::vector<Batch>& out) const {
        const int64_t sg = source_of(g);
        int64_t sb = 0, s_timed = 0;
        const int64_t q_timed = timed_end(qry_times, qb, qe);
        if (sg >= 0) {
            sb = src.offsets[sg];
            s_timed = timed_end(src_times, sb, src.offsets[sg + 1]);
        }
        int64_t a = qb;
        for (int64_t at = qb + kTileRows; at < qe; at += kTileRows) {
            if (sg >= 0 && at < q_timed) {
                const auto rows = reach_rows(src_times, sb, s_timed, qry_times, at, at + 1, span);
                if (rows.second - rows.first > at - a) continue;  // warm-up too long: no cut here
            }
            out.push_back({g, g + 1, a, at, true, Path::piece});
            a = at;
        }
        out.push_back({g, g + 1, a, qe, true});
        const Path path = may_read_in_place(g) ? Path::in_place : Path::piece;
        for (size_t i = out.size(); i-- > 0 && out[i].piece && out[i].g0 == g;) out[i].path = path;
    }

    // The rows of the lane of query group g that gets values for the positions [qa, qb).
    LaneRows lane(int64_t g, int64_t qa, int64_t qb, bool piece) const {
        LaneRows ln{};
        ln.qa = qa;
        ln.qb = qb;
        ln.rb = piece ? std::max(qry.offsets[g], qa - 1) : qa;
        ln.re = qb;
        const int64_t sg = source_of(g);
        ln.has_source = sg >= 0;
        if (!ln.has_source) return ln;
        const int64_t gb = src.offsets[sg], ge = src.offsets[sg + 1];
        if (same) {
            if (piece) {  // the tile takes the reach of the windows and the queries
                const auto rows = reach_rows(src_times, gb, ge, qry_times, qa, qb, span);
                if (rows.first >= 0) {
                    ln.rb = std::min(ln.rb, rows.first);
                    ln.re = std::max(ln.re, rows.second);
                }
            }
            ln.sb = ln.rb;
            ln.se = ln.re;
            ln.whole_source = true;  // checked with the query rows
        } else if (ge - gb <= kTileRows) {
            ln.sb = gb;
            ln.se = ge;
            ln.whole_source = true;
        } else {
            const auto rows = reach_rows(src_times, gb, ge, qry_times, qa, qb, span);
            ln.sb = rows.first >= 0 ? rows.first : gb;
            ln.se = rows.first >= 0 ? rows.second : gb;
            ln.whole_source = false;
        }
        return ln;
    }
};

// A growing byte arena for the tiles of one thread, taken from the scratch pool.
class Arena {
public:
    // Makes room for n bytes and restarts the carving.
    void reserve(int64_t n) {
        if (!buf_ || cap_ < n) {
            buf_.reset();
            cap_ = std::max<int64_t>(n, int64_t(2) << 20);
            buf_.reset(new ScratchBuffer(cap_));
        }
        used_ = 0;
    }
    template <class X>
    X* take(int64_t n) {
        X* p = reinterpret_cast<X*>(buf_->bytes() + used_);
        used_ += (n * static_cast<int64_t>(sizeof(X)) + 63) / 64 * 64;
        return p;
    }

private:
    std::unique_ptr<ScratchBuffer> buf_;
    int64_t cap_ = 0, used_ = 0;
};

template <class F>
void for_each_lane_row_all(const int64_t* order, const std::vector<Lane>& lanes, F&& f) {
    for_each_lane_row(order, lanes.data(), static_cast<int64_t>(lanes.size()), f);
}

// Reads the times of the lanes into dst (and their validity into valid), checking every
// row position first: the other columns are then read through the same rows unchecked.
template <class T>
void read_times(const TableT<T>& tab, const std::vector<Lane>& lanes, T* dst, uint8_t* valid, const char* what) {
    bool bad = false;
    const uint64_t n = static_cast<uint64_t>(tab.n_rows);
    auto read = [&](const auto* t) {
        for_each_lane_row_all(tab.order, lanes, [&](int64_t r, int64_t i) {
            const bool out = static_cast<uint64_t>(r) >= n;
            bad |= out;
            dst[i] = static_cast<T>(t[out ? 0 : r]);
        });
    };
    if (std::is_same<T, double>::value || !tab.t.narrow)
        read(static_cast<const T*>(tab.t.data));
    else
        read(static_cast<const int32_t*>(tab.t.data));
    if (bad) bad_row(what);
    if (tab.t.valid && valid)
        for_each_lane_row_all(tab.order, lanes, [&](int64_t r, int64_t i) { valid[i] = tab.t.valid[r] ? 1 : 0; });
}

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
// entering value is kept out of the sums (an infinity or outside the band), 1 when some lane
// may need a recount (settle()), else 0; the tail lanes (m not a multiple of four) are
// stepped but not finished. A lane that settle() then recounts must be finished again.
template <int P, StepStat S, bool Masked, class In>
KS_ALWAYS_INLINE inline int step_lanes(const LaneArrays& g, const In* add, const In* leave, const uint8_t* mask_add,
                                       const uint8_t* mask_leave, const In* own, float* out, int64_t m) {
    Four::M odd{}, lost{};
    bool odd_tail = false, lost_tail = false;
    const int64_t l = moments::plain::step_moments<Four, P, S, Masked>(g, add, leave, mask_add, mask_leave, own, out,
                                                                       0, m, false, odd, lost);
    moments::plain::step_moments<One, P, kNoFinish, Masked>(g, add, leave, mask_add, mask_leave, own, out, l, m, false,
                                                            odd_tail, lost_tail);
    if (Four::any(odd) || odd_tail) return -1;
    return Four::any(lost) || lost_tail ? 1 : 0;
}

// step_lanes with masks on both sides (mask_add and mask_leave) or on neither.
template <int P, StepStat S, class In>
inline __attribute__((always_inline)) int step_lanes_masked(const LaneArrays& g, const In* add, const In* leave,
                                                            const uint8_t* mask_add, const uint8_t* mask_leave,
                                                            const In* own, float* out, int64_t m) {
    if (mask_add) return step_lanes<P, S, true>(g, add, leave, mask_add, mask_leave, own, out, m);
    return step_lanes<P, S, false>(g, add, leave, mask_add, mask_leave, own, out, m);
}

template <int P, class In>
LANES_CLONES int lanes_step_any(StepStat stat, const LaneArrays& g, const In* add, const In* leave,
                                const uint8_t* mask_add, const uint8_t* mask_leave, const In* own, float* out,
                                int64_t m) {
    switch (stat) {
        case kStepMean: return step_lanes_masked<P, kStepMean>(g, add, leave, mask_add, mask_leave, own, out, m);
        case kStepSum: return step_lanes_masked<P, kStepSum>(g, add, leave, mask_add, mask_leave, own, out, m);
        case kStepVar: return step_lanes_masked<P, kStepVar>(g, add, leave, mask_add, mask_leave, own, out, m);
        case kStepStd: return step_lanes_masked<P, kStepStd>(g, add, leave, mask_add, mask_leave, own, out, m);
        case kStepZscore: return step_lanes_masked<P, kStepZscore>(g, add, leave, mask_add, mask_leave, own, out, m);
        case kStepSkew: return step_lanes_masked<P, kStepSkew>(g, add, leave, mask_add, mask_leave, own, out, m);
        case kStepKurt: return step_lanes_masked<P, kStepKurt>(g, add, leave, mask_add, mask_leave, own, out, m);
        default: return step_lanes_masked<P, kNoFinish>(g, add, leave, mask_add, mask_leave, own, out, m);
    }
}
template <int P, class In>
int lanes_step(StepStat stat, const LaneArrays& g, const In* add, const In* leave, const uint8_t* mask_add,
               const uint8_t* mask_leave, const In* own, float* out, int64_t m) {
    return cpu::dispatch(
        [&]() KS_ALWAYS_INLINE { return lanes_step_any<P, In>(stat, g, add, leave, mask_add, mask_leave, own, out, m); });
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
template <int P, StepStat S, bool Masked, class In>
KS_WIDE_TARGET int wide_step(const LaneArrays& g, const In* add, const In* leave, const uint8_t* mask_add,
                             const uint8_t* mask_leave, const In* own, float* out, int64_t m, bool stream) {
    Eight::M odd = 0, lost = 0;
    const int64_t l = moments::wide::step_moments<Eight, P, S, Masked>(g, add, leave, mask_add, mask_leave, own, out,
                                                                       0, m, streams_to(out, stream), odd, lost);
    if (odd) return -1;
    const int tail = l < m ? step_lanes<P, S, Masked>(g.from(l), add + l, leave + l, Masked ? mask_add + l : nullptr,
                                                       Masked ? mask_leave + l : nullptr, own ? own + l : nullptr,
                                                       out + l, m - l)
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
                                   int64_t m, bool stream) {
#define KESTROVA_WIDE_STEP(S)                                                                            \
    (mask_add ? wide_step<P, S, true>(g, add, leave, mask_add, mask_leave, own, out, m, stream)           \
              : wide_step<P, S, false>(g, add, leave, mask_add, mask_leave, own, out, m, stream))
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
// finished.
template <PairStat S, bool Masked, class In>
KS_ALWAYS_INLINE inline int step_pairs(const PairArrays& g, const In* xa, const In* ya, const In* xl, const In* yl,
                                       const uint8_t* mask_add, const uint8_t* mask_leave, float* out, int64_t m) {
    Four::M odd{}, lost{};
    bool odd_tail = false, lost_tail = false;
    const int64_t l = moments::plain::step_pairs<Four, S, Masked>(g, xa, ya, xl, yl, mask_add, mask_leave, out, 0, m,
                                                                  false, odd, lost);
    moments::plain::step_pairs<One, kPairNoFinish, Masked>(g, xa, ya, xl, yl, mask_add, mask_leave, out, l, m, false,
                                                           odd_tail, lost_tail);
    if (Four::any(odd) || odd_tail) return -1;
    return Four::any(lost) || lost_tail ? 1 : 0;
}

template <class In>
LANES_CLONES int pairs_step_any(PairStat stat, const PairArrays& g, const In* xa, const In* ya, const In* xl,
                                const In* yl, const uint8_t* mask_add, const uint8_t* mask_leave, float* out,
                                int64_t m) {
    if (mask_add) {
        switch (stat) {
            case kPairCorr: return step_pairs<kPairCorr, true>(g, xa, ya, xl, yl, mask_add, mask_leave, out, m);
            case kPairCov: return step_pairs<kPairCov, true>(g, xa, ya, xl, yl, mask_add, mask_leave, out, m);
            case kPairBeta: return step_pairs<kPairBeta, true>(g, xa, ya, xl, yl, mask_add, mask_leave, out, m);
            default: return step_pairs<kPairNoFinish, true>(g, xa, ya, xl, yl, mask_add, mask_leave, out, m);
        }
    }
    switch (stat) {
        case kPairCorr: return step_pairs<kPairCorr, false>(g, xa, ya, xl, yl, mask_add, mask_leave, out, m);
        case kPairCov: return step_pairs<kPairCov, false>(g, xa, ya, xl, yl, mask_add, mask_leave, out, m);
        case kPairBeta: return step_pairs<kPairBeta, false>(g, xa, ya, xl, yl, mask_add, mask_leave, out, m);
        default: return step_pairs<kPairNoFinish, false>(g, xa, ya, xl, yl, mask_add, mask_leave, out, m);
    }
}
template <class In>
int pairs_step(PairStat stat, const PairArrays& g, const In* xa, const In* ya, const In* xl, const In* yl,
               const uint8_t* mask_add, const uint8_t* mask_leave, float* out, int64_t m) {
    return cpu::dispatch(
        [&]() KS_ALWAYS_INLINE { return pairs_step_any<In>(stat, g, xa, ya, xl, yl, mask_add, mask_leave, out, m); });
}

#ifdef KESTROVA_WIDE_LANES
// step_pairs<S> eight lanes at a time (see wide_step); the lanes past the last eight go
// to step_pairs.
template <PairStat S, bool Masked, class In>
KS_WIDE_TARGET int wide_pairs(const PairArrays& g, const In* xa, const In* ya, const In* xl, const In* yl,
                              const uint8_t* mask_add, const uint8_t* mask_leave, float* out, int64_t m, bool stream) {
    Eight::M odd = 0, lost = 0;
    const int64_t l = moments::wide::step_pairs<Eight, S, Masked>(g, xa, ya, xl, yl, mask_add, mask_leave, out, 0, m,
                                                                  streams_to(out, stream), odd, lost);
    if (odd) return -1;
    if (l == m) return lost ? 1 : 0;
    const int tail = step_pairs<S, Masked>(g.from(l), xa + l, ya + l, xl + l, yl + l, Masked ? mask_add + l : nullptr,
                                           Masked ? mask_leave + l : nullptr, out + l, m - l);
    return tail < 0 ? -1 : ((lost || tail > 0) ? 1 : 0);
}

template <class In>
KS_WIDE_TARGET int wide_pairs_step(PairStat stat, const PairArrays& g, const In* xa, const In* ya, const In* xl,
                                   const In* yl, const uint8_t* mask_add, const uint8_t* mask_leave, float* out,
                                   int64_t m, bool stream) {
#define KESTROVA_WIDE_CASE(S)                                                                               \
    case S:                                                                                                 \
        return mask_add ? wide_pairs<S, true>(g, xa, ya, xl, yl, mask_add, mask_leave, out, m, stream)      \
                        : wide_pairs<S, false>(g, xa, ya, xl, yl, mask_add, mask_leave, out, m, stream);
    switch (stat) {
        KESTROVA_WIDE_CASE(kPairCorr)
        KESTROVA_WIDE_CASE(kPairCov)
        KESTROVA_WIDE_CASE(kPairBeta)
        default: throw std::logic_error("wide_pairs_step: not a statistic finished in the step");
    }
#undef KESTROVA_WIDE_CASE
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

// One table's side of a grid batch: the rows of its first lane at each step (the other
// lanes' rows follow them), and the times they share.
template <class T>
struct GridSide {
    std::vector<int64_t> rows;
    std::vector<T> t;
    std::vector<uint8_t> valid;
    Times<T> times;
    int64_t len = 0;

    // Reads the groups [g0, g0 + n_lanes) of tab; false unless they have one length and
    // their rows sit side by side with one time at every step.
    bool read(const TableT<T>& tab, int64_t g0, int64_t n_lanes) {
        const int64_t* off = tab.offsets;
        len = off[g0 + 1] - off[g0];
        if (n_lanes < 2 || len == 0 || tab.n_rows < n_lanes) return false;
        for (int64_t l = 1; l < n_lanes; ++l)
            if (off[g0 + l + 1] - off[g0 + l] != len) return false;
        rows.resize(len);
        int64_t* r = rows.data();
        const int64_t* first = tab.order + off[g0];
        const int64_t last_row = tab.n_rows - n_lanes;
        // Counts of mismatches rather than early exits, so that the checks run as vector code.
        int64_t bad = 0;
        for (int64_t j = 0; j < len; ++j) {
            r[j] = first[j];
            bad += (r[j] < 0) | (r[j] > last_row);
        }
        if (bad) return false;
        for (int64_t l = 1; l < n_lanes; ++l) {
            const int64_t* lane = tab.order + off[g0 + l];
            for (int64_t j = 0; j < len; ++j) bad += lane[j] != r[j] + l;
            if (bad) return false;
        }
        t.resize(len);
        T* t0 = t.data();
        auto same_times = [&](const auto* src) {
            for (int64_t j = 0; j < len && !bad; ++j) {
                const auto* step = src + r[j];
                const T first_time = static_cast<T>(step[0]);
                t0[j] = first_time;
                for (int64_t l = 1; l < n_lanes; ++l) bad += !(static_cast<T>(step[l]) == first_time);
            }
        };
        if (std::is_same<T, double>::value || !tab.t.narrow)
            same_times(static_cast<const T*>(tab.t.data));
        else
            same_times(static_cast<const int32_t*>(tab.t.data));
        if (bad) return false;
        const uint8_t* v = tab.t.valid;
        for (int64_t j = 0; j < len && v && !bad; ++j)
            for (int64_t l = 1; l < n_lanes; ++l) bad += (v[r[j] + l] != 0) != (v[r[j]] != 0);
        if (bad) return false;
        times = Times<T>();
        times.t = t0;
        if (v) {
            valid.resize(len);
            for (int64_t j = 0; j < len; ++j) valid[j] = v[r[j]] ? 1 : 0;
            times.valid = valid.data();
        }
        check_times(times, 0, len);
        return true;
    }

    // Takes the groups [g0, g0 + n_lanes) of tab, which its grid runs name as a grid:
    // reads only the rows and times of the first lane, checking that the rows of every
    // lane lie in the table (the rest of the layout was checked when the runs were found).
    void take(const TableT<T>& tab, int64_t g0, int64_t n_lanes) {
        const int64_t* off = tab.offsets;
        len = off[g0 + 1] - off[g0];
        int64_t bad = len < 1 || len > kTileRows || n_lanes < 1 || tab.n_rows < n_lanes;
        for (int64_t l = 1; l < n_lanes && !bad; ++l) bad += off[g0 + l + 1] - off[g0 + l] != len;
        if (bad) throw std::invalid_argument(std::string(tab.order_name) + ": grid: names groups of other lengths");
        const int64_t* first = tab.order + off[g0];
        const int64_t last_row = tab.n_rows - n_lanes;
        rows.assign(first, first + len);
        for (int64_t j = 0; j < len; ++j) bad += (first[j] < 0) | (first[j] > last_row);
        if (bad) bad_row(tab.order_name);
        t.resize(len);
        if (std::is_same<T, double>::value || !tab.t.narrow) {
            const T* src = static_cast<const T*>(tab.t.data);
            for (int64_t j = 0; j < len; ++j) t[j] = src[first[j]];
        } else {
            const int32_t* src = static_cast<const int32_t*>(tab.t.data);
            for (int64_t j = 0; j < len; ++j) t[j] = static_cast<T>(src[first[j]]);
        }
        times = Times<T>();
        times.t = t.data();
        if (const uint8_t* v = tab.t.valid) {
            valid.resize(len);
            for (int64_t j = 0; j < len; ++j) valid[j] = v[first[j]] ? 1 : 0;
            times.valid = valid.data();
        }
        check_times(times, 0, len);
    }
};

// Whether the source groups [sg0, sg0 + n) lie within one of the source table's grid runs.
inline bool within_grid_run(const int64_t* runs, int64_t n_runs, int64_t sg0, int64_t n) {
    const int64_t lo = run_ending_after(runs, n_runs, sg0);
    return lo < n_runs && runs[2 * lo] <= sg0 && sg0 + n <= runs[2 * lo + 1];
}

// The columns a grid batch reads in place (y: the second column of the pair statistics).
struct GridColumns {
    const ValueReader* x;
    const ValueReader* y;
    const uint8_t* mask;
};

// Asks for the rows [row, row + n_lanes) of a float32 or float64 column ahead of their
// use (other types are read through their reader).
inline void prefetch_lanes(const ValueReader& v, int64_t row, int64_t n_lanes) {
    const int64_t bytes = v.float_bytes;
    if (!bytes) return;
    const char* p = static_cast<const char*>(v.data) + row * bytes;
    for (int64_t b = 0; b < n_lanes * bytes; b += 64) __builtin_prefetch(p + b, 0, 3);
}

// The lanes of a grid batch for one window state, driven by run_grid. Rows are given as
// the row of lane 0 (lane l reads the row l after it):
//   reset(stat, columns, n_lanes, base, max_rows)  the empty windows (base: the first
//                                         window's lo; max_rows: the rows of a lane)
//   step(ra, rl, ro, dst, done)           row ra enters, rl leaves: as step_lanes; done:
//                                         the values of query row ro are in dst[0, n & ~3)
//   step_add(ra, ro, dst, done)           row ra enters, none leaves: as step(), or as
//                                         add() (then 1, done unset) where no step is fused
//   add(ra), remove(rl)                   one row in or out (add: false on an odd value)
//   maybe_lost(l), settle(l, lo, hi, rows) the recount of settle() for lanes l, l + 1
//   finish(ro, l0, l1, dst)               the values of lanes [l0, l1) into dst[l0, l1)
//   finish_empty(ro, dst)                 the values of empty windows
//   prefetch(row)                         asks for the source rows of a later step

// Moments<P>: the sums of every lane, one array per sum.
template <int P>
struct MomentLanes {
    std::vector<double> n, c, s1, s2, peak2, s3, s4, peak4, values, leaving, own, none;
    std::vector<float> none_float;  // the leaving row of step_add() for float32 columns
    std::vector<uint8_t> no_rows;   // its mask bytes, where there is a mask
    std::vector<double> by_count;  // count_factor<P>(n) by n, skew and kurt only
    GridColumns cols{};
    Stat stat{};
    StepStat fused = kNoFinish;
    bool needs_own = false;
    bool wide = has_wide_lanes();  // the fused step eight lanes at a time (wide_step)
    bool stream = false;           // its values go past the caches (see streams_to)
    int64_t m = 0;

    // Whether the steps store their values past the caches, where want.
    bool streams(bool want) {
#ifdef KESTROVA_WIDE_LANES
        stream = want && wide && wide_fuses<P>(fused);
#else
        (void)want;
        stream = false;
#endif
        return stream;
    }

    void reset(Stat st, const GridColumns& c_, int64_t n_lanes, int64_t, int64_t max_rows) {
        stat = st;
        cols = c_;
        m = n_lanes;
        // float32 and float64 values are stepped and finished straight from the column.
        fused = cols.x->float_bytes ? step_stat<P>(stat) : kNoFinish;
        if (fused == kStepSkew || fused == kStepKurt)  // a window holds at most max_rows values
            for (int64_t k = static_cast<int64_t>(by_count.size()); k <= max_rows; ++k)
                by_count.push_back(count_factor<P>(static_cast<double>(k)));
        needs_own = needs_own_value(stat);
        for (auto* v : {&n, &c, &s1, &s2, &peak2}) v->assign(m, 0.0);
        for (auto* v : {&s3, &s4, &peak4}) v->assign(P >= 3 ? m : 0, 0.0);
        values.resize(m);
        leaving.resize(m);
        own.resize(m);
        none.assign(m, kNaN);
        none_float.assign(m, std::numeric_limits<float>::quiet_NaN());
        no_rows.assign(cols.mask ? m : 0, 0);
    }
    LaneArrays arrays() {
        auto p = [](std::vector<double>& v) { return v.empty() ? nullptr : v.data(); };
        return {n.data(), c.data(), s1.data(), s2.data(), peak2.data(), p(s3), p(s4), p(peak4),
                by_count.empty() ? nullptr : by_count.data(), static_cast<int64_t>(by_count.size()) - 1};
    }
    void prefetch(int64_t row) const { prefetch_lanes(*cols.x, row, m); }

    int step(int64_t ra, int64_t rl, int64_t ro, float* dst, bool& done) {
        const ValueReader& x = *cols.x;
        const uint8_t* mask = cols.mask;
        if (fused == kNoFinish) {
            x.segment(mask, ra, m, values.data());
            x.segment(mask, rl, m, leaving.data());
            return lanes_step<P, double>(kNoFinish, arrays(), values.data(), leaving.data(), nullptr, nullptr,
                                         nullptr, dst, m);
        }
        done = true;
        const uint8_t* ma = mask ? mask + ra : nullptr;
        const uint8_t* ml = mask ? mask + rl : nullptr;
        if (x.float_bytes == 4) {
            const float* v = static_cast<const float*>(x.data);
            return fused_step(v + ra, v + rl, ma, ml, needs_own ? v + ro : nullptr, dst);
        }
        const double* v = static_cast<const double*>(x.data);
        return fused_step(v + ra, v + rl, ma, ml, needs_own ? v + ro : nullptr, dst);
    }
    // As step() when the window only grows: row ra enters and none leaves (a row of NaN
    // does), the same operations as add(), then the values of the step.
    int step_add(int64_t ra, int64_t ro, float* dst, bool& done) {
        if (fused == kNoFinish) return add(ra) ? 1 : -1;
        done = true;
        const ValueReader& x = *cols.x;
        const uint8_t* ma = cols.mask ? cols.mask + ra : nullptr;
        const uint8_t* ml = cols.mask ? no_rows.data() : nullptr;
        if (x.float_bytes == 4) {
            const float* v = static_cast<const float*>(x.data);
            return fused_step(v + ra, none_float.data(), ma, ml, needs_own ? v + ro : nullptr, dst);
        }
        const double* v = static_cast<const double*>(x.data);
        return fused_step(v + ra, none.data(), ma, ml, needs_own ? v + ro : nullptr, dst);
    }
    template <class In>
    int fused_step(const In* add, const In* leave, const uint8_t* ma, const uint8_t* ml, const In* own, float* dst) {
#ifdef KESTROVA_WIDE_LANES
        if (wide && wide_fuses<P>(fused))
            return wide_lanes_step<P, In>(fused, arrays(), add, leave, ma, ml, own, dst, m, stream);
#endif
        return lanes_step<P, In>(fused, arrays(), add, leave, ma, ml, own, dst, m);
    }
    // One row in (the leaving side NaN) or out (the entering side NaN): the same
    // operations as add() or remove() alone.
    bool add(int64_t ra) {
        cols.x->segment(cols.mask, ra, m, values.data());
        return lanes_step<P, double>(kNoFinish, arrays(), values.data(), none.data(), nullptr, nullptr, nullptr,
                                     nullptr, m) >= 0;
    }
    void remove(int64_t rl) {
        cols.x->segment(cols.mask, rl, m, leaving.data());
        lanes_step<P, double>(kNoFinish, arrays(), none.data(), leaving.data(), nullptr, nullptr, nullptr, nullptr, m);
    }

    // Whether lanes l and l + 1 may need a recount (the test of settle()).
    bool maybe_lost(int64_t l) {
        using Sums = moments::plain::Sums<One, P>;
        const LaneArrays g = arrays();
        return moments::plain::lost(Sums::at(g, l)) | moments::plain::lost(Sums::at(g, l + 1));
    }

    // Recounts lane l over the steps [lo, hi) when removals left its sums to rounding,
    // as Moments<P>::settle does (s_rows: the rows of lane 0 by step). Whether it did.
    bool settle(int64_t l, int64_t lo, int64_t hi, const int64_t* s_rows) {
        using Sums = moments::plain::Sums<One, P>;
        const LaneArrays g = arrays();
        Sums t = Sums::at(g, l);
        if (!moments::plain::lost(t)) return false;
        moments::OneSums<P> o;
        t.put(o);
        moments::recount(o, lo, hi, [&](int64_t j) {
            double v;
            cols.x->segment(cols.mask, s_rows[j] + l, 1, &v);
            return v;
        });
        const Sums r = Sums::at(o);
        r.put_count(g, l);
        r.put_sums(g, l);
        return true;
    }

    // The values of lanes [l0, l1), by the finishing formulas of Moments<P>.
    void finish(int64_t ro, int64_t l0, int64_t l1, float* dst) {
        if (l1 <= l0) return;
        double* own_l = own.data() + l0;
        if (needs_own) cols.x->segment(nullptr, ro + l0, l1 - l0, own_l);
        const LaneArrays g = arrays().from(l0);
        Moments<P>::finish_with(
            stat,
            [&g](int64_t l) {
                return typename Moments<P>::Snap{g.n[l], g.c[l], g.s1[l], g.s2[l], P >= 3 ? g.s3[l] : 0,
                                                 P >= 3 ? g.s4[l] : 0, 0};
            },
            l1 - l0, own_l, dst + l0);
    }
    void finish_empty(int64_t ro, float* dst) {
        if (needs_own) cols.x->segment(nullptr, ro, m, own.data());
        Moments<P>::finish_with(stat, [](int64_t) { return Moments<P>::empty(); }, m, own.data(), dst);
    }
};

// Counts: rows and valid values of every lane (a grid batch's groups hold at most a
// tile of rows, so int32 counts). count reads no value.
struct CountLanes {
    std::vector<int32_t> rows, valid;
    std::vector<double> values, leaving;
    GridColumns cols{};
    Stat stat{};
    CountStat which = kCountRows;
    int64_t m = 0;

    void reset(Stat st, const GridColumns& c_, int64_t n_lanes, int64_t, int64_t) {
        stat = st;
        cols = c_;
        m = n_lanes;
        which = stat == Stat::count ? kCountRows : (stat == Stat::nonan ? kCountValid : kCountMissing);
        rows.assign(m, 0);
        valid.assign(m, 0);
        values.resize(m);
        leaving.resize(m);
    }
    bool reads_values() const { return which != kCountRows; }
    bool streams(bool) { return false; }
    void prefetch(int64_t row) const {
        if (reads_values()) prefetch_lanes(*cols.x, row, m);
    }
    int step(int64_t ra, int64_t rl, int64_t, float* dst, bool& done) {
        const ValueReader& x = *cols.x;
        const uint8_t* ma = cols.mask ? cols.mask + ra : nullptr;
        const uint8_t* ml = cols.mask ? cols.mask + rl : nullptr;
        done = true;
        if (!reads_values())
            counts_step<double>(which, rows.data(), valid.data(), nullptr, nullptr, ma, ml, dst, m);
        else if (x.float_bytes == 4)
            counts_step(which, rows.data(), valid.data(), static_cast<const float*>(x.data) + ra,
                        static_cast<const float*>(x.data) + rl, ma, ml, dst, m);
        else if (x.float_bytes == 8)
            counts_step(which, rows.data(), valid.data(), static_cast<const double*>(x.data) + ra,
                        static_cast<const double*>(x.data) + rl, ma, ml, dst, m);
        else {  // other value types, read as doubles
            x.segment(nullptr, ra, m, values.data());
            x.segment(nullptr, rl, m, leaving.data());
            counts_step(which, rows.data(), valid.data(), values.data(), leaving.data(), ma, ml, dst, m);
        }
        return 0;
    }
    // Counts::add (sign 1) or remove (sign -1) of the rows [r, r + m).
    void count(int64_t r, int32_t sign) {
        const uint8_t* mask = cols.mask ? cols.mask + r : nullptr;
        for (int64_t l = 0; l < m; ++l) rows[l] += sign * (mask ? mask[l] != 0 : 1);
        if (!reads_values()) return;
        cols.x->segment(mask ? cols.mask : nullptr, r, m, values.data());  // masked-out rows come out NaN
        for (int64_t l = 0; l < m; ++l) valid[l] += sign * is_valid(values[l]);
    }
    int step_add(int64_t ra, int64_t, float*, bool&) { return add(ra) ? 1 : -1; }
    bool add(int64_t ra) {
        count(ra, 1);
        return true;
    }
    void remove(int64_t rl) { count(rl, -1); }
    bool maybe_lost(int64_t) const { return false; }
    bool settle(int64_t, int64_t, int64_t, const int64_t*) { return false; }
    void finish(int64_t, int64_t l0, int64_t l1, float* dst) {
        for (int64_t l = l0; l < l1; ++l)
            finish::put_count(dst + l, which == kCountRows ? rows[l] : (which == kCountValid ? valid[l] : rows[l] - valid[l]));
    }
    void finish_empty(int64_t, float* dst) {
        for (int64_t l = 0; l < m; ++l) finish::put_count(dst + l, 0);
    }
};

// CoMoments: the co-moment sums of every lane.
struct PairLanes {
    std::vector<double> n, cx, cy, sx, sy, sxx, syy, sxy, peakx, peaky, xa, ya, xl, yl, none;
    GridColumns cols{};
    Stat stat{};
    PairStat fused = kPairNoFinish;
    bool in_place = false;  // both columns float32 or both float64: read in place
    bool wide = has_wide_lanes();  // the fused step eight lanes at a time (wide_pairs)
    bool stream = false;           // its values go past the caches (see streams_to)
    int64_t m = 0;

    bool streams(bool want) {
        stream = want && wide && in_place && fused != kPairNoFinish;
        return stream;
    }

    void reset(Stat st, const GridColumns& c_, int64_t n_lanes, int64_t, int64_t) {
        stat = st;
        cols = c_;
        m = n_lanes;
        in_place = cols.x->float_bytes && cols.x->float_bytes == cols.y->float_bytes;
        fused = pair_stat(stat);
        for (auto* v : {&n, &cx, &cy, &sx, &sy, &sxx, &syy, &sxy, &peakx, &peaky}) v->assign(m, 0.0);
        for (auto* v : {&xa, &ya, &xl, &yl}) v->resize(m);
        none.assign(m, kNaN);
    }
    PairArrays arrays() {
        return {n.data(), cx.data(), cy.data(), sx.data(), sy.data(), sxx.data(), syy.data(), sxy.data(),
                peakx.data(), peaky.data()};
    }
    void prefetch(int64_t row) const {
        prefetch_lanes(*cols.x, row, m);
        prefetch_lanes(*cols.y, row, m);
    }
    // ra enters, rl leaves (-1: no row); dst: the values of the step (null: none).
    int move(int64_t ra, int64_t rl, float* dst) {
        const uint8_t* mask = cols.mask;
        const PairStat finish_as = dst ? fused : kPairNoFinish;
        if (in_place && ra >= 0 && rl >= 0) {
            const uint8_t* ma = mask ? mask + ra : nullptr;
            const uint8_t* ml = mask ? mask + rl : nullptr;
            if (cols.x->float_bytes == 4)
                return in_place_step(static_cast<const float*>(cols.x->data), static_cast<const float*>(cols.y->data),
                                     ra, rl, ma, ml, finish_as, dst);
            return in_place_step(static_cast<const double*>(cols.x->data), static_cast<const double*>(cols.y->data),
                                 ra, rl, ma, ml, finish_as, dst);
        }
        const double *u = none.data(), *v = none.data(), *p = none.data(), *q = none.data();
        if (ra >= 0) {
            cols.x->segment(mask, ra, m, xa.data());
            cols.y->segment(mask, ra, m, ya.data());
            u = xa.data();
            v = ya.data();
        }
        if (rl >= 0) {
            cols.x->segment(mask, rl, m, xl.data());
            cols.y->segment(mask, rl, m, yl.data());
            p = xl.data();
            q = yl.data();
        }
        return pairs_step<double>(finish_as, arrays(), u, v, p, q, nullptr, nullptr, dst, m);
    }
    template <class In>
    int in_place_step(const In* x, const In* y, int64_t ra, int64_t rl, const uint8_t* ma, const uint8_t* ml,
                      PairStat finish_as, float* dst) {
#ifdef KESTROVA_WIDE_LANES
        if (wide && finish_as != kPairNoFinish)
            return wide_pairs_step<In>(finish_as, arrays(), x + ra, y + ra, x + rl, y + rl, ma, ml, dst, m, stream);
#endif
        return pairs_step<In>(finish_as, arrays(), x + ra, y + ra, x + rl, y + rl, ma, ml, dst, m);
    }
    int step(int64_t ra, int64_t rl, int64_t, float* dst, bool& done) {
        done = fused != kPairNoFinish;
        return move(ra, rl, done ? dst : nullptr);
    }
    bool add(int64_t ra) { return move(ra, -1, nullptr) >= 0; }
    int step_add(int64_t ra, int64_t ro, float* dst, bool& done) { return step(ra, -1, ro, dst, done); }
    void remove(int64_t rl) { move(-1, rl, nullptr); }

    bool maybe_lost(int64_t l) {
        using Sums = moments::plain::PairSums<One>;
        const PairArrays g = arrays();
        return moments::plain::lost(Sums::at(g, l)) | moments::plain::lost(Sums::at(g, l + 1));
    }

    // Recounts lane l as CoMoments::settle does.
    bool settle(int64_t l, int64_t lo, int64_t hi, const int64_t* s_rows) {
        using Sums = moments::plain::PairSums<One>;
        const PairArrays g = arrays();
        Sums t = Sums::at(g, l);
        if (!moments::plain::lost(t)) return false;
        moments::OnePairSums o;
        t.put(o);
        moments::pair_recount(o, lo, hi, [&](int64_t j, double& u, double& v) {
            cols.x->segment(cols.mask, s_rows[j] + l, 1, &u);
            cols.y->segment(cols.mask, s_rows[j] + l, 1, &v);
            return is_valid(u) && is_valid(v) && CoMoments::oddness(u, v) == 0;
        });
        const Sums r = Sums::at(o);
        r.put_count(g, l);
        r.put_sums(g, l);
        return true;
    }

    void finish(int64_t, int64_t l0, int64_t l1, float* dst) {
        const PairArrays g = arrays();
        finish::values<StatState::comoments>(
            stat, l1 - l0,
            [&g, l0](int64_t j) {
                const int64_t l = l0 + j;
                return CoMoments::summary({g.n[l], g.sx[l], g.sy[l], g.sxx[l], g.syy[l], g.sxy[l]});
            },
            nullptr, dst + l0);
    }
    void finish_empty(int64_t, float* dst) {
        finish::values<StatState::comoments>(
            stat, m, [](int64_t) { return CoMoments::summary(CoMoments::empty()); }, nullptr, dst);
    }
};

// The grid lanes of a window state; void: none (the order statistics have their own).
template <class Policy>
struct GridLanesOf {
    using type = void;
};
template <int P>
struct GridLanesOf<Moments<P>> {
    using type = MomentLanes<P>;
};
template <>
struct GridLanesOf<Counts> {
    using type = CountLanes;
};
template <>
struct GridLanesOf<CoMoments> {
    using type = PairLanes;
};

// The two sides of a grid batch (rolling within one table: the query side alone).
template <class T>
struct GridScratch {
    GridSide<T> query, source;
};

// Steps of every lane moved at a time between the rows of a batch read in place and its
// ring (LaneFeed): a few cache lines of each lane's rows.
constexpr int64_t kFeedSteps = 128;
// Tiles of steps ahead whose rows are asked for before they are moved.
constexpr int64_t kFeedAhead = 2;

// The lanes of a batch whose rows lie in place (lane l's rows from rows[l] on, in time
// order, with one time at every step), fed to the grid lane kernels (run_grid) through a
// ring of step-major rows: kFeedSteps steps of every lane are moved in just before the
// kernels reach them, and their values moved out to the lanes' rows as soon as a tile of
// steps is done. The ring holds the widest reach of the windows (all a step reads) plus
// a tile, so it stays in the core's cache however long the groups are: each row of the
// column is read once and each value written once, where they lie, with no block of the
// batch's size between. The kernels see the ring as a grid run of its own (side: the
// ring row of lane 0 at each step, and the times of lane 0), so the same steps over the
// same values give the same bits as any other grid batch.
template <class T>
class LaneFeed {
public:
    GridSide<T> side;
    TableT<T> view;  // the ring's columns: x, y, mask where the table has them
    float* res = nullptr;  // the ring of values

    // Starts a batch of n_lanes lanes of len steps of tab (its x and y float32 or float64)
    // whose values go to out; throws where the times of lane 0 are out of order.
    void start(const TableT<T>& tab, const int64_t* rows, int64_t n_lanes, int64_t len, const Span<T>& span,
               int64_t shift_k, float* out) {
        tab_ = &tab;
        rows_ = rows;
        lanes_ = n_lanes;
        len_ = len;
        out_ = out;
        filled_ = flushed_ = 0;
        first_times(tab, rows[0], len);
        // The ring holds every step from the oldest one a step of run_grid reads (the
        // window's start before and after it, and the step itself) to the newest, and a
        // tile besides, moved in ahead.
        const T* st = side.t.data();
        const int64_t timed = timed_end(side.times, 0, len);
        int64_t widest = 1;
        if (timed > 0) {
            int64_t lo = window_rows(span, st, 0, timed, st[0]).first;
            const int64_t reach = std::max(lo, window_rows(span, st, 0, timed, st[timed - 1]).second);
            for (int64_t i = 0, hi = lo, before = lo; i < timed; ++i) {
                const auto anchor = span.anchor(st[i]);
                const auto start = span.start(st[i]);
                while (hi < reach && Span<T>::at(st[hi]) <= anchor) ++hi;
                while (lo < hi && Span<T>::at(st[lo]) <= start) ++lo;
                const int64_t end = std::max(lo, hi - shift_k);
                widest = std::max(widest, std::max(end, i + 1) - std::min(before, i));
                before = lo;
            }
        }
        ring_ = len;
        if (widest + 2 * kFeedSteps < len) {
            int64_t r = kFeedSteps;
            while (r < widest + 2 * kFeedSteps) r *= 2;
            ring_ = std::min(r, len);
        }
        const bool wraps = ring_ < len;
        side.rows.resize(len);
        for (int64_t j = 0; j < len; ++j) side.rows[j] = (wraps ? j & (ring_ - 1) : j) * n_lanes;
        const int64_t n = ring_ * n_lanes;
        view = TableT<T>();
        view.order_name = tab.order_name;
        view.n_rows = n;
        view.n_groups = n_lanes;
        view.x = ring_values(tab.x, n, x_);
        if (tab.y.fn) view.y = ring_values(tab.y, n, y_);
        if (tab.mask) view.mask = mask_.reserve(n);
        res = res_.reserve(n);
    }

    // Moves in the steps before j that are not in the ring yet, a tile at a time.
    void need(int64_t j) {
        while (filled_ < j && filled_ < len_) {
            const int64_t j0 = filled_, m = std::min(kFeedSteps, len_ - j0);
            const int64_t at = slot(j0) * lanes_;
            ahead(j0 + kFeedAhead * kFeedSteps);
            move_in(tab_->x, j0, m, x_.get() + at * tab_->x.float_bytes);
            if (tab_->y.fn) move_in(tab_->y, j0, m, y_.get() + at * tab_->y.float_bytes);
            if (tab_->mask)
                transpose_rows<false>(tab_->mask, rows_, lanes_, j0, m, mask_.get() + at,
                                      [](uint8_t v) -> uint8_t { return v ? 1 : 0; });
            filled_ = j0 + m;
        }
    }

    // Step i's values are final: moves out the tile it completes (or the last steps).
    void done(int64_t i) {
        if ((i + 1) % kFeedSteps != 0 && i + 1 != len_) return;
        const int64_t j0 = flushed_;
        transpose_rows<true>(out_, rows_, lanes_, j0, i + 1 - j0, res + slot(j0) * lanes_, [](float v) { return v; });
        flushed_ = i + 1;
    }

private:
    int64_t slot(int64_t j) const { return ring_ < len_ ? j & (ring_ - 1) : j; }

    void first_times(const TableT<T>& tab, int64_t row0, int64_t len) {
        side.len = len;
        side.t.resize(len);
        if (std::is_same<T, double>::value || !tab.t.narrow) {
            const T* t = static_cast<const T*>(tab.t.data) + row0;
            std::copy(t, t + len, side.t.begin());
        } else {
            const int32_t* t = static_cast<const int32_t*>(tab.t.data) + row0;
            for (int64_t j = 0; j < len; ++j) side.t[j] = static_cast<T>(t[j]);
        }
        side.times = Times<T>();
        side.times.t = side.t.data();
        if (const uint8_t* v = tab.t.valid) {
            side.valid.resize(len);
            for (int64_t j = 0; j < len; ++j) side.valid[j] = v[row0 + j] ? 1 : 0;
            side.times.valid = side.valid.data();
        }
        check_times(side.times, 0, len);
    }

    static ValueReader ring_values(const ValueReader& col, int64_t n, ScratchArray<char>& buf) {
        char* d = buf.reserve(n * col.float_bytes);
        if (col.float_bytes == 4) return {d, &gather_values<float>, &segment_values<float>, 4};
        return {d, &gather_values<double>, &segment_values<double>, 8};
    }

    void move_in(const ValueReader& col, int64_t j0, int64_t m, char* to) const {
        auto same = [](auto v) { return v; };
        if (col.float_bytes == 4)
            transpose_rows<false>(static_cast<const float*>(col.data), rows_, lanes_, j0, m, reinterpret_cast<float*>(to),
                                  same);
        else
            transpose_rows<false>(static_cast<const double*>(col.data), rows_, lanes_, j0, m,
                                  reinterpret_cast<double*>(to), same);
    }

    // Asks for the rows of every lane from step j0 on (a tile's worth) and for the lines of
    // out they will get, which no prefetcher foresees: each lane is a stream of its own.
    void ahead(int64_t j0) const {
        if (j0 >= len_) return;
        const int64_t m = std::min(kFeedSteps, len_ - j0);
        auto ask = [&](const void* base, int64_t bytes, int rw) {
            for (int64_t l = 0; l < lanes_; ++l) {
                const char* p = static_cast<const char*>(base) + (rows_[l] + j0) * bytes;
                for (int64_t b = 0; b < m * bytes; b += 64) {
                    if (rw)
                        __builtin_prefetch(p + b, 1, 2);
                    else
                        __builtin_prefetch(p + b, 0, 2);
                }
            }
        };
        ask(tab_->x.data, tab_->x.float_bytes, 0);
        if (tab_->y.fn) ask(tab_->y.data, tab_->y.float_bytes, 0);
        ask(out_, 4, 1);
    }

    const TableT<T>* tab_ = nullptr;
    const int64_t* rows_ = nullptr;
    float* out_ = nullptr;
    int64_t lanes_ = 0, len_ = 0, ring_ = 0, filled_ = 0, flushed_ = 0;
    ScratchArray<char> x_, y_;
    ScratchArray<uint8_t> mask_;
    ScratchArray<float> res_;
};

// Takes the query groups of a batch into g.query (across two tables, their source
// groups into g.source) when they form a grid: taken as such when the table's grid runs
// name them, else checked row by row. Returns the source side, null when no grid.
template <class T>
const GridSide<T>* take_grid(const Plan<T>& plan, const Batch& bt, GridScratch<T>& g) {
    const int64_t n_lanes = bt.g1 - bt.g0;
    GridSide<T>& q = g.query;
    if (bt.path == Path::grid && bt.named)
        q.take(plan.qry, bt.g0, n_lanes);
    else if (!q.read(plan.qry, bt.g0, n_lanes))
        return nullptr;
    if (plan.same) return &q;
    const int64_t sg0 = plan.source_group[bt.g0];
    if (sg0 < 0 || sg0 + n_lanes > plan.src.n_groups) return nullptr;
    for (int64_t l = 1; l < n_lanes; ++l)
        if (plan.source_group[bt.g0 + l] != sg0 + l) return nullptr;
    if (plan.src.grid) {  // the source table names its runs: the groups are in one, or no grid
        if (!within_grid_run(plan.src.grid, plan.src.n_grid, sg0, n_lanes)) return nullptr;
        g.source.take(plan.src, sg0, n_lanes);
    } else if (!g.source.read(plan.src, sg0, n_lanes)) {
        return nullptr;
    }
    return &g.source;
}

// Results of at least this many rows (16 MiB of floats) are too large to stay in the
// caches: the grid steps store them past the caches (see streams_to).
constexpr int64_t kStreamRows = int64_t(1) << 22;

// Orders the streaming stores of a grid batch before whatever follows it on this thread
// (another thread's reads of the result after the pool joins, or the tiles writing the
// batch again): they are weakly ordered, unlike other stores.
struct StreamFence {
    bool on;
    ~StreamFence() {
#ifdef KESTROVA_WIDE_LANES
        if (on) _mm_sfence();
#endif
    }
};

// Runs a batch of whole query groups as a grid over the lanes of its window state (see
// MomentLanes); false when it is none or holds values the plain sums cannot take (an
// infinity or a value outside the band), and the caller reads it into a tile, which writes
// every value of the batch again. feed: the batch is the ring of a LaneFeed (its side
// names the steps; rows move in as the steps reach them, values out as they are done).
template <class Lanes, class T>
bool run_grid(Stat stat, const Plan<T>& plan, const Batch& bt, GridScratch<T>& g, Lanes& lanes, float* out,
              LaneFeed<T>* feed = nullptr) {
    const int64_t n_lanes = bt.g1 - bt.g0;
    const GridSide<T>* s = feed ? &feed->side : take_grid(plan, bt, g);
    if (!s) return false;
    const GridSide<T>& q = feed ? feed->side : g.query;
    const Span<T>& span = plan.span;
    const T* qt = q.t.data();
    const T* st = s->t.data();
    const int64_t* q_rows = q.rows.data();
    const int64_t* s_rows = s->rows.data();
    const int64_t q_timed = timed_end(q.times, 0, q.len), s_timed = timed_end(s->times, 0, s->len);
    int64_t lo = s_timed, reach = s_timed;
    if (q_timed > 0) {
        lo = window_rows(span, st, 0, s_timed, qt[0]).first;
        reach = std::max(lo, window_rows(span, st, 0, s_timed, qt[q_timed - 1]).second);
    }
    lanes.reset(stat, GridColumns{&plan.src.x, &plan.src.y, plan.src.mask}, n_lanes, lo, s->len);
    const bool stream = lanes.streams(!feed && plan.qry.n_rows >= kStreamRows);  // never past the cache into a ring
    StreamFence fence{stream};
    const int64_t shift_k = plan.shift_k;
    // Each step reads and writes a short run of each column, a step's width apart in
    // memory: too far for the prefetchers, so the runs of a later step are asked for here
    // (not those of the values where the steps store them past the caches).
    auto prefetch = [&](int64_t i, int64_t j) {
        if (feed) return;  // the ring is in the cache
        if (j < s->len) lanes.prefetch(s_rows[j]);
        if (i < q.len && !stream) {
            const char* p = reinterpret_cast<const char*>(out + q_rows[i]);
            for (int64_t b = 0; b < n_lanes * 4; b += 64) __builtin_prefetch(p + b, 1, 3);
        }
    };
    const int64_t vector_lanes = n_lanes & ~int64_t(3);  // the lanes a step finishes
    int64_t hi = lo, in_lo = lo, in_hi = lo;
    for (int64_t i = 0; i < q.len; ++i) {
        bool done = false;  // the values of step i are written (but for lanes recounted after)
        float* dst = out + q_rows[i];
        if (feed) {
            if (i > 0) feed->done(i - 1);
            feed->need(i + 1);
        }
        prefetch(i + kAhead, in_hi + kAhead);
        prefetch(q.len, in_lo + kAhead);
        if (i < q_timed) {
            const auto anchor = span.anchor(qt[i]);
            const auto start = span.start(qt[i]);
            while (hi < reach && Span<T>::at(st[hi]) <= anchor) ++hi;
            while (lo < hi && Span<T>::at(st[lo]) <= start) ++lo;
            // The newest shift_k rows of the window stay out of it.
            const int64_t end = std::max(lo, hi - shift_k);
            if (feed) feed->need(end);
            bool look = true;
            if (end == in_hi + 1 && lo == in_lo + 1 && in_lo < in_hi + 1) {  // one row in, one out
                const int r = lanes.step(s_rows[in_hi], s_rows[in_lo], q_rows[i], dst, done);
                if (r < 0) return false;
                look = r > 0;
                ++in_hi;
                ++in_lo;
            } else if (end == in_hi + 1 && lo == in_lo) {  // one row in, none out (the window grows)
                const int r = lanes.step_add(s_rows[in_hi], q_rows[i], dst, done);
                if (r < 0) return false;
                look = r > 0;
                ++in_hi;
            }
            for (; in_hi < end; ++in_hi)
                if (!lanes.add(s_rows[in_hi])) return false;
            for (; in_lo < lo; ++in_lo) lanes.remove(s_rows[in_lo]);
            for (int64_t l = 0; l < n_lanes && look; ++l) {
                if ((l & 1) == 0 && l + 1 < n_lanes && !lanes.maybe_lost(l)) {
                    ++l;  // neither lane needs a look
                    continue;
                }
                const bool recounted = lanes.settle(l, in_lo, in_hi, s_rows);
                if (recounted && done && l < vector_lanes) lanes.finish(q_rows[i], l, l + 1, dst);
            }
        }
        if (done) {  // the tail lanes, which the step leaves
            lanes.finish(q_rows[i], vector_lanes, n_lanes, dst);
            continue;
        }
        if (i >= q_timed)
            lanes.finish_empty(q_rows[i], dst);
        else
            lanes.finish(q_rows[i], 0, n_lanes, dst);
    }
    if (feed && q.len > 0) feed->done(q.len - 1);
    return true;
}

// Runs a batch of whole query groups as a grid for the order statistics (the lane
// kernels of rolling_grid_order.hpp); false when it is none, and the caller reads it
// into a tile. Nothing is written before the batch is taken.
template <class Policy, class T>
bool run_grid_order(Stat stat, const Plan<T>& plan, const Batch& bt, GridScratch<T>& g, GridOrder& o, float* out) {
    constexpr bool is_order = std::is_same<Policy, OrderStat>::value;
    const bool is_rank = is_order && needs_own_value(stat);
    const int64_t n_lanes = bt.g1 - bt.g0;
    const GridSide<T>* s = take_grid(plan, bt, g);
    if (!s) return false;
    const GridSide<T>& q = g.query;
    // The windows of every query step, as drive_piece walks them.
    const Span<T>& span = plan.span;
    const T* qt = q.t.data();
    const T* st = s->t.data();
    const int64_t q_timed = timed_end(q.times, 0, q.len), s_timed = timed_end(s->times, 0, s->len);
    GridWindows w;
    w.n_queries = q.len;
    w.n_timed = q_timed;
    o.lo.resize(std::max<int64_t>(1, q_timed));
    o.hi.resize(std::max<int64_t>(1, q_timed));
    int64_t lo = s_timed, reach = s_timed;
    if (q_timed > 0) {
        lo = window_rows(span, st, 0, s_timed, qt[0]).first;
        reach = std::max(lo, window_rows(span, st, 0, s_timed, qt[q_timed - 1]).second);
    }
    w.first = lo;
    for (int64_t i = 0, hi = lo; i < q_timed; ++i) {
        const auto anchor = span.anchor(qt[i]);
        const auto start = span.start(qt[i]);
        while (hi < reach && Span<T>::at(st[hi]) <= anchor) ++hi;
        while (lo < hi && Span<T>::at(st[lo]) <= start) ++lo;
        o.lo[i] = lo;
        o.hi[i] = std::max(lo, hi - plan.shift_k);  // the newest shift_k rows stay out
        w.widest = std::max(w.widest, o.hi[i] - lo);
    }
    w.reach = reach;
    w.lo = o.lo.data();
    w.hi = o.hi.data();

    const ValueReader& x = plan.src.x;
    const uint8_t* mask = plan.src.mask;
    const int64_t* q_rows = q.rows.data();
    const int64_t* s_rows = s->rows.data();
    o.run(stat, is_rank ? GridStat::rank : (is_order ? GridStat::median : (std::is_same<Policy, Extreme<true>>::value ? GridStat::maximum : GridStat::minimum)),
          w, n_lanes, [&](int64_t j, int64_t l0, int64_t m, double* dst) { x.segment(mask, s_rows[j] + l0, m, dst); },
          [&](int64_t i, int64_t l0, int64_t m, double* own, uint8_t* in) {  // rank: a row's own value, masked or not
              x.segment(nullptr, q_rows[i] + l0, m, own);
              for (int64_t l = 0; l < m; ++l) in[l] = !mask || mask[q_rows[i] + l0 + l];
          },
          [&](int64_t i) { return out + q_rows[i]; });
    return true;
}

// A grid batch by the lanes of the window state, or the lane kernels of the order
// statistics; false when the batch is none.
template <class Policy, class Lanes, class T>
bool run_grid_batch(Stat stat, const Plan<T>& plan, const Batch& bt, GridScratch<T>& g, Lanes& lanes, GridOrder& o,
                    float* out, LaneFeed<T>* feed) {
    if constexpr (std::is_void<typename GridLanesOf<Policy>::type>::value) {
        (void)feed;  // the order statistics read a batch's block whole
        return run_grid_order<Policy>(stat, plan, bt, g, o, out);
    } else {
        return run_grid(stat, plan, bt, g, lanes, out, feed);
    }
}

// Runs a batch of groups that share their times but not their places as a grid over
// their rows gathered step-major (rolling_gather.hpp): run_batch (the grid lane kernels
// of the statistic) over the gathered tables, then the values to row order. False when
// the groups are no such grid, or the kernels refuse it; the caller reads it into a tile.
// feed (null where the kernels take no feed): groups whose rows lie in place are not
// gathered but fed to the kernels where they lie.
template <class T, class Run>
bool run_gathered(const Plan<T>& plan, const Window& w, const Batch& bt, GatheredGrid<T>& g, LaneFeed<T>* feed,
                  Run&& run_batch, float* out) {
    const bool same = plan.same;
    if (!g.read(plan.qry, same ? nullptr : &plan.src, plan.source_group, bt.g0, bt.g1 - bt.g0, kTileRows,
                same && bt.named && bt.path != Path::in_place, same && feed,
                same && bt.named && bt.path == Path::in_place))
        return false;
    const Batch whole{0, bt.g1 - bt.g0, 0, 0, false, Path::grid, true};
    if (g.lazy()) {
        feed->start(plan.qry, g.lane_rows(), g.lanes(), g.len(), plan.span, plan.shift_k, out);
        const Plan<T> ring(feed->view, nullptr, nullptr, w);
        if (!run_batch(ring, whole, feed->res, feed)) return false;
        g.scatter(plan.qry, out);
        return true;
    }
    const Plan<T> gathered(g.source(same), g.queries(same), g.source_groups(same), w);
    if (!run_batch(gathered, whole, g.values(), nullptr)) return false;
    g.scatter(plan.qry, out);
    return true;
}

// ---------------------------------------------------------------------------------
// Groups of one of the table's in-place runs, one pass per group (Path::per_item): each
// group's rows are read where they lie, in one sequential stream, and its values written
// where they go, with no ring between. kItemLanes groups run side by side as the lanes of
// the lane kernels (lane k's rows gathered from its own stream at each step, its values
// scattered back), their sums kept in registers and stepped by the lane kernels' own step
// (enter_leave) and finished by it (value), the windows moved step for step as run_grid
// moves them and the lanes recounted and finished as run_grid does it: a group gives the
// same bits on this path as on any other. Each step reads and writes a value of every
// lane, and the rows of a group are one stream the prefetchers follow; the ring instead
// moves every lane's rows in and out of a step-major block.


// The windows of every step of groups that share their times (those of the rows from
// row0 on), as run_grid moves them: at step i < timed the window is the rows [lo[i],
// end[i]) of each group; first: the rows of the empty window before step 0.
template <class T>
struct StepWindows {
    std::vector<int64_t> lo, end;
    std::vector<T> t;
    std::vector<uint8_t> valid;
    int64_t first = 0, timed = 0;

    // Throws where the times are out of order, as every path does.
    void build(const TableT<T>& tab, int64_t row0, int64_t len, const Span<T>& span, int64_t shift_k) {
        t.resize(len);
        if (std::is_same<T, double>::value || !tab.t.narrow) {
            const T* from = static_cast<const T*>(tab.t.data) + row0;
            std::copy(from, from + len, t.begin());
        } else {
            const int32_t* from = static_cast<const int32_t*>(tab.t.data) + row0;
            for (int64_t j = 0; j < len; ++j) t[j] = static_cast<T>(from[j]);
        }
        Times<T> times;
        times.t = t.data();
        if (const uint8_t* v = tab.t.valid) {
            valid.resize(len);
            for (int64_t j = 0; j < len; ++j) valid[j] = v[row0 + j] ? 1 : 0;
            times.valid = valid.data();
        }
        check_times(times, 0, len);
        timed = timed_end(times, 0, len);
        const T* st = t.data();
        int64_t l = timed, reach = timed;
        if (timed > 0) {
            l = window_rows(span, st, 0, timed, st[0]).first;
            reach = std::max(l, window_rows(span, st, 0, timed, st[timed - 1]).second);
        }
        first = l;
        lo.resize(timed);
        end.resize(timed);
        for (int64_t i = 0, h = l; i < timed; ++i) {
            const auto anchor = span.anchor(st[i]);
            const auto start = span.start(st[i]);
            while (h < reach && Span<T>::at(st[h]) <= anchor) ++h;
            while (l < h && Span<T>::at(st[l]) <= start) ++l;
            lo[i] = l;
            end[i] = std::max(l, h - shift_k);  // the newest shift_k rows stay out
        }
    }
};

// The values of the lanes [l0, l1) of a pass of groups side by side at their row i (lane
// k's rows from at[k] on) by the finishing formulas, from the sums g holds (empty: of
// empty windows), into res[l0, l1).
template <int P, class In>
void finish_item_lanes(Stat stat, const LaneArrays& g, const In* x, const int64_t* at, int64_t i, int l0, int l1,
                       bool empty, float* res) {
    double own[kItemLanes];
    for (int k = l0; k < l1; ++k) own[k] = static_cast<double>(x[at[k] + i]);
    Moments<P>::finish_with(
        stat,
        [&](int64_t j) {
            const int64_t k = l0 + j;
            return empty ? Moments<P>::empty() : typename Moments<P>::Snap{g.n[k], g.c[k], g.s1[k], g.s2[k], 0, 0, 0};
        },
        l1 - l0, own + l0, res + l0);
}

#define KS_ITEMS_ATTR KS_ALWAYS_INLINE inline
#define KS_ITEMS_STEP_NS plain
namespace items_plain {
#include "items_pass.hpp"
}  // namespace items_plain
#undef KS_ITEMS_ATTR
#undef KS_ITEMS_STEP_NS

#ifdef KESTROVA_WIDE_LANES
#define KS_ITEMS_ATTR KS_WIDE_TARGET KS_ALWAYS_INLINE inline
#define KS_ITEMS_STEP_NS wide
namespace items_wide {
#include "items_pass.hpp"
}  // namespace items_wide
#undef KS_ITEMS_ATTR
#undef KS_ITEMS_STEP_NS

template <int P, StepStat S, bool Masked, class In, class T>
KS_WIDE_TARGET bool items_run_wide(Stat stat, const StepWindows<T>& w, const In* x, const uint8_t* mask, float* out,
                                   const int64_t* rows, int64_t n, int64_t len) {
    return items_wide::items_run<Eight, P, S, Masked>(stat, w, x, mask, out, rows, n, len);
}
#endif

// items_run eight lanes at a time in AVX-512 registers where they are in use, else four.
template <int P, StepStat S, bool Masked, class In, class T>
bool items_run_any(Stat stat, const StepWindows<T>& w, const In* x, const uint8_t* mask, float* out,
                   const int64_t* rows, int64_t n, int64_t len) {
#ifdef KESTROVA_WIDE_LANES
    if (has_wide_lanes()) return items_run_wide<P, S, Masked>(stat, w, x, mask, out, rows, n, len);
#endif
    return cpu::dispatch([&]() KS_ALWAYS_INLINE {
        return items_plain::items_run<Four, P, S, Masked>(stat, w, x, mask, out, rows, n, len);
    });
}

// Whether the window state Policy and the statistic have a per-group pass (the usual
// step finishes the statistic from sums of powers up to 2).
template <class Policy>
bool per_item_serves(Stat stat) {
    if constexpr (std::is_same<Policy, Moments<2>>::value)
        return step_stat<2>(stat) != kNoFinish;
    else
        return false;
}

// Whether the columns suit a pass per group: rolling within one table, float32 or float64
// values, no second column.
template <class T>
bool same_table_floats(const Plan<T>& plan) {
    return plan.same && plan.src.x.float_bytes != 0 && !plan.src.y.fn;
}

// Scratch of a per-group batch.
template <class T>
struct ItemScratch {
    StepWindows<T> windows;
    std::vector<int64_t> rows;
};

// A batch of groups of one in-place run (Batch::per_item): each read and written where
// it lies, one pass per group. False where the batch turns out to be no such run (a
// group not in place within the rows) or holds a value the plain sums cannot take; it
// is then run as an in-place batch.
template <class Policy, class T>
bool run_per_item(Stat stat, const Plan<T>& plan, const Batch& bt, ItemScratch<T>& sc, float* out) {
    if constexpr (!std::is_same<Policy, Moments<2>>::value) {
        (void)stat, (void)plan, (void)bt, (void)sc, (void)out;
        return false;
    } else {
        const TableT<T>& tab = plan.qry;
        const int64_t n = bt.g1 - bt.g0, len = tab.offsets[bt.g0 + 1] - tab.offsets[bt.g0];
        if (!plan.same || tab.x.float_bytes == 0 || tab.y.fn || len < 1) return false;
        for (int64_t g = bt.g0 + 1; g < bt.g1; ++g)
            if (tab.offsets[g + 1] - tab.offsets[g] != len) return false;
        // The table's in-place runs hold the groups (the route takes no others): only the
        // bounds of their rows are checked here.
        if (in_place_mode() == InPlaceMode::never || !lanes_known_in_place(tab, bt.g0, bt.g1)) return false;
        sc.rows.resize(n);
        for (int64_t l = 0; l < n; ++l) {
            const int64_t p = tab.offsets[bt.g0 + l], row0 = tab.order[p];
            if (tab.order[p + len - 1] - row0 != len - 1 || row0 < 0 || row0 > tab.n_rows - len) return false;
            sc.rows[l] = row0;
        }
        sc.windows.build(tab, sc.rows[0], len, plan.span, plan.shift_k);
        auto run = [&](auto s_tag, auto masked_tag) {
            constexpr StepStat S = decltype(s_tag)::value;
            constexpr bool Masked = decltype(masked_tag)::value;
            if (tab.x.float_bytes == 4)
                return items_run_any<2, S, Masked>(stat, sc.windows, static_cast<const float*>(tab.x.data), tab.mask,
                                                   out, sc.rows.data(), n, len);
            return items_run_any<2, S, Masked>(stat, sc.windows, static_cast<const double*>(tab.x.data), tab.mask,
                                               out, sc.rows.data(), n, len);
        };
        auto by_mask = [&](auto s_tag) {
            return tab.mask ? run(s_tag, std::true_type{}) : run(s_tag, std::false_type{});
        };
        switch (step_stat<2>(stat)) {
            case kStepMean: return by_mask(std::integral_constant<StepStat, kStepMean>{});
            case kStepSum: return by_mask(std::integral_constant<StepStat, kStepSum>{});
            case kStepVar: return by_mask(std::integral_constant<StepStat, kStepVar>{});
            case kStepStd: return by_mask(std::integral_constant<StepStat, kStepStd>{});
            case kStepZscore: return by_mask(std::integral_constant<StepStat, kStepZscore>{});
            default: return false;
        }
    }
}

// A batch whose rows lie in place (Batch::in_place): the tile path with the batch's
// rows as its tile, so the same windows over the same values in the same order. False
// where the rows turn out not to lie in place; the batch is then read into a tile.
template <class Policy, class T, class Make>
bool run_in_place(Stat stat, const Plan<T>& plan, const Window& w, const Batch& bt, bool own_needed, Make& make,
                  InPlaceScratch& scratch, std::vector<typename Policy::Snap>& snaps, float* out) {
    const TableT<T>& tab = plan.qry;
    LaneRows first = bt.piece ? plan.lane(bt.g0, bt.qa, bt.qb, true) : LaneRows{};
    const int64_t p0 = bt.piece ? first.rb : tab.offsets[bt.g0];
    const int64_t p1 = bt.piece ? first.re : tab.offsets[bt.g1];
    InPlaceView<T> v;
    if (!view_in_place(tab, p0, p1, own_needed, scratch, v, plan.known_in_place(bt.g0, bt.g1))) return false;
    SourceT<T> S;
    QueriesT<T> Q;
    S.x = v.x;
    S.y = v.y;
    S.present = v.present;
    S.t = v.t;
    Q.t = v.t;
    Q.own = v.own;
    Q.own_in = v.own_in;
    float* res = out + v.row0;  // position i of the view is row row0 + i
    Policy pol = make(S, Q);
    for (int64_t g = bt.g0; g < bt.g1; ++g) {
        const LaneRows r = bt.piece ? first : plan.lane(g, tab.offsets[g], tab.offsets[g + 1], false);
        const int64_t rb = r.rb - p0, re = r.re - p0;
        check_times(Q.t, rb, re);
        const int64_t qa = r.qa - p0, qb = r.qb - p0;
        const int64_t q_timed = std::min(qb, timed_end(Q.t, qa, re));
        drive_piece(pol, stat, S, rb, re, Q, qa, qb, q_timed, plan.span, w.shift_k, res, snaps);
    }
    return true;
}

template <class Policy, class T, class Make>
void run_all(Stat stat, const Plan<T>& plan, const Window& w, float* out, bool own_needed, Make make) {
    constexpr bool grid_order = std::is_same<Policy, Extreme<false>>::value ||
                                std::is_same<Policy, Extreme<true>>::value || std::is_same<Policy, OrderStat>::value;
    using Lanes = typename GridLanesOf<Policy>::type;
    constexpr bool grid_lanes_ok = !std::is_void<Lanes>::value;
    const bool items_ok = per_item_serves<Policy>(stat) && same_table_floats(plan);
    const std::vector<Batch> batches = plan.route(grid_lanes_ok, grid_order, items_ok);
    const TableT<T>& src = plan.src;
    const TableT<T>& qry = plan.qry;
    const bool same = plan.same;
    // Without named grid runs, any batch of whole groups may still turn out to be a grid.
    const bool try_grid = (grid_lanes_ok || grid_order) && !qry.grid && path_allowed(Path::grid);
    const int64_t n_batches = static_cast<int64_t>(batches.size());
    const int64_t per_batch = std::max<int64_t>(1, qry.offsets[qry.n_groups] / std::max<int64_t>(1, n_batches));
    parallel_for(
        0, n_batches,
        [&](int64_t lo, int64_t hi) {
            Arena arena;
            std::vector<LaneRows> rows;
            std::vector<Lane> q_lanes, s_lanes, out_lanes;
            std::vector<typename Policy::Snap> snaps(kBlock);
            GridScratch<T> grid;
            std::conditional_t<grid_lanes_ok, Lanes, int> lanes{};
            GridOrder order_grid;
            GatheredGrid<T> gathered;
            InPlaceScratch in_place;
            ItemScratch<T> items;
            std::array<int64_t, kPaths> taken{};
            struct Count {  // the chunk's paths, counted once it is left (by a throw too)
                std::array<int64_t, kPaths>& taken;
                ~Count() { count_paths(taken); }
            } count{taken};
            LaneFeed<T> feed;
            auto grid_batch = [&](const Plan<T>& p, const Batch& b, float* o, LaneFeed<T>* f) {
                return run_grid_batch<Policy>(stat, p, b, grid, lanes, order_grid, o, f);
            };
            // The path of the batch where it serves it; false: the batch goes to a tile.
            auto run_path = [&](const Batch& bt) -> bool {
                Path took = bt.path;
                // Lanes lying in place are fed to the lane kernels where they lie (where the
                // statistic's kernels take a feed), the others gathered.
                LaneFeed<T>* const lane_feed = grid_lanes_ok ? &feed : nullptr;
                switch (bt.path) {
                    case Path::gathered:
                    case Path::moved:
                        if (run_gathered(plan, w, bt, gathered, lane_feed, grid_batch, out)) break;
                        // Groups lying in place that are no grid of shared times are read where they lie.
                        took = Path::in_place;
                        if (plan.may_read_in_place(bt.g0) &&
                            run_in_place<Policy>(stat, plan, w, bt, own_needed, make, in_place, snaps, out))
                            break;
                        return false;
                    case Path::per_item:  // taken apart below
                    case Path::in_place:
                        if (bt.named) {  // lanes of an in-place run, as the gathered ones that lie in place
                            if (run_gathered(plan, w, bt, gathered, lane_feed, grid_batch, out)) break;
                            if (plan.may_read_in_place(bt.g0) &&
                                run_in_place<Policy>(stat, plan, w, bt, own_needed, make, in_place, snaps, out))
                                break;
                            return false;
                        }
                        if (run_in_place<Policy>(stat, plan, w, bt, own_needed, make, in_place, snaps, out)) break;
                        took = Path::grid;
                        if (!bt.piece && try_grid && grid_batch(plan, bt, out, nullptr)) {
                            keep_moved(qry, bt.g0, bt.g1, out);
                            break;
                        }
                        return false;
                    case Path::grid:
                    case Path::tile:
                        took = Path::grid;
                        if ((bt.path == Path::grid || try_grid) && grid_batch(plan, bt, out, nullptr)) {
                            keep_moved(qry, bt.g0, bt.g1, out);
                            break;
                        }
                        return false;
                    case Path::piece:
                        return false;
                }
                ++taken[static_cast<int>(took)];
                return true;
            };
            for (int64_t j = lo; j < hi; ++j) {
                if (interrupted()) return;  // Ctrl-C: parallel_for throws once the chunks are left
                Batch bt = batches[j];
                if (bt.path == Path::per_item) {
                    if (run_per_item<Policy>(stat, plan, bt, items, out)) {
                        ++taken[static_cast<int>(Path::per_item)];
                        continue;
                    }
                    bt.path = Path::in_place;  // else as the lanes of its in-place run
                }
                if (run_path(bt)) continue;
                ++taken[static_cast<int>(bt.piece ? Path::piece : Path::tile)];
                rows.clear();
                q_lanes.clear();
                s_lanes.clear();
                out_lanes.clear();
                int64_t nq = 0, ns = 0;
                for (int64_t g = bt.g0; g < bt.g1; ++g) {
                    const LaneRows ln = bt.piece ? plan.lane(g, bt.qa, bt.qb, true)
                                                 : plan.lane(g, qry.offsets[g], qry.offsets[g + 1], false);
                    rows.push_back(ln);
                    LaneRows& r = rows.back();
                    r.qdst = nq;
                    q_lanes.push_back({r.rb, r.re, nq});
                    out_lanes.push_back({r.qa, r.qb, nq + (r.qa - r.rb)});
                    nq += r.re - r.rb;
                    if (same) {
                        r.sdst = r.qdst;
                    } else {
                        r.sdst = ns;
                        if (r.has_source) {
                            s_lanes.push_back({r.sb, r.se, ns});
                            ns += r.se - r.sb;
                        }
                    }
                }
                if (same) ns = nq;
                const bool pair = static_cast<bool>(src.y.fn);
                const bool masked = src.mask != nullptr;
                const int64_t t_bytes = static_cast<int64_t>(sizeof(T)) + 1;  // a time and its validity
                arena.reserve((t_bytes + 4) * nq + (same ? 0 : t_bytes * ns) +
                              (8 + 8 * pair + 1 + 8 * (own_needed && masked)) * ns + 64 * 12);
                SourceT<T> S;
                QueriesT<T> Q;
                T* qt = arena.take<T>(nq);
                uint8_t* qv = qry.t.valid ? arena.take<uint8_t>(nq) : nullptr;
                read_times(qry, q_lanes, qt, qv, plan.qry_times.what);
                Q.t.t = qt;
                Q.t.valid = qv;
                const std::vector<Lane>& lanes = same ? q_lanes : s_lanes;
                if (same) {
                    S.t = Q.t;
                } else {
                    T* st = arena.take<T>(ns);
                    uint8_t* sv = src.t.valid ? arena.take<uint8_t>(ns) : nullptr;
                    read_times(src, s_lanes, st, sv, plan.src_times.what);
                    S.t.t = st;
                    S.t.valid = sv;
                }
                for (const LaneRows& r : rows) {
                    check_times(Q.t, r.qdst, r.qdst + (r.re - r.rb));
                    if (!same && r.has_source && r.whole_source) check_times(S.t, r.sdst, r.sdst + (r.se - r.sb));
                }
                double* x = arena.take<double>(ns);
                src.x.gather(src.mask, src.order, lanes.data(), static_cast<int64_t>(lanes.size()), x);
                S.x = x;
                if (pair) {
                    double* y = arena.take<double>(ns);
                    src.y.gather(src.mask, src.order, lanes.data(), static_cast<int64_t>(lanes.size()), y);
                    S.y = y;
                }
                if (masked) {
                    uint8_t* present = arena.take<uint8_t>(ns);
                    const uint8_t* mask = src.mask;
                    for_each_lane_row_all(src.order, lanes,
                                          [&](int64_t r, int64_t i) { present[i] = mask[r] ? 1 : 0; });
                    S.present = present;
                }
                if (own_needed) {  // a masked-out row is still compared with its window, by its own value
                    if (masked) {
                        double* own = arena.take<double>(ns);
                        src.x.gather(nullptr, src.order, lanes.data(), static_cast<int64_t>(lanes.size()), own);
                        Q.own = own;
                        Q.own_in = S.present;
                    } else {
                        Q.own = S.x;
                    }
                }
                float* res = arena.take<float>(nq);
                Policy pol = make(S, Q);
                for (const LaneRows& r : rows) {
                    const int64_t qa = r.qdst + (r.qa - r.rb), qb = r.qdst + (r.qb - r.rb);
                    if (!r.has_source) {  // every window is empty
                        std::fill(snaps.begin(), snaps.end(), Policy::empty());
                        for (int64_t b0 = qa; b0 < qb; b0 += kBlock)
                            emit<Policy>(stat, snaps.data(), b0, std::min(kBlock, qb - b0), Q, res);
                        continue;
                    }
                    const int64_t q_timed = std::min(qb, timed_end(Q.t, qa, r.qdst + (r.re - r.rb)));
                    drive_piece(pol, stat, S, r.sdst, r.sdst + (r.se - r.sb), Q, qa, qb, q_timed, plan.span,
                                w.shift_k, res, snaps);
                }
                for_each_lane_row_all(qry.order, out_lanes, [&](int64_t r, int64_t i) { out[r] = res[i]; });
                if (bt.piece)
                    keep_moved(qry, bt.g0, bt.g1, out, bt.qa, bt.qb);
                else
                    keep_moved(qry, bt.g0, bt.g1, out);
            }
        },
        std::max<int64_t>(1, kTileRows / per_batch));
}

// Source groups that no tile checks whole (larger than a tile, or read by no query
// group) are checked here through the order, in runs that overlap by one row.
template <class T>
void check_other_source_groups(const Plan<T>& plan) {
    if (plan.same) return;
    const TableT<T>& src = plan.src;
    std::vector<uint8_t> seen(src.n_groups, 0);
    for (int64_t g = 0; g < plan.qry.n_groups; ++g)
        if (plan.source_group[g] >= 0) seen[plan.source_group[g]] = 1;
    std::vector<std::pair<int64_t, int64_t>> runs;
    for (int64_t g = 0; g < src.n_groups; ++g) {
        const int64_t b = src.offsets[g], e = src.offsets[g + 1];
        if (seen[g] && e - b <= kTileRows) continue;
        for (int64_t a = b; a < e; a += kTileRows) runs.push_back({a == b ? a : a - 1, std::min(e, a + kTileRows)});
    }
    parallel_for(
        0, static_cast<int64_t>(runs.size()),
        [&](int64_t lo, int64_t hi) {
            const RowTimes<T>& t = plan.src_times;
            bool disorder = false, gap = false;
            for (int64_t i = lo; i < hi; ++i) {
                const int64_t b = runs[i].first, e = runs[i].second;
                bool had = t.has(b);
                T before = t.at(b);
                for (int64_t p = b + 1; p < e; ++p) {
                    const bool has = t.has(p);
                    const T now = t.at(p);
                    disorder |= has & (now < before);  // NaN compares false
                    gap |= has & !had;
                    had = has;
                    before = now;
                }
            }
            if (gap) throw std::invalid_argument("rows without a time (NaN or null) must come last within each group");
            if (disorder)
                throw std::invalid_argument("times must ascend within each group (order is not sorted by time)");
        },
        1);
}

template <class T>
void compute_any(Stat stat, const TableT<T>& s, const TableT<T>* q, const int64_t* source_group, const Window& w,
                 float* out) {
    const Plan<T> plan(s, q, source_group, w);
    const bool own_needed = needs_own_value(stat);
    if (own_needed && q) throw std::logic_error("own values need queries laid out as the source");
    check_other_source_groups(plan);
    using S = SourceT<T>;
    using Q = QueriesT<T>;
    switch (stat_state(stat)) {  // the window state the statistic is finished from
        case StatState::moments2:
            return run_all<Moments<2>>(stat, plan, w, out, own_needed, [](const S& a, const Q&) { return Moments<2>(a); });
        case StatState::moments3:
            return run_all<Moments<3>>(stat, plan, w, out, own_needed, [](const S& a, const Q&) { return Moments<3>(a); });
        case StatState::moments4:
            return run_all<Moments<4>>(stat, plan, w, out, own_needed, [](const S& a, const Q&) { return Moments<4>(a); });
        case StatState::counts:
            return run_all<Counts>(stat, plan, w, out, own_needed, [](const S& a, const Q&) { return Counts(a); });
        case StatState::minimum:
            return run_all<Extreme<false>>(stat, plan, w, out, own_needed,
                                           [](const S& a, const Q&) { return Extreme<false>(a); });
        case StatState::maximum:
            return run_all<Extreme<true>>(stat, plan, w, out, own_needed,
                                          [](const S& a, const Q&) { return Extreme<true>(a); });
        case StatState::order:
            return run_all<OrderStat>(stat, plan, w, out, own_needed, [stat](const S& a, const Q& b) {
                return OrderStat(a, b, needs_own_value(stat));
            });
        case StatState::comoments:
            return run_all<CoMoments>(stat, plan, w, out, own_needed, [](const S& a, const Q&) { return CoMoments(a); });
    }
}

}  // namespace

std::vector<int64_t> grid_runs(const TableT<double>& tab) { return grid_time_runs(tab, kTileRows, kGridMinLanes); }
std::vector<int64_t> grid_runs(const TableT<int64_t>& tab) { return grid_time_runs(tab, kTileRows, kGridMinLanes); }
int64_t grid_max_rows() { return kTileRows; }
int64_t grid_min_lanes() { return kGridMinLanes; }
std::vector<int64_t> shared_runs(const TableT<double>& tab) { return shared_time_runs(tab, kTileRows); }
std::vector<int64_t> shared_runs(const TableT<int64_t>& tab) { return shared_time_runs(tab, kTileRows); }

namespace {
// Each group's order is read once to tell whether it lies in place; group g then links
// to group g - 1 when both do, with one length and the same time and validity at every
// step (NaN times never match, as in the shared runs), the times compared where the rows
// lie, in row order. A run ends at every group that lies elsewhere or does not link.
template <class T>
std::vector<int64_t> in_place_runs_of(const TableT<T>& tab) {
    const int64_t n_groups = tab.n_groups;
    const int64_t* off = tab.offsets;
    const uint8_t* v = tab.t.valid;
    std::vector<uint8_t> lies(std::max<int64_t>(1, n_groups), 0), link(std::max<int64_t>(1, n_groups), 0);
    const int64_t per_group = std::max<int64_t>(1, tab.n_rows / std::max<int64_t>(1, n_groups));
    const int64_t grain = std::max<int64_t>(1, (int64_t(1) << 16) / per_group);
    auto links = [&](const auto* t) {
        parallel_for(
            0, n_groups,
            [&](int64_t g0, int64_t g1) {
                for (int64_t g = g0; g < g1; ++g)
                    lies[g] = group_may_lie_in_place(tab.order, off, g) &&
                              positions_in_place(tab.order, tab.n_rows, off[g], off[g + 1]);
            },
            grain);
        parallel_for(
            1, n_groups,
            [&](int64_t g0, int64_t g1) {
                for (int64_t g = g0; g < g1; ++g) {
                    const int64_t len = off[g + 1] - off[g];
                    if (!lies[g] || !lies[g - 1] || off[g] - off[g - 1] != len) continue;
                    const int64_t a = tab.order[off[g - 1]], b = tab.order[off[g]];
                    int64_t bad = 0;
                    for (int64_t j = 0; j < len; ++j) bad += !(t[b + j] == t[a + j]);
                    if (v)
                        for (int64_t j = 0; j < len; ++j) bad += (v[b + j] != 0) != (v[a + j] != 0);
                    link[g] = bad == 0;
                }
            },
            grain);
    };
    if (std::is_same<T, double>::value || !tab.t.narrow)
        links(static_cast<const T*>(tab.t.data));
    else
        links(static_cast<const int32_t*>(tab.t.data));
    std::vector<int64_t> runs;
    for (int64_t g = 0; g < n_groups; ++g) {
        if (!lies[g]) continue;
        if (g > 0 && link[g] && !runs.empty() && runs.back() == g)
            runs.back() = g + 1;
        else {
            runs.push_back(g);
            runs.push_back(g + 1);
        }
    }
    return runs;
}
}  // namespace

std::vector<int64_t> in_place_runs(const TableT<double>& tab) { return in_place_runs_of(tab); }
std::vector<int64_t> in_place_runs(const TableT<int64_t>& tab) { return in_place_runs_of(tab); }

void check_grid_runs(const int64_t* runs, int64_t n_runs, int64_t n_groups, const char* what) {
    int64_t end = 0;
    for (int64_t r = 0; r < n_runs; ++r) {
        const int64_t a = runs[2 * r], b = runs[2 * r + 1];
        if (a < end || b <= a || b > n_groups)
            throw std::invalid_argument(std::string(what) +
                                        ": expected ascending, disjoint runs of groups [g0, g1) within the groups");
        end = b;
    }
}

Stat parse_stat(const std::string& name) {
    Stat stat;
    if (!find_stat(name, stat)) throw UnknownName("rolling statistic", name);
    return stat;
}

int64_t take_recounted_rows() { return g_recounted.exchange(0, std::memory_order_relaxed); }

void check_offsets(const int64_t* offsets, int64_t n_groups, int64_t n, const char* what) {
    check_group_offsets(offsets, n_groups, n, what);
}

void compute(Stat stat, const TableT<double>& source, const TableT<double>* queries, const int64_t* source_group,
             const Window& window, float* out) {
    compute_any(stat, source, queries, source_group, window, out);
}

void compute(Stat stat, const TableT<int64_t>& source, const TableT<int64_t>* queries,
             const int64_t* source_group, const Window& window, float* out) {
    compute_any(stat, source, queries, source_group, window, out);
}

}  // namespace rolling
}  // namespace kestrova
