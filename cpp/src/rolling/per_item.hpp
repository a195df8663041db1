// The per-group path (Path::per_item): groups of an in-place run, one pass per group,
// side by side as the lanes of the lane kernels.
#pragma once

#include "grid.hpp"

namespace kestrova {
namespace rolling {

// The windows of every step of groups that share their times, as run_grid moves them: at
// step i < timed the window is the rows [lo[i], end[i]) of each group; first: the rows
// of the empty window before step 0. A pass reads no time, only these rows: one pass
// serves every type of times.
struct StepBounds {
    std::vector<int64_t> lo, end;
    int64_t first = 0, timed = 0;
};

// The groups whose first rows are rows[0 .. n) (len rows each, sharing the windows w)
// through a pass per group of the statistic S of the usual step (float32 or float64
// values x: float_bytes 4 or 8, mask null where every row counts). False where the groups
// must go another way (see run_per_item). Each statistic's passes build in a unit of their
// own (rolling_items_*.cpp), once for every type of times.
template <moments::StepStat S>
bool run_items_pass(Stat stat, const StepBounds& w, const void* x, int float_bytes, const uint8_t* mask, float* out,
                    const int64_t* rows, int64_t n, int64_t len);

namespace {

// ---------------------------------------------------------------------------------
// Groups of one of the table's in-place runs, one pass per group (Path::per_item): each
// group's rows are read where they lie, in one sequential stream, and its values written
// where they go, with no ring between. kItemLanes groups run side by side as the lanes of
// the lane kernels (lane k's rows gathered from its own stream at each step, its values
// scattered back; on the eight-lane pass eight steps of a lane at once, see L::rows),
// their sums kept in registers and stepped by the lane kernels' own step
// (enter_leave) and finished by it (value), the windows moved step for step as run_grid
// moves them and the lanes recounted and finished as run_grid does it: a group gives the
// same bits on this path as on any other. Each step reads and writes a value of every
// lane, and the rows of a group are one stream the prefetchers follow; the ring instead
// moves every lane's rows in and out of a step-major block.


// The windows of every step of groups that share their times (those of the rows from
// row0 on), made from the times. A batch of a panel's groups mostly has the times of the
// batch before: its windows are then those already made.
template <class T>
struct StepWindows : StepBounds {
    std::vector<T> t;
    std::vector<uint8_t> valid;
    const Span<T>* made_for = nullptr;  // the span and the shift the windows were made for
    int64_t made_shift = 0;

    // Whether the windows made last are those of the times of the rows from row0 on.
    bool made(const TableT<T>& tab, int64_t row0, int64_t len, const Span<T>& span, int64_t shift_k) const {
        if (made_for != &span || made_shift != shift_k || static_cast<int64_t>(t.size()) != len) return false;
        const uint8_t* v = tab.t.valid;
        if ((v != nullptr) != !valid.empty()) return false;
        for (int64_t j = 0; v && j < len; ++j)
            if (valid[j] != (v[row0 + j] ? 1 : 0)) return false;
        if (std::is_same<T, double>::value || !tab.t.narrow)
            return std::memcmp(static_cast<const T*>(tab.t.data) + row0, t.data(), len * sizeof(T)) == 0;
        const int32_t* from = static_cast<const int32_t*>(tab.t.data) + row0;
        for (int64_t j = 0; j < len; ++j)
            if (t[j] != static_cast<T>(from[j])) return false;
        return true;
    }

