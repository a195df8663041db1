// Rolling minimum, maximum, median and rank over the lanes of a grid batch: groups of one
// length whose rows sit side by side at every step and share their times, so that every
// lane has the same window bounds at every step (see run_grid in cpp/src/rolling/grid.hpp).
//
// The lanes are run in chunks of a few dozen: the values of a chunk are read once, step
// by step, into a block of rows of lanes, and the window structures of its lanes are
// kept in structure-of-arrays layout (position-major, lanes contiguous), so that every
// push, pop, shift and count is one vector operation across the lanes. Each lane does
// the very operations of the per-group structures of order.hpp, in the same
// order, so both give the same bits:
//
// - minimum, maximum: the two stacks of WindowExtreme, their suffix extremes stored as
//   rows of lanes;
// - median: one sorted window per lane, as SortedValues keeps it. Leaving and entering
//   values are taken out and put in by one branch-free pass of compares and selects over
//   the positions; a lane whose leaving or entering row is NaN takes +inf in its place
//   (every position past a lane's values holds +inf, and all +inf are the same bits);
// - rank: the count of a narrow window where it lies, as OrderWindow counts it.
//
// Windows wider than the per-group structures keep sorted (median) or count in place
// (rank) run the per-group structure lane by lane, whose trees keep every step within
// O(log n), over the values of the lane read once.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "kestrova/finish.hpp"
#include "kestrova/rolling/order.hpp"
#include "kestrova/stat_registry.hpp"

namespace kestrova {
namespace rolling {

// The windows of a grid batch, shared by its lanes, in steps of the source groups:
// query step i < n_timed sees the source steps [lo[i], hi[i]); the queries from
// n_timed on have no time (their windows are empty). lo and hi never go down.
struct GridWindows {
    const int64_t* lo = nullptr;
    const int64_t* hi = nullptr;
    int64_t n_queries = 0, n_timed = 0;
    int64_t first = 0, reach = 0;  // the source steps that some window holds lie in [first, reach)
    int64_t widest = 0;            // rows of the widest window
};

// Lanes per chunk are a multiple of this (one vector of the widest instruction set).
constexpr int64_t kGridVector = 8;

// The values of one chunk of lanes: row j - first holds source step j, width lanes
// apart (lanes past the batch's last are NaN: they hold no value and give none).
struct LaneBlock {
    const double* vals = nullptr;
    int64_t first = 0, width = 0;
    const double* row(int64_t j) const { return vals + (j - first) * width; }
};

// The two stacks of WindowExtreme for every lane of a chunk: the suffix extremes of
// [lo, mid) as rows of lanes (by step - base, base: lo at the last rebuild), and the
// running extreme of [mid, hi).
class GridExtremes {
public:
    void begin(int64_t first, int64_t widest, int64_t width);
    // The extremes of the windows of the queries [i0, i1) into res, one row of lanes each.
    void run(bool is_max, const GridWindows& w, const LaneBlock& x, int64_t i0, int64_t i1, double* res);

private:
    std::vector<double> suffix_, back_;
    int64_t width_ = 0, base_ = 0, lo_ = 0, mid_ = 0, hi_ = 0;
};

// One sorted window per lane: position k of lane l at sorted_[k * width + l]; past its
// n[l] values a lane holds +inf.
class GridMedians {
public:
    void begin(int64_t first, int64_t widest, int64_t width);
    void run(const GridWindows& w, const LaneBlock& x, int64_t i0, int64_t i1, double* res);

private:
    std::vector<double> sorted_, out_, in_;
    std::vector<int64_t> n_;
    int64_t width_ = 0, lo_ = 0, hi_ = 0;
};

// Ranks: for query step i, own holds each lane's own value (NaN: no rank) and own_in
// whether it sits in its window (null: every one does); count, below and equal receive
// what OrderStat's snapshot holds (NaN for an empty window).
class GridRanks {
public:
    void begin(int64_t first, int64_t width);
    // Query step i (the steps taken in order).
    void run(const GridWindows& w, const LaneBlock& x, int64_t i, const double* own, const uint8_t* own_in,
             double* count, double* below, double* equal);

private:
    std::vector<int64_t> sums_, n_;  // n_: the valid values in each lane's window
    int64_t width_ = 0, lo_ = 0, hi_ = 0;
};

// The statistics the lanes run.
enum class GridStat { minimum, maximum, median, rank };

// Runs an order statistic over the lanes [0, n_lanes) of a grid batch, chunk by chunk.
//
// The rows of a grid batch lie side by side in memory at each step, so they are read
// and written a whole step at a time (a chunk's rows alone, a few dozen values a
// dozen kilobytes apart, would cost a miss of cache and page each): the values of a
// pass of lanes are read step by step into one block per chunk, the chunks run one
// after the other, and their values go back to the rows step by step.
//
// read(j, l0, m, dst): the values of source step j for the lanes [l0, l0 + m) (NaN:
// none). own(i, l0, m, dst, in) (rank only): the own values of query step i (masked or
// not) and whether each row is in its window. row(i): where the values of query step i
// go (lane l at row(i)[l]).
class GridOrder {
public:
    // Query steps run between two finishing passes: a block of their results stays in
    // the core's first-level cache.
    static constexpr int64_t kSteps = 32;
    // Bytes of values and results one pass of lanes keeps.
    static constexpr int64_t kPassBytes = int64_t(8) << 20;

