// The scales of the lanes of a grid batch: a lane whose window met a value outside the
// usual band keeps its sums at a power-of-two scale of its own (a pair lane one for each
// column), as ScaledWindow keeps one window's, until its window holds none again. In
// place of ScaledWindow's deque of exponents a lane keeps the latest step whose value
// reaches 2^(k - kFall): the window's largest value fell below that once this step left it.
//
// The lane steps (moments::scale_step, pair_scale_step) move the sums of every lane at its
// scales; the rare events they leave (the first value outside the band, a raise, a value
// entering an empty window) and the settles of scaled lanes are stepped here, one lane at
// a time and in the order of Moments<P> and CoMoments, so that a lane gives the bits the
// window drivers give.
#pragma once

#include "policies.hpp"

namespace kestrova {
namespace rolling {
namespace {

// One column's scales, by lane: 2^-k, 2^k, the latest step whose value reaches
// 2^(k - kFall) (-1: none), and k.
struct ScaleSide {
    std::vector<double> inv, scale, big;
    std::vector<int> k;

    void reset(int64_t m) {
        inv.assign(m, 1.0);
        scale.assign(m, 1.0);
        big.assign(m, -1.0);
        k.assign(m, 0);
    }
    void set(int64_t l, int k2) {
        k[l] = k2;
        inv[l] = std::ldexp(1.0, -k2);
        scale[l] = std::ldexp(1.0, k2);
    }
    void clear(int64_t l) {
        set(l, 0);
        big[l] = -1;
    }
    static bool nonzero(double v) { return v != 0 && std::isfinite(v); }

    // Scaling turned on at k = 0 for lane l, its window the steps [w_lo, j) (value(i): the
    // lane's value at step i, NaN where none of the sums): the values there all lie within
    // the band, so the latest nonzero one is the latest to reach 2^-kFall. The rows read.
    template <class Value>
    int64_t start(int64_t l, int64_t w_lo, int64_t j, Value&& value) {
        big[l] = -1;
        int64_t i = j - 1;
        for (; i >= w_lo; --i)
            if (nonzero(value(i))) {
                big[l] = static_cast<double>(i);
                break;
            }
        return j - i;
    }
    // ScaledWindow::entering of v at step j into lane l: the scale to raise the sums to.
    int entering(int64_t l, int64_t j, double v, bool empty) {
        if (!nonzero(v)) return k[l];
        const int e = moments::scale_of(v);
        const int k2 = empty || e > k[l] + moments::kRaise ? e : k[l];
        if (e >= k2 - moments::kFall) big[l] = static_cast<double>(j);
        return k2;
    }
    // ScaledWindow::falls for lane l, its window's n values v from step lo: unless one
    // reaches 2^(k - kFall), k falls to their largest exponent (none nonzero: no fall).
    // Keep: the lane stays scaled, else only whether it falls is asked.
    bool falls(int64_t l, int64_t n, const double* v, int64_t lo, bool keep) {
        if (big[l] >= static_cast<double>(lo)) return false;
        if (!keep) return std::any_of(v, v + n, nonzero);
        int top = moments::TopExponent::kNone;
        for (int64_t i = 0; i < n; ++i)
            if (nonzero(v[i])) top = std::max(top, moments::scale_of(v[i]));
        if (top == moments::TopExponent::kNone) return false;
        set(l, top);
        big[l] = -1;
        for (int64_t i = n - 1; i >= 0; --i)
            if (nonzero(v[i]) && moments::scale_of(v[i]) >= top - moments::kFall) {
                big[l] = static_cast<double>(lo + i);
                break;
            }
        return true;
    }
};

// What the lanes of a batch share: by lane, the values (or pairs) outside the band in the
// window and whether the lane is scaled; the lanes the last step left, or found due.
struct LaneScaling {
    std::vector<double> out;
    std::vector<uint8_t> on;
    std::vector<int64_t> kept, due;
    int64_t n_kept = 0, n_due = 0;
    int64_t n_on = 0;  // the scaled lanes: while there is one, the batch steps at the lanes' scales
    std::vector<double> window, window_y;  // the values of the window a settle reads