    // Throws where the times are out of order, as every path does.
    void build(const TableT<T>& tab, int64_t row0, int64_t len, const Span<T>& span, int64_t shift_k) {
        if (made(tab, row0, len, span, shift_k)) return;
        made_for = nullptr;  // until the new windows are whole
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
        valid.clear();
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
        made_for = &span;
        made_shift = shift_k;
    }
};

// The values of the lanes [l0, l1) of a pass of groups side by side at their row i (lane
// k's rows from at[k] on) by the finishing formulas, from the sums g holds (empty: of
// empty windows; k: each lane's scale, null where none is), into res[l0, l1).
template <int P, class In>
void finish_item_lanes(Stat stat, const LaneArrays& g, const In* x, const int64_t* at, int64_t i, int l0, int l1,
                       bool empty, float* res, const int* k = nullptr) {
    double own[kItemLanes];
    for (int k = l0; k < l1; ++k) own[k] = static_cast<double>(x[at[k] + i]);
    Moments<P>::finish_with(
        stat,
        [&](int64_t j) {
            const int64_t l = l0 + j;
            return empty ? Moments<P>::empty()
                         : typename Moments<P>::Snap{g.n[l], g.c[l], g.s1[l], g.s2[l], 0, 0, 0, k ? k[l] : 0};
        },
        l1 - l0, own + l0, res + l0);
}

// The value of lane k of a pass (its rows from at[k] on) at step j, NaN where masked out.
template <bool Masked, class In>
double item_value(const In* x, const uint8_t* mask, const int64_t* at, int k, int64_t j) {
    return One::load<Masked>(x + at[k] + j, Masked ? mask + at[k] + j : nullptr);
}

// The lanes [l0, l1) of a pass, their sums in g, stepped one at a time as Moments<P> steps
// them at their scales (sc): the row j_in enters, its window the rows [w_lo, j_in) before,
// and j_out leaves (-1: none).
template <int P, bool Masked, class In>
__attribute__((noinline, cold)) void step_item_lanes(LaneScales& sc, const LaneArrays& g, const In* x,
                                                     const uint8_t* mask, const int64_t* at, int l0, int l1,
                                                     int64_t j_in, int64_t j_out, int64_t w_lo) {
    using Lane = moments::plain::Sums<One, P>;
    for (int k = l0; k < l1; ++k) {
        moments::OneSums<P> o;
        Lane::at(g, k).put(o);
        sc.add(o, k, j_in, item_value<Masked>(x, mask, at, k, j_in), w_lo,
               [&](int64_t j) { return item_value<Masked>(x, mask, at, k, j); });
        if (j_out >= 0) sc.remove(o, k, item_value<Masked>(x, mask, at, k, j_out));
        const Lane t = Lane::at(o);
        t.put_count(g, k);
        t.put_sums(g, k);
    }
}

// The settle of lane k of a pass whose window is the rows [lo, hi), as run_grid settles
// it: recounted where removals left its sums to rounding, or taken to another scale (sc;
// null where no lane takes one). Whether its sums changed.
template <int P, bool Masked, class In>
bool settle_item_lane(LaneScales* sc, const LaneArrays& g, const In* x, const uint8_t* mask, const int64_t* at, int k,
                      int64_t lo, int64_t hi) {
    using Lane = moments::plain::Sums<One, P>;
    const Lane t = Lane::at(g, k);
    auto value = [&](int64_t j) { return item_value<Masked>(x, mask, at, k, j); };
    moments::OneSums<P> o;
    t.put(o);
    if (sc && sc->on[k]) {
        if (!moments::plain::lost(t) && !sc->needs_settle(k, lo)) return false;
        if (!sc->settle(o, k, lo, hi, value)) return false;
    } else {
        if (!moments::plain::lost(t)) return false;
        moments::recount(o, lo, hi, value);
        count_recounted(hi - lo);
    }
    const Lane r = Lane::at(o);
    r.put_count(g, k);
    r.put_sums(g, k);
    return true;
}

// Which vectors of width kW of a pass's kV * kW lanes hold a scaled lane, a bit each.
inline unsigned vectors_on(const LaneScales& sc, int kW, int kV) {
    unsigned on = 0;
    for (int v = 0; v < kV; ++v)
        on |= static_cast<unsigned>(std::any_of(sc.on.begin() + v * kW, sc.on.begin() + (v + 1) * kW,
                                                [](uint8_t b) { return b != 0; }))
              << v;
    return on;
}

// Where a pass per group stands between two steps: step i, the window before it the
// rows [in_lo, in_hi), and the sums of its lanes (n, c, s1, s2, peak2 of each). scales:
// the lanes' scales of the pass at their scales, reset at each start of it; kept here,
// its arrays are taken once a run, not at each value outside the band.
struct ItemsMark {
    int64_t i = 0, in_lo = 0, in_hi = 0;
    alignas(64) double sums[5][kItemLanes] = {};
    LaneScales scales;

