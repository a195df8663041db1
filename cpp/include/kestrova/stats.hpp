// Per-group statistics over the grouping structure of grouping.hpp.
//
// Every statistic is a small accumulator (add one row, merge two partial states) run by
// one driver that either streams over the rows with their group codes (thread-private
// partial states per row block, merged in block order) or walks each group's rows
// through the CSR positions. NaN values are skipped; sums run in double, each group's
// brought to magnitudes near 1 by a power of two; rows whose mask byte is 0 enter no
// statistic; a NaN result is always the positive quiet NaN.
#pragma once

#include <cstdint>
#include <string>

#include "kestrova/stat_registry.hpp"

namespace kestrova {

// The statistics and their traits come from the one list: is_count_stat (int32
// results), is_pair_stat (two value columns), needs_own_value (one value per row, never
// per group).
using GroupStat = Stat;

// UnknownName (a std::invalid_argument) for a name that is no statistic.
GroupStat parse_group_stat(const std::string& name);

struct GroupLayout {
    const int32_t* codes;    // [n] group of each row
    const int32_t* order;    // [n] rows sorted by group, each group's in ascending row order
    const int64_t* offsets;  // [n_groups + 1]
    int64_t n, n_groups;
    const uint8_t* mask;     // [n] or null
    bool one_row_each = false;  // every group holds exactly one row (offsets 0, 1, ..., n)
    // [n_groups] or null: group g is the run of rows starts[g] .. starts[g] + its size,
    // the runs tiling the rows; codes and order are then not read (and may be null).
    const int64_t* starts = nullptr;
};

// Writes one value per group (per_row false) or per row (per_row true) into out_f
// (float32) or, for the count statistics, out_i (int32). y is used by the pair
// statistics only. T is float or double.
template <class T>
void group_stat(GroupStat stat, const T* x, const T* y, const GroupLayout& layout, bool per_row,
                float* out_f, int32_t* out_i);

}  // namespace kestrova