    void reset(int64_t m) {
        out.assign(m, 0.0);
        on.assign(m, 0);
        kept.resize(m);
        due.resize(m);
        n_kept = n_due = n_on = 0;
    }
    // Whether lane l must be settled, its window starting at step lo (big: its sides'):
    // scaled, and holding no value outside the band any more, or a side's largest value
    // fell far below its scale.
    bool needs_settle(int64_t l, int64_t lo, double big) const {
        return on[l] && (out[l] == 0 || big < static_cast<double>(lo));
    }
    // The lists of a step in which step at enters and after which the window starts at
    // step lo, afresh.
    moments::StepLists lists(int64_t at, int64_t lo) {
        n_kept = n_due = 0;
        return {kept.data(), &n_kept, due.data(), &n_due, 0, static_cast<double>(at), static_cast<double>(lo)};
    }
    // After a step r (-1: an infinity, 1: every lane wants a look): each lane it left
    // stepped by step_one(l) and finished by finish(l) (the window drivers' values where
    // the step wrote those of the lanes). Where the window is whole (done_lo: its first
    // step, -1 while rows still move before the settle) and r is 0, those lanes and the
    // due ones are settled here by settle(l, done_lo), finished again where that changed
    // them. Returns r, 1 where lanes are left to settle.
    template <class StepOne, class Settle, class Finish>
    int after_step(int r, int64_t done_lo, StepOne&& step_one, Settle&& settle, Finish&& finish) {
        if (r < 0) return r;
        for (int64_t i = 0; i < n_kept; ++i) {
            step_one(kept[i]);
            finish(kept[i]);
        }
        if (done_lo < 0) return n_kept + n_due > 0 ? 1 : r;
        if (r > 0) return r;
        for (const auto& [list, n] : {std::pair{kept.data(), n_kept}, {due.data(), n_due}})
            for (int64_t i = 0; i < n; ++i)
                if (settle(list[i], done_lo)) finish(list[i]);
        return 0;
    }
    // Window of the steps [lo, hi) read into window (and window_y): value(i, u, v).
    template <class Value>
    void read(int64_t lo, int64_t hi, Value&& value) {
        window.resize(static_cast<size_t>(hi - lo));
        window_y.resize(static_cast<size_t>(hi - lo));
        for (int64_t i = lo; i < hi; ++i) value(i, window[i - lo], window_y[i - lo]);
        count_recounted(hi - lo);
    }
    void turn_on(int64_t l) {
        on[l] = 1;
        ++n_on;
    }
    void turn_off(int64_t l) {
        n_on -= on[l];
        on[l] = 0;
    }
};

// The scales of moment lanes.
struct LaneScales : LaneScaling {
    ScaleSide x;

    void reset(int64_t m) {
        LaneScaling::reset(m);
        x.reset(m);
    }
    bool needs_settle(int64_t l, int64_t lo) const { return LaneScaling::needs_settle(l, lo, x.big[l]); }
    // Whether every vector of the batch, of width lanes, steps at its lanes' scales
    // (LaneArrays::crowded). With eight lanes a vector, from one scaled lane in eight most
    // vectors hold one, and the vectors holding none cost less stepped so than the
    // switches between the two loops at every change of kind; with four they cost more
    // than the switches, and the batch never crowds. Counted for the tests
    // (count_scaled_steps). The pair lanes step one loop, never crowded.
    bool crowded(int width) const {
        if (n_on == 0) return false;
        const bool all = width >= 8 && n_on * 8 >= static_cast<int64_t>(on.size());
        count_scaled_steps(all);
        return all;
    }

    // g with the scales, for a step of vectors of width lanes in which step at enters and
    // after which the window starts at step lo; the lanes it leaves or finds due are
    // listed afresh.
    LaneArrays with(LaneArrays g, int64_t at, int64_t lo, int width) {
        g.out = out.data();
        g.big = x.big.data();
        g.on = on.data();
        g.scale = x.scale.data();
        g.inv = x.inv.data();
        g.step = lists(at, lo);
        g.crowded = crowded(width);
        return g;
    }

    // Moments<P>::add of v, lane l's value at step j, its window the steps [w_lo, j) before
    // (value(i): the lane's value at step i).
    template <int P, class Value>
    void add(moments::OneSums<P>& s, int64_t l, int64_t j, double v, int64_t w_lo, Value&& value) {
        if (!is_valid(v)) return;
        if (!is_plain(v) && out[l]++ == 0 && !on[l]) {
            turn_on(l);
            count_recounted(x.start(l, w_lo, j, value));
        }
        if (on[l]) {
            const int k2 = x.entering(l, j, v, s.n == 0);
            if (k2 != x.k[l]) {
                scale_sums(s, k2 - x.k[l]);
                x.set(l, k2);
            }
        }
        auto t = moments::plain::Sums<One, P>::at(s);
        moments::plain::add<false>(t, v * x.inv[l], true);
        t.put(s);
    }

    // Moments<P>::remove of v, a value of lane l.
    template <int P>
    void remove(moments::OneSums<P>& s, int64_t l, double v) {
        if (!is_valid(v)) return;
        out[l] -= !is_plain(v);
        auto t = moments::plain::Sums<One, P>::at(s);
        moments::plain::remove<false>(t, v * x.inv[l], true);
        t.put(s);
    }

