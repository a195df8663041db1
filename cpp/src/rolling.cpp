// Rolling-window statistics: the window driver and the statistic policies.
//
// Moment sums are kept about a shift c (a value of the window, or its mean after a
// recount), so that a constant window sums exact zeros and its variance is exactly 0.
// When removals leave the sums dominated by rounding (the largest sum of squares seen
// since the last recount dwarfs the present one, or the mean sits far from c compared
// with the spread), the window is recounted in two passes. That happens only when the
// data change scale, so the work stays linear in the rows.
#include "kestrova/rolling.hpp"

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

// Throws unless, within every group, the times ascend and NaN times only form a tail.
// Parallel over rows, so one large group is checked by every thread.
void validate_times(const double* t, const int64_t* offsets, int64_t n_groups) {
    const int64_t n = offsets[n_groups];
    std::atomic<int> bad{0};  // 1: out of order, 2: a time after a NaN time
    parallel_for(0, n, [&](int64_t lo, int64_t hi) {
        // The group holding row lo: the last offset at or below it.
        int64_t g = std::upper_bound(offsets, offsets + n_groups + 1, lo) - offsets - 1;
        int found = 0;
        for (int64_t p = lo; p < hi; ++p) {
            while (offsets[g + 1] <= p) ++g;
            if (p == offsets[g]) continue;
            const double prev = t[p - 1], cur = t[p];
            if (cur < prev) found = 1;
            if (!is_valid(prev) && is_valid(cur)) found = 2;
        }
        if (found) bad = found;
    });
    if (bad == 1) throw std::invalid_argument("times must ascend within each group (order is not sorted by time)");
    if (bad == 2) throw std::invalid_argument("NaN times must come last within each group");
}

// One past the last row of [b, e) with a time (times checked by validate_times).
int64_t timed_end(const double* t, int64_t b, int64_t e) {
    return std::partition_point(t + b, t + e, [](double v) { return is_valid(v); }) - t;
}

