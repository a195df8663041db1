// Rolling-window statistics: compute hands a statistic to the driver of its window state
// (state_drivers.hpp, run_all.hpp); beside it, the runs of groups a roll keeps with its
// order and the checks of what it is handed.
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
#include "state_drivers.hpp"
#include "tiles.hpp"
#include "window.hpp"

namespace kestrova {
namespace rolling {
namespace {

// Hands a statistic to the driver of its window state and works out which neighbouring groups can
// be rolled together. Both compute overloads end in the one switch here, with the time type
// deduced from the table, and results go straight into out. The in-place search runs two parallel
// passes over the groups, one marking groups and one linking neighbours, then a serial pass that
// folds the marks into runs. Those runs are a flat list of pairs g0, g1 with g1 excluded, the
// layout that check_grid_runs accepts.
template <class T>
void compute_any(Stat stat, const TableT<T>& s, const TableT<T>* q, const int64_t* source_group, const Window& w,
                 float* out) {
    // There is no default: a state without a case here would return with out untouched.
    switch (stat_state(stat)) {  // the window state the statistic is finished from
        case StatState::moments2:
            return StateDriver<StatState::moments2>::run(stat, s, q, source_group, w, out);
        case StatState::moments3:
            return StateDriver<StatState::moments3>::run(stat, s, q, source_group, w, out);
        case StatState::moments4:
            return StateDriver<StatState::moments4>::run(stat, s, q, source_group, w, out);
        case StatState::counts:
            return StateDriver<StatState::counts>::run(stat, s, q, source_group, w, out);
        case StatState::minimum:
            return StateDriver<StatState::minimum>::run(stat, s, q, source_group, w, out);
        case StatState::maximum:
            return StateDriver<StatState::maximum>::run(stat, s, q, source_group, w, out);
        case StatState::order:
            return StateDriver<StatState::order>::run(stat, s, q, source_group, w, out);
        case StatState::comoments:
            return StateDriver<StatState::comoments>::run(stat, s, q, source_group, w, out);
    }
}

}  // namespace

// Bounded by the same two constants that grid_max_rows and grid_min_lanes report; shared_runs
// below takes the row limit alone, with no least number of lanes.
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
    // Bytes rather than vector<bool>: chunks write neighbouring groups at the same time, and
    // packed bits would share a word.
    std::vector<uint8_t> lies(std::max<int64_t>(1, n_groups), 0), link(std::max<int64_t>(1, n_groups), 0);
    const int64_t per_group = std::max<int64_t>(1, tab.n_rows / std::max<int64_t>(1, n_groups));
    // Aims at about 65536 rows a chunk: 1,000,000 rows in 1,000 groups give 1,000 rows a group and
    // a grain of 65 groups.
    const int64_t grain = std::max<int64_t>(1, (int64_t(1) << 16) / per_group);
    auto links = [&](const auto* t) {
        // Has to finish before the next pass starts, which reads lies[g - 1] even where that group
        // fell to another chunk.
        parallel_for(
            0, n_groups,
            [&](int64_t g0, int64_t g1) {
                for (int64_t g = g0; g < g1; ++g)
                    lies[g] = group_may_lie_in_place(tab.order, off, g) &&
                              positions_in_place(tab.order, tab.n_rows, off[g], off[g + 1]);
            },
            grain);
        // Starts at 1 because group 0 has no predecessor; link[0] stays 0.
        parallel_for(
            1, n_groups,
            [&](int64_t g0, int64_t g1) {
                for (int64_t g = g0; g < g1; ++g) {
                    const int64_t len = off[g + 1] - off[g];
                    if (!lies[g] || !lies[g - 1] || off[g] - off[g - 1] != len) continue;
                    // Both groups are consecutive rows, so their first rows are enough and step j
                    // is simply a + j and b + j.
                    const int64_t a = tab.order[off[g - 1]], b = tab.order[off[g]];
                    int64_t bad = 0;
                    // Mismatches are summed without an early exit, which keeps the loop free of
                    // branches. Times count even at rows marked invalid.
                    for (int64_t j = 0; j < len; ++j) bad += !(t[b + j] == t[a + j]);
                    // Validity is compared as zero or nonzero, so two different nonzero bytes
                    // still match.
                    if (v)
                        for (int64_t j = 0; j < len; ++j) bad += (v[b + j] != 0) != (v[a + j] != 0);
                    link[g] = bad == 0;
                }
            },
            grain);
    };
    // Narrow integer times are stored as int32 and compared in that width, without a widened copy.
    if (std::is_same<T, double>::value || !tab.t.narrow)
        links(static_cast<const T*>(tab.t.data));
    else
        links(static_cast<const int32_t*>(tab.t.data));
    std::vector<int64_t> runs;
    // Serial, so runs come out ascending. With lies 1,1,0,1 and link 0,1,0,0 the result is
    // 0,2,3,4: groups 0 and 1 together, group 3 alone.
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
    // Starting from 0 also refuses a negative first group.
    int64_t end = 0;
    for (int64_t r = 0; r < n_runs; ++r) {
        const int64_t a = runs[2 * r], b = runs[2 * r + 1];
        // Runs may touch but not overlap or be empty: with 6 groups, 0,2,2,5 passes, while 0,3,2,5
        // fails because 2 lies below the previous end 3.
        if (a < end || b <= a || b > n_groups)
            throw std::invalid_argument(std::string(what) +
                                        ": expected ascending, disjoint runs of groups [g0, g1) within the groups");
        end = b;
    }
}

Stat parse_stat(const std::string& name) {
    Stat stat;
    // stat has no value until find_stat succeeds, so the throw must come before it is read.
    if (!find_stat(name, stat)) throw UnknownName("rolling statistic", name);
    return stat;
}

void check_offsets(const int64_t* offsets, int64_t n_groups, int64_t n, const char* what) {
    check_group_offsets(offsets, n_groups, n, what);
}

// A statistic that needs each row's own value must come with null queries; otherwise the driver
// throws std::logic_error.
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
