// Tiles: the rows of a batch read through the orders into a thread's arena, and the
// in-place path, which runs the tile path over the batch's rows where they lie.
#pragma once

#include "kestrova/scratch.hpp"
#include "plan.hpp"

#include <memory>
#include <utility>
#include <vector>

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

// The scratch of the tiles of one thread, kept from batch to batch: the arena holds the
// columns of a tile, the lanes where each lane's rows go in it.
struct TileScratch {
    Arena arena;
    std::vector<LaneRows> rows;
    std::vector<Lane> q_lanes, s_lanes, out_lanes;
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

// The rows of the lanes of a tile: each lane of the batch (rows), and where its query
// rows (q_lanes), its source rows (s_lanes, across two tables) and its values
// (out_lanes) lie in the tile. Returns the query and the source rows of the tile.
template <class T>
std::pair<int64_t, int64_t> tile_lanes(const Plan<T>& plan, const Batch& bt, TileScratch& sc) {
    const TableT<T>& qry = plan.qry;
    const bool same = plan.same;
    std::vector<LaneRows>& rows = sc.rows;
    std::vector<Lane>&q_lanes = sc.q_lanes, &s_lanes = sc.s_lanes, &out_lanes = sc.out_lanes;
    rows.clear();
    q_lanes.clear();
    s_lanes.clear();
    out_lanes.clear();
    int64_t nq = 0, ns = 0;
    for (int64_t g = bt.g0; g < bt.g1; ++g) {
        const LaneRows ln = bt.piece ? plan.lane(g, bt.qa, bt.qb, true)
                                     : plan.lane(g, qry.offsets[g], qry.offsets[g + 1], false);
        rows.push_back(ln);
        LaneRows& r = rows.back();
        r.qdst = nq;
        q_lanes.push_back({r.rb, r.re, nq});
        out_lanes.push_back({r.qa, r.qb, nq + (r.qa - r.rb)});
        nq += r.re - r.rb;
        if (same) {
            r.sdst = r.qdst;
        } else {
            r.sdst = ns;
            if (r.has_source) {
                s_lanes.push_back({r.sb, r.se, ns});
                ns += r.se - r.sb;
            }
        }
    }
    if (same) ns = nq;
    return {nq, ns};
}

// Reads the columns of a tile of nq query and ns source rows into the thread's arena:
// the times (checked), the values, the second column, the mask, and the values of the
// rows themselves where the statistic compares a row with its window.
template <class T>
void read_tile(const Plan<T>& plan, bool own_needed, int64_t nq, int64_t ns, TileScratch& sc, SourceT<T>& S,
               QueriesT<T>& Q) {
    const TableT<T>& src = plan.src;
    const TableT<T>& qry = plan.qry;
    const bool same = plan.same;
    Arena& arena = sc.arena;
    const std::vector<Lane>&q_lanes = sc.q_lanes, &s_lanes = sc.s_lanes;
    const std::vector<LaneRows>& rows = sc.rows;
    const bool pair = static_cast<bool>(src.y.fn);
    const bool masked = src.mask != nullptr;
    const int64_t t_bytes = static_cast<int64_t>(sizeof(T)) + 1;  // a time and its validity
    arena.reserve((t_bytes + 4) * nq + (same ? 0 : t_bytes * ns) +
                  (8 + 8 * pair + 1 + 8 * (own_needed && masked)) * ns + 64 * 12);
    T* qt = arena.template take<T>(nq);
    uint8_t* qv = qry.t.valid ? arena.template take<uint8_t>(nq) : nullptr;
    read_times(qry, q_lanes, qt, qv, plan.qry_times.what);
    Q.t.t = qt;
    Q.t.valid = qv;
    const std::vector<Lane>& lanes = same ? q_lanes : s_lanes;
    if (same) {
        S.t = Q.t;
    } else {
        T* st = arena.template take<T>(ns);
        uint8_t* sv = src.t.valid ? arena.template take<uint8_t>(ns) : nullptr;
        read_times(src, s_lanes, st, sv, plan.src_times.what);
        S.t.t = st;
        S.t.valid = sv;
    }
    for (const LaneRows& r : rows) {
        check_times(Q.t, r.qdst, r.qdst + (r.re - r.rb));
        if (!same && r.has_source && r.whole_source) check_times(S.t, r.sdst, r.sdst + (r.se - r.sb));
    }
    double* x = arena.template take<double>(ns);
    src.x.gather(src.mask, src.order, lanes.data(), static_cast<int64_t>(lanes.size()), x);
    S.x = x;
    if (pair) {
        double* y = arena.template take<double>(ns);
        src.y.gather(src.mask, src.order, lanes.data(), static_cast<int64_t>(lanes.size()), y);
        S.y = y;
    }
    if (masked) {
        uint8_t* present = arena.template take<uint8_t>(ns);
        const uint8_t* mask = src.mask;
        for_each_lane_row_all(src.order, lanes,
                              [&](int64_t r, int64_t i) { present[i] = mask[r] ? 1 : 0; });
        S.present = present;
    }
    if (own_needed) {  // a masked-out row is still compared with its window, by its own value
        if (masked) {
            double* own = arena.template take<double>(ns);
            src.x.gather(nullptr, src.order, lanes.data(), static_cast<int64_t>(lanes.size()), own);
            Q.own = own;
            Q.own_in = S.present;
        } else {
            Q.own = S.x;
        }
    }
}

// A batch read into a tile (the path of any batch that no other path serves): its lanes'
// rows read through the orders, its windows run there, its values scattered to their rows.
template <class Policy, class T, class Make>
void run_tile(Stat stat, const Plan<T>& plan, const Window& w, const Batch& bt, bool own_needed, Make& make,
              TileScratch& sc, std::vector<typename Policy::Snap>& snaps, float* out) {
    const auto [nq, ns] = tile_lanes(plan, bt, sc);
    const TableT<T>& qry = plan.qry;
    SourceT<T> S;
    QueriesT<T> Q;
    read_tile(plan, own_needed, nq, ns, sc, S, Q);
    float* res = sc.arena.template take<float>(nq);
    const std::vector<LaneRows>& rows = sc.rows;
    Policy pol = make(S, Q);
    for (const LaneRows& r : rows) {
        const int64_t qa = r.qdst + (r.qa - r.rb), qb = r.qdst + (r.qb - r.rb);
        if (!r.has_source) {  // every window is empty
            std::fill(snaps.begin(), snaps.end(), Policy::empty());
            for (int64_t b0 = qa; b0 < qb; b0 += kBlock)
                emit<Policy>(stat, snaps.data(), b0, std::min(kBlock, qb - b0), Q, res);
            continue;
        }
        const int64_t q_timed = std::min(qb, timed_end(Q.t, qa, r.qdst + (r.re - r.rb)));
        drive_piece(pol, stat, S, r.sdst, r.sdst + (r.se - r.sb), Q, qa, qb, q_timed, plan.span,
                    w.shift_k, res, snaps);
    }
    for_each_lane_row_all(qry.order, sc.out_lanes, [&](int64_t r, int64_t i) { out[r] = res[i]; });
    if (bt.piece)
        keep_moved(qry, bt.g0, bt.g1, out, bt.qa, bt.qb);
    else
        keep_moved(qry, bt.g0, bt.g1, out);
}

}  // namespace
}  // namespace rolling
}  // namespace kestrova
