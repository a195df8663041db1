// The pass of groups read one pass per group (Path::per_item), written once over a lane
// type and included by per_item.hpp once per instruction set: KS_ITEMS_ATTR names the
// attributes of its functions (the wide build adds the AVX-512 target, which the
// eight-lane operations need in the very function that uses them), KS_ITEMS_STEP_NS the
// namespace of the moment step it runs (moment_step.hpp), KS_ITEMS_LAMBDA the attributes
// of the lambdas within them, KS_ITEMS_ASIDE those of the rare steps a loop takes out of
// line (the wide build keeps them out of the loop's registers).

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

// f(std::integral_constant<int, v>{}) for each vector v of a pass, in order: indexed so,
// each vector's sums stay in registers of their own from step to step.
template <class F, int... vs>
KS_ITEMS_ATTR void each_vector(F&& f, std::integer_sequence<int, vs...>) {
    (f(std::integral_constant<int, vs>{}), ...);
}

// The values of the lanes of a pass (kV vectors of L; lane k's rows from at[k] on, len
// rows each) read eight rows a lane at a time (L::rows), kept for the steps that read
// them next: read(v, j) is lane_values(x, mask, at + v * kW, j). Rows read one at a
// time where a mask is given or eight would pass a group's end.
template <class L, int kV, bool Masked, class In>
struct LaneRows {
    using V = typename L::V;
    static constexpr bool kEight = !Masked;
    const In* x;
    const uint8_t* mask;
    const int64_t* at;
    int64_t len;
    int64_t from = -1;  // the rows [from, from + 8) are held (-1: none)
    V held[kEight ? kV : 1][8];

    KS_ITEMS_ATTR V read(int v, int64_t j) {
        if constexpr (kEight) {
            if (j - from >= 8 || j < from || from < 0) {
                if (j + 8 > len) return lane_values<L, Masked>(x, mask, at + v * L::kWidth, j);
                for (int u = 0; u < kV; ++u) L::rows(x, at + u * L::kWidth, j, held[u]);
                from = j;
            }
            return held[v][j - from];
        } else {
            return lane_values<L, Masked>(x, mask, at + v * L::kWidth, j);
        }
    }
};

// The values of the lanes [l, l + L::kWidth) of sums s at their scales (those of gs), as
// the grid lanes finish a vector holding a scaled lane.
template <StepStat S, class L, int P>
KS_ITEMS_ATTR typename L::V scaled_value(const moments::KS_ITEMS_STEP_NS::Sums<L, P>& s, typename L::V own,
                                         const LaneArrays& by_count, const LaneArrays& gs, int l) {
    return moments::KS_ITEMS_STEP_NS::canonical<L>(moments::KS_ITEMS_STEP_NS::value_of<S, true>(
        s, own, by_count, L::load(gs.scale + l), L::load(gs.inv + l)));
}

// The row j_in enters the lanes of the vectors s (-1: none) and j_out leaves them (-1:
// none); the vectors holding a scaled lane (on, a bit each) step at their lanes' scales
// (gs, its step set for this move). odd gathers the infinities, lost the lanes that may
// need a settle. Returns the vectors a rare event of a lane left as they were (a bit
// each), for the caller to step lane by lane.
template <class L, int P, bool Masked, bool Enters, bool Leaves, class In, int kV>
KS_ITEMS_ATTR unsigned items_move(moments::KS_ITEMS_STEP_NS::Sums<L, P> (&s)[kV], unsigned on, const LaneArrays& gs,
                                  const In* x, const uint8_t* mask, const int64_t* at, int64_t j_in, int64_t j_out,
                                  typename L::M& odd, typename L::M& lost) {
    auto read = [&](int v, int64_t j) KS_ITEMS_LAMBDA { return lane_values<L, Masked>(x, mask, at + v * L::kWidth, j); };
    return items_move<L, P, moments::kNarrow<In>, Enters, Leaves>(s, on, gs, read, read, j_in, j_out, odd, lost);
}

