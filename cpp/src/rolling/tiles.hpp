// Tiles: the rows of a batch read through the orders into a thread's arena, and the
// in-place path, which runs the tile path over the batch's rows where they lie.
#pragma once

#include "kestrova/scratch.hpp"
#include "plan.hpp"

#include <memory>

namespace kestrova {
namespace rolling {
namespace {

// A growing byte arena for the tiles of one thread, taken from the scratch pool.
class Arena {
public:
    // Makes room for n bytes and restarts the carving.
    void reserve(int64_t n) {
        if (!buf_ || cap_ < n) {
            buf_.reset();
            cap_ = std::max<int64_t>(n, int64_t(2) << 20);
            buf_.reset(new ScratchBuffer(cap_));
        }
        used_ = 0;
    }
    template <class X>
    X* take(int64_t n) {
        X* p = reinterpret_cast<X*>(buf_->bytes() + used_);
        used_ += (n * static_cast<int64_t>(sizeof(X)) + 63) / 64 * 64;
        return p;
    }

private:
    std::unique_ptr<ScratchBuffer> buf_;
    int64_t cap_ = 0, used_ = 0;
};

template <class F>
void for_each_lane_row_all(const int64_t* order, const std::vector<Lane>& lanes, F&& f) {
    for_each_lane_row(order, lanes.data(), static_cast<int64_t>(lanes.size()), f);
}

// Reads the times of the lanes into dst (and their validity into valid), checking every
// row position first: the other columns are then read through the same rows unchecked.
template <class T>
void read_times(const TableT<T>& tab, const std::vector<Lane>& lanes, T* dst, uint8_t* valid, const char* what) {
    bool bad = false;
    const uint64_t n = static_cast<uint64_t>(tab.n_rows);
    auto read = [&](const auto* t) {
        for_each_lane_row_all(tab.order, lanes, [&](int64_t r, int64_t i) {
            const bool out = static_cast<uint64_t>(r) >= n;
            bad |= out;
            dst[i] = static_cast<T>(t[out ? 0 : r]);
        });
    };
    if (std::is_same<T, double>::value || !tab.t.narrow)
        read(static_cast<const T*>(tab.t.data));
    else
        read(static_cast<const int32_t*>(tab.t.data));
    if (bad) bad_row(what);
    if (tab.t.valid && valid)
        for_each_lane_row_all(tab.order, lanes, [&](int64_t r, int64_t i) { valid[i] = tab.t.valid[r] ? 1 : 0; });
}

// A batch whose rows lie in place (Batch::in_place): the tile path with the batch's
// rows as its tile, so the same windows over the same values in the same order. False
// where the rows turn out not to lie in place; the batch is then read into a tile.
template <class Policy, class T, class Make>
bool run_in_place(Stat stat, const Plan<T>& plan, const Window& w, const Batch& bt, bool own_needed, Make& make,
                  InPlaceScratch& scratch, std::vector<typename Policy::Snap>& snaps, float* out) {
    const TableT<T>& tab = plan.qry;
    LaneRows first = bt.piece ? plan.lane(bt.g0, bt.qa, bt.qb, true) : LaneRows{};
    const int64_t p0 = bt.piece ? first.rb : tab.offsets[bt.g0];
    const int64_t p1 = bt.piece ? first.re : tab.offsets[bt.g1];
    InPlaceView<T> v;
    if (!view_in_place(tab, p0, p1, own_needed, scratch, v, plan.known_in_place(bt.g0, bt.g1))) return false;
    SourceT<T> S;
    QueriesT<T> Q;
    S.x = v.x;
    S.y = v.y;
    S.present = v.present;
    S.t = v.t;
    Q.t = v.t;
    Q.own = v.own;
    Q.own_in = v.own_in;
    float* res = out + v.row0;  // position i of the view is row row0 + i
    Policy pol = make(S, Q);
    for (int64_t g = bt.g0; g < bt.g1; ++g) {
        const LaneRows r = bt.piece ? first : plan.lane(g, tab.offsets[g], tab.offsets[g + 1], false);
        const int64_t rb = r.rb - p0, re = r.re - p0;
        check_times(Q.t, rb, re);
        const int64_t qa = r.qa - p0, qb = r.qb - p0;
        const int64_t q_timed = std::min(qb, timed_end(Q.t, qa, re));
        drive_piece(pol, stat, S, rb, re, Q, qa, qb, q_timed, plan.span, w.shift_k, res, snaps);
    }
    return true;
}

}  // namespace
}  // namespace rolling
}  // namespace kestrova
