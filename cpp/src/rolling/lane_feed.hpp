// The ring through which the lanes of a batch whose rows lie in place are fed to the
// grid lane kernels.
#pragma once

#include "grid_side.hpp"

#include <cstring>

namespace kestrova {
namespace rolling {
namespace {

// Steps of every lane moved at a time between the rows of a batch read in place and its
// ring (LaneFeed): a few cache lines of each lane's rows.
constexpr int64_t kFeedSteps = 128;
// Tiles of steps ahead whose rows are asked for before they are moved.
constexpr int64_t kFeedAhead = 2;
// Most rows of a ring (steps times lanes): a batch whose windows reach further back
// (groups longer than a tile) is left to another path.
constexpr int64_t kFeedMaxRows = int64_t(1) << 21;

// The lanes of a batch whose rows lie in place (lane l's rows from rows[l] on, in time
// order, with one time at every step), fed to the grid lane kernels (run_grid) through a
// ring of step-major rows: kFeedSteps steps of every lane are moved in just before the
// kernels reach them, and their values moved out to the lanes' rows as soon as a tile of
// steps is done. The ring holds the widest reach of the windows (all a step reads) plus
// a tile, so it stays in the core's cache however long the groups are: each row of the
// column is read once and each value written once, where they lie, with no block of the
// batch's size between. The kernels see the ring as a grid run of its own (side: the
// ring row of lane 0 at each step, and the times of lane 0), so the same steps over the
// same values give the same bits as any other grid batch.
template <class T>
class LaneFeed {
public:
    GridSide<T> side;
    TableT<T> view;  // the ring's columns: x, y, mask where the table has them
    float* res = nullptr;  // the ring of values
    std::vector<int64_t> cuts;  // groups longer than a tile: the steps where their pieces start

    // Starts a batch of n_lanes lanes of len steps of tab (its x and y float32 or float64)
    // whose values go to out; throws where the times of lane 0 are out of order. False
    // where the ring would hold more than kFeedMaxRows rows (never for groups of a tile).
    bool start(const TableT<T>& tab, const int64_t* rows, int64_t n_lanes, int64_t len, const Span<T>& span,
               int64_t shift_k, float* out) {
        tab_ = &tab;
        rows_ = rows;
        lanes_ = n_lanes;
        len_ = len;
        out_ = out;
        filled_ = flushed_ = 0;
        first_times(tab, rows[0], len);
        // The ring holds every step from the oldest one a step of run_grid reads (the
        // window's start before and after it, and the step itself) to the newest, and a
        // tile besides, moved in ahead.
        const T* st = side.t.data();
        const int64_t timed = timed_end(side.times, 0, len);
        int64_t widest = 1;
        if (timed > 0) {
            int64_t lo = window_rows(span, st, 0, timed, st[0]).first;
            const int64_t reach = std::max(lo, window_rows(span, st, 0, timed, st[timed - 1]).second);
            for (int64_t i = 0, hi = lo, before = lo; i < timed; ++i) {
                const auto anchor = span.anchor(st[i]);
                const auto start = span.start(st[i]);
                while (hi < reach && Span<T>::at(st[hi]) <= anchor) ++hi;
                while (lo < hi && Span<T>::at(st[lo]) <= start) ++lo;
                const int64_t end = std::max(lo, hi - shift_k);
                widest = std::max(widest, std::max(end, i + 1) - std::min(before, i));
                before = lo;
            }
        }
        ring_ = len;
        if (widest + 2 * kFeedSteps < len) {
            int64_t r = kFeedSteps;
            while (r < widest + 2 * kFeedSteps) r *= 2;
            ring_ = std::min(r, len);
        }
        if (ring_ * n_lanes > kFeedMaxRows) return false;
        const bool wraps = ring_ < len;
        side.rows.resize(len);
        for (int64_t j = 0; j < len; ++j) side.rows[j] = (wraps ? j & (ring_ - 1) : j) * n_lanes;
        const int64_t n = ring_ * n_lanes;
        view = TableT<T>();
        view.order_name = tab.order_name;
        view.n_rows = n;
        view.n_groups = n_lanes;
        view.x = ring_values(tab.x, n, x_);
        if (tab.y.fn) view.y = ring_values(tab.y, n, y_);
        if (tab.mask) view.mask = mask_.reserve(n);
        res = res_.reserve(n);
        return true;
    }