// items_move with the values of the rows read by enter(v, j) and leave(v, j) (vector v's
// lanes at row j, as lane_values; Narrow: read from float32 values).
template <class L, int P, bool Narrow, bool Enters, bool Leaves, class Enter, class Leave, int kV>
KS_ITEMS_ATTR unsigned items_move(moments::KS_ITEMS_STEP_NS::Sums<L, P> (&s)[kV], unsigned on, const LaneArrays& gs,
                                  Enter&& enter, Leave&& leave, int64_t j_in, int64_t j_out, typename L::M& odd,
                                  typename L::M& lost) {
    constexpr int kW = L::kWidth;
    const typename L::V nan = L::splat(kNaN);
    unsigned kept = 0;
    each_vector(
        [&](auto v) KS_ITEMS_LAMBDA {
            const typename L::V a = Enters ? enter(v, j_in) : nan;
            const typename L::V b = Leaves ? leave(v, j_out) : nan;
            const int r = on >> v & 1
                              ? moments::KS_ITEMS_STEP_NS::scale_step(s[v], gs, v * kW, a, b, odd, lost)
                              : moments::KS_ITEMS_STEP_NS::enter_leave<Narrow, true>(s[v], a, b, odd, lost);
            kept |= static_cast<unsigned>(r < 0) << v;
        },
        std::make_integer_sequence<int, kV>{});
    return kept;
}

