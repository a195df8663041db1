// The driver of rolling-window statistics over one window state: run_all takes the
// batches of the plan (plan.hpp) on the pool and runs each on the path the route gave
// it: the tile (tiles.hpp), the grid and its ring or gathered rows (grid.hpp), or one
// pass per group (per_item.hpp), each over a window policy (policies.hpp). Each state
// instantiates it in a translation unit of its own (state_drivers.hpp).
#pragma once

#include <algorithm>
#include <array>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestrova/grouping.hpp"
#include "kestrova/names.hpp"
#include "kestrova/pool.hpp"
#include "kestrova/rolling/grid_order.hpp"
#include "kestrova/rolling/in_place.hpp"
#include "kestrova/rolling/rolling.hpp"
#include "kestrova/rolling/route.hpp"

#include "grid.hpp"
#include "per_item.hpp"
#include "plan.hpp"
#include "plan_route.hpp"
#include "policies.hpp"
#include "state_drivers.hpp"
#include "tiles.hpp"
#include "window.hpp"

namespace kestrova {
namespace rolling {
namespace {

// The scratch of one thread's chunk of batches, kept from batch to batch.
template <class Policy, class T>
struct ChunkScratch {
    using Lanes = typename GridLanesOf<Policy>::type;
    static constexpr bool kGridLanes = !std::is_void<Lanes>::value;
    TileScratch tile;
    std::vector<typename Policy::Snap> snaps = std::vector<typename Policy::Snap>(kBlock);
    GridScratch<T> grid;
    std::conditional_t<kGridLanes, Lanes, int> lanes{};
    GridOrder order_grid;
    GatheredGrid<T> gathered;
    InPlaceScratch in_place;
    ItemScratch<T> items;
    LaneFeed<T> feed;
    std::vector<Batch> pieces;  // of a batch of groups longer than a tile run in pieces
};

// Runs a batch on the path the route gave it where that path serves it, and counts the
// path it took; false: the batch goes to a tile. try_grid: any batch of whole groups may
// still turn out to be a grid.
template <class Policy, class T, class Make>
bool run_path(Stat stat, const Plan<T>& plan, const Window& w, const Batch& bt, bool own_needed, bool try_grid,
              Make& make, ChunkScratch<Policy, T>& sc, std::array<int64_t, kPaths>& taken, float* out) {
    constexpr bool grid_lanes_ok = ChunkScratch<Policy, T>::kGridLanes;
    const TableT<T>& qry = plan.qry;
auto grid_batch = [&](const Plan<T>& p, const Batch& b, float* o, LaneFeed<T>* f) {
    return run_grid_batch<Policy>(stat, p, b, sc.grid, sc.lanes, sc.order_grid, o, f);
};
    Path took = bt.path;
    // Lanes lying in place are fed to the lane kernels where they lie (where the
    // statistic's kernels take a feed), the others gathered.
    LaneFeed<T>* const lane_feed = grid_lanes_ok ? &sc.feed : nullptr;
    // Groups lying in place that are no grid of shared times are read where they lie
    // (those longer than a tile in pieces, by the caller).
    auto gathered_else_in_place = [&]() {
        if (run_gathered(plan, w, bt, sc.gathered, lane_feed, grid_batch, out)) return true;
        took = Path::in_place;
        return plan.may_read_in_place(bt.g0) && plan.group_rows(qry, bt.g0) <= kTileRows &&
               run_in_place<Policy>(stat, plan, w, bt, own_needed, make, sc.in_place, sc.snaps, out);
    };
    switch (bt.path) {
        case Path::gathered:
        case Path::moved:
            if (gathered_else_in_place()) break;
            return false;
        case Path::per_item:  // taken apart by run_all
        case Path::in_place:
            if (bt.named) {  // lanes of an in-place run, as the gathered ones that lie in place
                took = Path::in_place_lanes;
                if (gathered_else_in_place()) break;
                return false;
            }
            if (run_in_place<Policy>(stat, plan, w, bt, own_needed, make, sc.in_place, sc.snaps, out)) break;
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
        case Path::in_place_lanes:  // counted, never routed
            return false;
    }
    ++taken[static_cast<int>(took)];
    return true;
}

template <class Policy, class T, class Make>
void run_all(Stat stat, const Plan<T>& plan, const Window& w, float* out, bool own_needed, Make make) {
    constexpr bool grid_order = std::is_same<Policy, Extreme<false>>::value ||
                                std::is_same<Policy, Extreme<true>>::value || std::is_same<Policy, OrderStat>::value;
    constexpr bool grid_lanes_ok = ChunkScratch<Policy, T>::kGridLanes;
    const bool items_ok = per_item_serves<Policy>(stat) && same_table_floats(plan);
    const std::vector<Batch> batches = plan.route(grid_lanes_ok, grid_order, items_ok);
    const TableT<T>& qry = plan.qry;
    // Without named grid runs, any batch of whole groups may still turn out to be a grid.
    const bool try_grid = (grid_lanes_ok || grid_order) && !qry.grid && path_allowed(Path::grid);
    const int64_t n_batches = static_cast<int64_t>(batches.size());
    const int64_t per_batch = std::max<int64_t>(1, qry.offsets[qry.n_groups] / std::max<int64_t>(1, n_batches));
    parallel_for(
        0, n_batches,
        [&](int64_t lo, int64_t hi) {
            ChunkScratch<Policy, T> sc;
            std::array<int64_t, kPaths> taken{};
            struct Count {  // the chunk's paths and recounted rows, counted once it is left (by a throw too)
                std::array<int64_t, kPaths>& taken;
                ~Count() {
                    count_paths(taken);
                    pass_recounted();
                }
            } count{taken};
            for (int64_t j = lo; j < hi; ++j) {
                if (interrupted()) return;  // Ctrl-C: parallel_for throws once the chunks are left
                Batch bt = batches[j];
                if (bt.path == Path::per_item) {
                    if (run_per_item<Policy>(stat, plan, bt, sc.items, out)) {
                        ++taken[static_cast<int>(Path::per_item)];
                        continue;
                    }
                    bt.path = Path::in_place;  // else as the lanes of its in-place run
                }
                auto run = [&](const Batch& b) {
                    if (run_path<Policy>(stat, plan, w, b, own_needed, try_grid, make, sc, taken, out)) return;
                    ++taken[static_cast<int>(b.piece ? Path::piece : Path::tile)];
                    run_tile<Policy>(stat, plan, w, b, own_needed, make, sc.tile, sc.snaps, out);
                };
                if (bt.piece || plan.group_rows(qry, bt.g0) <= kTileRows) {
                    run(bt);
                    continue;
                }
                // Groups longer than a tile that turn out to be no grid (or no lanes fed where
                // they lie): in pieces, as routed alone (of a batch of steps [s0, s1), the
                // pieces that start there).
                if (run_path<Policy>(stat, plan, w, bt, own_needed, try_grid, make, sc, taken, out)) continue;
                for (int64_t g = bt.g0; g < bt.g1; ++g) {
                    sc.pieces.clear();
                    const int64_t gb = qry.offsets[g];
                    plan.cut(g, gb, qry.offsets[g + 1], sc.pieces);
                    for (const Batch& p : sc.pieces)
                        if (bt.s1 == 0 || (p.qa - gb >= bt.s0 && p.qa - gb < bt.s1)) run(p);
                }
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

// The windows of Policy over a source (and its queries).
template <class Policy>
struct MakeWindows {
    Stat stat;
    template <class T>
    Policy operator()(const SourceT<T>& a, const QueriesT<T>&) const {
        return Policy(a);
    }
};
template <>
struct MakeWindows<OrderStat> {
    Stat stat;
    template <class T>
    OrderStat operator()(const SourceT<T>& a, const QueriesT<T>& b) const {
        return OrderStat(a, b, needs_own_value(stat));
    }
};

// The statistic over the window state of Policy.
template <class Policy, class T>
void compute_with(Stat stat, const TableT<T>& s, const TableT<T>* q, const int64_t* source_group, const Window& w,
                  float* out) {
    const Plan<T> plan(s, q, source_group, w);
    const bool own_needed = needs_own_value(stat);
    if (own_needed && q) throw std::logic_error("own values need queries laid out as the source");
    check_other_source_groups(plan);
    run_all<Policy>(stat, plan, w, out, own_needed, MakeWindows<Policy>{stat});
}

}  // namespace
}  // namespace rolling
}  // namespace kestrova

// The driver of window state STATE (state_drivers.hpp) over the windows of POLICY, for
// times of type TIME (double or int64_t).
#define KESTROVA_STATE_DRIVER_FOR(STATE, POLICY, TIME)                                                        \
    template <>                                                                                              \
    void StateDriver<StatState::STATE>::run(Stat stat, const TableT<TIME>& source, const TableT<TIME>* queries, \
                                            const int64_t* source_group, const Window& window, float* out) {  \
        compute_with<POLICY>(stat, source, queries, source_group, window, out);                              \
    }
// Both drivers of a state: one use in each state's translation unit. A state whose one unit
// would build far longer than the others (the sanitized build waits on the longest) gives
// each time type a unit of its own with KESTROVA_STATE_DRIVER_FOR.
#define KESTROVA_STATE_DRIVER(STATE, POLICY)                  \
    KESTROVA_STATE_DRIVER_FOR(STATE, POLICY, double)          \
    KESTROVA_STATE_DRIVER_FOR(STATE, POLICY, int64_t)
