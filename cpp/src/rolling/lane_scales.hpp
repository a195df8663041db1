// The scales of the lanes of a grid batch: a lane whose window met a value outside the
// usual band keeps its sums at a power-of-two scale of its own, as ScaledWindow keeps one
// window's, until its window holds none again. In place of ScaledWindow's deque of
// exponents a lane keeps the latest step whose value reaches 2^(k - kFall): the window's
// largest value fell below that once this step left it.
//
// The lane step (moments::scale_step) moves the sums of every lane at its scale; the rare
// events it leaves (the first value outside the band, a raise, a value entering an empty
// window) and the settle of a scaled lane are stepped here, one lane at a time and in the
// order of Moments<P>, so that a lane gives the bits the window drivers give.
#pragma once

#include "policies.hpp"

namespace kestrova {
namespace rolling {
namespace {

struct LaneScales {
    // By lane: 2^-k, 2^k, the values outside the band in the window, the latest step whose
    // value reaches 2^(k - kFall) (-1: none), k, and whether the lane is scaled.
    std::vector<double> inv, scale, out, big;
    std::vector<int> k;
    std::vector<uint8_t> on;
    std::vector<int64_t> kept, due;  // the lanes the last step left to step here, or to settle
    int64_t n_kept = 0, n_due = 0;
    std::vector<double> window;  // the values of the window settle() reads
    int64_t n_on = 0;  // the scaled lanes: while there is one, the batch steps at the lanes' scales

    void reset(int64_t m) {
        inv.assign(m, 1.0);
        scale.assign(m, 1.0);
        out.assign(m, 0.0);
        big.assign(m, -1.0);
        k.assign(m, 0);
        on.assign(m, 0);
        kept.resize(m);
        due.resize(m);
        n_kept = n_due = n_on = 0;
    }

    // g with the scales, for a step in which step at enters and after which the window
    // starts at step lo; the lanes it leaves or finds due are listed afresh.
    LaneArrays with(LaneArrays g, int64_t at, int64_t lo) {
        n_kept = n_due = 0;
        g.due = due.data();
        g.n_due = &n_due;
        g.inv = inv.data();
        g.scale = scale.data();
        g.out = out.data();
        g.big = big.data();
        g.kept = kept.data();
        g.n_kept = &n_kept;
        g.base = 0;
        g.at = static_cast<double>(at);
        g.lo = static_cast<double>(lo);
        return g;
    }

    // Whether lane l must be settled, its window starting at step lo: scaled, and holding no
    // value outside the band any more, or its largest value fell far below its scale.
    bool needs_settle(int64_t l, int64_t lo) const { return on[l] && (out[l] == 0 || big[l] < static_cast<double>(lo)); }

    // Moments<P>::add of v, lane l's value at step j, its window the steps [w_lo, j) before
    // (value(i): the lane's value at step i).
    template <int P, class Value>
    void add(moments::OneSums<P>& s, int64_t l, int64_t j, double v, int64_t w_lo, Value&& value) {
        if (!is_valid(v)) return;
        if (!is_plain(v) && out[l]++ == 0 && !on[l]) start(l, w_lo, j, value);
        if (on[l] && v != 0) {
            const int e = moments::scale_of(v);
            const int k2 = s.n == 0 || e > k[l] + moments::kRaise ? e : k[l];
            if (k2 != k[l]) {
                scale_sums(s, k2 - k[l]);
                set(l, k2);
            }
            if (e >= k2 - moments::kFall) big[l] = static_cast<double>(j);
        }
        auto t = moments::plain::Sums<One, P>::at(s);
        moments::plain::add<false>(t, v * inv[l], true);
        t.put(s);
    }

    // Moments<P>::remove of v, a value of lane l.
    template <int P>
    void remove(moments::OneSums<P>& s, int64_t l, double v) {
        if (!is_valid(v)) return;
        out[l] -= !is_plain(v);
        auto t = moments::plain::Sums<One, P>::at(s);
        moments::plain::remove<false>(t, v * inv[l], true);
        t.put(s);
    }

    // Moments<P>::settle of lane l, its window now the steps [lo, hi): whether its sums
    // changed (then its values are finished again).
    template <int P, class Value>
    bool settle(moments::OneSums<P>& s, int64_t l, int64_t lo, int64_t hi, Value&& value) {
        bool falls = false, moved = false, read = false;
        // The window's values, read once (a lane's rows lie a step apart).
        auto values = [&]() -> const double* {
            if (!read) {
                window.resize(static_cast<size_t>(hi - lo));
                for (int64_t i = lo; i < hi; ++i) window[i - lo] = value(i);
                count_recounted(hi - lo);
                read = true;
            }
            return window.data();
        };
        if (on[l]) {
            if (big[l] < static_cast<double>(lo)) {  // recounted below where it falls
                if (out[l] == 0)  // the scale it falls to is left at once
                    falls = std::any_of(values(), values() + (hi - lo), nonzero);
                else
                    falls = fall(l, hi - lo, values(), lo);
            }
            if (out[l] == 0) {  // back to the usual sums
                if (!falls) scale_sums(s, -k[l]);
                clear(l);
                moved = true;
            }
            moved = moved || falls;
        }
        if (!falls && !moments::plain::lost(moments::plain::Sums<One, P>::at(s))) return moved;
        const double* v = values();
        const double at = inv[l];
        moments::recount(s, int64_t(0), hi - lo, [v, at](int64_t i) { return v[i] * at; });
        return true;
    }

   private:
    void set(int64_t l, int k2) {
        k[l] = k2;
        inv[l] = std::ldexp(1.0, -k2);
        scale[l] = std::ldexp(1.0, k2);
    }
    void clear(int64_t l) {
        n_on -= on[l];
        on[l] = 0;
        set(l, 0);
        big[l] = -1;
    }
    static bool nonzero(double v) { return v != 0 && std::isfinite(v); }

    // Scaling turned on at k = 0 for lane l, its window the steps [w_lo, j): the values there
    // all lie within the band, so the latest nonzero one is the latest to reach 2^-kFall.
    template <class Value>
    void start(int64_t l, int64_t w_lo, int64_t j, Value&& value) {
        on[l] = 1;
        ++n_on;
        big[l] = -1;
        int64_t i = j - 1;
        for (; i >= w_lo; --i)
            if (nonzero(value(i))) {
                big[l] = static_cast<double>(i);
                break;
            }
        count_recounted(j - i);
    }

    // ScaledWindow::falls for a lane none of whose n values v (from step lo) reaches
    // 2^(k - kFall): k becomes the largest exponent there, unless none is nonzero.
    bool fall(int64_t l, int64_t n, const double* v, int64_t lo) {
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

}  // namespace
}  // namespace rolling
}  // namespace kestrova