// The values of W groups side by side over the windows w, as lanes of L (W a multiple of
// its width): lane k's rows from at[k] on, its values there too. The sums stay in the
// lanes' registers from step to step, stepped by the lane kernels' step (enter_leave) and
// finished by it (value) where run_grid's fused step finishes them; the windows move
// as run_grid moves them, and the lanes are recounted and finished as run_grid does
// it. Lanes past the groups repeat the last group: they write the values it writes.
// Where an entering value is kept out of the sums (an infinity or outside the band) the
// pass stops: float64 values go on at the lanes' own scales (ItemsEnd::scales) from the
// mark it leaves, the step that met the value (or the first of its eight steps) with the
// window and sums before it; float32 ones (infinities) go to another way of running the
// batch (ItemsEnd::lanes), which writes every value again.
// The scales stay out of this loop, which runs nearly every batch: their state and
// branches cost the usual step its registers.
// from_mark: the pass goes on from the step the mark holds, with its window and sums.
template <class L, int W, int P, StepStat S, bool Masked, class In>
KS_ITEMS_ATTR ItemsEnd items_pass(Stat stat, const StepBounds& w, const In* x, const uint8_t* mask, float* out,
                                  const int64_t* at, int n, int64_t len, ItemsMark& mark, bool from_mark) {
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
    for (int v = 0; v < kV; ++v) s[v] = Sums::at(from_mark ? mark.g() : g, v * kW);
    const V nan = L::splat(kNaN), zero = L::splat(0);
    int64_t in_lo = from_mark ? mark.in_lo : w.first, in_hi = from_mark ? mark.in_hi : w.first;
    const int64_t timed = w.timed;
    // The pass stops before step i, the window the rows [lo, hi) and the sums those of
    // kept: the mark is where the pass at the lanes' scales goes on from.
    auto stop_at = [&](int64_t i, int64_t lo, int64_t hi, const Sums (&kept)[kV]) KS_ITEMS_LAMBDA {
        for (int v = 0; v < kV; ++v) {
            kept[v].put_count(mark.g(), v * kW);
            kept[v].put_sums(mark.g(), v * kW);
        }
        mark.i = i;
        mark.in_lo = lo;
        mark.in_hi = hi;
        return kNarrow ? ItemsEnd::lanes : ItemsEnd::scales;
    };
    // Eight steps at once, where each moves every window one row on, or grows it by one
    // row (the usual steps of a window of a fixed count of rows, and of one from the
    // group's start): each lane's eight rows in, out and its own read by a load or two and
    // written by a store or two (L::rows), not one row a step. The steps are those below, step
    // for step; where one of them would leave the usual step (a lane that may need a
    // recount), the sums go back to where the eight began and the steps are taken one at a
    // time, which write every value of theirs again; where a value is kept out of the
    // sums, the pass stops before the first of them (odd).
    constexpr bool kBlocks = !Masked;
    int64_t no_block_before = 0;
    auto eight_steps = [&](int64_t i0, bool& stops) KS_ITEMS_LAMBDA {
        if (i0 + 8 > timed || in_lo > in_hi) return false;
        const bool moves = w.lo[i0] == in_lo + 1;  // else the window grows
        // Four lanes step windows that grow (the longer step: no row leaves) faster one
        // step at a time than eight at once, as measured on an AVX2 machine; the
        // eight-lane pass takes both kinds of window eight steps at once.
        if (kW < 8 && !moves) return false;
        for (int t = 0; t < 8; ++t)
            if (w.end[i0 + t] != in_hi + t + 1 || w.lo[i0 + t] != in_lo + (moves ? t + 1 : 0)) return false;
        if constexpr (kBlocks) {
            // The steps go vector by vector within each step, as the steps one at a time
            // do: the vectors' sums are stepped side by side, each step waiting on its
            // own vector's last one only.
            Sums keep[kV];
            typename L::M odd{}, lost{};
            V a[kV][8], b[kV][8], own[kV][8], vals[kV][8];
            for (int v = 0; v < kV; ++v) {
                keep[v] = s[v];
                L::rows(x, at + v * kW, in_hi, a[v]);
                if (moves)
                    L::rows(x, at + v * kW, in_lo, b[v]);
                else
                    std::fill(b[v], b[v] + 8, nan);
                if (S == kStepZscore) L::rows(x, at + v * kW, i0, own[v]);
            }
            for (int t = 0; t < 8; ++t)
                for (int v = 0; v < kV; ++v) {
                    moments::KS_ITEMS_STEP_NS::enter_leave<kNarrow>(s[v], a[v][t], b[v][t], odd, lost);
                    vals[v][t] = moments::KS_ITEMS_STEP_NS::value<S>(s[v], S == kStepZscore ? own[v][t] : zero, by_count);
                }
            for (int v = 0; v < kV; ++v) L::put_rows(out, at + v * kW, i0, vals[v], std::clamp(n - v * kW, 0, kW));
            if (L::any(odd) || L::any(lost)) {
                for (int v = 0; v < kV; ++v) s[v] = keep[v];
                stops = L::any(odd);
                if (stops) stop_at(i0, in_lo, in_hi, keep);
                return false;
            }
            in_hi += 8;
            in_lo += moves ? 8 : 0;
            return true;
        }
        return false;
    };
    for (int64_t i = from_mark ? mark.i : 0; i < len; ++i) {
        if (i >= timed) {
            finish_item_lanes<P>(stat, g, x, at, i, 0, W, true, res);
            for (int k = 0; k < n; ++k) out[at[k] + i] = res[k];
            continue;
        }
        if ((i & (kItemAheadEvery - 1)) == 0) {  // each lane a stream of its own: asked for ahead
            for (int k = 0; k < W; ++k) {
                __builtin_prefetch(x + at[k] + in_hi + kItemAhead, 0, 3);
                __builtin_prefetch(out + at[k] + i + kItemAhead, 1, 3);
            }
        }
        if constexpr (kBlocks) {
            if ((i & 7) == 0 && i >= no_block_before) {
                bool stops = false;
                if (eight_steps(i, stops)) {
                    i += 7;
                    continue;
                }
                if (stops) return kNarrow ? ItemsEnd::lanes : ItemsEnd::scales;
                no_block_before = i + 8;  // stepped one at a time below
            }
        }
        const int64_t lo = w.lo[i], end = w.end[i];
        const int64_t lo_before = in_lo, hi_before = in_hi;
        Sums before[kV];
        for (int v = 0; v < kV; ++v) before[v] = s[v];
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
        if (L::any(odd)) return stop_at(i, lo_before, hi_before, before);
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
                count_recounted(in_hi - in_lo);
                const Lane r = Lane::at(o);
                r.put_count(g, k);
                r.put_sums(g, k);
            }
            if (recount || !fused) finish_item_lanes<P>(stat, g, x, at, i, k, k + 1, false, res);
        }
        for (int v = 0; v < kV; ++v) s[v] = Sums::at(g, v * kW);
        for (int k = 0; k < n; ++k) out[at[k] + i] = res[k];
    }
    return ItemsEnd::done;
}

// What items_scaled_pass keeps for the steps it takes out of its loop (KS_ITEMS_ASIDE):
// the window before the step (the rows [in_lo, in_hi)), the lanes' scales (sc, and g with
// them: gs) and the vectors stepping at them (on, a bit each). While such a step runs,
// the sums of the lanes are in g, the mark's arrays; the loop keeps them in registers,
// and its state in locals that no such step can see, so that its stores leave them there.
template <class L, int W, int P, StepStat S, bool Masked, class In>
struct ScaledItems {
    using V = typename L::V;
    using M = typename L::M;
    using Sums = moments::KS_ITEMS_STEP_NS::Sums<L, P>;
    static constexpr int kW = L::kWidth, kV = W / kW;

