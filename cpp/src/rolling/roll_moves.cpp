// The plans that lay the rows of groups sharing their times out in moved slots, so the
// rolling batches of a shuffled panel stream (see roll_moves.hpp).
#include "kestrova/roll_moves.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "kestrova/pool.hpp"
#include "kestrova/rolling/gather.hpp"

namespace kestrova {
namespace rolling {

namespace {

// A group of a moved run: its rows go to the slots base + j * lanes, j < its rows (lanes:
// the width of its band).
struct MovedGroup {
    int64_t g, base, lanes;
};

// The slot of every row (-1: none) for the moved runs, into slots; base and lens get
// each run's first slot (-1: left where it is, as it overlaps a grid run) and length.
RowMoves plan_moves(const int64_t* order, const int64_t* offsets, int64_t n_groups, int64_t n_rows,
                    const std::vector<int64_t>& shared, const int64_t* grid, int64_t n_grid,
                    std::vector<int64_t>& base, std::vector<int64_t>& lens) {
    const int64_t n_runs = static_cast<int64_t>(shared.size()) / 2;
    base.assign(n_runs, -1);
    lens.assign(n_runs, 0);
    std::vector<MovedGroup> groups;
    int64_t n_slots = 0, gr = 0;
    for (int64_t r = 0; r < n_runs; ++r) {
        const int64_t a = shared[2 * r], b = shared[2 * r + 1];
        if (a < 0 || b <= a || b > n_groups || (r > 0 && a < shared[2 * r - 1]))
            throw std::invalid_argument("roll_moves: shared: expected ascending, disjoint runs of groups");
        const int64_t len = offsets[a + 1] - offsets[a];
        for (int64_t g = a; g < b; ++g)
            if (offsets[g + 1] - offsets[g] != len)
                throw std::invalid_argument("roll_moves: shared: names groups of other lengths");
        lens[r] = len;
        while (gr < n_grid && grid[2 * gr + 1] <= a) ++gr;
        if (gr < n_grid && grid[2 * gr] < b) continue;  // read in place
        base[r] = n_slots;
        const MovedBands bands(b - a, len);
        for (int64_t band = 0; band < bands.n_bands; ++band) {
            const int64_t b0 = bands.first(band), width = bands.width(band);
            for (int64_t l = b0; l < b0 + width; ++l) groups.push_back({a + l, n_slots + b0 * len + (l - b0), width});
        }
        n_slots += (b - a) * len;
    }
    if (n_slots >= int64_t(RowMoves::kNoSlot)) throw std::invalid_argument("roll_moves: too many rows to move");
    ScratchBuffer slot_buf(std::max<int64_t>(1, n_rows) * static_cast<int64_t>(sizeof(uint32_t)));
    uint32_t* slot = reinterpret_cast<uint32_t*>(slot_buf.bytes());
    parallel_for(0, n_rows, [&](int64_t lo, int64_t hi) { std::fill(slot + lo, slot + hi, RowMoves::kNoSlot); }, 1 << 16);
    bool out_of_range = false;
    parallel_for(
        0, static_cast<int64_t>(groups.size()),
        [&](int64_t lo, int64_t hi) {
            bool out = false;
            for (int64_t i = lo; i < hi; ++i) {
                const MovedGroup& mg = groups[i];
                const int64_t* o = order + offsets[mg.g];
                const int64_t len = offsets[mg.g + 1] - offsets[mg.g];
                for (int64_t j = 0; j < len; ++j) {
                    const int64_t row = o[j];
                    const bool in = static_cast<uint64_t>(row) < static_cast<uint64_t>(n_rows);
                    out |= !in;
                    if (in) slot[row] = static_cast<uint32_t>(mg.base + j * mg.lanes);
                }
            }
            if (out) out_of_range = true;
        },
        16);
    if (out_of_range) throw std::out_of_range("roll_moves: order: holds a row position out of range");
    try {
        return RowMoves(slot, n_rows, n_slots);
    } catch (const std::invalid_argument&) {  // fewer rows than slots: a row named twice
        throw std::invalid_argument("roll_moves: order: names a row twice within the shared runs");
    }
}

template <class E>
E* elements(ScratchBuffer& b) {
    return reinterpret_cast<E*>(b.bytes());
}

}  // namespace

RollMoves::RollMoves(const int64_t* order, const int64_t* offsets, int64_t n_groups, int64_t n_rows,
                     const int64_t* shared, int64_t n_shared, const int64_t* grid, int64_t n_grid)
    : n_groups_(n_groups),
      shared_(shared, shared + 2 * n_shared),
      moves_(plan_moves(order, offsets, n_groups, n_rows, shared_, grid, n_grid, base_, lens_)) {}

int64_t RollMoves::nbytes() const {
    return moves_.nbytes() + static_cast<int64_t>((shared_.size() + base_.size() + lens_.size()) * sizeof(int64_t));
}

template <class T>
bool RollMoves::fits(const TableT<T>& tab) const {
    if (tab.n_rows != n_rows() || tab.n_groups != n_groups_ || tab.n_shared * 2 != static_cast<int64_t>(shared_.size()))
        return false;
    if (!std::equal(shared_.begin(), shared_.end(), tab.shared)) return false;
    for (size_t r = 0; r < lens_.size(); ++r)
        for (int64_t g = shared_[2 * r]; g < shared_[2 * r + 1]; ++g)
            if (tab.offsets[g + 1] - tab.offsets[g] != lens_[r]) return false;
    return true;
}

template <class T>
void RollMoves::compute(Stat stat, const TableT<T>& tab, const Window& w, float* out) const {
    const int xb = tab.x.float_bytes;
    const bool pair = static_cast<bool>(tab.y.fn);
    const int64_t m = n_slots();
    if (m == 0 || (xb != 4 && xb != 8) || (pair && tab.y.float_bytes != xb) || !fits(tab)) {
        rolling::compute(stat, tab, nullptr, nullptr, w, out);
        return;
    }
    // The values by slot take the room the columns passed through on their way in.
    ScratchBuffer xs(m * xb), outs(m * xb);
    std::unique_ptr<ScratchBuffer> ys, ms;
    auto move = [&](const void* from, void* to, int bytes) {
        if (bytes == 4)
            moves_.to_slots(static_cast<const float*>(from), static_cast<float*>(to), elements<float>(outs));
        else if (bytes == 8)
            moves_.to_slots(static_cast<const double*>(from), static_cast<double*>(to), elements<double>(outs));
        else
            moves_.to_slots(static_cast<const uint8_t*>(from), static_cast<uint8_t*>(to), outs.bytes());
    };
    // The value column and the second one (or else the mask) in one move: a pass over
    // the rows costs about as much for one column as for two.
    auto move_two = [&](const void* b_from, void* b_to, auto b_type) {
        using B = decltype(b_type);
        auto two = [&](auto a_type) {
            using A = decltype(a_type);
            using Pair = RowMoves::MovedPair<A, std::conditional_t<std::is_same<B, uint8_t>::value, uint8_t, A>>;
            using BB = decltype(Pair::b);
            ScratchBuffer scratch(m * static_cast<int64_t>(sizeof(Pair)));
            moves_.to_slots(static_cast<const A*>(tab.x.data), static_cast<const BB*>(b_from), reinterpret_cast<A*>(xs.bytes()),
                            static_cast<BB*>(b_to), reinterpret_cast<Pair*>(scratch.bytes()));
        };
        if (xb == 4)
            two(float());
        else
            two(double());
    };
    MovedRuns moved;
    moved.base = base_.data();
    moved.n_slots = m;
    moved.x = xs.bytes();
    if (pair) {
        ys.reset(new ScratchBuffer(m * xb));
        move_two(tab.y.data, ys->bytes(), 0.0);
        moved.y = ys->bytes();
    }
    if (tab.mask) {
        ms.reset(new ScratchBuffer(m));
        if (pair)
            move(tab.mask, ms->bytes(), 1);
        else
            move_two(tab.mask, ms->bytes(), uint8_t());
        moved.mask = ms->bytes();
    }
    if (!pair && !tab.mask) move(tab.x.data, xs.bytes(), xb);
    moved.out = elements<float>(outs);
    TableT<T> with_moves = tab;
    with_moves.moved = &moved;
    rolling::compute(stat, with_moves, nullptr, nullptr, w, out);
    // A buffer of its own for the way back: streaming into the moved values, which the
    // windows just read and the caches still hold, made that pass twice as slow.
    ScratchBuffer back(m * 4);
    moves_.back(elements<float>(outs), out, elements<float>(back));
}

template bool RollMoves::fits(const TableT<double>&) const;
template bool RollMoves::fits(const TableT<int64_t>&) const;
template void RollMoves::compute(Stat, const TableT<double>&, const Window&, float*) const;
template void RollMoves::compute(Stat, const TableT<int64_t>&, const Window&, float*) const;

}  // namespace rolling
}  // namespace kestrova