    LaneArrays g() { return {sums[0], sums[1], sums[2], sums[3], sums[4], nullptr, nullptr, nullptr, nullptr, 0}; }
};

// How a pass per group ended: every value written, stopped at a value outside the band
// (to go on from its mark at the lanes' own scales), or at one the lanes take instead;
// back: the pass at the lanes' scales stopped where no lane was scaled any more, for the
// usual pass to go on from its mark.
enum class ItemsEnd { done, scales, lanes, back };

#define KS_ITEMS_ATTR KS_ALWAYS_INLINE inline
#define KS_ITEMS_ASIDE KS_ALWAYS_INLINE inline
#define KS_ITEMS_LAMBDA KS_ALWAYS_INLINE
#define KS_ITEMS_STEP_NS plain
namespace items_plain {
#include "items_pass.hpp"
}  // namespace items_plain
#undef KS_ITEMS_ATTR
#undef KS_ITEMS_ASIDE
#undef KS_ITEMS_LAMBDA
#undef KS_ITEMS_STEP_NS

#ifdef KESTROVA_WIDE_LANES
#define KS_ITEMS_ATTR KS_WIDE_TARGET KS_ALWAYS_INLINE inline
#define KS_ITEMS_ASIDE KS_WIDE_TARGET __attribute__((noinline))
#define KS_ITEMS_LAMBDA KS_WIDE_TARGET KS_ALWAYS_INLINE
#define KS_ITEMS_STEP_NS wide
namespace items_wide {
#include "items_pass.hpp"
}  // namespace items_wide
#undef KS_ITEMS_ATTR
#undef KS_ITEMS_ASIDE
#undef KS_ITEMS_LAMBDA
#undef KS_ITEMS_STEP_NS

template <int P, StepStat S, bool Masked, class In>
KS_WIDE_TARGET __attribute__((noinline)) ItemsEnd items_scaled_wide(Stat stat, const StepBounds& w, const In* x,
                                                                const uint8_t* mask, float* out, const int64_t* at,
                                                                int n, int64_t len, ItemsMark& mark) {
    return items_wide::items_scaled_pass<Eight, kItemLanes, P, S, Masked>(stat, w, x, mask, out, at, n, len, mark);
}

template <int P, StepStat S, bool Masked, class In>
KS_WIDE_TARGET bool items_run_wide(Stat stat, const StepBounds& w, const In* x, const uint8_t* mask, float* out,
                                   const int64_t* rows, int64_t n, int64_t len) {
    return items_wide::items_run<Eight, P, S, Masked>(
        stat, w, x, mask, out, rows, n, len,
        [&](const int64_t* at, int k_n, ItemsMark& mark) KS_WIDE_TARGET KS_ALWAYS_INLINE {
            if constexpr (moments::kNarrow<In>)
                return ItemsEnd::lanes;
            else
                return items_scaled_wide<P, S, Masked>(stat, w, x, mask, out, at, k_n, len, mark);
        });
}
#endif

// items_scaled_pass four lanes at a time, out of line.
template <int P, StepStat S, bool Masked, class In>
__attribute__((noinline)) ItemsEnd items_scaled_four(Stat stat, const StepBounds& w, const In* x, const uint8_t* mask,
                                                 float* out, const int64_t* at, int n, int64_t len, ItemsMark& mark) {
    return cpu::dispatch_below_wide([&]() KS_ALWAYS_INLINE {
        return items_plain::items_scaled_pass<Four, kItemLanes, P, S, Masked>(stat, w, x, mask, out, at, n, len, mark);
    });
}

// items_run eight lanes at a time in AVX-512 registers where they are in use, else four.
template <int P, StepStat S, bool Masked, class In>
bool items_run_any(Stat stat, const StepBounds& w, const In* x, const uint8_t* mask, float* out,
                   const int64_t* rows, int64_t n, int64_t len) {
#ifdef KESTROVA_WIDE_LANES
    if (has_wide_lanes()) return items_run_wide<P, S, Masked>(stat, w, x, mask, out, rows, n, len);
#endif
    return cpu::dispatch_below_wide([&]() KS_ALWAYS_INLINE {
        return items_plain::items_run<Four, P, S, Masked>(
            stat, w, x, mask, out, rows, n, len, [&](const int64_t* at, int k_n, ItemsMark& mark) KS_ALWAYS_INLINE {
                if constexpr (moments::kNarrow<In>)
                    return ItemsEnd::lanes;
                else
                    return items_scaled_four<P, S, Masked>(stat, w, x, mask, out, at, k_n, len, mark);
            });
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
        const void* x = tab.x.data;
        const int bytes = tab.x.float_bytes;
        const int64_t* rows = sc.rows.data();
        switch (step_stat<2>(stat)) {
            case kStepMean: return run_items_pass<kStepMean>(stat, sc.windows, x, bytes, tab.mask, out, rows, n, len);
            case kStepSum: return run_items_pass<kStepSum>(stat, sc.windows, x, bytes, tab.mask, out, rows, n, len);
            case kStepVar: return run_items_pass<kStepVar>(stat, sc.windows, x, bytes, tab.mask, out, rows, n, len);
            case kStepStd: return run_items_pass<kStepStd>(stat, sc.windows, x, bytes, tab.mask, out, rows, n, len);
            case kStepZscore:
                return run_items_pass<kStepZscore>(stat, sc.windows, x, bytes, tab.mask, out, rows, n, len);
            default: return false;
        }
    }
}

}  // namespace
}  // namespace rolling
}  // namespace kestrova