    // Moments<P>::settle of lane l, its window now the steps [lo, hi): whether its sums
    // changed (then its values are finished again).
    template <int P, class Value>
    bool settle(moments::OneSums<P>& s, int64_t l, int64_t lo, int64_t hi, Value&& value) {
        bool falls = false, moved = false, was_read = false;
        auto values = [&]() {  // read once: a lane's rows lie a step apart
            if (!was_read) read(lo, hi, [&](int64_t i, double& u, double&) { u = value(i); });
            was_read = true;
            return window.data();
        };
        if (on[l]) {
            if (x.big[l] < static_cast<double>(lo)) falls = x.falls(l, hi - lo, values(), lo, out[l] != 0);
            if (out[l] == 0) {  // back to the usual sums (at once, where the scale falls)
                if (!falls) scale_sums(s, -x.k[l]);
                turn_off(l);
                x.clear(l);
                moved = true;
            }
            moved = moved || falls;
        }
        if (!falls && !moments::plain::lost(moments::plain::Sums<One, P>::at(s))) return moved;
        const double* v = values();
        const double at = x.inv[l];
        moments::recount(s, int64_t(0), hi - lo, [v, at](int64_t i) { return v[i] * at; });
        return true;
    }
};

// The scales of pair lanes: one for each column, the pairs with a value outside the band
// counted together.
struct PairScales : LaneScaling {
    ScaleSide x, y;

    void reset(int64_t m) {
        LaneScaling::reset(m);
        x.reset(m);
        y.reset(m);
    }
    bool needs_settle(int64_t l, int64_t lo) const {
        return LaneScaling::needs_settle(l, lo, std::min(x.big[l], y.big[l]));
    }
    // g with the scales, as LaneScales::with.
    PairArrays with(PairArrays g, int64_t at, int64_t lo) {
        g.big_x = x.big.data();
        g.big_y = y.big.data();
        g.out = out.data();
        g.on = on.data();
        g.scale_x = x.scale.data();
        g.inv_x = x.inv.data();
        g.scale_y = y.scale.data();
        g.inv_y = y.inv.data();
        g.step = lists(at, lo);
        return g;
    }

    // CoMoments::add of the pair (u, v) of lane l at step j, its window the steps [w_lo, j)
    // before (pair(i, u, v): the lane's pair at step i, false where none of the sums).
    template <class Pair>
    void add(moments::OnePairSums& s, int64_t l, int64_t j, double u, double v, int64_t w_lo, Pair&& pair) {
        if (!is_valid(u) || !is_valid(v)) return;
        if (!(is_plain(u) && is_plain(v)) && out[l]++ == 0 && !on[l]) {
            turn_on(l);
            auto side = [&](bool first) {
                return [&pair, first](int64_t i) {
                    double a, b;
                    return pair(i, a, b) ? (first ? a : b) : kNaN;
                };
            };
            count_recounted(x.start(l, w_lo, j, side(true)) + y.start(l, w_lo, j, side(false)));
        }
        if (on[l]) {
            const int kx = x.entering(l, j, u, s.n == 0), ky = y.entering(l, j, v, s.n == 0);
            if (kx != x.k[l] || ky != y.k[l]) {
                scale_pair_sums(s, kx - x.k[l], ky - y.k[l]);
                x.set(l, kx);
                y.set(l, ky);
            }
        }
        auto t = moments::plain::PairSums<One>::at(s);
        moments::plain::add<false>(t, u * x.inv[l], v * y.inv[l], true);
        t.put(s);
    }

    // CoMoments::remove of the pair (u, v) of lane l.
    void remove(moments::OnePairSums& s, int64_t l, double u, double v) {
        if (!is_valid(u) || !is_valid(v)) return;
        out[l] -= !(is_plain(u) && is_plain(v));
        auto t = moments::plain::PairSums<One>::at(s);
        moments::plain::remove<false>(t, u * x.inv[l], v * y.inv[l], true);
        t.put(s);
    }

    // CoMoments::settle of lane l, its window now the steps [lo, hi): whether its sums
    // changed.
    template <class Pair>
    bool settle(moments::OnePairSums& s, int64_t l, int64_t lo, int64_t hi, Pair&& pair) {
        bool falls = false, moved = false, was_read = false;
        auto values = [&]() {  // read once, each side NaN where the step holds no pair of the sums
            if (!was_read)
                read(lo, hi, [&](int64_t i, double& u, double& v) {
                    if (!pair(i, u, v)) u = v = kNaN;
                });
            was_read = true;
        };
        const int64_t n = hi - lo;
        if (on[l]) {
            const bool keep = out[l] != 0;
            if (x.big[l] < static_cast<double>(lo) || y.big[l] < static_cast<double>(lo)) {
                values();
                falls = x.falls(l, n, window.data(), lo, keep);
                falls = y.falls(l, n, window_y.data(), lo, keep) || falls;
            }
            if (!keep) {  // back to the usual sums (at once, where a scale falls)
                if (!falls) scale_pair_sums(s, -x.k[l], -y.k[l]);
                turn_off(l);
                x.clear(l);
                y.clear(l);
                moved = true;
            }
            moved = moved || falls;
        }
        if (!falls && !moments::plain::lost(moments::plain::PairSums<One>::at(s))) return moved;
        values();
        const double* u = window.data();
        const double* v = window_y.data();
        const double ix = x.inv[l], iy = y.inv[l];
        moments::pair_recount(s, int64_t(0), n, [=](int64_t i, double& a, double& b) {
            if (u[i] != u[i]) return false;
            a = u[i] * ix;
            b = v[i] * iy;
            return true;
        });
        return true;
    }
};

}  // namespace
}  // namespace rolling
}  // namespace kestrova
