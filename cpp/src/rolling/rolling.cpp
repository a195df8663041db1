// Rolling-window statistics: the driver. run_all takes the batches of the plan
// (plan.hpp) on the pool and runs each on the path the route gave it: the tile
// (tiles.hpp), the grid and its ring or gathered rows (grid.hpp), or one pass per group
// (per_item.hpp), each over a window policy (policies.hpp).
#include "kestrova/rolling/rolling.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestrova/grouping.hpp"
#include "kestrova/names.hpp"
#include "kestrova/pool.hpp"
#include "kestrova/rolling/grid_order.hpp"
#include "kestrova/rolling/in_place.hpp"
#include "kestrova/rolling/route.hpp"

#include "grid.hpp"
#include "per_item.hpp"
#include "plan.hpp"
#include "plan_route.hpp"
#include "policies.hpp"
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
    switch (bt.path) {
        case Path::gathered:
        case Path::moved:
            if (run_gathered(plan, w, bt, sc.gathered, lane_feed, grid_batch, out)) break;
            // Groups lying in place that are no grid of shared times are read where they lie.
            took = Path::in_place;
            if (plan.may_read_in_place(bt.g0) &&
                run_in_place<Policy>(stat, plan, w, bt, own_needed, make, sc.in_place, sc.snaps, out))
                break;
            return false;
        case Path::per_item:  // taken apart by run_all
        case Path::in_place:
            if (bt.named) {  // lanes of an in-place run, as the gathered ones that lie in place
                took = Path::in_place_lanes;
                if (run_gathered(plan, w, bt, sc.gathered, lane_feed, grid_batch, out)) break;
                took = Path::in_place;
                if (plan.may_read_in_place(bt.g0) &&
                    run_in_place<Policy>(stat, plan, w, bt, own_needed, make, sc.in_place, sc.snaps, out))
                    break;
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
            struct Count {  // the chunk's paths, counted once it is left (by a throw too)
                std::array<int64_t, kPaths>& taken;
                ~Count() { count_paths(taken); }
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
                if (run_path<Policy>(stat, plan, w, bt, own_needed, try_grid, make, sc, taken, out)) continue;
                ++taken[static_cast<int>(bt.piece ? Path::piece : Path::tile)];
                run_tile<Policy>(stat, plan, w, bt, own_needed, make, sc.tile, sc.snaps, out);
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

template <class T>
void compute_any(Stat stat, const TableT<T>& s, const TableT<T>* q, const int64_t* source_group, const Window& w,
                 float* out) {
    const Plan<T> plan(s, q, source_group, w);
    const bool own_needed = needs_own_value(stat);
    if (own_needed && q) throw std::logic_error("own values need queries laid out as the source");
    check_other_source_groups(plan);
    using S = SourceT<T>;
    using Q = QueriesT<T>;
    switch (stat_state(stat)) {  // the window state the statistic is finished from
        case StatState::moments2:
            return run_all<Moments<2>>(stat, plan, w, out, own_needed, [](const S& a, const Q&) { return Moments<2>(a); });
        case StatState::moments3:
            return run_all<Moments<3>>(stat, plan, w, out, own_needed, [](const S& a, const Q&) { return Moments<3>(a); });
        case StatState::moments4:
            return run_all<Moments<4>>(stat, plan, w, out, own_needed, [](const S& a, const Q&) { return Moments<4>(a); });
        case StatState::counts:
            return run_all<Counts>(stat, plan, w, out, own_needed, [](const S& a, const Q&) { return Counts(a); });
        case StatState::minimum:
            return run_all<Extreme<false>>(stat, plan, w, out, own_needed,
                                           [](const S& a, const Q&) { return Extreme<false>(a); });
        case StatState::maximum:
            return run_all<Extreme<true>>(stat, plan, w, out, own_needed,
                                          [](const S& a, const Q&) { return Extreme<true>(a); });
        case StatState::order:
            return run_all<OrderStat>(stat, plan, w, out, own_needed, [stat](const S& a, const Q& b) {
                return OrderStat(a, b, needs_own_value(stat));
            });
        case StatState::comoments:
            return run_all<CoMoments>(stat, plan, w, out, own_needed, [](const S& a, const Q&) { return CoMoments(a); });
    }
}

}  // namespace

std::vector<int64_t> grid_runs(const TableT<double>& tab) { return grid_time_runs(tab, kTileRows, kGridMinLanes); }
std::vector<int64_t> grid_runs(const TableT<int64_t>& tab) { return grid_time_runs(tab, kTileRows, kGridMinLanes); }
int64_t grid_max_rows() { return kTileRows; }
int64_t grid_min_lanes() { return kGridMinLanes; }
std::vector<int64_t> shared_runs(const TableT<double>& tab) { return shared_time_runs(tab, kTileRows); }
std::vector<int64_t> shared_runs(const TableT<int64_t>& tab) { return shared_time_runs(tab, kTileRows); }

namespace {
// Each group's order is read once to tell whether it lies in place; group g then links
// to group g - 1 when both do, with one length and the same time and validity at every
// step (NaN times never match, as in the shared runs), the times compared where the rows
// lie, in row order. A run ends at every group that lies elsewhere or does not link.
template <class T>
std::vector<int64_t> in_place_runs_of(const TableT<T>& tab) {
    const int64_t n_groups = tab.n_groups;
    const int64_t* off = tab.offsets;
    const uint8_t* v = tab.t.valid;
    std::vector<uint8_t> lies(std::max<int64_t>(1, n_groups), 0), link(std::max<int64_t>(1, n_groups), 0);
    const int64_t per_group = std::max<int64_t>(1, tab.n_rows / std::max<int64_t>(1, n_groups));
    const int64_t grain = std::max<int64_t>(1, (int64_t(1) << 16) / per_group);
    auto links = [&](const auto* t) {
        parallel_for(
            0, n_groups,
            [&](int64_t g0, int64_t g1) {
                for (int64_t g = g0; g < g1; ++g)
                    lies[g] = group_may_lie_in_place(tab.order, off, g) &&
                              positions_in_place(tab.order, tab.n_rows, off[g], off[g + 1]);
            },
            grain);
        parallel_for(
            1, n_groups,
            [&](int64_t g0, int64_t g1) {
                for (int64_t g = g0; g < g1; ++g) {
                    const int64_t len = off[g + 1] - off[g];
                    if (!lies[g] || !lies[g - 1] || off[g] - off[g - 1] != len) continue;
                    const int64_t a = tab.order[off[g - 1]], b = tab.order[off[g]];
                    int64_t bad = 0;
                    for (int64_t j = 0; j < len; ++j) bad += !(t[b + j] == t[a + j]);
                    if (v)
                        for (int64_t j = 0; j < len; ++j) bad += (v[b + j] != 0) != (v[a + j] != 0);
                    link[g] = bad == 0;
                }
            },
            grain);
    };
    if (std::is_same<T, double>::value || !tab.t.narrow)
        links(static_cast<const T*>(tab.t.data));
    else
        links(static_cast<const int32_t*>(tab.t.data));
    std::vector<int64_t> runs;
    for (int64_t g = 0; g < n_groups; ++g) {
        if (!lies[g]) continue;
        if (g > 0 && link[g] && !runs.empty() && runs.back() == g)
            runs.back() = g + 1;
        else {
            runs.push_back(g);
            runs.push_back(g + 1);
        }
    }
    return runs;
}
}  // namespace

std::vector<int64_t> in_place_runs(const TableT<double>& tab) { return in_place_runs_of(tab); }
std::vector<int64_t> in_place_runs(const TableT<int64_t>& tab) { return in_place_runs_of(tab); }

void check_grid_runs(const int64_t* runs, int64_t n_runs, int64_t n_groups, const char* what) {
    int64_t end = 0;
    for (int64_t r = 0; r < n_runs; ++r) {
        const int64_t a = runs[2 * r], b = runs[2 * r + 1];
        if (a < end || b <= a || b > n_groups)
            throw std::invalid_argument(std::string(what) +
                                        ": expected ascending, disjoint runs of groups [g0, g1) within the groups");
        end = b;
    }
}

Stat parse_stat(const std::string& name) {
    Stat stat;
    if (!find_stat(name, stat)) throw UnknownName("rolling statistic", name);
    return stat;
}

int64_t take_recounted_rows() { return g_recounted.exchange(0, std::memory_order_relaxed); }

void check_offsets(const int64_t* offsets, int64_t n_groups, int64_t n, const char* what) {
    check_group_offsets(offsets, n_groups, n, what);
}

void compute(Stat stat, const TableT<double>& source, const TableT<double>* queries, const int64_t* source_group,
             const Window& window, float* out) {
    compute_any(stat, source, queries, source_group, window, out);
}

void compute(Stat stat, const TableT<int64_t>& source, const TableT<int64_t>* queries,
             const int64_t* source_group, const Window& window, float* out) {
    compute_any(stat, source, queries, source_group, window, out);
}

}  // namespace rolling
}  // namespace kestrova