    Stat stat;
    const StepBounds& w;
    const In* x;
    const uint8_t* mask;
    float* out;
    const int64_t* at;
    int n;
    LaneArrays g;  // n, c, s1, s2, peak2 of each lane
    int64_t in_lo, in_hi;
    LaneScales& sc;
    LaneArrays gs;
    unsigned on = 0;
    // Lanes (a bit each) that the step's moves left for a look of their own: apart, those
    // stepped one at a time (their values finished one at a time too), and look, those the
    // moves found may need a settle; finish_apart takes both and clears them.
    unsigned apart = 0, look = 0;
    alignas(64) float res[W];

    ScaledItems(Stat stat_, const StepBounds& w_, const In* x_, const uint8_t* mask_, float* out_,
                const int64_t* at_, int n_, ItemsMark& m)
        : stat(stat_), w(w_), x(x_), mask(mask_), out(out_), at(at_), n(n_), g(m.g()), in_lo(m.in_lo),
          in_hi(m.in_hi), sc(m.scales) {
        sc.reset(W);
        gs = sc.with(g, 0, 0, kW);
    }

    // The sums s into g, and back (each_vector: s stays in registers where it lives).
    KS_ITEMS_ATTR void put(const Sums (&s)[kV]) const {
        each_vector(
            [&](auto v) KS_ITEMS_LAMBDA {
                s[v].put_count(g, v * kW);
                s[v].put_sums(g, v * kW);
            },
            std::make_integer_sequence<int, kV>{});
    }
    KS_ITEMS_ATTR void load(Sums (&s)[kV]) const {
        each_vector([&](auto v) KS_ITEMS_LAMBDA { s[v] = Sums::at(g, v * kW); }, std::make_integer_sequence<int, kV>{});
    }

    // The lanes of vector v (a bit each, as lanes of the pass) where m holds.
    KS_ITEMS_ATTR static unsigned lanes_of(M m, int v) {
        return moments::KS_ITEMS_STEP_NS::mask_bits<L>(m) << (v * kW);
    }
    // The lanes of every vector at the places where m, gathered over the vectors, holds.
    KS_ITEMS_ATTR static unsigned spread(M m) {
        const unsigned first = lanes_of(m, 0);
        unsigned r = 0;
        for (int v = 0; v < kV; ++v) r |= first << (v * kW);
        return r;
    }

    // A move's rare events: in each vector it kept (a bit each), the lanes a rare event
    // may touch (a value outside the band entering, or any value entering a scaled lane)
    // stepped one at a time as Moments<P> steps them, and the others by the vector's own
    // step, which then meets no rare event (its values and sums the same bits lane for
    // lane): row j_in enters, its window the rows [w_lo, j_in) before, and j_out leaves
    // (-1: none).
    KS_ITEMS_ASIDE void take_kept(unsigned kept, int64_t j_in, int64_t j_out, int64_t w_lo) {
        const V nan = L::splat(kNaN), zero = L::splat(0);
        for (int v = 0; v < kV; ++v) {
            if (!(kept >> v & 1)) continue;
            const int l = v * kW;
            const V a = j_in >= 0 ? lane_values<L, Masked>(x, mask, at + l, j_in) : nan;
            const V b = j_out >= 0 ? lane_values<L, Masked>(x, mask, at + l, j_out) : nan;
            alignas(64) double scaled[kW];
            for (int k = 0; k < kW; ++k) scaled[k] = sc.on[l + k];
            const M valid = L::eq(a, a);
            const M rare = L::either(L::but(valid, moments::KS_ITEMS_STEP_NS::in_band<L>(a)),
                                     L::both(valid, L::gt(L::load(scaled), zero)));
            const V a_rest = L::sel(rare, nan, a), b_rest = L::sel(rare, nan, b);
            Sums s = Sums::at(g, l);
            M odd{}, lost{};
            LaneArrays gi = gs;
            gi.step.at = static_cast<double>(j_in);
            gi.step.lo = static_cast<double>(j_out >= 0 ? j_out + 1 : w_lo);
            if (on >> v & 1)
                moments::KS_ITEMS_STEP_NS::scale_step(s, gi, l, a_rest, b_rest, odd, lost);
            else
                moments::KS_ITEMS_STEP_NS::enter_leave<false, true>(s, a_rest, b_rest, odd, lost);
            s.put_count(g, l);
            s.put_sums(g, l);
            const unsigned one_by_one = lanes_of(rare, v);
            apart |= one_by_one;
            look |= one_by_one | lanes_of(lost, v);
            for (int k = l; k < l + kW; ++k)
                if (one_by_one >> k & 1) step_item_lanes<P, Masked>(sc, g, x, mask, at, k, k + 1, j_in, j_out, w_lo);
        }
        on = vectors_on(sc, kW, kV);
    }