    // Lanes per chunk: as many as let the window structures of a chunk stay in the
    // core's own cache.
    static int64_t chunk_width(int64_t widest, int64_t n_lanes) {
        int64_t width = 32;
        while (width > kGridVector && (widest + 2) * width * static_cast<int64_t>(sizeof(double)) > (int64_t(32) << 10))
            width /= 2;
        const int64_t need = (n_lanes + kGridVector - 1) / kGridVector * kGridVector;
        return std::min(width, std::max(kGridVector, need));
    }

    template <class Read, class Own, class Row>
    void run(Stat stat, GridStat kind, const GridWindows& w, int64_t n_lanes, Read&& read, Own&& own, Row&& row) {
        const int64_t width = chunk_width(w.widest, n_lanes);
        const int64_t rows = std::max<int64_t>(0, w.reach - w.first);
        const int64_t per_lane = rows * static_cast<int64_t>(sizeof(double)) + w.n_queries * static_cast<int64_t>(sizeof(float));
        const int64_t pass = std::max<int64_t>(1, kPassBytes / std::max<int64_t>(1, per_lane * width)) * width;
        for (int64_t p0 = 0; p0 < n_lanes; p0 += pass) {
            const int64_t pm = std::min(pass, n_lanes - p0);
            const int64_t n_chunks = (pm + width - 1) / width;
            vals_.resize(std::max<int64_t>(1, n_chunks * rows * width));
            res_.resize(std::max<int64_t>(1, n_chunks * w.n_queries * width));
            for (int64_t j = 0; j < rows; ++j) {
                for (int64_t c = 0; c < n_chunks; ++c) {
                    double* dst = vals_.data() + (c * rows + j) * width;
                    const int64_t m = std::min(width, pm - c * width);
                    read(w.first + j, p0 + c * width, m, dst);
                    std::fill(dst + m, dst + width, std::numeric_limits<double>::quiet_NaN());
                }
            }
            for (int64_t c = 0; c < n_chunks; ++c) {
                const LaneBlock block{vals_.data() + c * rows * width, w.first, width};
                const int64_t l0 = p0 + c * width, m = std::min(width, pm - c * width);
                float* res = res_.data() + c * w.n_queries * width;
                if (kind != GridStat::minimum && kind != GridStat::maximum &&
                    w.widest > (kind == GridStat::rank ? OrderWindow::kScanWindow : OrderWindow::kWideWindow))
                    run_wide(stat, kind == GridStat::rank, w, block, l0, m, own, res);
                else if (kind == GridStat::rank)
                    run_ranks(stat, w, block, l0, m, own, res);
                else
                    run_values(stat, kind, w, block, m, res);
            }
            for (int64_t i = 0; i < w.n_queries; ++i) {
                float* dst = row(i) + p0;
                const float* src = res_.data() + i * width;
                const int64_t full = pm / width, stride = w.n_queries * width;
                for (int64_t c = 0; c < full; ++c) copy_lanes(src + c * stride, dst + c * width, width);
                if (full < n_chunks) std::memcpy(dst + full * width, src + full * stride, (pm - full * width) * sizeof(float));
            }
        }
    }

    std::vector<int64_t> lo, hi;  // room for the windows of the query steps (GridWindows)

private:
    // Minimum, maximum or median of the m lanes of a chunk, one row of block.width floats
    // per query step into res.
    void run_values(Stat stat, GridStat kind, const GridWindows& w, const LaneBlock& block, int64_t m, float* res) {
        const int64_t width = block.width;
        values_.resize(kSteps * width);
        if (kind == GridStat::median)
            medians.begin(w.first, w.widest, width);
        else
            extremes.begin(w.first, w.widest, width);
        for (int64_t i0 = 0; i0 < w.n_queries; i0 += kSteps) {
            const int64_t i1 = std::min(w.n_queries, i0 + kSteps);
            if (kind == GridStat::median)
                medians.run(w, block, i0, i1, values_.data());
            else
                extremes.run(kind == GridStat::maximum, w, block, i0, i1, values_.data());
            for (int64_t i = i0; i < i1; ++i) {
                const double* v = values_.data() + (i - i0) * width;
                float* dst = res + i * width;
                if (kind == GridStat::median)
                    finish::values<StatState::order>(
                        stat, m, [v](int64_t l) { return finish::OrderSummary{v[l], v[l], 0, 0}; }, nullptr, dst);
                else if (kind == GridStat::maximum)
                    finish::values<StatState::maximum>(stat, m, [v](int64_t l) { return finish::ValueSummary{v[l]}; },
                                                       nullptr, dst);
                else
                    finish::values<StatState::minimum>(stat, m, [v](int64_t l) { return finish::ValueSummary{v[l]}; },
                                                       nullptr, dst);
            }
        }
    }

