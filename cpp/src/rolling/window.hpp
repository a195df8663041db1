// The windows of one group, shared by every path: the bounds of a query's window as
// values comparable with source times, the checks of a group's times, and the walk of
// the queries of one group (or a piece of a large one) over its source group, which
// feeds any window policy (policies.hpp) and turns its snapshots into values.
#pragma once

#include "kestrova/pool.hpp"
#include "kestrova/rolling/rolling.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrova {
namespace rolling {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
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

// Policies whose sums the driver may hold over a run of rows (see Moments::Held).
template <class Policy, class = void>
struct Holds : std::false_type {
    struct Held {};
};
template <class Policy>
struct Holds<Policy, std::void_t<typename Policy::Held>> : std::true_type {
    using Held = typename Policy::Held;
};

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
    // The sums the driver holds while the policy lets it (held), rows that need more
    // stepped by the policy itself.
    constexpr bool kHolds = Holds<Policy>::value;
    typename Holds<Policy>::Held h{};
    bool held = false;
    auto plain_rows = [](const auto& holder, int64_t a, int64_t b) {  // a row that needs more ends the run
        for (int64_t p = a; p < b; ++p)
            if (!holder.plain_at(p)) return false;
        return true;
    };
    for (int64_t b0 = qa; b0 < qb; b0 += kBlock) {
        if (interrupted()) break;  // a piece may take seconds (wide windows of order statistics)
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
            if constexpr (kHolds) {
                if (held) {
                    if (plain_rows(pol, in_hi, end) && plain_rows(pol, in_lo, lo)) {
                        for (; in_hi < end; ++in_hi) pol.add_held(h, in_hi);
                        for (; in_lo < lo; ++in_lo) pol.remove_held(h, in_lo);
                        if (Policy::lost_held(h)) {
                            pol.release(h, in_lo);
                            pol.settle(in_lo, in_hi);
                            h = pol.hold();
                        }
                        buf[i - b0] = pol.snap_held(h);
                        continue;
                    }
                    pol.release(h, in_lo);
                    held = false;
                }
            }
            for (; in_hi < end; ++in_hi) pol.add(in_hi);
            for (; in_lo < lo; ++in_lo) pol.remove(in_lo);
            pol.settle(in_lo, in_hi);
            buf[i - b0] = pol.snap(i);
            if constexpr (kHolds) {
                if (pol.may_hold()) {
                    h = pol.hold();
                    held = true;
                }
            }
        }
        emit<Policy>(stat, buf, b0, b1 - b0, q, out);
    }
    if constexpr (kHolds)
        if (held) pol.release(h, in_lo);
}

}  // namespace
}  // namespace rolling
}  // namespace kestrova
