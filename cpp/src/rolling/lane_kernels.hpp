// The lane kernels of a grid batch: the sums of every lane of a window state, stepped
// side by side (MomentLanes, CountLanes, PairLanes), driven by run_grid (grid.hpp).
#pragma once

#include "grid_side.hpp"
#include "lane_scales.hpp"
#include "lane_steps.hpp"

namespace kestrova {
namespace rolling {
namespace {

// The lanes of a grid batch for one window state, driven by run_grid. Rows are given as
// the row of lane 0 (lane l reads the row l after it), with their steps (ja entering, jl
// leaving; lo the window's first step before the move):
//   reset(stat, columns, n_lanes, base, max_rows, rows)  the empty windows (base: the
//                                         first window's lo; max_rows: the rows of a lane;
//                                         rows: the row of lane 0 at each step)
//   step(ra, rl, ro, dst, done, ja, jl)   row ra enters, rl leaves: as step_lanes; done:
//                                         the values of query row ro are in dst[0, n & ~3)
//   step_add(ra, ro, dst, done, ja, lo)   row ra enters, none leaves: as step(), or as
//                                         add() (then 1, done unset) where no step is fused
//   add(ra, ja, lo), remove(rl, jl)       one row in or out (add: false on an infinity)
//   maybe_lost(l, lo), settle(l, lo, hi, rows) the settle() of lanes l, l + 1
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
    LaneScales scales;             // the lanes' scales, and the lanes a step left
    const int64_t* steps = nullptr;  // the row of lane 0 at each step
    GridColumns cols{};
    Stat stat{};
    StepStat fused = kNoFinish;
    bool needs_own = false;
    bool wide = has_wide_lanes();  // the fused step eight lanes at a time (wide_step)
    bool stream = false;           // its values go past the caches (see streams_to)
    int64_t m = 0;

    // Whether the steps store their values past the caches, where want.
    bool streams(bool want) {
        stream = want && step_width() == 8;
        return stream;
    }

