// The paths a batch of a rolling statistic can take, the switch that forces one (for
// tests), and the count of batches each path took.
//
// Every path runs the same window arithmetic over the same values in the same order, so
// every path gives the same bits; they differ only in how a batch's rows are reached:
//   tile      read through the order into a tile that stays in the core's cache
//   piece     a group longer than a tile, in pieces of about a tile (a tile each)
//   grid      groups of one length whose rows sit side by side at every step (a panel
//             stored time-major): every lane at each step, in place
//   gathered  groups of one length that share their times wherever their rows lie:
//             their rows gathered step-major, then run as a grid
//   in_place  groups whose rows already lie side by side in time order (a panel stored
//             item by item): read where they lie, one group at a time; the groups of
//             one of the table's in-place runs (sharing their times) as lanes, fed to
//             the lane kernels a few steps at a time through a ring (LaneFeed in
//             lane_feed.hpp) where their values are float32 or float64, counted apart as
//             in_place_lanes (a count only: forcing in_place forces both)
//   moved     the rows of the shared runs moved step-major once for the whole column
//             beforehand (RollMoves), then taken as gathered batches
//   per_item  the groups of one of the table's in-place runs, each read and written
//             where it lies in one pass of its own (run_per_item in per_item.hpp: the
//             statistics finished by the usual moment step), a few groups side by side
// The batch planner (Plan::route in plan_route.hpp) decides the path of each batch; a batch
// whose path turns out not to serve it (a grid that is none, values the lane sums cannot
// take) is read into a tile, which serves every batch (run_path, run_tile).
//
// A new path takes a name here, its clause in Plan::route_groups (in its order of
// preference, behind path_allowed) and its case in run_path; the oracle's table of
// forced paths (tests/test_rolling_oracle.py) then runs it over the layouts it serves.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kestrova {
namespace rolling {

// The paths a batch is routed to (the first kRoutes, each of which can be forced), and
// the names counted besides them.
enum class Path : int { tile = 0, piece, grid, gathered, in_place, moved, per_item, in_place_lanes };
constexpr int kRoutes = 7;
constexpr int kPaths = 8;

const char* path_name(Path p);
// The route named name (in_place_lanes is none: it is forced as in_place); false when
// none is.
bool find_path(const std::string& name, Path& p);

// The forced path: every batch that path can serve takes it, and the others the path
// they take unforced but for the paths that compete with it (the in-place, gathered and
// grid batches of other groups, and the moves, are left out), so that one differential
// test runs a path over every layout it serves. false: none forced.
bool forced_path(Path& p);
void force_path(const Path* p);  // null: none

// Whether the route may take path p: nothing forced, or p forced. Tiles and pieces
// serve every batch and stay allowed; moved runs are taken as gathered batches.
bool path_allowed(Path p);

// What a roll keeps beside its time order, decided once per order (roll_plan):
//   leave_out_shared  whether the groups lying in place (rows_in_place of n_rows) are
//                     enough to leave out the shared runs, which are then neither moved
//                     nor gathered: half the rows (any with the in-place switch at
//                     'always' or the in-place or per-item path forced; none with the switch at
//                     'never' or another path forced)
//   moves_pay         whether moving the rows of shared runs holding `rows` of n_rows
//                     pays (at least share of the table; any where the moved path is
//                     forced); asked again of the rows the plan does move
bool leave_out_shared(int64_t rows_in_place, int64_t n_rows);
bool moves_pay(int64_t rows, int64_t n_rows, double share);

// Batches each path took since the counts were last taken (taken[p] added by the runs).
void count_paths(const std::array<int64_t, kPaths>& taken);
std::array<int64_t, kPaths> take_path_counts();

// Rows the window drivers counted afresh (recounts, and the windows read to take up a
// scale), added by count_recounted to the thread's own count, which pass_recounted adds
// to the total once a chunk of batches is left, and taken since the last call by
// take_recounted_rows: the work of the moment sums per row stays bounded whatever the
// values (for tests).
void count_recounted(int64_t rows);
void pass_recounted();
int64_t take_recounted_rows();

// Steps of grid batches of moments holding a scaled lane, by whether every vector
// stepped at its lanes' scales (crowded) or only those holding one; counted and passed as
// the recounted rows are, and taken since the last call by take_scaled_steps (for tests).
void count_scaled_steps(bool crowded);
std::array<int64_t, 2> take_scaled_steps();  // {crowded, the others}

}  // namespace rolling
}  // namespace kestrova
