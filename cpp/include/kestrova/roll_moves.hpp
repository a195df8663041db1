// Rolling statistics over groups that share their times but whose rows lie anywhere in
// the table (a panel whose rows are shuffled).
//
// Without help, each batch of such groups reads its rows through the time order, one
// cache miss a row, and writes its values back the same way (rolling/gather.hpp). A
// RollMoves plan, worked out once per time order, lays the rows of every shared run out
// step-major (the layout of a panel stored time-major, run after run) and moves the value
// column (the second column, the mask) there in two streaming passes (RowMoves); the
// batches then copy a step of their lanes at a time, and the values of the whole column
// go back to row order in two streaming passes once. Only the data movement changes: the
// same lane kernels see the same values in the same order, so the results are the same
// bits.
#pragma once

#include <cstdint>
#include <vector>

#include "kestrova/permute.hpp"
#include "kestrova/rolling/rolling.hpp"

namespace kestrova {
namespace rolling {

class RollMoves {
public:
    // The plan of the shared runs (pairs [g0, g1), as shared_runs gives them) of a time
    // order (n_rows positions, offsets of n_groups groups), leaving out the runs that
    // overlap a grid run (grid, n_grid pairs; they are read in place). Throws
    // std::out_of_range for an order entry outside the rows, std::invalid_argument for
    // runs that do not fit the groups or a row named twice. Call it without the GIL.
    RollMoves(const int64_t* order, const int64_t* offsets, int64_t n_groups, int64_t n_rows, const int64_t* shared,
              int64_t n_shared, const int64_t* grid, int64_t n_grid);

    int64_t n_rows() const { return moves_.n_rows(); }
    int64_t n_slots() const { return moves_.n_slots(); }
    int64_t nbytes() const;

    // Whether tab is the table the plan was worked out for, as far as its shape tells:
    // the rows, groups, shared runs and the lengths of their groups.
    template <class T>
    bool fits(const TableT<T>& tab) const;

    // compute() of rolling within tab (fits(tab)), its float32 or float64 columns moved
    // through the plan. Call it without the GIL.
    template <class T>
    void compute(Stat stat, const TableT<T>& tab, const Window& w, float* out) const;

private:
    int64_t n_groups_ = 0;
    std::vector<int64_t> shared_, base_;  // the shared runs and each one's first slot (-1: not moved)
    std::vector<int64_t> lens_;           // the rows of each run's groups
    RowMoves moves_;                      // worked out last: it fills base_ and lens_
};

}  // namespace rolling
}  // namespace kestrova
