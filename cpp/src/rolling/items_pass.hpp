// The pass of groups read one pass per group (Path::per_item), written once over a lane
// type and included by per_item.hpp once per instruction set: KS_ITEMS_ATTR names the
// attributes of its functions (the wide build adds the AVX-512 target, which the
// eight-lane operations need in the very function that uses them), KS_ITEMS_STEP_NS the
// namespace of the moment step it runs (moment_step.hpp).

// The values of the lanes of L at row j of their groups (the group of lane k from row
// at[k] on), rows whose mask byte is 0 taken as NaN.
template <class L, bool Masked, class In>
KS_ITEMS_ATTR typename L::V lane_values(const In* x, const uint8_t* mask, const int64_t* at, int64_t j) {
    if constexpr (Masked) {
        alignas(64) In v[L::kWidth];
        alignas(64) uint8_t m[L::kWidth];
        for (int k = 0; k < L::kWidth; ++k) {
            v[k] = x[at[k] + j];
            m[k] = mask[at[k] + j];
        }
        return L::template load<true>(v, m);
    } else {
        (void)mask;
        return L::gather(x, at, j);
    }
}

// The values of W groups side by side over the windows w, as lanes of L (W a multiple of
// its width): lane k's rows from at[k] on, its values there too. The sums stay in the
// lanes' registers from step to step, stepped by the lane kernels' step (enter_leave) and
// finished by it (value) where run_grid's fused step finishes them; the windows move
// as run_grid moves them, and the lanes are recounted and finished as run_grid does
// it. Lanes past the groups repeat the last group: they write the values it writes.
// False where an entering value is kept out of the sums (an infinity or outside the band):
// the caller then runs the batch another way, which writes every value again.
template <class L, int W, int P, StepStat S, bool Masked, class In, class T>
KS_ITEMS_ATTR bool items_pass(Stat stat, const StepWindows<T>& w, const In* x, const uint8_t* mask, float* out,
                              const int64_t* at, int n, int64_t len) {
    using V = typename L::V;
    using Sums = moments::KS_ITEMS_STEP_NS::Sums<L, P>;
    using Lane = moments::plain::Sums<One, P>;
    constexpr int kW = L::kWidth, kV = W / kW;
    constexpr bool kNarrow = moments::kNarrow<In>;
    alignas(64) double arrays[5][W] = {};  // n, c, s1, s2, peak2 of each lane, where a lane is taken apart
    const LaneArrays g{arrays[0], arrays[1], arrays[2], arrays[3], arrays[4], nullptr, nullptr, nullptr, nullptr, 0};
    const LaneArrays by_count{};  // the count's part of skew and kurt: not of these statistics
    alignas(64) float res[W];
    Sums s[kV];
    for (int v = 0; v < kV; ++v) s[v] = Sums::at(g, v * kW);
    const V nan = L::splat(kNaN), zero = L::splat(0);
    int64_t in_lo = w.first, in_hi = w.first;
    const int64_t timed = w.timed;
    for (int64_t i = 0; i < len; ++i) {
        if (i >= timed) {
            finish_item_lanes<P>(stat, g, x, at, i, 0, W, true, res);
            for (int k = 0; k < n; ++k) out[at[k] + i] = res[k];
            continue;
        }
        if ((i & (kItemAheadEvery - 1)) == 0)  // each lane a stream of its own: asked for ahead
            for (int k = 0; k < W; ++k) {
                __builtin_prefetch(x + at[k] + in_hi + kItemAhead, 0, 3);
                __builtin_prefetch(out + at[k] + i + kItemAhead, 1, 3);
            }
        const int64_t lo = w.lo[i], end = w.end[i];
        typename L::M odd{}, lost{};
        bool fused = false;  // the step's values are value()'s, as in run_grid's fused step
        if (end == in_hi + 1 && lo == in_lo + 1 && in_lo < in_hi + 1) {  // one row in, one out
            for (int v = 0; v < kV; ++v)
                moments::KS_ITEMS_STEP_NS::enter_leave<kNarrow>(s[v], lane_values<L, Masked>(x, mask, at + v * kW, in_hi),
                                                                lane_values<L, Masked>(x, mask, at + v * kW, in_lo), odd,
                                                                lost);
            ++in_hi;
            ++in_lo;
            fused = true;
        } else if (end == in_hi + 1 && lo == in_lo) {  // one row in, none out (the window grows)
            for (int v = 0; v < kV; ++v)
                moments::KS_ITEMS_STEP_NS::enter_leave<kNarrow>(s[v], lane_values<L, Masked>(x, mask, at + v * kW, in_hi),
                                                                nan, odd, lost);
            ++in_hi;
            fused = true;
        }
        for (; in_hi < end; ++in_hi)
            for (int v = 0; v < kV; ++v)
                moments::KS_ITEMS_STEP_NS::enter_leave<kNarrow>(s[v], lane_values<L, Masked>(x, mask, at + v * kW, in_hi),
                                                                nan, odd, lost);
        for (; in_lo < lo; ++in_lo)
            for (int v = 0; v < kV; ++v)
                moments::KS_ITEMS_STEP_NS::enter_leave<kNarrow>(s[v], nan,
                                                                lane_values<L, Masked>(x, mask, at + v * kW, in_lo), odd,
                                                                lost);
        if (L::any(odd)) return false;
        if (fused && !L::any(lost)) {
            for (int v = 0; v < kV; ++v) {
                const V own = S == kStepZscore ? lane_values<L, false>(x, mask, at + v * kW, i) : zero;
                L::scatter(out, at + v * kW, i, moments::KS_ITEMS_STEP_NS::value<S>(s[v], own, by_count));
            }
            continue;
        }
        // The lanes taken apart: the recounts of settle(), then the values.
        for (int v = 0; v < kV; ++v) {
            if (fused) {
                const V own = S == kStepZscore ? lane_values<L, false>(x, mask, at + v * kW, i) : zero;
                L::store(arrays[0] + v * kW, moments::KS_ITEMS_STEP_NS::value<S>(s[v], own, by_count));
                for (int k = 0; k < kW; ++k) res[v * kW + k] = static_cast<float>(arrays[0][v * kW + k]);
            }
            s[v].put_count(g, v * kW);
            s[v].put_sums(g, v * kW);
        }
        for (int k = 0; k < W; ++k) {
            const Lane t = Lane::at(g, k);
            const bool recount = moments::plain::lost(t);
            if (recount) {
                moments::OneSums<P> o;
                t.put(o);
                moments::recount(o, in_lo, in_hi, [&](int64_t j) {
                    return One::load<Masked>(x + at[k] + j, Masked ? mask + at[k] + j : nullptr);
                });
                const Lane r = Lane::at(o);
                r.put_count(g, k);
                r.put_sums(g, k);
            }
            if (recount || !fused) finish_item_lanes<P>(stat, g, x, at, i, k, k + 1, false, res);
        }
        for (int v = 0; v < kV; ++v) s[v] = Sums::at(g, v * kW);
        for (int k = 0; k < n; ++k) out[at[k] + i] = res[k];
    }
    return true;
}

// The groups whose first rows are rows[0 .. n) (len rows each, sharing the times of w)
// through items_pass, kItemLanes at a time.
template <class L, int P, StepStat S, bool Masked, class In, class T>
KS_ITEMS_ATTR bool items_run(Stat stat, const StepWindows<T>& w, const In* x, const uint8_t* mask, float* out,
                             const int64_t* rows, int64_t n, int64_t len) {
    constexpr int W = kItemLanes;
    alignas(64) int64_t at[W];
    for (int64_t l = 0; l < n; l += W) {
        const int k_n = static_cast<int>(std::min<int64_t>(W, n - l));
        for (int k = 0; k < W; ++k) at[k] = rows[l + std::min(k, k_n - 1)];
        if (!items_pass<L, W, P, S, Masked>(stat, w, x, mask, out, at, k_n, len)) return false;
    }
    return true;
}