    void reset(Stat st, const GridColumns& c_, int64_t n_lanes, int64_t, int64_t max_rows, const int64_t* rows) {
        stat = st;
        cols = c_;
        m = n_lanes;
        steps = rows;
        scales.reset(m);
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

    int step(int64_t ra, int64_t rl, int64_t ro, float* dst, bool& done, int64_t ja, int64_t jl) {
        const ValueReader& x = *cols.x;
        const uint8_t* mask = cols.mask;
        const bool scaled = scales.n_on > 0;
        const LaneArrays g = scales.with(arrays(), ja, jl + 1, step_width());
        if (fused == kNoFinish) {
            x.segment(mask, ra, m, values.data());
            x.segment(mask, rl, m, leaving.data());
            return step_kept(lanes_step<P, double>(kNoFinish, g, values.data(), leaving.data(), nullptr, nullptr,
                                                   nullptr, dst, m, scaled),
                             ra, rl, ja, jl, ro, nullptr, jl + 1);
        }
        done = true;
        const uint8_t* ma = mask ? mask + ra : nullptr;
        const uint8_t* ml = mask ? mask + rl : nullptr;
        if (x.float_bytes == 4) {
            const float* v = static_cast<const float*>(x.data);
            return step_kept(fused_step(g, v + ra, v + rl, ma, ml, needs_own ? v + ro : nullptr, dst, scaled), ra,
                             rl, ja, jl, ro, dst, jl + 1);
        }
        const double* v = static_cast<const double*>(x.data);
        return step_kept(fused_step(g, v + ra, v + rl, ma, ml, needs_own ? v + ro : nullptr, dst, scaled), ra, rl,
                         ja, jl, ro, dst, jl + 1);
    }
    // As step() when the window only grows: row ra enters and none leaves (a row of NaN
    // does), the same operations as add(), then the values of the step.
    int step_add(int64_t ra, int64_t ro, float* dst, bool& done, int64_t ja, int64_t lo) {
        if (fused == kNoFinish) return add(ra, ja, lo) ? 1 : -1;
        done = true;
        const bool scaled = scales.n_on > 0;
        const LaneArrays g = scales.with(arrays(), ja, lo, step_width());
        const ValueReader& x = *cols.x;
        const uint8_t* ma = cols.mask ? cols.mask + ra : nullptr;
        const uint8_t* ml = cols.mask ? no_rows.data() : nullptr;
        if (x.float_bytes == 4) {
            const float* v = static_cast<const float*>(x.data);
            return step_kept(fused_step(g, v + ra, none_float.data(), ma, ml, needs_own ? v + ro : nullptr, dst, scaled),
                             ra, -1, ja, lo, ro, dst, lo);
        }
        const double* v = static_cast<const double*>(x.data);
        return step_kept(fused_step(g, v + ra, none.data(), ma, ml, needs_own ? v + ro : nullptr, dst, scaled), ra,
                         -1, ja, lo, ro, dst, lo);
    }
    // The lanes of a vector of fused_step: eight where the fused step is wide_step.
    int step_width() const {
#ifdef KESTROVA_WIDE_LANES
        if (wide && wide_fuses<P>(fused)) return 8;
#endif
        return 4;
    }
    template <class In>
    int fused_step(const LaneArrays& g, const In* add, const In* leave, const uint8_t* ma, const uint8_t* ml,
                   const In* own, float* dst, bool scaled) {
#ifdef KESTROVA_WIDE_LANES
        if (step_width() == 8)
            return wide_lanes_step<P, In>(fused, g, add, leave, ma, ml, own, dst, m, stream, scaled);
#endif
        return lanes_step<P, In>(fused, g, add, leave, ma, ml, own, dst, m, scaled);
    }
    // One row in (the leaving side NaN) or out (the entering side NaN): the same
    // operations as add() or remove() alone.
    bool add(int64_t ra, int64_t ja, int64_t lo) {
        const bool scaled = scales.n_on > 0;
        cols.x->segment(cols.mask, ra, m, values.data());
        return step_kept(lanes_step<P, double>(kNoFinish, scales.with(arrays(), ja, lo, 4), values.data(), none.data(),
                                               nullptr, nullptr, nullptr, nullptr, m, scaled),
                         ra, -1, ja, lo, 0, nullptr, -1) >= 0;
    }
    void remove(int64_t rl, int64_t jl) {
        const bool scaled = scales.n_on > 0;
        cols.x->segment(cols.mask, rl, m, leaving.data());
        lanes_step<P, double>(kNoFinish, scales.with(arrays(), jl, jl + 1, 4), none.data(), leaving.data(), nullptr,
                              nullptr, nullptr, nullptr, m, scaled);
    }

    // The value of lane l at step j (NaN where masked out).
    double at_step(int64_t l, int64_t j) const { return value_at(steps[j] + l); }
    double value_at(int64_t row) const { return lane_value(*cols.x, cols.mask, row); }

    // After the step r (see LaneScaling::after_step): the lanes it left stepped as
    // Moments<P> steps them (row ra entering at step ja, -1: none; rl leaving, -1: none;
    // the window the steps [lo, ja) before), settled where the window is whole (done_lo),
    // and where dst finished.
    int step_kept(int r, int64_t ra, int64_t rl, int64_t ja, int64_t lo, int64_t ro, float* dst, int64_t done_lo) {
        using Sums = moments::plain::Sums<One, P>;
        const LaneArrays g = arrays();
        return scales.after_step(
            r, done_lo,
            [&](int64_t l) {
                moments::OneSums<P> o;
                Sums::at(g, l).put(o);
                scales.add(o, l, ja, ra < 0 ? kNaN : value_at(ra + l), lo, [&](int64_t j) { return at_step(l, j); });
                scales.remove(o, l, rl < 0 ? kNaN : value_at(rl + l));
                const Sums t = Sums::at(o);
                t.put_count(g, l);
                t.put_sums(g, l);
            },
            [&](int64_t l, int64_t from) { return settle(l, from, ja + 1, nullptr); },
            [&](int64_t l) {
                if (dst) finish(ro, l, l + 1, dst);
            });
    }

    // Whether lanes l and l + 1 may need a settle (its test), the window from step lo.
    bool maybe_lost(int64_t l, int64_t lo) {
        using Sums = moments::plain::Sums<One, P>;
        const LaneArrays g = arrays();
        return moments::plain::lost(Sums::at(g, l)) | moments::plain::lost(Sums::at(g, l + 1)) | scales.needs_settle(l, lo) |
               scales.needs_settle(l + 1, lo);
    }

    // Moments<P>::settle of lane l, its window the steps [lo, hi): recounted when removals
    // left its sums to rounding, or at another scale (see LaneScales). Whether its sums
    // changed.
    bool settle(int64_t l, int64_t lo, int64_t hi, const int64_t*) {
        using Sums = moments::plain::Sums<One, P>;
        const LaneArrays g = arrays();
        Sums t = Sums::at(g, l);
        if (!scales.on[l] && !moments::plain::lost(t)) return false;
        moments::OneSums<P> o;
        t.put(o);
        if (!scales.settle(o, l, lo, hi, [&](int64_t j) { return at_step(l, j); })) return false;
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
        const int* k = scales.x.k.data() + l0;
        Moments<P>::finish_with(
            stat,
            [&g, k](int64_t l) {
                return typename Moments<P>::Snap{g.n[l], g.c[l], g.s1[l], g.s2[l], P >= 3 ? g.s3[l] : 0,
                                                 P >= 3 ? g.s4[l] : 0, 0, k[l]};
            },
            l1 - l0, own_l, dst + l0);
    }
    void finish_empty(int64_t ro, float* dst) {
        if (needs_own) cols.x->segment(nullptr, ro, m, own.data());
        Moments<P>::finish_with(stat, [](int64_t) { return Moments<P>::empty(); }, m, own.data(), dst);
    }
};

// Counts: rows and valid values of every lane (a grid batch's groups hold fewer than
// 2^31 rows, so int32 counts). count reads no value.
struct CountLanes {
    std::vector<int32_t> rows, valid;
    std::vector<double> values, leaving;
    GridColumns cols{};
    Stat stat{};
    CountStat which = kCountRows;
    int64_t m = 0;