// First row of [b, e) whose time is above v (times ascending).
int64_t first_above(const double* t, int64_t b, int64_t e, double v) {
    return std::upper_bound(t + b, t + e, v) - t;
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

// Sums of powers of (x - c) up to P (2: mean, sum, var, std, zscore; 3: skew; 4: kurt).
template <int P>
struct Moments {
    struct Snap {
        double n, c, s1, s2, s3, s4;
    };
    // A recount is due once the mean sits farther than about sqrt(kSpread) standard
    // deviations from c; higher powers lose digits faster, so they tolerate less.
    static constexpr double kSpread = P == 2 ? 1e6 : (P == 3 ? 1e4 : 1e3);

    const double* x;
    double n = 0, c = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0, peak2 = 0, peak4 = 0;

    explicit Moments(const Source& s) : x(s.x) {}

    RecountBudget budget;

    void clear() { n = s1 = s2 = s3 = s4 = peak2 = peak4 = 0; }
    void begin(int64_t b, int64_t) {
        clear();
        budget.reset(b);
    }

    void add(int64_t p) {
        const double v = x[p];
        if (!is_valid(v)) return;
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

    void settle(int64_t lo, int64_t hi) {
        if (n == 0) return;
        const double spread = n * s2 - s1 * s1;  // n^2 times the biased variance
        const bool lost = s2 < peak2 * kDrop || (P >= 3 && s4 < peak4 * kDrop) ||
                          spread * kSpread < n * s2;
        if (lost && budget.allows(lo, hi)) recount(lo, hi);
    }

    void recount(int64_t lo, int64_t hi) {
        double cnt = 0, sum = 0, mn = std::numeric_limits<double>::infinity(), mx = -mn;
        for (int64_t p = lo; p < hi; ++p) {
            const double v = x[p];
            if (!is_valid(v)) continue;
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
        for (int64_t p = lo; p < hi; ++p) {
            const double v = x[p];
            if (!is_valid(v)) continue;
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

    Snap snap(int64_t) const { return {n, c, s1, s2, s3, s4}; }
    static Snap empty() { return {0, 0, 0, 0, 0, 0}; }

    // Sample variance (ddof 1); NaN under two values.
    static double sample_var(const Snap& s) {
        if (s.n < 2) return kNaN;
        const double spread = std::max(0.0, s.n * s.s2 - s.s1 * s.s1);
        return spread / (s.n * (s.n - 1));
    }

    static void finish(Stat stat, const Snap* snaps, int64_t m, const double* own, float* out) {
        switch (stat) {
            case Stat::mean:
                for (int64_t j = 0; j < m; ++j) {
                    const Snap& s = snaps[j];
                    out[j] = static_cast<float>(s.n > 0 ? s.c + s.s1 / s.n : kNaN);
                }
                break;
            case Stat::sum:
                for (int64_t j = 0; j < m; ++j) {
                    const Snap& s = snaps[j];
                    out[j] = static_cast<float>(s.n > 0 ? s.s1 + s.n * s.c : kNaN);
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
                    if (s.n >= 3) {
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
                    if (s.n >= 4) {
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

    explicit Counts(const Source& s) : x(s.x), present(s.present) {}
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

// Minimum or maximum by a monotone deque of positions: each position enters and
// leaves once, and positions leave in the order they entered.
template <bool IsMax>
struct Extreme {
    struct Snap {
        double v;
    };
    const double* x;
    std::vector<int64_t> queue;
    int64_t head = 0, tail = 0;

    explicit Extreme(const Source& s) : x(s.x) {}
    void begin(int64_t b, int64_t e) {
        if (static_cast<int64_t>(queue.size()) < e - b) queue.resize(e - b);
        head = tail = 0;
    }
    void add(int64_t p) {
        const double v = x[p];
        if (!is_valid(v)) return;
        while (tail > head && (IsMax ? x[queue[tail - 1]] <= v : x[queue[tail - 1]] >= v)) --tail;
        queue[tail++] = p;
    }
    void remove(int64_t p) {
        if (tail > head && queue[head] == p) ++head;
    }
    void settle(int64_t, int64_t) {}
    Snap snap(int64_t) const { return {tail > head ? x[queue[head]] : kNaN}; }
    static Snap empty() { return {kNaN}; }
    static void finish(Stat, const Snap* snaps, int64_t m, const double*, float* out) {
        for (int64_t j = 0; j < m; ++j) out[j] = static_cast<float>(snaps[j].v);
    }
};

// Median and rank: a Fenwick tree of counts over the distinct values of the source
// group (dense ranks from one sort per group), so that adding, removing, counting the
// values below one and finding the k-th smallest each take O(log m).
struct OrderStat {
    struct Snap {
        double a, b, c;  // median: value, -, -; rank: values in window, below, equal
    };
    const double* x;
    const double* own;  // rank only: the values whose ranks are asked (x where not masked)
    const uint8_t* own_in;
    bool is_rank;
    int64_t base = 0, n = 0, size = 0, top_bit = 0;
    std::vector<int32_t> rank_of;  // dense rank + 1 by position - base (0: NaN)
    std::vector<double> distinct;
    std::vector<int32_t> tree;
    std::vector<uint64_t> keys, keys_tmp;
    std::vector<uint32_t> index, index_tmp;

    OrderStat(const Source& s, const Queries& q, bool rank)
        : x(s.x), own(q.own), own_in(q.own_in), is_rank(rank) {}

    // Bits of a double that sort as the double does (-0.0 taken as 0.0, so that the two
    // zeros share a rank).
    static uint64_t sortable_bits(double v) {
        if (v == 0) v = 0.0;
        uint64_t u;
        std::memcpy(&u, &v, sizeof u);
        return (u >> 63) ? ~u : (u | (uint64_t(1) << 63));
    }

    // Sorts (keys, index) by key: byte-wise radix passes, skipping bytes that every key
    // shares. Stable, so equal values keep their order.
    void sort_by_key() {
        const size_t m = keys.size();
        keys_tmp.resize(m);
        index_tmp.resize(m);
        uint64_t all_and = ~uint64_t(0), all_or = 0;
        for (uint64_t k : keys) {
            all_and &= k;
            all_or |= k;
        }
        const uint64_t varying = all_and ^ all_or;
        for (int shift = 0; shift < 64; shift += 8) {
            if (((varying >> shift) & 0xff) == 0) continue;
            size_t count[257] = {0};
            for (uint64_t k : keys) ++count[((k >> shift) & 0xff) + 1];
            for (int d = 0; d < 256; ++d) count[d + 1] += count[d];
            for (size_t j = 0; j < m; ++j) {
                const size_t to = count[(keys[j] >> shift) & 0xff]++;
                keys_tmp[to] = keys[j];
                index_tmp[to] = index[j];
            }
            keys.swap(keys_tmp);
            index.swap(index_tmp);
        }
    }

    void begin(int64_t b, int64_t e) {
        base = b;
        n = 0;
        const double* key = (is_rank && own) ? own : x;
        const int64_t m = e - b;
        if (m > int64_t(UINT32_MAX)) throw std::length_error("rolling: a window range exceeds 2^32 rows");
        keys.clear();
        index.clear();
        for (int64_t p = b; p < e; ++p) {
            if (!is_valid(key[p])) continue;
            keys.push_back(sortable_bits(key[p]));
            index.push_back(static_cast<uint32_t>(p - b));
        }
        sort_by_key();
        rank_of.assign(m, 0);
        distinct.clear();
        for (size_t j = 0; j < keys.size(); ++j) {
            const double v = key[b + index[j]];
            if (distinct.empty() || distinct.back() != v) distinct.push_back(v);
            rank_of[index[j]] = static_cast<int32_t>(distinct.size());
        }
        size = static_cast<int64_t>(distinct.size());
        tree.assign(size + 1, 0);
        top_bit = 1;
        while (top_bit * 2 <= size) top_bit *= 2;
    }
    void bump(int64_t r, int32_t d) {
        for (; r <= size; r += r & -r) tree[r] += d;
    }
    int64_t prefix(int64_t r) const {
        int64_t s = 0;
        for (; r > 0; r -= r & -r) s += tree[r];
        return s;
    }
    // Value of the k-th smallest (0-based) value in the window.
    double kth(int64_t k) const {
        int64_t pos = 0, rem = k + 1;
        for (int64_t step = top_bit; step > 0; step >>= 1) {
            if (pos + step <= size && tree[pos + step] < rem) {
                pos += step;
                rem -= tree[pos];
            }
        }
        return distinct[pos];
    }
    void add(int64_t p) {
        if (!is_valid(x[p])) return;
        bump(rank_of[p - base], 1);
        ++n;
    }
    void remove(int64_t p) {
        if (!is_valid(x[p])) return;
        bump(rank_of[p - base], -1);
        --n;
    }
    void settle(int64_t, int64_t) {}
    Snap snap(int64_t i) const {
        if (n == 0) return empty();
        if (!is_rank) {
            const double v = (n & 1) ? kth(n / 2) : (kth(n / 2 - 1) + kth(n / 2)) / 2;
            return {v, 0, 0};
        }
        if (i < base || i - base >= static_cast<int64_t>(rank_of.size())) return empty();
        const int64_t r = rank_of[i - base];
        if (r == 0) return empty();  // own value NaN
        const int64_t below = prefix(r - 1);
        double equal = static_cast<double>(prefix(r) - below), count = static_cast<double>(n);
        // A masked-out row is not in its window: rank it as if it were added to it.
        if (own_in && !own_in[i]) {
            equal += 1;
            count += 1;
        }
        return {count, static_cast<double>(below), equal};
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
struct CoMoments {
    struct Snap {
        double n, sx, sy, sxx, syy, sxy;
    };
    static constexpr double kSpread = 1e6;
    const double* x;
    const double* y;
    double n = 0, cx = 0, cy = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0, peakx = 0, peaky = 0;

    explicit CoMoments(const Source& s) : x(s.x), y(s.y) {}
    RecountBudget budget;

    void clear() { n = sx = sy = sxx = syy = sxy = peakx = peaky = 0; }
    void begin(int64_t b, int64_t) {
        clear();
        budget.reset(b);
    }
    void add(int64_t p) {
        const double u = x[p], v = y[p];
        if (!is_valid(u) || !is_valid(v)) return;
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
    void settle(int64_t lo, int64_t hi) {
        if (n == 0) return;
        const bool lost = sxx < peakx * kDrop || syy < peaky * kDrop ||
                          (n * sxx - sx * sx) * kSpread < n * sxx ||
                          (n * syy - sy * sy) * kSpread < n * syy;
        if (lost && budget.allows(lo, hi)) recount(lo, hi);
    }
    void recount(int64_t lo, int64_t hi) {
        double cnt = 0, su = 0, sv = 0;
        double umin = std::numeric_limits<double>::infinity(), umax = -umin, vmin = umin, vmax = -umin;
        for (int64_t p = lo; p < hi; ++p) {
            const double u = x[p], v = y[p];
            if (!is_valid(u) || !is_valid(v)) continue;
            cnt += 1;
            su += u;
            sv += v;
            umin = std::min(umin, u);
            umax = std::max(umax, u);
            vmin = std::min(vmin, v);
            vmax = std::max(vmax, v);
        }
        clear();
        if (cnt == 0) return;
        n = cnt;
        cx = umin == umax ? umin : su / cnt;
        cy = vmin == vmax ? vmin : sv / cnt;
        for (int64_t p = lo; p < hi; ++p) {
            const double u = x[p], v = y[p];
            if (!is_valid(u) || !is_valid(v)) continue;
            const double du = u - cx, dv = v - cy;
            sx += du;
            sy += dv;
            sxx += du * du;
            syy += dv * dv;
            sxy += du * dv;
        }
        peakx = sxx;
        peaky = syy;
    }
    Snap snap(int64_t) const { return {n, sx, sy, sxx, syy, sxy}; }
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
template <class Policy>
void emit(Stat stat, const typename Policy::Snap* buf, int64_t b0, int64_t m, const Queries& q, float* out) {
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

// Queries [qa, qb) of one group (a whole group or a piece of a large one) over the
// source rows [sb, se) of its source group. The window state starts empty at the
// first query's window, so pieces of one group run independently.
template <class Policy>
void drive_piece(Policy& pol, Stat stat, const Source& s, int64_t sb, int64_t se, const Queries& q,
                 int64_t qa, int64_t qb, int64_t q_timed, const Window& w, float* out,
                 std::vector<typename Policy::Snap>& snaps) {
    using Snap = typename Policy::Snap;
    const int64_t s_timed = timed_end(s.t, sb, se);
    int64_t lo = s_timed, reach = s_timed;
    if (qa < q_timed) {
        const double first = q.t[qa] - w.shift_t, last = q.t[q_timed - 1] - w.shift_t;
        lo = first_above(s.t, sb, s_timed, first - w.k);
        reach = std::max(lo, first_above(s.t, sb, s_timed, last));
    }
    pol.begin(lo, reach);
    int64_t hi = lo, in_lo = lo, in_hi = lo;
    for (int64_t b0 = qa; b0 < qb; b0 += kBlock) {
        const int64_t b1 = std::min(qb, b0 + kBlock);
        Snap* buf = snaps.data();
        for (int64_t i = b0; i < b1; ++i) {
            if (i >= q_timed) {
                buf[i - b0] = Policy::empty();
                continue;
            }
            const double anchor = q.t[i] - w.shift_t;
            const double start = anchor - w.k;
            while (hi < reach && s.t[hi] <= anchor) ++hi;
            while (lo < hi && s.t[lo] <= start) ++lo;
            // The newest shift_k rows of the window stay out of it.
            const int64_t end = std::max(lo, hi - w.shift_k);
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

std::vector<Piece> cut_pieces(const Queries& q) {
    const int64_t n_q = q.offsets[q.n_groups];
    const int64_t piece = std::max<int64_t>(int64_t(1) << 14, n_q / (8 * std::max(1, get_n_jobs())) + 1);
    std::vector<Piece> pieces;
    pieces.reserve(q.n_groups + n_q / piece + 1);
    for (int64_t g = 0; g < q.n_groups; ++g)
        for (int64_t a = q.offsets[g]; a < q.offsets[g + 1]; a += piece)
            pieces.push_back({g, a, std::min(q.offsets[g + 1], a + piece)});
    return pieces;
}

template <class Policy, class Make>
void run_all(Stat stat, const Source& s, const Queries& q, const Window& w, float* out, Make make) {
    const std::vector<Piece> pieces = cut_pieces(q);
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
                drive_piece(pol, stat, s, s.offsets[src], s.offsets[src + 1], q, pc.begin, pc.end, q_timed, w,
                            out, snaps);
            }
        },
        std::max<int64_t>(1, (int64_t(1) << 15) / per_piece));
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
    throw std::invalid_argument("unknown rolling statistic '" + name + "'");
}

bool is_pair_stat(Stat s) { return s == Stat::corr || s == Stat::cov || s == Stat::beta; }
bool needs_own_value(Stat s) { return s == Stat::zscore || s == Stat::rank; }

void check_offsets(const int64_t* offsets, int64_t n_groups, int64_t n, const char* what) {
    const std::string name(what);
    if (n_groups < 0 || offsets[0] != 0 || offsets[n_groups] != n)
        throw std::invalid_argument(name + ": offsets must start at 0 and end at the length of order");
    for (int64_t g = 0; g < n_groups; ++g)
        if (offsets[g + 1] < offsets[g]) throw std::invalid_argument(name + ": offsets must not decrease");
}

void gather_times(const double* t, const int64_t* order, int64_t n, int64_t n_rows, double* dst,
                  const char* what) {
    std::atomic<bool> bad{false};
    parallel_for(0, n, [&](int64_t lo, int64_t hi) {
        bool local_bad = false;
        for (int64_t p = lo; p < hi; ++p) {
            const int64_t r = order[p];
            const bool out = static_cast<uint64_t>(r) >= static_cast<uint64_t>(n_rows);
            local_bad |= out;
            dst[p] = out ? NAN : t[r];
        }
        if (local_bad) bad = true;
    });
    if (bad) throw std::out_of_range(std::string(what) + ": order holds a row position out of range");
}

void compute(Stat stat, const Source& s, const Queries& q, const Window& w, float* out) {
    if (q.own && q.source_group) throw std::logic_error("own values need queries laid out as the source");
    validate_times(s.t, s.offsets, s.n_groups);
    if (q.t != s.t || q.offsets != s.offsets) validate_times(q.t, q.offsets, q.n_groups);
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
            return run_all<OrderStat>(stat, s, q, w, out,
                                      [&] { return OrderStat(s, q, stat == Stat::rank); });
        case Stat::corr:
        case Stat::cov:
        case Stat::beta:
            return run_all<CoMoments>(stat, s, q, w, out, [&] { return CoMoments(s); });
    }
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