    // Moves in the steps before j that are not in the ring yet, a tile at a time.
    void need(int64_t j) {
        while (filled_ < j && filled_ < len_) {
            const int64_t j0 = filled_, m = std::min(kFeedSteps, len_ - j0);
            const int64_t at = slot(j0) * lanes_;
            ahead(j0 + kFeedAhead * kFeedSteps);
            move_in(tab_->x, j0, m, x_.get() + at * tab_->x.float_bytes);
            if (tab_->y.fn) move_in(tab_->y, j0, m, y_.get() + at * tab_->y.float_bytes);
            if (tab_->mask)
                transpose_rows<false>(tab_->mask, rows_, lanes_, j0, m, mask_.get() + at,
                                      [](uint8_t v) -> uint8_t { return v ? 1 : 0; });
            filled_ = j0 + m;
        }
    }

    // Step i's values are final: moves out the tile it completes (or the last steps).
    void done(int64_t i) {
        if ((i + 1) % kFeedSteps != 0 && i + 1 != len_) return;
        const int64_t j0 = flushed_;
        transpose_rows<true>(out_, rows_, lanes_, j0, i + 1 - j0, res + slot(j0) * lanes_, [](float v) { return v; });
        flushed_ = i + 1;
    }

private:
    int64_t slot(int64_t j) const { return ring_ < len_ ? j & (ring_ - 1) : j; }

    void first_times(const TableT<T>& tab, int64_t row0, int64_t len) {
        side.len = len;
        side.t.resize(len);
        if (std::is_same<T, double>::value || !tab.t.narrow) {
            const T* t = static_cast<const T*>(tab.t.data) + row0;
            std::copy(t, t + len, side.t.begin());
        } else {
            const int32_t* t = static_cast<const int32_t*>(tab.t.data) + row0;
            for (int64_t j = 0; j < len; ++j) side.t[j] = static_cast<T>(t[j]);
        }
        side.times = Times<T>();
        side.times.t = side.t.data();
        if (const uint8_t* v = tab.t.valid) {
            side.valid.resize(len);
            for (int64_t j = 0; j < len; ++j) side.valid[j] = v[row0 + j] ? 1 : 0;
            side.times.valid = side.valid.data();
        }
        check_times(side.times, 0, len);
    }

    static ValueReader ring_values(const ValueReader& col, int64_t n, ScratchArray<char>& buf) {
        char* d = buf.reserve(n * col.float_bytes);
        if (col.float_bytes == 4) return {d, &gather_values<float>, &segment_values<float>, 4};
        return {d, &gather_values<double>, &segment_values<double>, 8};
    }

    void move_in(const ValueReader& col, int64_t j0, int64_t m, char* to) const {
        auto same = [](auto v) { return v; };
        if (col.float_bytes == 4)
            transpose_rows<false>(static_cast<const float*>(col.data), rows_, lanes_, j0, m, reinterpret_cast<float*>(to),
                                  same);
        else
            transpose_rows<false>(static_cast<const double*>(col.data), rows_, lanes_, j0, m,
                                  reinterpret_cast<double*>(to), same);
    }

    // Asks for the rows of every lane from step j0 on (a tile's worth) and for the lines of
    // out they will get, which no prefetcher foresees: each lane is a stream of its own.
    void ahead(int64_t j0) const {
        if (j0 >= len_) return;
        const int64_t m = std::min(kFeedSteps, len_ - j0);
        auto ask = [&](const void* base, int64_t bytes, int rw) {
            for (int64_t l = 0; l < lanes_; ++l) {
                const char* p = static_cast<const char*>(base) + (rows_[l] + j0) * bytes;
                for (int64_t b = 0; b < m * bytes; b += 64) {
                    if (rw)
                        __builtin_prefetch(p + b, 1, 2);
                    else
                        __builtin_prefetch(p + b, 0, 2);
                }
            }
        };
        ask(tab_->x.data, tab_->x.float_bytes, 0);
        if (tab_->y.fn) ask(tab_->y.data, tab_->y.float_bytes, 0);
        ask(out_, 4, 1);
    }

    const TableT<T>* tab_ = nullptr;
    const int64_t* rows_ = nullptr;
    float* out_ = nullptr;
    int64_t lanes_ = 0, len_ = 0, ring_ = 0, filled_ = 0, flushed_ = 0;
    ScratchArray<char> x_, y_;
    ScratchArray<uint8_t> mask_;
    ScratchArray<float> res_;
};

}  // namespace
}  // namespace rolling
}  // namespace kestrova