    void reset(Stat st, const GridColumns& c_, int64_t n_lanes, int64_t, int64_t, const int64_t*) {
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
    int step(int64_t ra, int64_t rl, int64_t, float* dst, bool& done, int64_t, int64_t) {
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
    int step_add(int64_t ra, int64_t, float*, bool&, int64_t, int64_t) {
        count(ra, 1);
        return 1;
    }
    bool add(int64_t ra, int64_t, int64_t) {
        count(ra, 1);
        return true;
    }
    void remove(int64_t rl, int64_t) { count(rl, -1); }
    bool maybe_lost(int64_t, int64_t) const { return false; }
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
    PairScales scales;               // the lanes' scales, and the lanes a step left
    const int64_t* steps = nullptr;  // the row of lane 0 at each step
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

    void reset(Stat st, const GridColumns& c_, int64_t n_lanes, int64_t, int64_t, const int64_t* rows) {
        stat = st;
        cols = c_;
        m = n_lanes;
        steps = rows;
        scales.reset(m);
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
    // ra enters at step ja, rl leaves (-1: no row); dst: the values of the step (null:
    // none). The window the steps [lo, ja) before, from step lo_after once moved; whole:
    // no other row moves before the settle.
    int move(int64_t ra, int64_t rl, float* dst, int64_t ja, int64_t lo, int64_t lo_after, bool whole) {
        const uint8_t* mask = cols.mask;
        const PairStat finish_as = dst ? fused : kPairNoFinish;
        const bool scaled = scales.n_on > 0;
        const PairArrays g = scales.with(arrays(), ja, lo_after);
        auto kept = [&](int r) { return step_kept(r, ra, rl, ja, lo, dst, whole ? lo_after : -1); };
        if (in_place && ra >= 0 && rl >= 0) {
            const uint8_t* ma = mask ? mask + ra : nullptr;
            const uint8_t* ml = mask ? mask + rl : nullptr;
            if (cols.x->float_bytes == 4)
                return kept(in_place_step(g, static_cast<const float*>(cols.x->data),
                                          static_cast<const float*>(cols.y->data), ra, rl, ma, ml, finish_as, dst,
                                          scaled));
            return kept(in_place_step(g, static_cast<const double*>(cols.x->data),
                                      static_cast<const double*>(cols.y->data), ra, rl, ma, ml, finish_as, dst, scaled));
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
        return kept(pairs_step<double>(finish_as, g, u, v, p, q, nullptr, nullptr, dst, m, scaled));
    }
    template <class In>
    int in_place_step(const PairArrays& g, const In* x, const In* y, int64_t ra, int64_t rl, const uint8_t* ma,
                      const uint8_t* ml, PairStat finish_as, float* dst, bool scaled) {
#ifdef KESTROVA_WIDE_LANES
        if (wide && finish_as != kPairNoFinish)
            return wide_pairs_step<In>(finish_as, g, x + ra, y + ra, x + rl, y + rl, ma, ml, dst, m, stream, scaled);
#endif
        return pairs_step<In>(finish_as, g, x + ra, y + ra, x + rl, y + rl, ma, ml, dst, m, scaled);
    }
    int step(int64_t ra, int64_t rl, int64_t, float* dst, bool& done, int64_t ja, int64_t jl) {
        done = fused != kPairNoFinish;
        return move(ra, rl, done ? dst : nullptr, ja, jl, jl + 1, true);
    }
    bool add(int64_t ra, int64_t ja, int64_t lo) { return move(ra, -1, nullptr, ja, lo, lo, false) >= 0; }
    int step_add(int64_t ra, int64_t, float* dst, bool& done, int64_t ja, int64_t lo) {
        done = fused != kPairNoFinish;
        return move(ra, -1, done ? dst : nullptr, ja, lo, lo, true);
    }
    void remove(int64_t rl, int64_t jl) { move(-1, rl, nullptr, jl, jl, jl + 1, false); }

    // The pair of lane l at step j; false where it is none of the sums.
    bool pair_at(int64_t l, int64_t j, double& u, double& v) const {
        u = lane_value(*cols.x, cols.mask, steps[j] + l);
        v = lane_value(*cols.y, cols.mask, steps[j] + l);
        return is_valid(u) && is_valid(v) && !std::isinf(u) && !std::isinf(v);
    }

    // After the step r, as MomentLanes::step_kept (rows ra, rl, -1: none).
    int step_kept(int r, int64_t ra, int64_t rl, int64_t ja, int64_t lo, float* dst, int64_t done_lo) {
        using Sums = moments::plain::PairSums<One>;
        const PairArrays g = arrays();
        return scales.after_step(
            r, done_lo,
            [&](int64_t l) {
                moments::OnePairSums o;
                Sums::at(g, l).put(o);
                const double u = ra < 0 ? kNaN : lane_value(*cols.x, cols.mask, ra + l),
                             v = ra < 0 ? kNaN : lane_value(*cols.y, cols.mask, ra + l);
                scales.add(o, l, ja, u, v, lo, [&](int64_t j, double& a, double& b) { return pair_at(l, j, a, b); });
                if (rl >= 0) scales.remove(o, l, lane_value(*cols.x, cols.mask, rl + l), lane_value(*cols.y, cols.mask, rl + l));
                const Sums t = Sums::at(o);
                t.put_count(g, l);
                t.put_sums(g, l);
            },
            [&](int64_t l, int64_t from) { return settle(l, from, ja + 1, nullptr); },
            [&](int64_t l) {
                if (dst) finish(0, l, l + 1, dst);
            });
    }

    bool maybe_lost(int64_t l, int64_t lo) {
        using Sums = moments::plain::PairSums<One>;
        const PairArrays g = arrays();
        return moments::plain::lost(Sums::at(g, l)) | moments::plain::lost(Sums::at(g, l + 1)) |
               scales.needs_settle(l, lo) | scales.needs_settle(l + 1, lo);
    }

    // CoMoments::settle of lane l, its window the steps [lo, hi): whether its sums changed.
    bool settle(int64_t l, int64_t lo, int64_t hi, const int64_t*) {
        using Sums = moments::plain::PairSums<One>;
        const PairArrays g = arrays();
        Sums t = Sums::at(g, l);
        if (!scales.on[l] && !moments::plain::lost(t)) return false;
        moments::OnePairSums o;
        t.put(o);
        if (!scales.settle(o, l, lo, hi, [&](int64_t j, double& u, double& v) { return pair_at(l, j, u, v); }))
            return false;
        const Sums r = Sums::at(o);
        r.put_count(g, l);
        r.put_sums(g, l);
        return true;
    }

    void finish(int64_t, int64_t l0, int64_t l1, float* dst) {
        const PairArrays g = arrays();
        finish::values<StatState::comoments>(
            stat, l1 - l0,
            [&g, l0, this](int64_t j) {
                const int64_t l = l0 + j;
                return CoMoments::summary(
                    {g.n[l], g.sx[l], g.sy[l], g.sxx[l], g.syy[l], g.sxy[l], scales.x.k[l], scales.y.k[l]});
            },
            nullptr, dst + l0);
    }
    void finish_empty(int64_t, float* dst) {
        finish::values<StatState::comoments>(
            stat, m, [](int64_t) { return CoMoments::summary(CoMoments::empty()); }, nullptr, dst);
    }
};

}  // namespace
}  // namespace rolling
}  // namespace kestrova