    // The values of step i once its rows moved: the settles of run_grid, then the values.
    // fused: one move took the rows, and the values are value()'s, as in run_grid's fused
    // step, but those of the lanes stepped apart and of those a settle changed; only the
    // lanes flagged (a bit each), or left for a look by the move, may need a settle. Else
    // every lane is settled and finished apart.
    KS_ITEMS_ASIDE void finish_apart(int64_t i, bool fused, unsigned flagged) {
        const LaneArrays by_count{};  // the count's part of skew and kurt: not of these statistics
        const V zero = L::splat(0);
        flagged |= look;
        if (fused)
            for (int v = 0; v < kV; ++v) {
                const Sums s = Sums::at(g, v * kW);
                const V own = S == kStepZscore ? lane_values<L, false>(x, mask, at + v * kW, i) : zero;
                alignas(64) double d[kW];
                L::store(d, on >> v & 1 ? scaled_value<S>(s, own, by_count, gs, v * kW)
                                        : moments::KS_ITEMS_STEP_NS::value<S>(s, own, by_count));
                for (int k = 0; k < kW; ++k) res[v * kW + k] = static_cast<float>(d[k]);
            }
        for (int k = 0; k < W; ++k) {
            if (fused && !(flagged >> k & 1)) continue;
            if (settle_item_lane<P, Masked>(&sc, g, x, mask, at, k, in_lo, in_hi) || !fused || (apart >> k & 1))
                finish_item_lanes<P>(stat, g, x, at, i, k, k + 1, false, res, sc.x.k.data());
        }
        apart = look = 0;
        on = vectors_on(sc, kW, kV);
        for (int k = 0; k < n; ++k) out[at[k] + i] = res[k];
    }

    // Step i, its rows moved one at a time (where no single move takes them). False where
    // an entering value is an infinity.
    KS_ITEMS_ASIDE bool step_rows(int64_t i) {
        Sums s[kV];
        load(s);
        const int64_t lo = w.lo[i], end = w.end[i];
        M odd{}, lost{};
        auto take = [&](unsigned k, int64_t j_in, int64_t j_out, int64_t w_lo) KS_ITEMS_LAMBDA {
            if (k == 0) return;
            put(s);
            take_kept(k, j_in, j_out, w_lo);
            load(s);
        };
        for (; in_hi < end; ++in_hi) {
            gs.step.at = static_cast<double>(in_hi);
            gs.step.lo = static_cast<double>(in_lo);
            const unsigned k = items_move<L, P, Masked, true, false>(s, on, gs, x, mask, at, in_hi, -1, odd, lost);
            if (L::any(odd)) return false;
            take(k, in_hi, -1, in_lo);
        }
        for (; in_lo < lo; ++in_lo) {
            gs.step.at = static_cast<double>(in_lo);
            gs.step.lo = static_cast<double>(in_lo + 1);
            take(items_move<L, P, Masked, false, true>(s, on, gs, x, mask, at, -1, in_lo, odd, lost), -1, in_lo,
                 in_lo);
        }
        put(s);
        finish_apart(i, false, ~0u);
        return true;
    }
};

