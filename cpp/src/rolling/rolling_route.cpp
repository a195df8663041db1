// The paths of a rolling batch: their names, the switch that forces one and the counts
// of the batches each took (see rolling/route.hpp).
#include "kestrova/rolling/route.hpp"

#include "kestrova/rolling/in_place.hpp"

#include <atomic>

namespace kestrova {
namespace rolling {
namespace {

const char* const kNames[kPaths] = {"tile",     "piece", "grid",     "gathered",
                                    "in_place", "moved", "per_item", "in_place_lanes"};

std::atomic<int> g_forced{-1};
std::atomic<int64_t> g_taken[kPaths];
std::atomic<int64_t> g_recounted{0};
// This thread's recounted rows, added to g_recounted once its chunk of batches is left: a
// locked add at every settle would wait there for the rows the settle reads, and the
// threads would share its line.
thread_local int64_t t_recounted = 0;
std::atomic<int64_t> g_scaled_steps[2];  // as g_recounted: crowded, the others
thread_local int64_t t_scaled_steps[2] = {0, 0};

}  // namespace

const char* path_name(Path p) { return kNames[static_cast<int>(p)]; }

bool find_path(const std::string& name, Path& p) {
    for (int i = 0; i < kRoutes; ++i)
        if (name == kNames[i]) {
            p = static_cast<Path>(i);
            return true;
        }
    return false;
}

bool forced_path(Path& p) {
    const int f = g_forced.load(std::memory_order_relaxed);
    if (f < 0) return false;
    p = static_cast<Path>(f);
    return true;
}

void force_path(const Path* p) { g_forced.store(p ? static_cast<int>(*p) : -1, std::memory_order_relaxed); }

bool path_allowed(Path p) {
    const int f = g_forced.load(std::memory_order_relaxed);
    return f < 0 || p == Path::tile || p == Path::piece || f == static_cast<int>(p) ||
           (p == Path::gathered && f == static_cast<int>(Path::moved));
}

bool leave_out_shared(int64_t rows_in_place, int64_t n_rows) {
    const InPlaceMode mode = in_place_mode();
    Path forced = Path::tile;
    const bool any_forced = forced_path(forced);
    const bool reads_in_place = forced == Path::in_place || forced == Path::per_item;
    if (mode == InPlaceMode::never || (any_forced && !reads_in_place)) return false;
    if (mode == InPlaceMode::always || any_forced) return rows_in_place > 0;
    return 2 * rows_in_place >= n_rows;
}

bool moves_pay(int64_t rows, int64_t n_rows, double share) {
    Path forced;
    if (forced_path(forced) && forced == Path::moved) return rows > 0;
    return rows > 0 && static_cast<double>(rows) >= share * static_cast<double>(n_rows);
}

void count_paths(const std::array<int64_t, kPaths>& taken) {
    for (int i = 0; i < kPaths; ++i)
        if (taken[i]) g_taken[i].fetch_add(taken[i], std::memory_order_relaxed);
}

std::array<int64_t, kPaths> take_path_counts() {
    std::array<int64_t, kPaths> out{};
    for (int i = 0; i < kPaths; ++i) out[i] = g_taken[i].exchange(0, std::memory_order_relaxed);
    return out;
}

void count_recounted(int64_t rows) { t_recounted += rows; }
void count_scaled_steps(bool crowded) { ++t_scaled_steps[crowded ? 0 : 1]; }
void pass_recounted() {
    if (t_recounted) g_recounted.fetch_add(t_recounted, std::memory_order_relaxed);
    t_recounted = 0;
    for (int i = 0; i < 2; ++i) {
        if (t_scaled_steps[i]) g_scaled_steps[i].fetch_add(t_scaled_steps[i], std::memory_order_relaxed);
        t_scaled_steps[i] = 0;
    }
}
int64_t take_recounted_rows() { return g_recounted.exchange(0, std::memory_order_relaxed); }
std::array<int64_t, 2> take_scaled_steps() {
    return {g_scaled_steps[0].exchange(0, std::memory_order_relaxed),
            g_scaled_steps[1].exchange(0, std::memory_order_relaxed)};
}

}  // namespace rolling
}  // namespace kestrova