    // Ranks of the m lanes [l0, l0 + m) of a chunk (see run_values).
    template <class Own>
    void run_ranks(Stat stat, const GridWindows& w, const LaneBlock& block, int64_t l0, int64_t m, Own&& own, float* res) {
        const int64_t width = block.width;
        values_.resize(3 * width);
        double *n = values_.data(), *below = n + width, *equal = below + width;
        own_.assign(width, std::numeric_limits<double>::quiet_NaN());
        own_in_.assign(width, 1);
        ranks.begin(w.first, width);
        for (int64_t i = 0; i < w.n_queries; ++i) {
            own(i, l0, m, own_.data(), own_in_.data());
            ranks.run(w, block, i, own_.data(), own_in_.data(), n, below, equal);
            finish::values<StatState::order>(
                stat, m, [=](int64_t l) { return finish::OrderSummary{n[l], n[l], below[l], equal[l]}; }, nullptr,
                res + i * width);
        }
    }

    // Windows wider than the lane structures take: each lane runs the per-group
    // structure, whose trees keep every step within O(log n), over its own values (the
    // steps [first, reach) of the lane at positions from 0), with the very moves of
    // OrderStat in the per-group driver (see run_values).
    template <class Own>
    void run_wide(Stat stat, bool rank, const GridWindows& w, const LaneBlock& block, int64_t l0, int64_t m, Own&& own,
                  float* res) {
        const int64_t width = block.width, rows = std::max<int64_t>(0, w.reach - w.first);
        constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
        values_.resize(std::max<int64_t>(1, 3 * w.n_queries * width));
        double *a = values_.data(), *b = a + w.n_queries * width, *c = b + w.n_queries * width;
        if (rank) {  // own values (masked or not) by query step; the queries are the source rows
            own_.resize(std::max<int64_t>(1, w.n_queries * width));
            own_in_.resize(std::max<int64_t>(1, w.n_queries * width));
            for (int64_t i = 0; i < w.n_queries; ++i) own(i, l0, m, own_.data() + i * width, own_in_.data() + i * width);
        }
        column_.resize(std::max<int64_t>(1, rows));
        key_.resize(std::max<int64_t>(1, rows));
        for (int64_t l = 0; l < m; ++l) {
            for (int64_t j = 0; j < rows; ++j) {
                column_[j] = block.row(w.first + j)[l];
                if (rank) key_[j] = own_[(w.first + j) * width + l];
            }
            OrderWindow win(column_.data(), rank ? key_.data() : column_.data(), rank);
            win.begin(0, rows);
            for (int64_t i = 0; i < w.n_queries; ++i) {
                const int64_t at = i * width + l;
                a[at] = b[at] = c[at] = kNaN;
                if (i >= w.n_timed) continue;
                win.move_to(w.lo[i] - w.first, w.hi[i] - w.first);
                const int64_t n = win.size(), p = i - w.first;
                if (n == 0) continue;
                if (!rank) {
                    a[at] = win.median();
                    continue;
                }
                if (!win.covers(p) || own_[at] != own_[at]) continue;
                int64_t below, equal;
                win.below_equal(p, below, equal);
                double eq = static_cast<double>(equal), count = static_cast<double>(n);
                if (!own_in_[at]) {  // a masked-out row is ranked as if added to its window
                    eq += 1;
                    count += 1;
                }
                a[at] = count;
                b[at] = static_cast<double>(below);
                c[at] = eq;
            }
        }
        for (int64_t i = 0; i < w.n_queries; ++i) {
            const double *v = a + i * width, *lt = b + i * width, *eq = c + i * width;
            finish::values<StatState::order>(
                stat, m,
                [=](int64_t l) {
                    return rank ? finish::OrderSummary{v[l], v[l], lt[l], eq[l]} : finish::OrderSummary{v[l], v[l], 0, 0};
                },
                nullptr, res + i * width);
        }
    }

    // n floats, n one of the chunk widths: copies of a known size, without a call.
    static void copy_lanes(const float* src, float* dst, int64_t n) {
        if (n == 32)
            std::memcpy(dst, src, 32 * sizeof(float));
        else if (n == 16)
            std::memcpy(dst, src, 16 * sizeof(float));
        else
            std::memcpy(dst, src, n * sizeof(float));
    }

    GridExtremes extremes;
    GridMedians medians;
    GridRanks ranks;
    std::vector<double> vals_, values_, own_, column_, key_;  // vals_: the blocks of a pass of lanes
    std::vector<uint8_t> own_in_;
    std::vector<float> res_;
};

}  // namespace rolling
}  // namespace kestrova