// items_pass of float64 values from the step the mark m holds on, where it stopped at a
// value outside the band. A lane whose window holds such a value keeps its sums at a
// scale of its own (sc, as the grid lanes keep theirs): the vectors holding such a lane
// step at their lanes' scales (scale_step), and a vector meeting a rare event (a lane's
// first such value, a raise, a value entering an empty window) is stepped lane by lane
// in the order of Moments<P>. The loop takes the steps of one move whose lanes need no
// look of their own; the others it hands to ScaledItems. ItemsEnd::lanes where an
// entering value is an infinity: the caller then runs the batch another way, which writes
// every value again. Once no lane is scaled any more, after one was, the pass hands the
// batch back to items_pass from the mark it leaves (ItemsEnd::back): the usual steps take
// the stretches between the lanes' values outside the band.
template <class L, int W, int P, StepStat S, bool Masked, class In>
KS_ITEMS_ATTR ItemsEnd items_scaled_pass(Stat stat, const StepBounds& w, const In* x, const uint8_t* mask, float* out,
                                         const int64_t* at, int n, int64_t len, ItemsMark& m) {
    using Pass = ScaledItems<L, W, P, S, Masked, In>;
    using V = typename L::V;
    constexpr int kW = L::kWidth, kV = W / kW;
    static_assert(!moments::kNarrow<In>, "float32 values all lie within the band but infinities");
    Pass p(stat, w, x, mask, out, at, n, m);
    const LaneArrays by_count{};  // the count's part of skew and kurt: not of these statistics
    const LaneArrays gs = p.gs;
    const V zero = L::splat(0);
    const int64_t timed = w.timed, *const w_lo = w.lo.data(), *const w_end = w.end.data();
    int64_t in_lo = p.in_lo, in_hi = p.in_hi;
    unsigned on = 0;
    bool met = false;  // a lane was scaled
    const int64_t stop = std::min(len, timed);
    typename Pass::Sums s[kV];
    p.load(s);
    LaneRows<L, kV, Masked, In> rows_in{x, mask, at, len}, rows_out{x, mask, at, len};
    LaneRows<L, kV, false, In> rows_own{x, nullptr, at, len};  // a row's own value, masked or not
    auto enter = [&](int v, int64_t j) KS_ITEMS_LAMBDA { return rows_in.read(v, j); };
    auto leave = [&](int v, int64_t j) KS_ITEMS_LAMBDA { return rows_out.read(v, j); };
    // The values of the loop's steps [held_from, held_from + held), each vector's in vals:
    // written eight rows a lane at a time (L::put_rows) once eight are held, not a scatter
    // of a row a lane at every step; fewer before a step taken aside and where the loop
    // ends, one step at a time.
    constexpr bool kHolds = kW == 8;
    V vals[kHolds ? kV : 1][8];
    int64_t held_from = 0;
    int held = 0;
    auto write_held = [&]() KS_ITEMS_LAMBDA {
        if constexpr (kHolds) {
            for (int v = 0; v < kV; ++v) {
                if (held == 8) {
                    L::put_rows(out, at + v * kW, held_from, vals[v], std::clamp(n - v * kW, 0, kW));
                    continue;
                }
                for (int t = 0; t < held; ++t) L::scatter(out, at + v * kW, held_from + t, vals[v][t]);
            }
            held = 0;
        }
    };
    // A step taken aside: the sums and the window go to p and come back from it.
    auto aside = [&](auto&& step) KS_ITEMS_LAMBDA {
        write_held();
        p.put(s);
        p.in_lo = in_lo;
        p.in_hi = in_hi;
        const bool ok = step();
        p.load(s);
        in_lo = p.in_lo;
        in_hi = p.in_hi;
        on = p.on;
        met = met || on != 0;
        return ok;
    };
    // Whether the batch goes back to items_pass before step next: no lane is scaled, one
    // was, and a step before the untimed ones is left. The mark then holds where it stands.
    // Where items_pass takes eight steps at once, it goes back at their first (the steps
    // between, at scale 1, cost here what they cost there; one at a time there, more).
    auto back = [&](int64_t next) KS_ITEMS_LAMBDA {
        if (on != 0 || !met || next >= stop || (!Masked && (next & 7) != 0)) return false;
        write_held();
        p.put(s);
        m.i = next;
        m.in_lo = in_lo;
        m.in_hi = in_hi;
        return true;
    };
    // The steps past the timed ones come after the loop: their call would hold the sums
    // across it, which then live on the stack.
    for (int64_t i = m.i; i < stop; ++i) {
        if ((i & (kItemAheadEvery - 1)) == 0)  // each lane a stream of its own: asked for ahead
            for (int k = 0; k < W; ++k) {
                __builtin_prefetch(x + at[k] + in_hi + kItemAhead, 0, 3);
                __builtin_prefetch(out + at[k] + i + kItemAhead, 1, 3);
            }
        const int64_t lo = w_lo[i], end = w_end[i];
        const bool slides = end == in_hi + 1 && lo == in_lo + 1 && in_lo < in_hi + 1;  // one row in, one out
        if (!slides && !(end == in_hi + 1 && lo == in_lo)) {  // not one row in, none out (the window grows)
            if (!aside([&]() KS_ITEMS_LAMBDA { return p.step_rows(i); })) return ItemsEnd::lanes;
            if (back(i + 1)) return ItemsEnd::back;
            continue;
        }
        typename L::M odd{}, lost{};
        const int64_t j_in = in_hi, j_out = slides ? in_lo : -1, before = in_lo;
        LaneArrays gi = gs;
        gi.step.at = static_cast<double>(j_in);
        gi.step.lo = static_cast<double>(slides ? in_lo + 1 : in_lo);
        unsigned kept = 0;
        // The move and, where no lane needs a look of its own, the values. on_c: the vectors
        // stepping at their lanes' scales, a constant where the loop is built for it, so
        // that each such loop steps its vectors with no branch between them.
        auto fused = [&](auto on_c) KS_ITEMS_LAMBDA {
            const unsigned on_v = on_c;
            kept = slides ? items_move<L, P, false, true, true>(s, on_v, gi, enter, leave, j_in, j_out, odd, lost)
                          : items_move<L, P, false, true, false>(s, on_v, gi, enter, leave, j_in, -1, odd, lost);
            if (__builtin_expect(kept != 0 || L::any(odd) || L::any(lost), 0)) return false;
            if (held == 0) held_from = i;
            each_vector(
                [&](auto v) KS_ITEMS_LAMBDA {
                    const V own = S == kStepZscore ? rows_own.read(v, i) : zero;
                    const V value = on_v >> v & 1 ? scaled_value<S>(s[v], own, by_count, gs, v * kW)
                                                  : moments::KS_ITEMS_STEP_NS::value<S>(s[v], own, by_count);
                    if constexpr (kHolds)
                        vals[v][held] = value;
                    else
                        L::scatter(out, at + v * kW, i, value);
                },
                std::make_integer_sequence<int, kV>{});
            if (kHolds && ++held == 8) write_held();
            return true;
        };
        bool done;
        if constexpr (kV == 2) {
            switch (on) {
                case 0: done = fused(std::integral_constant<unsigned, 0>{}); break;
                case 1: done = fused(std::integral_constant<unsigned, 1>{}); break;
                case 2: done = fused(std::integral_constant<unsigned, 2>{}); break;
                default: done = fused(std::integral_constant<unsigned, 3>{}); break;
            }
        } else {
            done = on == 0 ? fused(std::integral_constant<unsigned, 0>{}) : fused(on);
        }
        if (L::any(odd)) return ItemsEnd::lanes;
        ++in_hi;
        in_lo += slides;
        if (done) {
            if (on == 0 && back(i + 1)) return ItemsEnd::back;
            continue;
        }
        aside([&]() KS_ITEMS_LAMBDA {
            if (kept != 0) p.take_kept(kept, j_in, j_out, before);
            p.finish_apart(i, true, Pass::spread(lost));
            return true;
        });
        if (back(i + 1)) return ItemsEnd::back;
    }
    write_held();
    for (int64_t i = std::max(m.i, timed); i < len; ++i) {
        finish_item_lanes<P>(stat, p.g, x, at, i, 0, W, true, p.res);
        for (int k = 0; k < n; ++k) out[at[k] + i] = p.res[k];
    }
    return ItemsEnd::done;
}

