// The statistics of the group, rolling and merge kernels: one list, and everything else
// read off it: the Stat enum, the name table, the traits the bindings check, the finishing
// dispatch (finish.hpp) and the table that the Python layer builds its name lists from
// (stat_registry() in _kernels).
//
// A statistic is added here with one line plus its formula in finish.hpp; the rolling,
// merge and group drivers keep the window state named in the last column and finish
// the statistic through its formula, and the bindings and the Python layer learn where
// it is served from the families column.
#pragma once

#include <cstdint>
#include <string>

namespace kestrova {

// Where a statistic is served: windows within one table (roll), the group's value on
// every row (agg), one value per group (gp), windows across two tables (merge_roll).
enum StatFamily : unsigned { kRoll = 1u, kAgg = 2u, kGp = 4u, kMergeRoll = 8u };
constexpr unsigned kEveryFamily = kRoll | kAgg | kGp | kMergeRoll;

// The type the statistic's values have once they reach Python.
enum class StatDtype { float32, int32 };

// What a window or group keeps to give the statistic: sums of powers of the
// deviations up to 2, 3 or 4; row and value counts; a running minimum or maximum; the
// ordered values (median, rank); the co-moments of two columns.
enum class StatState { moments2, moments3, moments4, counts, minimum, maximum, order, comoments };

// name, columns read, needs the values ordered, result dtype, families, compares the
// row's own value with its window or group (one value per row only), window state.
#define KESTROVA_STATISTICS(X)                                                   \
    X(mean, 1, false, float32, kEveryFamily, false, moments2)                   \
    X(std, 1, false, float32, kEveryFamily, false, moments2)                    \
    X(var, 1, false, float32, kEveryFamily, false, moments2)                    \
    X(min, 1, false, float32, kEveryFamily, false, minimum)                     \
    X(max, 1, false, float32, kEveryFamily, false, maximum)                     \
    X(sum, 1, false, float32, kEveryFamily, false, moments2)                    \
    X(count, 1, false, int32, kEveryFamily, false, counts)                      \
    X(nonan, 1, false, int32, kEveryFamily, false, counts)                      \
    X(nan, 1, false, int32, kEveryFamily, false, counts)                        \
    X(median, 1, true, float32, kEveryFamily, false, order)                     \
    X(skew, 1, false, float32, kEveryFamily, false, moments3)                   \
    X(kurt, 1, false, float32, kEveryFamily, false, moments4)                   \
    X(zscore, 1, false, float32, kRoll | kAgg, true, moments2)                  \
    X(rank, 1, true, float32, kRoll | kAgg, true, order)                        \
    X(corr, 2, false, float32, kRoll | kAgg | kGp, false, comoments)            \
    X(cov, 2, false, float32, kRoll | kAgg | kGp, false, comoments)             \
    X(beta, 2, false, float32, kRoll | kAgg | kGp, false, comoments)            \
    /* end of the list */

enum class Stat {
#define KESTROVA_STAT_ENUM(name, arity, sorted, dtype, families, own, state) name,
    KESTROVA_STATISTICS(KESTROVA_STAT_ENUM)
#undef KESTROVA_STAT_ENUM
};

struct StatInfo {
    const char* name;
    Stat stat;
    int arity;
    bool needs_sort;
    StatDtype dtype;
    unsigned families;
    bool own_value;
    StatState state;
};

constexpr StatInfo kStatistics[] = {
#define KESTROVA_STAT_INFO(name, arity, sorted, dtype, families, own, state) \
    {#name, Stat::name, arity, sorted, StatDtype::dtype, families, own, StatState::state},
    KESTROVA_STATISTICS(KESTROVA_STAT_INFO)
#undef KESTROVA_STAT_INFO
};
constexpr int kStatCount = static_cast<int>(sizeof(kStatistics) / sizeof(kStatistics[0]));

constexpr const StatInfo& stat_info(Stat s) { return kStatistics[static_cast<int>(s)]; }
constexpr const char* stat_name(Stat s) { return stat_info(s).name; }
constexpr bool is_pair_stat(Stat s) { return stat_info(s).arity == 2; }       // corr, cov, beta
constexpr bool is_count_stat(Stat s) { return stat_info(s).dtype == StatDtype::int32; }
constexpr bool needs_own_value(Stat s) { return stat_info(s).own_value; }   // zscore, rank
constexpr bool serves(Stat s, StatFamily family) { return (stat_info(s).families & family) != 0; }
constexpr StatState stat_state(Stat s) { return stat_info(s).state; }

// The statistic of that name; false when there is none.
inline bool find_stat(const std::string& name, Stat& out) {
    for (const StatInfo& info : kStatistics)
        if (name == info.name) {
            out = info.stat;
            return true;
        }
    return false;
}

}  // namespace kestrova
