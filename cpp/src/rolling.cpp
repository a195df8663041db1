// Rolling-window statistics: the window driver and the statistic policies.
//
// Moment sums are kept about a shift c (a value of the window, or its mean after a
// recount), so that a constant window sums exact zeros and its variance is exactly 0.
// When removals leave the sums dominated by rounding (the largest sum of squares seen
// since the last recount dwarfs the present one, or the mean sits far from c compared
// with the spread), the window is recounted in two passes. That happens only when the
// data change scale, so the work stays linear in the rows.
#include "kestrova/rolling.hpp"
#include "kestrova/grouping.hpp"
#include "kestrova/names.hpp"
#include "kestrova/rolling_order.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <numeric>
#include <utility>
#include <vector>

namespace kestrova {
namespace rolling {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// A recount is due once the sum of squares fell below this share of its peak.
constexpr double kDrop = 1e-6;
// Snapshots are turned into values in blocks of this many rows.
constexpr int64_t kBlock = 256;

inline bool is_valid(double v) { return v == v; }

// Values beyond this size (and infinities) stay out of the moment sums: their squares
// overflow, and once they left a window the sums would be lost. They are counted apart,
// and a window holding one is computed from its values directly.
constexpr double kBig = 1e150;
inline bool is_plain(double v) { return std::fabs(v) <= kBig; }

// Throws unless, within every group, the times ascend and rows without a time only form
// a tail. Branch-free passes over runs of rows, in parallel; a large group is checked in
// ranges that overlap by one row.
template <class T>
void validate_times(const Times<T>& t, const int64_t* offsets, int64_t n_groups) {
    constexpr int64_t kRun = int64_t(1) << 15;
    struct Run {
        int64_t a, b;  // rows [a, b) of one group; a row is compared with the one before it when p > a
    };
    std::vector<Run> runs;
    for (int64_t g = 0; g < n_groups; ++g)
        for (int64_t a = offsets[g]; a < offsets[g + 1]; a += kRun)
            runs.push_back({a == offsets[g] ? a : a - 1, std::min(offsets[g + 1], a + kRun)});
    std::atomic<int> bad{0};  // 1: out of order, 2: a time after a missing one
    parallel_for(0, static_cast<int64_t>(runs.size()), [&](int64_t lo, int64_t hi) {
        bool disorder = false, gap = false;
        for (int64_t i = lo; i < hi; ++i) {
            const int64_t a = runs[i].a, b = runs[i].b;
            bool had = t.has(a);
            for (int64_t p = a + 1; p < b; ++p) {
                const bool has = t.has(p);
                disorder |= has & (t.t[p] < t.t[p - 1]);  // NaN compares false
                gap |= has & !had;
                had = has;
            }
        }
        if (disorder) bad = 1;
        if (gap) bad = 2;
    }, 4);
    if (bad == 1) throw std::invalid_argument("times must ascend within each group (order is not sorted by time)");
    if (bad == 2) throw std::invalid_argument("rows without a time (NaN or null) must come last within each group");
}

// One past the last row of [b, e) with a time (times checked by validate_times).
template <class T>
int64_t timed_end(const Times<T>& t, int64_t b, int64_t e) {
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

// Bounds the rows read by recounts to twice the rows added and removed so far, so that
// data built to trigger a recount at every step still cost linear time (a recount that
// is refused only waits until enough rows have moved through the window).
struct RecountBudget {
    int64_t base = 0, spent = 0;
    void reset(int64_t b) {
        base = b;
        spent = 0;
    }
    // lo, hi: the window; every row below hi was added and every row below lo removed.
    bool allows(int64_t lo, int64_t hi) {
        if (spent + (hi - lo) > 2 * ((hi - base) + (lo - base))) return false;
        spent += hi - lo;
        return true;
    }
};

// Sums of powers of (x - c) up to P (2: mean, sum, var, std, zscore; 3: skew; 4: kurt)
// over the plain values of the window; infinities and values beyond kBig are counted
// apart (see kBig).
template <int P>
struct Moments {
    struct Snap {
        double n, c, s1, s2, s3, s4;
        double odd;  // 0, or what a window with infinities gives: +inf, -inf, NaN (both)
    };
    // A recount is due once the mean sits farther than about sqrt(kSpread) standard
    // deviations from c; higher powers lose digits faster, so they tolerate less.
    static constexpr double kSpread = P == 2 ? 1e6 : (P == 3 ? 1e4 : 1e3);

    const double* x;
    double n = 0, c = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0, peak2 = 0, peak4 = 0;
    int64_t n_pos = 0, n_neg = 0, n_big = 0;  // +inf, -inf, finite beyond kBig
    int64_t lo = 0, hi = 0;                   // the window, as settle() saw it

    template <class Src>
    explicit Moments(const Src& s) : x(s.x) {}

    RecountBudget budget;

    void clear() { n = s1 = s2 = s3 = s4 = peak2 = peak4 = 0; }
    void begin(int64_t b, int64_t) {
        clear();
        n_pos = n_neg = n_big = 0;
        budget.reset(b);
    }

    void odd_value(double v, int64_t d) {
        if (v == std::numeric_limits<double>::infinity())
            n_pos += d;
        else if (v == -std::numeric_limits<double>::infinity())
            n_neg += d;
        else
            n_big += d;
    }

    void add(int64_t p) {
        const double v = x[p];
        if (!is_valid(v)) return;
        if (!is_plain(v)) return odd_value(v, 1);
        if (n == 0) c = v;
        const double d = v - c, d2 = d * d;
        n += 1;
        s1 += d;
        s2 += d2;
        peak2 = std::max(peak2, s2);
        if (P >= 3) {
            s3 += d2 * d;
            s4 += d2 * d2;
            peak4 = std::max(peak4, s4);
        }
    }

    void remove(int64_t p) {
        const double v = x[p];
        if (!is_valid(v)) return;
        if (!is_plain(v)) return odd_value(v, -1);
        n -= 1;
        if (n == 0) {
            clear();
            return;
        }
        const double d = v - c, d2 = d * d;
        s1 -= d;
        s2 -= d2;
        if (P >= 3) {
            s3 -= d2 * d;
            s4 -= d2 * d2;
        }
    }

    void settle(int64_t l, int64_t h) {
        lo = l;
        hi = h;
        if (n == 0) return;
        const double spread = n * s2 - s1 * s1;  // n^2 times the biased variance
        const bool lost = s2 < peak2 * kDrop || (P >= 3 && s4 < peak4 * kDrop) ||
                          spread * kSpread < n * s2;
        if (lost && budget.allows(l, h)) recount(l, h);
    }

    void recount(int64_t l, int64_t h) {
        double cnt = 0, sum = 0, mn = std::numeric_limits<double>::infinity(), mx = -mn;
        for (int64_t p = l; p < h; ++p) {
            const double v = x[p];
            if (!is_plain(v)) continue;
            cnt += 1;
            sum += v;
            mn = std::min(mn, v);
            mx = std::max(mx, v);
        }
        clear();
        if (cnt == 0) return;
        n = cnt;
        if (mn == mx) {  // constant window: every deviation is an exact zero
            c = mn;
            return;
        }
        c = sum / cnt;
        for (int64_t p = l; p < h; ++p) {
            const double v = x[p];
            if (!is_plain(v)) continue;
            const double d = v - c, d2 = d * d;
            s1 += d;
            s2 += d2;
            if (P >= 3) {
                s3 += d2 * d;
                s4 += d2 * d2;
            }
        }
        peak2 = s2;
        peak4 = s4;
    }

    // The sums of a window holding values beyond kBig (and no infinity), straight from
    // its values about their mean, as a direct computation over them gives.
    Snap direct() const {
        double cnt = 0, sum = 0;
        for (int64_t p = lo; p < hi; ++p) {
            const double v = x[p];
            if (!is_valid(v)) continue;
            cnt += 1;
            sum += v;
        }
        Snap r{cnt, sum / cnt, 0, 0, 0, 0, 0};
        for (int64_t p = lo; p < hi; ++p) {
            const double v = x[p];
            if (!is_valid(v)) continue;
            const double d = v - r.c, d2 = d * d;  // s1 stays 0: c is the mean
            r.s2 += d2;
            r.s3 += d2 * d;
            r.s4 += d2 * d2;
        }
        return r;
    }

    Snap snap(int64_t) const {
        if (n_pos | n_neg) {
            const double inf = std::numeric_limits<double>::infinity();
            return {n + double(n_pos + n_neg + n_big), 0, 0, 0, 0, 0, n_pos && n_neg ? kNaN : (n_pos ? inf : -inf)};
        }
        if (n_big) return direct();
        return {n, c, s1, s2, s3, s4, 0};
    }
    static Snap empty() { return {0, 0, 0, 0, 0, 0, 0}; }

    // Sample variance (ddof 1); NaN under two values.
    static double sample_var(const Snap& s) {
        if (s.n < 2 || s.odd != 0) return kNaN;
        const double spread = std::max(0.0, s.n * s.s2 - s.s1 * s.s1);
        return spread / (s.n * (s.n - 1));
    }

    static void finish(Stat stat, const Snap* snaps, int64_t m, const double* own, float* out) {
        switch (stat) {
            case Stat::mean:
                for (int64_t j = 0; j < m; ++j) {
                    const Snap& s = snaps[j];
                    out[j] = static_cast<float>(s.odd != 0 ? s.odd : (s.n > 0 ? s.c + s.s1 / s.n : kNaN));
                }
                break;
            case Stat::sum:
                for (int64_t j = 0; j < m; ++j) {
                    const Snap& s = snaps[j];
                    out[j] = static_cast<float>(s.odd != 0 ? s.odd : (s.n > 0 ? s.s1 + s.n * s.c : kNaN));
                }
                break;
            case Stat::var:
                for (int64_t j = 0; j < m; ++j) out[j] = static_cast<float>(sample_var(snaps[j]));
                break;
            case Stat::std:
                for (int64_t j = 0; j < m; ++j) out[j] = static_cast<float>(std::sqrt(sample_var(snaps[j])));
                break;
            case Stat::zscore:
                for (int64_t j = 0; j < m; ++j) {
                    const Snap& s = snaps[j];
                    const double var = sample_var(s);
                    double z = kNaN;
                    if (is_valid(own[j]) && is_valid(var))
                        z = var > 0 ? (own[j] - (s.c + s.s1 / s.n)) / std::sqrt(var) : 0.0;
                    out[j] = static_cast<float>(z);
                }
                break;
            case Stat::skew:
                for (int64_t j = 0; j < m; ++j) {
                    const Snap& s = snaps[j];
                    double r = kNaN;
                    if (s.n >= 3 && s.odd == 0) {
                        const double d = s.s1 / s.n;
                        const double m2 = s.s2 / s.n - d * d;
                        const double m3 = s.s3 / s.n - 3 * d * s.s2 / s.n + 2 * d * d * d;
                        r = m2 > 0 ? std::sqrt(s.n * (s.n - 1)) / (s.n - 2) * m3 / (m2 * std::sqrt(m2)) : 0.0;
                    }
                    out[j] = static_cast<float>(r);
                }
                break;
            case Stat::kurt:
                for (int64_t j = 0; j < m; ++j) {
                    const Snap& s = snaps[j];
                    double r = kNaN;
                    if (s.n >= 4 && s.odd == 0) {
                        const double d = s.s1 / s.n, d2 = d * d;
                        const double m2 = s.s2 / s.n - d2;
                        const double m4 = s.s4 / s.n - 4 * d * s.s3 / s.n + 6 * d2 * s.s2 / s.n - 3 * d2 * d2;
                        if (m2 > 0) {
                            const double k = (s.n * s.n - 1) * m4 / (m2 * m2) - 3 * (s.n - 1) * (s.n - 1);
                            r = k / ((s.n - 2) * (s.n - 3));
                        } else {
                            r = 0.0;
                        }
                    }
                    out[j] = static_cast<float>(r);
                }
                break;
            default:
                throw std::logic_error("moments: statistic not served");
        }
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
        for (int64_t j = 0; j < m; ++j) {
            const Snap& s = snaps[j];
            const int64_t v = stat == Stat::count ? s.rows : (stat == Stat::nonan ? s.valid : s.rows - s.valid);
            out[j] = static_cast<float>(v);
        }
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
    static void finish(Stat, const Snap* snaps, int64_t m, const double*, float* out) {
        for (int64_t j = 0; j < m; ++j) out[j] = static_cast<float>(snaps[j].v);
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
        if (stat == Stat::median) {
            for (int64_t j = 0; j < m; ++j) out[j] = static_cast<float>(snaps[j].a);
            return;
        }
        // Percentile rank with ties averaged: (below + (equal + 1) / 2) / count.
        for (int64_t j = 0; j < m; ++j) {
            const Snap& s = snaps[j];
            out[j] = static_cast<float>((s.b + (s.c + 1) / 2) / s.a);
        }
    }
};

// Co-moments of (x, y) over the rows where both are valid, each about its own shift.
// Pairs with an infinity (the window gives NaN) or a value beyond kBig (the window is
// computed from its values directly) stay out of the sums, counted apart.
struct CoMoments {
    struct Snap {
        double n, sx, sy, sxx, syy, sxy;
    };
    static constexpr double kSpread = 1e6;
    const double* x;
    const double* y;
    double n = 0, cx = 0, cy = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0, peakx = 0, peaky = 0;
    int64_t n_inf = 0, n_big = 0;
    int64_t lo = 0, hi = 0;

    template <class Src>
    explicit CoMoments(const Src& s) : x(s.x), y(s.y) {}
    RecountBudget budget;

    void clear() { n = sx = sy = sxx = syy = sxy = peakx = peaky = 0; }
    void begin(int64_t b, int64_t) {
        clear();
        n_inf = n_big = 0;
        budget.reset(b);
    }
    // 0: a plain pair, 1: a value beyond kBig, 2: an infinity.
    static int oddness(double u, double v) {
        if (is_plain(u) && is_plain(v)) return 0;
        return (std::isinf(u) || std::isinf(v)) ? 2 : 1;
    }
    void add(int64_t p) {
        const double u = x[p], v = y[p];
        if (!is_valid(u) || !is_valid(v)) return;
        if (const int odd = oddness(u, v)) {
            (odd == 2 ? n_inf : n_big) += 1;
            return;
        }
        if (n == 0) {
            cx = u;
            cy = v;
        }
        const double du = u - cx, dv = v - cy;
        n += 1;
        sx += du;
        sy += dv;
        sxx += du * du;
        syy += dv * dv;
        sxy += du * dv;
        peakx = std::max(peakx, sxx);
        peaky = std::max(peaky, syy);
    }
    void remove(int64_t p) {
        const double u = x[p], v = y[p];
        if (!is_valid(u) || !is_valid(v)) return;
        if (const int odd = oddness(u, v)) {
            (odd == 2 ? n_inf : n_big) -= 1;
            return;
        }
        n -= 1;
        if (n == 0) {
            clear();
            return;
        }
        const double du = u - cx, dv = v - cy;
        sx -= du;
        sy -= dv;
        sxx -= du * du;
        syy -= dv * dv;
        sxy -= du * dv;
    }
    void settle(int64_t l, int64_t h) {
        lo = l;
        hi = h;
        if (n == 0) return;
        const bool lost = sxx < peakx * kDrop || syy < peaky * kDrop ||
                          (n * sxx - sx * sx) * kSpread < n * sxx ||
                          (n * syy - sy * sy) * kSpread < n * syy;
        if (lost && budget.allows(l, h)) recount(l, h);
    }
    // Sums over the pairs of [l, h) about their means (constant sides about their value);
    // plain_only: the plain pairs alone.
    Snap sums(int64_t l, int64_t h, bool plain_only, double& ux, double& uy) const {
        double cnt = 0, su = 0, sv = 0;
        double umin = std::numeric_limits<double>::infinity(), umax = -umin, vmin = umin, vmax = -umin;
        auto take = [&](double u, double v) {
            return is_valid(u) && is_valid(v) && (!plain_only || oddness(u, v) == 0);
        };
        for (int64_t p = l; p < h; ++p) {
            const double u = x[p], v = y[p];
            if (!take(u, v)) continue;
            cnt += 1;
            su += u;
            sv += v;
            umin = std::min(umin, u);
            umax = std::max(umax, u);
            vmin = std::min(vmin, v);
            vmax = std::max(vmax, v);
        }
        Snap r{cnt, 0, 0, 0, 0, 0};
        if (cnt == 0) return r;
        ux = umin == umax ? umin : su / cnt;
        uy = vmin == vmax ? vmin : sv / cnt;
        for (int64_t p = l; p < h; ++p) {
            const double u = x[p], v = y[p];
            if (!take(u, v)) continue;
            const double du = u - ux, dv = v - uy;
            r.sx += du;
            r.sy += dv;
            r.sxx += du * du;
            r.syy += dv * dv;
            r.sxy += du * dv;
        }
        return r;
    }
    void recount(int64_t l, int64_t h) {
        const Snap r = sums(l, h, true, cx, cy);
        clear();
        n = r.n;
        sx = r.sx;
        sy = r.sy;
        sxx = r.sxx;
        syy = r.syy;
        sxy = r.sxy;
        peakx = sxx;
        peaky = syy;
    }
    Snap snap(int64_t) const {
        if (n_inf) return {kNaN, 0, 0, 0, 0, 0};
        if (n_big) {  // about the means, as a direct computation takes it: no first sums
            double ux, uy;
            Snap r = sums(lo, hi, false, ux, uy);
            r.sx = r.sy = 0;
            return r;
        }
        return {n, sx, sy, sxx, syy, sxy};
    }
    static Snap empty() { return {0, 0, 0, 0, 0, 0}; }
    static void finish(Stat stat, const Snap* snaps, int64_t m, const double*, float* out) {
        for (int64_t j = 0; j < m; ++j) {
            const Snap& s = snaps[j];
            double r = kNaN;
            if (s.n >= 2) {
                const double cross = s.n * s.sxy - s.sx * s.sy;  // n^2 times the biased co-moment
                const double vx = std::max(0.0, s.n * s.sxx - s.sx * s.sx);
                const double vy = std::max(0.0, s.n * s.syy - s.sy * s.sy);
                if (stat == Stat::cov)
                    r = cross / (s.n * (s.n - 1));
                else if (stat == Stat::beta)
                    r = vx > 0 ? cross / vx : kNaN;
                else
                    r = (vx > 0 && vy > 0) ? cross / std::sqrt(vx * vy) : kNaN;
            }
            out[j] = static_cast<float>(r);
        }
    }
};

// ---------------------------------------------------------------------------------
// The one window driver: walks the queries of one group over its source group.

// Turns the snapshots of queries [b0, b0 + m) into values and puts them in place.
template <class Policy, class Qry>
void emit(Stat stat, const typename Policy::Snap* buf, int64_t b0, int64_t m, const Qry& q, float* out) {
    const double* own = q.own ? q.own + b0 : nullptr;
    if (!q.out_order) {
        Policy::finish(stat, buf, m, own, out + b0);
        return;
    }
    float values[kBlock];
    Policy::finish(stat, buf, m, own, values);
    const int64_t* rows = q.out_order + b0;
    for (int64_t j = 0; j < m; ++j) out[rows[j]] = values[j];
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

// A run of queries of one group: whole groups, and large groups cut into pieces so that
// a table with few keys still keeps every thread busy.
struct Piece {
    int64_t group, begin, end;
};

// A piece starts with the window of its first query (the warm-up), so a group is cut
// only where that window holds fewer rows than the piece before: the rows read stay
// at most twice the rows, however wide the windows.
template <class T>
std::vector<Piece> cut_pieces(const SourceT<T>& s, const QueriesT<T>& q, const Span<T>& span) {
    const int64_t n_q = q.offsets[q.n_groups];
    const int64_t piece = std::max<int64_t>(int64_t(1) << 14, n_q / (8 * std::max(1, get_n_jobs())) + 1);
    std::vector<Piece> pieces;
    pieces.reserve(q.n_groups + n_q / piece + 1);
    for (int64_t g = 0; g < q.n_groups; ++g) {
        const int64_t qb = q.offsets[g], qe = q.offsets[g + 1];
        if (qe - qb <= piece) {
            pieces.push_back({g, qb, qe});
            continue;
        }
        const int64_t src = q.source_group ? q.source_group[g] : g;
        const int64_t q_timed = timed_end(q.t, qb, qe);
        int64_t sb = 0, s_timed = 0;
        if (src >= 0) {
            sb = s.offsets[src];
            s_timed = timed_end(s.t, sb, s.offsets[src + 1]);
        }
        int64_t a = qb;
        for (int64_t cut = qb + piece; cut < qe; cut += piece) {
            if (src >= 0 && cut < q_timed) {
                const auto rows = window_rows(span, s.t.t, sb, s_timed, q.t.t[cut]);
                if (rows.second - rows.first > cut - a) continue;  // warm-up too long: no cut here
            }
            pieces.push_back({g, a, cut});
            a = cut;
        }
        pieces.push_back({g, a, qe});
    }
    return pieces;
}

template <class Policy, class T, class Make>
void run_all(Stat stat, const SourceT<T>& s, const QueriesT<T>& q, const Window& w, float* out, Make make) {
    const Span<T> span(w);
    const std::vector<Piece> pieces = cut_pieces(s, q, span);
    const int64_t n_pieces = static_cast<int64_t>(pieces.size());
    const int64_t n_q = q.offsets[q.n_groups];
    const int64_t per_piece = std::max<int64_t>(1, n_q / std::max<int64_t>(1, n_pieces));
    parallel_for(
        0, n_pieces,
        [&](int64_t lo, int64_t hi) {
            Policy pol = make();
            std::vector<typename Policy::Snap> snaps(kBlock);
            for (int64_t j = lo; j < hi; ++j) {
                const Piece& pc = pieces[j];
                const int64_t q_timed = std::min(pc.end, timed_end(q.t, pc.begin, q.offsets[pc.group + 1]));
                const int64_t src = q.source_group ? q.source_group[pc.group] : pc.group;
                if (src < 0) {  // no source group: every window is empty
                    std::fill(snaps.begin(), snaps.end(), Policy::empty());
                    for (int64_t b0 = pc.begin; b0 < pc.end; b0 += kBlock)
                        emit<Policy>(stat, snaps.data(), b0, std::min(kBlock, pc.end - b0), q, out);
                    continue;
                }
                drive_piece(pol, stat, s, s.offsets[src], s.offsets[src + 1], q, pc.begin, pc.end, q_timed, span,
                            w.shift_k, out, snaps);
            }
        },
        std::max<int64_t>(1, (int64_t(1) << 15) / per_piece));
}

template <class T>
void compute_any(Stat stat, const SourceT<T>& s, const QueriesT<T>& q, const Window& w, float* out) {
    if (q.own && q.source_group) throw std::logic_error("own values need queries laid out as the source");
    validate_times(s.t, s.offsets, s.n_groups);
    if (q.t.t != s.t.t || q.offsets != s.offsets) validate_times(q.t, q.offsets, q.n_groups);
    switch (stat) {
        case Stat::mean:
        case Stat::sum:
        case Stat::var:
        case Stat::std:
        case Stat::zscore:
            return run_all<Moments<2>>(stat, s, q, w, out, [&] { return Moments<2>(s); });
        case Stat::skew:
            return run_all<Moments<3>>(stat, s, q, w, out, [&] { return Moments<3>(s); });
        case Stat::kurt:
            return run_all<Moments<4>>(stat, s, q, w, out, [&] { return Moments<4>(s); });
        case Stat::count:
        case Stat::nonan:
        case Stat::nan:
            return run_all<Counts>(stat, s, q, w, out, [&] { return Counts(s); });
        case Stat::min:
            return run_all<Extreme<false>>(stat, s, q, w, out, [&] { return Extreme<false>(s); });
        case Stat::max:
            return run_all<Extreme<true>>(stat, s, q, w, out, [&] { return Extreme<true>(s); });
        case Stat::median:
        case Stat::rank:
            return run_all<OrderStat>(stat, s, q, w, out, [&] { return OrderStat(s, q, stat == Stat::rank); });
        case Stat::corr:
        case Stat::cov:
        case Stat::beta:
            return run_all<CoMoments>(stat, s, q, w, out, [&] { return CoMoments(s); });
    }
}

}  // namespace

Stat parse_stat(const std::string& name) {
    static const std::pair<const char*, Stat> table[] = {
        {"mean", Stat::mean},     {"std", Stat::std},       {"var", Stat::var},
        {"min", Stat::min},       {"max", Stat::max},       {"sum", Stat::sum},
        {"count", Stat::count},   {"nonan", Stat::nonan},   {"nan", Stat::nan},
        {"median", Stat::median}, {"skew", Stat::skew},     {"kurt", Stat::kurt},
        {"zscore", Stat::zscore}, {"rank", Stat::rank},     {"corr", Stat::corr},
        {"cov", Stat::cov},       {"beta", Stat::beta},
    };
    for (const auto& entry : table)
        if (name == entry.first) return entry.second;
    throw UnknownName("rolling statistic", name);
}

bool is_pair_stat(Stat s) { return s == Stat::corr || s == Stat::cov || s == Stat::beta; }
bool needs_own_value(Stat s) { return s == Stat::zscore || s == Stat::rank; }

void check_offsets(const int64_t* offsets, int64_t n_groups, int64_t n, const char* what) {
    check_group_offsets(offsets, n_groups, n, what);
}

void compute(Stat stat, const SourceT<double>& s, const QueriesT<double>& q, const Window& w, float* out) {
    compute_any(stat, s, q, w, out);
}

void compute(Stat stat, const SourceT<int64_t>& s, const QueriesT<int64_t>& q, const Window& w, float* out) {
    compute_any(stat, s, q, w, out);
}

// ---------------------------------------------------------------------------------
// The scratch pool behind ScratchBuffer.

namespace {

constexpr size_t kKeepBytes = size_t(512) << 20;
constexpr size_t kHugePage = size_t(2) << 20;

struct Block {
    void* data;
    size_t capacity;
};

std::mutex pool_mutex;
std::vector<Block>& pool() {
    static auto* blocks = new std::vector<Block>();  // never destroyed: used until exit
    return *blocks;
}

void* allocate(size_t bytes) {
    void* p = std::aligned_alloc(kHugePage, bytes);
    if (!p) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    madvise(p, bytes, MADV_HUGEPAGE);  // a hint only: fewer faults on first touch
#endif
    return p;
}

}  // namespace

ScratchBuffer::ScratchBuffer(int64_t n_bytes) {
    if (n_bytes <= 0) return;
    const size_t wanted = std::max<size_t>(kHugePage, (static_cast<size_t>(n_bytes) + kHugePage - 1) / kHugePage * kHugePage);
    {
        std::lock_guard<std::mutex> guard(pool_mutex);
        auto& blocks = pool();
        // The smallest kept block that is large enough, unless it is far too large.
        auto best = blocks.end();
        for (auto it = blocks.begin(); it != blocks.end(); ++it)
            if (it->capacity >= wanted && it->capacity <= 4 * wanted && (best == blocks.end() || it->capacity < best->capacity))
                best = it;
        if (best != blocks.end()) {
            data_ = best->data;
            capacity_ = best->capacity;
            blocks.erase(best);
            return;
        }
    }
    data_ = allocate(wanted);
    capacity_ = wanted;
}

ScratchBuffer::~ScratchBuffer() {
    if (!data_) return;
    if (capacity_ > kKeepBytes) {
        std::free(data_);
        return;
    }
    std::vector<void*> to_free;
    {
        std::lock_guard<std::mutex> guard(pool_mutex);
        auto& blocks = pool();
        blocks.push_back({data_, capacity_});
        size_t total = 0;
        for (const auto& b : blocks) total += b.capacity;
        // Over the limit: drop the oldest blocks first.
        while (total > kKeepBytes) {
            total -= blocks.front().capacity;
            to_free.push_back(blocks.front().data);
            blocks.erase(blocks.begin());
        }
    }
    for (void* p : to_free) std::free(p);
}

}  // namespace rolling
}  // namespace kestrova