// The groups whose first rows are rows[0 .. n) (len rows each, sharing the times of w)
// through items_pass, kItemLanes at a time; scaled(at, n, mark) takes a batch of float64
// values on from where items_pass stopped at a value outside the band (items_scaled_pass,
// kept out of line by the caller), and hands it back to items_pass where it ends so.
template <class L, int P, StepStat S, bool Masked, class In, class Scaled>
KS_ITEMS_ATTR bool items_run(Stat stat, const StepBounds& w, const In* x, const uint8_t* mask, float* out,
                             const int64_t* rows, int64_t n, int64_t len, const Scaled& scaled) {
    constexpr int W = kItemLanes;
    alignas(64) int64_t at[W];
    ItemsMark mark;
    for (int64_t l = 0; l < n; l += W) {
        const int k_n = static_cast<int>(std::min<int64_t>(W, n - l));
        for (int k = 0; k < W; ++k) at[k] = rows[l + std::min(k, k_n - 1)];
        for (bool from_mark = false;; from_mark = true) {
            ItemsEnd end = items_pass<L, W, P, S, Masked>(stat, w, x, mask, out, at, k_n, len, mark, from_mark);
            if (end == ItemsEnd::scales) end = scaled(at, k_n, mark);
            if (end == ItemsEnd::lanes) return false;
            if (end == ItemsEnd::done) break;
        }
    }
    return true;
}
