// Windows over groups that share their times but whose rows lie anywhere in the table
// (a panel whose rows were shuffled, or that is stored item by item).
//
// The grid lane kernels (run_grid, run_grid_order in cpp/src/rolling/grid.hpp) run over a panel
// stored time-major in place: at every step the rows of neighbouring groups sit side by
// side. Groups that only share their times, not their places, are read through the
// order once into a block laid out that way (step-major, lanes contiguous), a table of
// its own that names itself as one grid run; the same lane kernels run over it as over
// a sorted panel, and their values go back to row order once. Each row is read and
// written through the order once, as a tile reads it, but the windows then run as
// vector code over contiguous lanes, and every lane shares the window bounds.
//
// Reading through the order is a transpose: each lane's positions are contiguous in the
// order, a step's rows of all lanes are contiguous in the block. The lanes are walked
// in blocks of steps, so that the block's rows they write stay in the core's own cache,
// and the rows of later positions of a lane are asked for ahead of their use (the order
// names them, and rows read through it are scattered over the column).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestrova/cpu_features.hpp"
#include "kestrova/pool.hpp"
#include "kestrova/rolling/rolling.hpp"
#include "kestrova/rolling/in_place.hpp"
#include "kestrova/rolling/route.hpp"

namespace kestrova {
namespace rolling {

// Most rows of a gathered batch: its block (about 20 bytes a row, with the values it
// gets) stays in the shared cache while the lane kernels walk it.
constexpr int64_t kGatherMaxRows = int64_t(1) << 19;
// Steps of each lane read in turn: the block rows they fill (a step of every lane) stay
// in the core's own cache until the next lanes fill them further.
constexpr int64_t kGatherSteps = 128;
// Positions of a lane whose rows are asked for ahead of their use.
constexpr int64_t kGatherAhead = 24;
// Where the rows asked for ahead go (the locality hint of the prefetch): the core's
// second-level cache, whose queue keeps more misses in flight than the first's.
constexpr int kGatherHint = 1;

// Calls f(order[p], j * n_lanes + l) for the positions p = starts[l] + j, j < len, of
// every lane l < n_lanes, in blocks of kGatherSteps steps, and ahead(order[p]) for the
// position kGatherAhead further in the same lane (the rows to ask for).
template <class F, class A>
inline void for_each_step_row(const int64_t* order, const int64_t* starts, int64_t n_lanes, int64_t len, F&& f,
                              A&& ahead) {
    for (int64_t j0 = 0; j0 < len; j0 += kGatherSteps) {
        const int64_t j1 = std::min(len, j0 + kGatherSteps);
        for (int64_t l = 0; l < n_lanes; ++l) {
            const int64_t* o = order + starts[l];
            const int64_t pre = std::min(j1, j0 + kGatherAhead);
            for (int64_t j = j0; j < pre; ++j) ahead(o[j]);
            int64_t j = j0;
            for (; j + kGatherAhead < j1; ++j) {
                ahead(o[j + kGatherAhead]);
                f(o[j], j * n_lanes + l);
            }
            for (; j < j1; ++j) f(o[j], j * n_lanes + l);
        }
    }
}

// Most lanes of a band of a moved run (MovedRuns): wide enough that a step's rows of a
// band fill many cache lines, narrow enough that the bands of a panel of a few thousand
// groups keep every thread busy (the batches of the moved runs are their bands, whatever
// the thread count).
constexpr int64_t kBandLanes = 128;
// Fewest lanes of a band (the fewest of a gathered batch).
constexpr int64_t kBandMinLanes = 32;

// How a moved run of n_lanes groups of len rows is cut into bands of neighbouring lanes:
// bands of `lanes` lanes (fewer for long groups: a band holds about kGatherMaxRows rows
// at most), n_bands of them; the last one takes the lanes left over, and joins them to
// the band before when they are fewer than kBandMinLanes.
struct MovedBands {
    int64_t lanes = 0, n_bands = 0, n_lanes = 0;

    MovedBands(int64_t n_lanes_, int64_t len) : n_lanes(n_lanes_) {
        lanes = std::max(kBandMinLanes, std::min(kBandLanes, kGatherMaxRows / std::max<int64_t>(1, len)));
        n_bands = std::max<int64_t>(1, (n_lanes + lanes - 1) / lanes);
        if (n_bands > 1 && n_lanes - (n_bands - 1) * lanes < kBandMinLanes) --n_bands;  // too few for a band of their own
    }
    // The band of lane l, its first lane and its width.
    int64_t band_of(int64_t l) const { return std::min(l / lanes, n_bands - 1); }
    int64_t first(int64_t b) const { return b * lanes; }
    int64_t width(int64_t b) const { return b == n_bands - 1 ? n_lanes - b * lanes : lanes; }
};

// Where the rows of a batch were moved beforehand (MovedRuns): lane l's step j at
// element j * stride + l from each pointer (x, y in their own type of x_bytes bytes).
// whole: the batch is a whole band (stride is its width), its rows contiguous.
struct MovedBlock {
    const char* x = nullptr;
    const char* y = nullptr;
    const uint8_t* mask = nullptr;
    float* out = nullptr;
    int64_t stride = 0;
    int x_bytes = 0;
    bool whole = false;
};

// Copies len steps of n_lanes elements of `bytes` bytes, a step `stride` elements apart
// in src, to dst, steps side by side (reversed: from dst's layout back to src's).
inline void copy_steps(const void* src, void* dst, int64_t n_lanes, int64_t len, int64_t stride, int bytes) {
    const char* s = static_cast<const char*>(src);
    char* d = static_cast<char*>(dst);
    const int64_t step = n_lanes * bytes;
    for (int64_t j = 0; j < len; ++j) std::memcpy(d + j * step, s + j * stride * bytes, step);
}
inline void copy_steps_back(const void* src, void* dst, int64_t n_lanes, int64_t len, int64_t stride, int bytes) {
    const char* s = static_cast<const char*>(src);
    char* d = static_cast<char*>(dst);
    const int64_t step = n_lanes * bytes;
    for (int64_t j = 0; j < len; ++j) std::memcpy(d + j * stride * bytes, s + j * step, step);
}

// Lanes that transpose_rows walks side by side: a cache line of float32 lanes at each
// step of the step-major side, and as many streams of rows, whose lines stay in the
// core's own cache for the steps they hold.
constexpr int64_t kTransposeLanes = 16;

// Square transposes of 32 bytes a row in vector registers (8 floats, 4 doubles): r[i]
// holds element j of row i, and afterwards element i of row j. Plain moves of bits, the
// same at every instruction set (built for each by the caller's cpu::dispatch).
typedef float TF8 __attribute__((vector_size(32)));
typedef int32_t TI8 __attribute__((vector_size(32)));
typedef double TD4 __attribute__((vector_size(32)));
typedef int64_t TL4 __attribute__((vector_size(32)));

KS_ALWAYS_INLINE inline void transpose_square(TF8* r) {
    const TF8 t0 = __builtin_shuffle(r[0], r[1], TI8{0, 8, 1, 9, 4, 12, 5, 13});
    const TF8 t1 = __builtin_shuffle(r[0], r[1], TI8{2, 10, 3, 11, 6, 14, 7, 15});
    const TF8 t2 = __builtin_shuffle(r[2], r[3], TI8{0, 8, 1, 9, 4, 12, 5, 13});
    const TF8 t3 = __builtin_shuffle(r[2], r[3], TI8{2, 10, 3, 11, 6, 14, 7, 15});
    const TF8 t4 = __builtin_shuffle(r[4], r[5], TI8{0, 8, 1, 9, 4, 12, 5, 13});
    const TF8 t5 = __builtin_shuffle(r[4], r[5], TI8{2, 10, 3, 11, 6, 14, 7, 15});
    const TF8 t6 = __builtin_shuffle(r[6], r[7], TI8{0, 8, 1, 9, 4, 12, 5, 13});
    const TF8 t7 = __builtin_shuffle(r[6], r[7], TI8{2, 10, 3, 11, 6, 14, 7, 15});
    const TI8 lo2{0, 1, 8, 9, 4, 5, 12, 13}, hi2{2, 3, 10, 11, 6, 7, 14, 15};
    const TF8 u0 = __builtin_shuffle(t0, t2, lo2), u1 = __builtin_shuffle(t0, t2, hi2);
    const TF8 u2 = __builtin_shuffle(t1, t3, lo2), u3 = __builtin_shuffle(t1, t3, hi2);
    const TF8 u4 = __builtin_shuffle(t4, t6, lo2), u5 = __builtin_shuffle(t4, t6, hi2);
    const TF8 u6 = __builtin_shuffle(t5, t7, lo2), u7 = __builtin_shuffle(t5, t7, hi2);
    const TI8 lo4{0, 1, 2, 3, 8, 9, 10, 11}, hi4{4, 5, 6, 7, 12, 13, 14, 15};
    r[0] = __builtin_shuffle(u0, u4, lo4);
    r[1] = __builtin_shuffle(u1, u5, lo4);
    r[2] = __builtin_shuffle(u2, u6, lo4);
    r[3] = __builtin_shuffle(u3, u7, lo4);
    r[4] = __builtin_shuffle(u0, u4, hi4);
    r[5] = __builtin_shuffle(u1, u5, hi4);
    r[6] = __builtin_shuffle(u2, u6, hi4);
    r[7] = __builtin_shuffle(u3, u7, hi4);
}
KS_ALWAYS_INLINE inline void transpose_square(TD4* r) {
    const TD4 t0 = __builtin_shuffle(r[0], r[1], TL4{0, 4, 2, 6});
    const TD4 t1 = __builtin_shuffle(r[0], r[1], TL4{1, 5, 3, 7});
    const TD4 t2 = __builtin_shuffle(r[2], r[3], TL4{0, 4, 2, 6});
    const TD4 t3 = __builtin_shuffle(r[2], r[3], TL4{1, 5, 3, 7});
    r[0] = __builtin_shuffle(t0, t2, TL4{0, 1, 4, 5});
    r[1] = __builtin_shuffle(t1, t3, TL4{0, 1, 4, 5});
    r[2] = __builtin_shuffle(t0, t2, TL4{2, 3, 6, 7});
    r[3] = __builtin_shuffle(t1, t3, TL4{2, 3, 6, 7});
}

// The vector of 32 bytes that transpose_square takes for elements of type E (void: none).
template <class E>
using SquareOf = std::conditional_t<std::is_same<E, float>::value, TF8,
                                    std::conditional_t<std::is_same<E, double>::value, TD4, void>>;

// block[(j - j0) * n_lanes + l] = put(col[rows[l] + j]) for the steps j0 <= j < j0 + len of
// the lanes l < n_lanes whose rows lie side by side (back: col[rows[l] + j] =
// put(block[(j - j0) * n_lanes + l])), kTransposeLanes lanes at a time: each lane's rows
// are read (written) as they lie, and the step-major side a cache line of lanes at a
// time. Float and double columns moved as they are go through square transposes in
// vector registers; the lanes and steps past the last whole square one by one.
template <bool Back, class Col, class Block, class Put>
inline void transpose_rows(Col* col, const int64_t* rows, int64_t n_lanes, int64_t j0, int64_t len, Block* block,
                           Put put) {
    using E = std::remove_const_t<Col>;
    using Square = SquareOf<E>;
    constexpr bool squares = std::is_same<E, std::remove_const_t<Block>>::value && !std::is_void<Square>::value &&
                             std::is_same<decltype(put(std::declval<E>())), E>::value;
    auto one_by_one = [&](Col* const* lane, int64_t l0, int64_t m, int64_t ja, int64_t jb) KS_ALWAYS_INLINE {
        Block* b = block + (ja - j0) * n_lanes + l0;
        for (int64_t j = ja; j < jb; ++j, b += n_lanes)
            for (int64_t l = 0; l < m; ++l) {
                if constexpr (Back)
                    lane[l][j] = put(b[l]);
                else
                    b[l] = put(lane[l][j]);
            }
    };
    if constexpr (squares) {
        (void)put;  // moved as they are
        constexpr int64_t W = static_cast<int64_t>(sizeof(Square) / sizeof(E));
        cpu::dispatch([&]() KS_ALWAYS_INLINE {
            Col* lane[kTransposeLanes];
            const int64_t j_end = j0 + len, j_squares = j0 + (len / W) * W;
            for (int64_t l0 = 0; l0 < n_lanes; l0 += kTransposeLanes) {
                const int64_t m = std::min(kTransposeLanes, n_lanes - l0);
                for (int64_t l = 0; l < m; ++l) lane[l] = col + rows[l0 + l];
                const int64_t m_squares = (m / W) * W;
                for (int64_t j = j0; j < j_squares; j += W) {
                    Block* b = block + (j - j0) * n_lanes + l0;
                    for (int64_t a = 0; a < m_squares; a += W) {
                        Square r[W];
                        for (int64_t i = 0; i < W; ++i) {
                            if constexpr (Back)
                                std::memcpy(&r[i], b + i * n_lanes + a, sizeof(Square));
                            else
                                std::memcpy(&r[i], lane[a + i] + j, sizeof(Square));
                        }
                        transpose_square(r);
                        for (int64_t i = 0; i < W; ++i) {
                            if constexpr (Back)
                                std::memcpy(lane[a + i] + j, &r[i], sizeof(Square));
                            else
                                std::memcpy(b + i * n_lanes + a, &r[i], sizeof(Square));
                        }
                    }
                }
                if (m_squares < m) one_by_one(lane + m_squares, l0 + m_squares, m - m_squares, j0, j_squares);
                one_by_one(lane, l0, m, j_squares, j_end);
            }
        });
    } else {
        Col* lane[kTransposeLanes];
        for (int64_t l0 = 0; l0 < n_lanes; l0 += kTransposeLanes) {
            const int64_t m = std::min(kTransposeLanes, n_lanes - l0);
            for (int64_t l = 0; l < m; ++l) lane[l] = col + rows[l0 + l];
            one_by_one(lane, l0, m, j0, j0 + len);
        }
    }
}

// Whether the groups of tab at positions starts[l] (len each) lie in place (see
// in_place.hpp), with the first row of each in rows; false when the switch is off
// or another path is forced.
// known: the table's known runs (TableT::in_place) hold every lane, so only the bounds
// of each lane's rows are checked.
template <class T>
bool lanes_in_place(const TableT<T>& tab, const int64_t* starts, int64_t n_lanes, int64_t len,
                    std::vector<int64_t>& rows, bool known = false) {
    if (in_place_mode() == InPlaceMode::never || !path_allowed(Path::in_place)) return false;
    for (int64_t l = 0; l < n_lanes; ++l)
        if (tab.order[starts[l] + len - 1] - tab.order[starts[l]] != len - 1) return false;
    rows.resize(n_lanes);
    for (int64_t l = 0; l < n_lanes; ++l) {
        const int64_t row0 = tab.order[starts[l]];
        if (known ? row0 < 0 || row0 > tab.n_rows - len : !positions_in_place(tab.order, tab.n_rows, starts[l], starts[l] + len))
            return false;
        rows[l] = row0;
    }
    return true;
}

// The runs [g0, g1) of at least min_len neighbouring groups, each linked to the one
// before (link[g]), as int64 pairs.
inline std::vector<int64_t> linked_runs(const std::vector<uint8_t>& link, int64_t n_groups, int64_t min_len) {
    std::vector<int64_t> runs;
    for (int64_t g = 0; g < n_groups;) {
        int64_t e = g + 1;
        while (e < n_groups && link[e]) ++e;
        if (e - g >= min_len) {
            runs.push_back(g);
            runs.push_back(e);
        }
        g = e;
    }
    return runs;
}

// The first of n_runs runs (pairs [g0, g1), ascending) that ends after group g; n_runs if none.
inline int64_t run_ending_after(const int64_t* runs, int64_t n_runs, int64_t g) {
    int64_t lo = 0, hi = n_runs;
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (runs[2 * mid + 1] <= g)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Whether the groups [g0, g1) of tab lie in places its known runs name (the rows of
// one group after another need not follow one another): runs that abut one another
// hold them all.
template <class T>
bool lanes_known_in_place(const TableT<T>& tab, int64_t g0, int64_t g1) {
    if (!tab.in_place) return false;
    int64_t at = g0;
    for (int64_t r = run_ending_after(tab.in_place, tab.n_in_place, g0); r < tab.n_in_place && tab.in_place[2 * r] <= at;
         ++r) {
        at = tab.in_place[2 * r + 1];
        if (at >= g1) return true;
    }
    return false;
}

// One past the last group of the known run of tab (TableT::in_place) that holds group g
// where that run has two groups or more (they lie in place and share their times); g
// where none does.
template <class T>
int64_t placed_run_end(const TableT<T>& tab, int64_t g) {
    if (!tab.in_place) return g;
    const int64_t r = run_ending_after(tab.in_place, tab.n_in_place, g);
    if (r == tab.n_in_place || tab.in_place[2 * r] > g || tab.in_place[2 * r + 1] - tab.in_place[2 * r] < 2) return g;
    return tab.in_place[2 * r + 1];
}

// The block of the groups [g0, g0 + n_lanes) of tab where its columns were moved and
// one of its shared runs holds them all; false otherwise (they are read through the order).
template <class T>
bool moved_block(const TableT<T>& tab, int64_t g0, int64_t n_lanes, MovedBlock& mb) {
    const MovedRuns* m = tab.moved;
    if (!m || !tab.shared) return false;
    const int64_t* runs = tab.shared;
    const int64_t lo = run_ending_after(runs, tab.n_shared, g0);
    if (lo == tab.n_shared || runs[2 * lo] > g0 || g0 + n_lanes > runs[2 * lo + 1]) return false;
    const int64_t r0 = runs[2 * lo], lanes = runs[2 * lo + 1] - r0;
    const int64_t len = tab.offsets[g0 + 1] - tab.offsets[g0];
    const int64_t base = m->base[lo];
    if (base < 0) return false;  // a run left where it is
    if (len < 1 || base + lanes * len > m->n_slots)
        throw std::invalid_argument(std::string(tab.order_name) + ": moved columns do not fit the shared runs");
    const MovedBands bands(lanes, len);
    const int64_t band = bands.band_of(g0 - r0), b0 = bands.first(band), width = bands.width(band);
    if (g0 - r0 + n_lanes > b0 + width) return false;  // across bands: read through the order
    const int64_t at = base + b0 * len + (g0 - r0 - b0);
    mb.stride = width;
    mb.whole = g0 - r0 == b0 && n_lanes == width;
    mb.x_bytes = tab.x.float_bytes;
    mb.x = static_cast<const char*>(m->x) + at * mb.x_bytes;
    mb.y = m->y ? static_cast<const char*>(m->y) + at * mb.x_bytes : nullptr;
    mb.mask = m->mask ? m->mask + at : nullptr;
    mb.out = m->out + at;
    return true;
}

// Puts the values the tiles gave to the rows of the groups [g0, g1) that were moved at
// their slots too, so that moving the slots back to row order keeps them. A piece of a
// group longer than a tile keeps the positions [pa, pb) it gave values to, and the other
// pieces theirs: every slot of the group is written before the slots go back.
template <class T>
void keep_moved(const TableT<T>& tab, int64_t g0, int64_t g1, const float* out, int64_t pa = 0,
                int64_t pb = std::numeric_limits<int64_t>::max()) {
    if (!tab.moved) return;
    MovedBlock mb;
    for (int64_t g = g0; g < g1; ++g) {
        if (!moved_block(tab, g, 1, mb)) continue;
        const int64_t b = tab.offsets[g];
        const int64_t j0 = std::max(pa, b) - b, j1 = std::min(pb, tab.offsets[g + 1]) - b;
        for (int64_t j = j0; j < j1; ++j) mb.out[j * mb.stride] = out[tab.order[b + j]];
    }
}

// The order and offsets of a block of `lanes` groups of len rows laid out step-major
// (lane l's step j at row j * lanes + l), as GatheredSide names its rows.
struct BlockLayout {
    int64_t lanes = 0, len = 0;
    std::vector<int64_t> order, offsets;
};

// The layout of that shape, shared by every batch that has it: the batches of a call on
// the pool each start with a fresh GatheredSide, and writing a layout into fresh pages
// for every batch cost a tenth of the windows' time. The last few shapes are kept.
inline std::shared_ptr<const BlockLayout> block_layout(int64_t lanes, int64_t len) {
    constexpr size_t kKept = 4;
    static std::mutex mutex;
    static std::vector<std::shared_ptr<const BlockLayout>> kept;  // the latest last
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& k : kept)
            if (k->lanes == lanes && k->len == len) return k;
    }
    auto made = std::make_shared<BlockLayout>();
    made->lanes = lanes;
    made->len = len;
    made->order.resize(lanes * len);
    made->offsets.resize(lanes + 1);
    for (int64_t l = 0; l <= lanes; ++l) made->offsets[l] = l * len;
    for (int64_t l = 0; l < lanes; ++l)
        for (int64_t j = 0; j < len; ++j) made->order[l * len + j] = j * lanes + l;
    std::lock_guard<std::mutex> lock(mutex);
    if (kept.size() == kKept) kept.erase(kept.begin());
    kept.push_back(made);
    return made;
}

// The rows of a batch of groups of one table, gathered step-major, as a table of their
// own: lane l's step j at row j * n_lanes + l, laid out as one grid run of n_lanes
// groups (its order names row j * n_lanes + l at position l * len + j).
template <class T>
class GatheredSide {
public:
    // Reads n_lanes groups of tab, each of len rows (lane l's at starts[l] of tab's
    // order), when they have one time and validity at every step: false otherwise.
    // Values (and the second column, the mask) only with_values. times_known: the
    // groups are known to share their times (the table's shared runs name them), so
    // only the first lane's times are read, which are all the grid kernels read of a
    // batch named as a grid run. Throws std::out_of_range for an order entry outside tab.
    bool read(const TableT<T>& tab, const int64_t* starts, int64_t n_lanes, int64_t len, bool with_values,
              bool times_known = false) {
        const int64_t n = n_lanes * len;
        Columns c = begin_view(tab, n_lanes, len);
        if (with_values && tab.mask) {
            mask_.reserve(n);
            c.mask = tab.mask;
            c.mask_to = mask_.get();
            view_.mask = c.mask_to;
        }
        // The times, and the values where the grid reads them in place (float32, float64),
        // in one pass: each row's lines are asked for together.
        const int x_bytes = with_values ? tab.x.float_bytes : 0;
        if (with_values) x_.reserve(n);
        auto with_times = [&](const auto* t, auto* t_to) {
            view_.t.data = t_to;
            if (times_known) {
                first_lane_times(tab, starts, n_lanes, len, t, t_to, c);
                // The rest of the rows without their times (nor validity) as below.
                Columns rest = c;
                rest.valid = nullptr;
                gather_rows(tab, starts, n_lanes, len, rest, static_cast<decltype(t)>(nullptr), t_to, x_bytes);
                return true;
            }
            gather_rows(tab, starts, n_lanes, len, c, t, t_to, x_bytes);
            return shared(t_to, n_lanes, len) && (!c.valid_to || shared(c.valid_to, n_lanes, len));
        };
        if (!times_into(tab, n, with_times)) return false;
        if (with_values) {
            if (x_bytes == 4)
                view_.x = {x_.get(), &gather_values<float>, &segment_values<float>, 4};
            else if (x_bytes == 8)
                view_.x = {x_.get(), &gather_values<double>, &segment_values<double>, 8};
            else
                view_.x = read_values(tab.x, tab, starts, n_lanes, len, x_);
            if (tab.y.fn) view_.y = read_values(tab.y, tab, starts, n_lanes, len, y_);
        }
        layout(n_lanes, len);
        return true;
    }

    // As read() with times_known and values, from the block where tab's columns were
    // moved (mb) rather than through the order: a step of every lane is one copy.
    void read_moved(const TableT<T>& tab, const int64_t* starts, int64_t n_lanes, int64_t len, const MovedBlock& mb) {
        const int64_t n = n_lanes * len;
        const Columns c = begin_view(tab, n_lanes, len);
        if (std::is_same<T, double>::value || !tab.t.narrow) {
            t_.reserve(n);
            view_.t.data = t_.get();
            first_lane_times(tab, starts, n_lanes, len, static_cast<const T*>(tab.t.data), t_.get(), c);
        } else {
            t32_.reserve(n);
            view_.t.narrow = true;
            view_.t.data = t32_.get();
            first_lane_times(tab, starts, n_lanes, len, static_cast<const int32_t*>(tab.t.data), t32_.get(), c);
        }
        if (mb.whole) {  // the band's rows lie as the block's would: read where they are
            view_.mask = mb.mask;
            view_.x = in_place_values(mb.x, mb.x_bytes);
            if (mb.y) view_.y = in_place_values(mb.y, mb.x_bytes);
        } else {
            if (mb.mask) {
                mask_.reserve(n);
                copy_steps(mb.mask, mask_.get(), n_lanes, len, mb.stride, 1);
                view_.mask = mask_.get();
            }
            view_.x = moved_values(mb.x, n_lanes, len, mb, x_);
            if (mb.y) view_.y = moved_values(mb.y, n_lanes, len, mb, y_);
        }
        layout(n_lanes, len);
    }

    // Whether every lane of those that lie in place (lane l's rows from rows[l] on, len of
    // them) has lane 0's time and validity at every step, compared where the rows lie.
    // NaN times never match, as in shared().
    static bool same_times_in_place(const TableT<T>& tab, const int64_t* rows, int64_t n_lanes, int64_t len) {
        const uint8_t* v = tab.t.valid;
        auto differ_from_first = [&](const auto* t) {
            const auto* t0 = t + rows[0];
            const uint8_t* v0 = v ? v + rows[0] : nullptr;
            int64_t differ = 0;
            for (int64_t l = 1; l < n_lanes && !differ; ++l) {
                const auto* tl = t + rows[l];
                for (int64_t j = 0; j < len; ++j) differ += !(tl[j] == t0[j]);
                if (v0) {
                    const uint8_t* vl = v + rows[l];
                    for (int64_t j = 0; j < len; ++j) differ += (vl[j] != 0) != (v0[j] != 0);
                }
            }
            // lane 0 against itself: a NaN time matches nothing
            for (int64_t j = 0; j < len && !differ; ++j) differ += !(t0[j] == t0[j]);
            return differ != 0;
        };
        if (std::is_same<T, double>::value || !tab.t.narrow)
            return !differ_from_first(static_cast<const T*>(tab.t.data));
        return !differ_from_first(static_cast<const int32_t*>(tab.t.data));
    }

    // As read() with values, for lanes that lie in place (lane l's rows from rows[l] on,
    // in time order: lanes_in_place): each lane's rows are read where they lie, and
    // (unless times_known) the times of every lane are compared with lane 0's there.
    // False when they differ.
    bool read_in_place(const TableT<T>& tab, const int64_t* rows, int64_t n_lanes, int64_t len, bool times_known) {
        if (!times_known && !same_times_in_place(tab, rows, n_lanes, len)) return false;
        const int64_t n = n_lanes * len;
        const Columns c = begin_view(tab, n_lanes, len);
        auto with_times = [&](const auto* t, auto* t_to) {
            view_.t.data = t_to;
            const auto* t0 = t + rows[0];
            const uint8_t* v0 = c.valid ? c.valid + rows[0] : nullptr;
            for (int64_t j = 0; j < len; ++j) t_to[j * n_lanes] = t0[j];
            if (v0)
                for (int64_t j = 0; j < len; ++j) c.valid_to[j * n_lanes] = v0[j] ? 1 : 0;
            return true;
        };
        times_into(tab, n, with_times);
        if (tab.mask) {
            mask_.reserve(n);
            transpose_rows<false>(tab.mask, rows, n_lanes, 0, len, mask_.get(), [](uint8_t m) -> uint8_t { return m ? 1 : 0; });
            view_.mask = mask_.get();
        }
        view_.x = values_in_place(tab.x, rows, n_lanes, len, x_);
        if (tab.y.fn) view_.y = values_in_place(tab.y, rows, n_lanes, len, y_);
        layout(n_lanes, len);
        return true;
    }

    const TableT<T>& table() const { return view_; }

private:
    template <class X>
    using Buffer = ScratchArray<X>;

    // with_times(t, t_to) of the time column in its own type (int32 where narrow) and the
    // block's room for n of them; what it returns.
    template <class F>
    bool times_into(const TableT<T>& tab, int64_t n, F&& with_times) {
        if (std::is_same<T, double>::value || !tab.t.narrow) {
            t_.reserve(n);
            return with_times(static_cast<const T*>(tab.t.data), t_.get());
        }
        t32_.reserve(n);
        view_.t.narrow = true;
        return with_times(static_cast<const int32_t*>(tab.t.data), t32_.get());
    }

    // The byte columns read with the times (null: none).
    struct Columns {
        const uint8_t* valid = nullptr;
        const uint8_t* mask = nullptr;
        uint8_t* valid_to = nullptr;
        uint8_t* mask_to = nullptr;
    };

    // An empty view of n_lanes groups of len rows of tab, with room for their validity
    // (read into it from the columns returned).
    Columns begin_view(const TableT<T>& tab, int64_t n_lanes, int64_t len) {
        view_ = TableT<T>();
        view_.order_name = tab.order_name;
        view_.n_rows = n_lanes * len;
        view_.n_groups = n_lanes;
        Columns c;
        if (const uint8_t* v = tab.t.valid) {
            valid_.reserve(n_lanes * len);
            c.valid = v;
            c.valid_to = valid_.get();
            view_.t.valid = c.valid_to;
        }
        return c;
    }

    // gather() with the values where the grid reads them in place (x_bytes 4 or 8).
    template <class TC>
    void gather_rows(const TableT<T>& tab, const int64_t* starts, int64_t n_lanes, int64_t len, const Columns& c,
                     const TC* t, TC* t_to, int x_bytes) {
        if (x_bytes == 4)
            gather(tab, starts, n_lanes, len, c, t, t_to, static_cast<const float*>(tab.x.data),
                   reinterpret_cast<float*>(x_.get()));
        else if (x_bytes == 8)
            gather(tab, starts, n_lanes, len, c, t, t_to, static_cast<const double*>(tab.x.data), x_.get());
        else
            gather(tab, starts, n_lanes, len, c, t, t_to, static_cast<const float*>(nullptr),
                   static_cast<float*>(nullptr));
    }

    // The times (and validity) of the first lane only, at its rows of the block.
    template <class TC>
    static void first_lane_times(const TableT<T>& tab, const int64_t* starts, int64_t n_lanes, int64_t len,
                                 const TC* t, TC* t_to, const Columns& c) {
        const uint64_t n_rows = static_cast<uint64_t>(tab.n_rows);
        const int64_t* o = tab.order + starts[0];
        for (int64_t j = 0; j < len; ++j) {
            if (static_cast<uint64_t>(o[j]) >= n_rows)
                throw std::out_of_range(std::string(tab.order_name) + ": holds a row position out of range");
            t_to[j * n_lanes] = t[o[j]];
            if (c.valid) c.valid_to[j * n_lanes] = c.valid[o[j]] ? 1 : 0;
        }
    }

    // One pass through the order: times t unless null (and values x unless null, the
    // byte columns) into the block, every row position checked.
    template <class TC, class XC>
    static void gather(const TableT<T>& tab, const int64_t* starts, int64_t n_lanes, int64_t len, const Columns& c,
                       const TC* t, TC* t_to, const XC* x, XC* x_to) {
        const uint64_t n_rows = static_cast<uint64_t>(tab.n_rows);
        bool out_of_range = false;
        for_each_step_row(
            tab.order, starts, n_lanes, len,
            [&](int64_t r, int64_t i) {
                const bool in = static_cast<uint64_t>(r) < n_rows;
                out_of_range |= !in;
                const int64_t row = in ? r : 0;
                if (t) t_to[i] = t[row];
                if (x) x_to[i] = x[row];
                if (c.valid) c.valid_to[i] = c.valid[row] ? 1 : 0;
                if (c.mask) c.mask_to[i] = c.mask[row] ? 1 : 0;
            },
            [&](int64_t r) {
                if (static_cast<uint64_t>(r) >= n_rows) return;
                if (t) __builtin_prefetch(t + r, 0, kGatherHint);
                if (x) __builtin_prefetch(x + r, 0, kGatherHint);
                if (c.valid) __builtin_prefetch(c.valid + r, 0, kGatherHint);
                if (c.mask) __builtin_prefetch(c.mask + r, 0, kGatherHint);
            });
        if (out_of_range) throw std::out_of_range(std::string(tab.order_name) + ": holds a row position out of range");
    }

    // Whether every lane of the block has lane 0's entry at every step (NaN times never
    // do: their groups are left to the tiles). Counts rather than early exits, so that
    // the comparison runs as vector code.
    template <class X>
    static bool shared(const X* block, int64_t n_lanes, int64_t len) {
        int64_t differ = 0;
        for (int64_t j = 0; j < len && !differ; ++j) {
            const X* step = block + j * n_lanes;
            for (int64_t l = 1; l < n_lanes; ++l) differ += !(step[l] == step[0]);
        }
        return differ == 0;
    }

    // A value column gathered in its own type where the grid reads it in place (float32,
    // float64), else as float64 (the same doubles the column's reader gives).
    ValueReader read_values(const ValueReader& col, const TableT<T>& tab, const int64_t* starts, int64_t n_lanes,
                            int64_t len, Buffer<double>& buf) {
        const int64_t n = n_lanes * len;
        auto gather = [&](const auto* src, auto* dst) {
            for_each_step_row(
                tab.order, starts, n_lanes, len, [&](int64_t r, int64_t i) { dst[i] = src[r]; },
                [&](int64_t r) { __builtin_prefetch(src + r, 0, kGatherHint); });
        };
        ValueReader out;
        buf.reserve(n);
        if (col.float_bytes == 4) {
            float* d = reinterpret_cast<float*>(buf.get());
            gather(static_cast<const float*>(col.data), d);
            out = {d, &gather_values<float>, &segment_values<float>, 4};
        } else {
            double* d = buf.get();
            if (col.float_bytes == 8) {
                gather(static_cast<const double*>(col.data), d);
            } else {
                // The column's own reader, one row at a time.
                for_each_step_row(
                    tab.order, starts, n_lanes, len,
                    [&](int64_t r, int64_t i) { col.segment(nullptr, r, 1, d + i); }, [](int64_t) {});
            }
            out = {d, &gather_values<double>, &segment_values<double>, 8};
        }
        return out;
    }

    // A value column's rows of lanes lying in place, as read_values gives them.
    static ValueReader values_in_place(const ValueReader& col, const int64_t* rows, int64_t n_lanes, int64_t len,
                                       Buffer<double>& buf) {
        buf.reserve(n_lanes * len);
        auto same = [](auto v) { return v; };
        if (col.float_bytes == 4) {
            float* d = reinterpret_cast<float*>(buf.get());
            transpose_rows<false>(static_cast<const float*>(col.data), rows, n_lanes, 0, len, d, same);
            return {d, &gather_values<float>, &segment_values<float>, 4};
        }
        double* d = buf.get();
        if (col.float_bytes == 8) {
            transpose_rows<false>(static_cast<const double*>(col.data), rows, n_lanes, 0, len, d, same);
        } else {
            // The column's own reader, a lane at a time.
            std::vector<double> lane(len);
            for (int64_t l = 0; l < n_lanes; ++l) {
                col.segment(nullptr, rows[l], len, lane.data());
                for (int64_t j = 0; j < len; ++j) d[j * n_lanes + l] = lane[j];
            }
        }
        return {d, &gather_values<double>, &segment_values<double>, 8};
    }

    static ValueReader in_place_values(const char* from, int x_bytes) {
        if (x_bytes == 4) return {from, &gather_values<float>, &segment_values<float>, 4};
        return {from, &gather_values<double>, &segment_values<double>, 8};
    }

    // A moved value column's rows of the batch, steps side by side, as the grid reads them.
    ValueReader moved_values(const char* from, int64_t n_lanes, int64_t len, const MovedBlock& mb,
                             Buffer<double>& buf) {
        buf.reserve(n_lanes * len);
        copy_steps(from, buf.get(), n_lanes, len, mb.stride, mb.x_bytes);
        if (mb.x_bytes == 4) return {buf.get(), &gather_values<float>, &segment_values<float>, 4};
        return {buf.get(), &gather_values<double>, &segment_values<double>, 8};
    }

    // The order and offsets of the block (one grid run of n_lanes groups of len rows).
    void layout(int64_t n_lanes, int64_t len) {
        if (!layout_ || n_lanes != layout_->lanes || len != layout_->len) layout_ = block_layout(n_lanes, len);
        grid_[0] = 0;
        grid_[1] = n_lanes;
        view_.order = layout_->order.data();
        view_.offsets = layout_->offsets.data();
        view_.grid = grid_;
        view_.n_grid = 1;
    }

    TableT<T> view_;
    Buffer<T> t_;
    Buffer<int32_t> t32_;
    Buffer<uint8_t> valid_, mask_;
    Buffer<double> x_, y_;
    std::shared_ptr<const BlockLayout> layout_;
    int64_t grid_[2] = {0, 0};
};

// A batch of query groups [g0, g0 + n_lanes) gathered as above, with (across two tables)
// their source groups, which must follow each other and share their times too; the
// values the lane kernels give go to a block of the same layout, then to row order.
template <class T>
class GatheredGrid {
public:
    // False when the groups are no such grid (the batch then goes to the tiles), or
    // their groups (across two tables, the source groups too) are longer than max_len.
    // times_known (within one table only): the groups are known to share their times.
    // Where qry's columns were moved into the layout of its shared runs (times_known),
    // the rows come from there and the values go back there.
    //
    // lazy: lanes lying in place whose value columns are float32 or float64 are only
    // checked, not read (lazy() tells): the caller moves their rows itself, a few steps
    // at a time (see LaneFeed in cpp/src/rolling/lane_feed.hpp), and writes their values.
    // placed (within one table only): the groups are named by the table's in-place runs,
    // so they lie in place and share their times; only their first rows are read.
    bool read(const TableT<T>& qry, const TableT<T>* src, const int64_t* source_group, int64_t g0, int64_t n_lanes,
              int64_t max_len, bool times_known = false, bool lazy = false, bool placed = false) {
        const int64_t len = qry.offsets[g0 + 1] - qry.offsets[g0];
        moved_ = in_place_ = lazy_ = false;
        if (n_lanes < 2 || len < 1 || len > max_len) return false;
        if (!starts_of(qry, g0, n_lanes, len, q_starts_)) return false;
        if (!src && times_known && moved_block(qry, g0, n_lanes, block_)) {
            query_.read_moved(qry, q_starts_.data(), n_lanes, len, block_);
            moved_ = true;
        } else if (!src && (placed ? placed_rows(qry, q_starts_.data(), n_lanes, len, rows_)
                                   : lanes_in_place(qry, q_starts_.data(), n_lanes, len, rows_,
                                                    lanes_known_in_place(qry, g0, g0 + n_lanes)))) {
            times_known |= placed;
            // Rows that lie in place are read where they lie, not through the order.
            const bool movable = qry.x.float_bytes && (!qry.y.fn || qry.y.float_bytes);
            if (lazy && movable) {
                if (!times_known && !GatheredSide<T>::same_times_in_place(qry, rows_.data(), n_lanes, len)) return false;
                lazy_ = true;
            } else if (!query_.read_in_place(qry, rows_.data(), n_lanes, len, times_known)) {
                return false;
            }
            in_place_ = true;
        } else if (!src) {
            if (!query_.read(qry, q_starts_.data(), n_lanes, len, true, times_known)) return false;
        } else {
            const int64_t sg0 = source_group[g0];
            if (sg0 < 0 || sg0 + n_lanes > src->n_groups) return false;
            for (int64_t l = 1; l < n_lanes; ++l)
                if (source_group[g0 + l] != sg0 + l) return false;
            const int64_t s_len = src->offsets[sg0 + 1] - src->offsets[sg0];
            if (s_len < 1 || s_len > max_len || s_len * n_lanes > 2 * kGatherMaxRows || !starts_of(*src, sg0, n_lanes, s_len, s_starts_)) return false;
            if (!query_.read(qry, q_starts_.data(), n_lanes, len, false)) return false;
            if (!source_.read(*src, s_starts_.data(), n_lanes, s_len, true)) return false;
            groups_.resize(n_lanes);
            for (int64_t l = 0; l < n_lanes; ++l) groups_[l] = l;
        }
        g0_ = g0;
        lanes_ = n_lanes;
        len_ = len;
        if (!lazy_ && (!moved_ || !block_.whole)) res_.reserve(n_lanes * len);
        return true;
    }

    // The batch was read lazily (see read()): its lanes lie in place from lane_rows()[l] on.
    bool lazy() const { return lazy_; }
    const int64_t* lane_rows() const { return rows_.data(); }
    int64_t lanes() const { return lanes_; }
    int64_t len() const { return len_; }

    // The gathered source table and (across two tables; null within one) query table,
    // the source group of each query lane, and the block the values go to.
    const TableT<T>& source(bool same) const { return same ? query_.table() : source_.table(); }
    const TableT<T>* queries(bool same) const { return same ? nullptr : &query_.table(); }
    const int64_t* source_groups(bool same) const { return same ? nullptr : groups_.data(); }
    float* values() { return moved_ && block_.whole ? block_.out : res_.get(); }

    // Writes the values of the block to out in row order (the query rows, checked when read);
    // a whole band of moved rows got them at its slots already.
    void scatter(const TableT<T>& qry, float* out) const {
        const float* res = res_.get();
        if (moved_) {
            if (!block_.whole) copy_steps_back(res, block_.out, lanes_, len_, block_.stride, 4);
            return;
        }
        if (lazy_) {  // the caller wrote the values
            keep_moved(qry, g0_, g0_ + lanes_, out);
            return;
        }
        if (in_place_) {
            transpose_rows<true>(out, rows_.data(), lanes_, 0, len_, res, [](float v) { return v; });
            keep_moved(qry, g0_, g0_ + lanes_, out);
            return;
        }
        for_each_step_row(
            qry.order, q_starts_.data(), lanes_, len_, [&](int64_t r, int64_t i) { out[r] = res[i]; },
            [&](int64_t r) { __builtin_prefetch(out + r, 1, kGatherHint); });
        keep_moved(qry, g0_, g0_ + lanes_, out);
    }

private:
    // The first row of each of the lanes known to lie in place (at positions starts[l],
    // len each) into rows; throws where one would reach past the table.
    static bool placed_rows(const TableT<T>& tab, const int64_t* starts, int64_t n_lanes, int64_t len,
                            std::vector<int64_t>& rows) {
        rows.resize(n_lanes);
        int64_t bad = 0;
        for (int64_t l = 0; l < n_lanes; ++l) {
            rows[l] = tab.order[starts[l]];
            bad += (rows[l] < 0) | (rows[l] > tab.n_rows - len);
        }
        if (bad) throw std::invalid_argument(std::string(tab.order_name) + ": in-place runs: name groups whose rows do not lie in the table");
        return true;
    }

    // The first position of each of the groups [g0, g0 + n_lanes); false unless all have len rows.
    static bool starts_of(const TableT<T>& tab, int64_t g0, int64_t n_lanes, int64_t len, std::vector<int64_t>& starts) {
        starts.resize(n_lanes);
        for (int64_t l = 0; l < n_lanes; ++l) {
            const int64_t b = tab.offsets[g0 + l];
            if (tab.offsets[g0 + l + 1] - b != len) return false;
            starts[l] = b;
        }
        return true;
    }

    GatheredSide<T> query_, source_;
    MovedBlock block_;
    bool moved_ = false;  // the batch was read from block_, and its values go there
    bool in_place_ = false;  // its rows lie in place (from rows_[l] on): read and written there
    bool lazy_ = false;      // ... by the caller (read() with lazy)
    std::vector<int64_t> q_starts_, s_starts_, groups_, rows_;
    // The block of values, from the scratch pool: the batches of a call each start with
    // a fresh GatheredGrid, and a fresh block's pages cost more to fault in than its
    // windows take.
    ScratchArray<float> res_;
    int64_t g0_ = 0, lanes_ = 0, len_ = 0;
};

// The grid runs of a table (see grid_runs in rolling.hpp): group g links to group g - 1
// when both have one length in [1, max_len] and, at every step, the row of g is the
// row of g - 1 plus one, with the same time and validity; a run is a group and the
// groups linked after it, kept when it holds at least min_lanes groups. The rows are
// linked first, a pass over the order; then the times of each run of linked rows are
// compared step by step across its lanes, whose rows lie side by side there: the times
// are read in row order rather than a step's width apart for each group.
template <class T>
std::vector<int64_t> grid_time_runs(const TableT<T>& tab, int64_t max_len, int64_t min_lanes) {
    const int64_t n_groups = tab.n_groups, n = tab.n_rows;
    const int64_t* off = tab.offsets;
    const int64_t* order = tab.order;
    const uint8_t* v = tab.t.valid;
    std::vector<uint8_t> link(std::max<int64_t>(n_groups, 1), 0);
    parallel_for(
        1, n_groups,
        [&](int64_t g0, int64_t g1) {
            for (int64_t g = g0; g < g1; ++g) {
                const int64_t len = off[g + 1] - off[g];
                if (len < 1 || len > max_len || off[g] - off[g - 1] != len) continue;
                const int64_t* a = order + off[g - 1];
                const int64_t* b = order + off[g];
                // Compared as unsigned: no entry, however far out, can overflow.
                auto next = [](int64_t r) { return static_cast<uint64_t>(r) + 1; };
                if (static_cast<uint64_t>(b[0]) != next(a[0])) continue;  // most layouts that are no grid end here
                // Counts of mismatches rather than early exits, so that the checks run as vector code.
                int64_t bad = 0;
                for (int64_t j = 0; j < len; ++j)
                    bad += (a[j] < 0) | (a[j] >= n - 1) | (static_cast<uint64_t>(b[j]) != next(a[j]));
                link[g] = bad == 0;
            }
        },
        64);
    // Pieces of the runs of linked rows worth a grid: lanes [la, lb) of the run from
    // group g0 are compared with the lane before each.
    struct Piece {
        int64_t g0, la, lb;
    };
    constexpr int64_t kPieceLanes = 256;
    std::vector<Piece> pieces;
    for (int64_t g = 0; g < n_groups;) {
        int64_t e = g + 1;
        while (e < n_groups && link[e]) ++e;
        if (e - g >= min_lanes)
            for (int64_t l = 1; l < e - g; l += kPieceLanes) pieces.push_back({g, l, std::min(e - g, l + kPieceLanes)});
        g = e;
    }
    auto times = [&](const auto* t) {
        parallel_for(
            0, static_cast<int64_t>(pieces.size()),
            [&](int64_t p0, int64_t p1) {
                std::vector<uint8_t> same;
                for (int64_t p = p0; p < p1; ++p) {
                    const Piece pc = pieces[p];
                    const int64_t* first = order + off[pc.g0];  // the rows of lane l at a step: first[j] + l
                    const int64_t len = off[pc.g0 + 1] - off[pc.g0];
                    const int64_t m = pc.lb - pc.la;
                    same.assign(m, 1);
                    uint8_t* s = same.data();
                    for (int64_t j = 0; j < len; ++j) {
                        const auto* step = t + first[j] + pc.la;
                        for (int64_t l = 0; l < m; ++l) s[l] &= static_cast<T>(step[l]) == static_cast<T>(step[l - 1]);
                        if (v) {
                            const uint8_t* vs = v + first[j] + pc.la;
                            for (int64_t l = 0; l < m; ++l) s[l] &= (vs[l] != 0) == (vs[l - 1] != 0);
                        }
                    }
                    for (int64_t l = 0; l < m; ++l)
                        if (!s[l]) link[pc.g0 + pc.la + l] = 0;
                }
            },
            1);
    };
    if (std::is_same<T, double>::value || !tab.t.narrow)
        times(static_cast<const T*>(tab.t.data));
    else
        times(static_cast<const int32_t*>(tab.t.data));
    return linked_runs(link, n_groups, min_lanes);
}

// The runs of groups of a table that share their times (see shared_runs in rolling.hpp):
// group g links to group g - 1 when both have one length in [2, max_len] and the same
// time and validity at every step. Each piece of groups on the pool reads the times of
// each of its groups through the order once (the group before it too), asking for them
// ahead, and compares them with those of the group before. Throws std::out_of_range for
// an order entry outside the table.
template <class T>
std::vector<int64_t> shared_time_runs(const TableT<T>& tab, int64_t max_len) {
    const int64_t n_groups = tab.n_groups;
    const uint64_t n_rows = static_cast<uint64_t>(tab.n_rows);
    const int64_t* off = tab.offsets;
    const int64_t* order = tab.order;
    const uint8_t* v = tab.t.valid;
    std::vector<uint8_t> link(std::max<int64_t>(n_groups, 1), 0);
    std::atomic<bool> out_of_range{false};
    auto links = [&](const auto* t) {
        using TC = std::remove_const_t<std::remove_pointer_t<decltype(t)>>;
        parallel_for(
            1, n_groups,
            [&](int64_t g0, int64_t g1) {
                std::vector<TC> prev_t, cur_t;
                std::vector<uint8_t> prev_v, cur_v;
                // Reads group g's times (and validity) into ts, vs; false when its length
                // rules it out, or it holds a row out of range.
                auto read = [&](int64_t g, std::vector<TC>& ts, std::vector<uint8_t>& vs) {
                    const int64_t len = off[g + 1] - off[g];
                    if (len < 2 || len > max_len) return false;
                    const int64_t* b = order + off[g];
                    int64_t bad = 0;
                    for (int64_t j = 0; j < len; ++j) bad += static_cast<uint64_t>(b[j]) >= n_rows;
                    if (bad) {
                        out_of_range = true;
                        return false;
                    }
                    ts.resize(len);
                    const int64_t pre = std::min(len, kGatherAhead);
                    for (int64_t j = 0; j < pre; ++j) __builtin_prefetch(t + b[j], 0, kGatherHint);
                    for (int64_t j = 0; j < len; ++j) {
                        if (j + kGatherAhead < len) __builtin_prefetch(t + b[j + kGatherAhead], 0, kGatherHint);
                        ts[j] = t[b[j]];
                    }
                    if (v) {
                        vs.resize(len);
                        for (int64_t j = 0; j < len; ++j) vs[j] = v[b[j]] ? 1 : 0;
                    }
                    return true;
                };
                bool have_prev = read(g0 - 1, prev_t, prev_v);
                for (int64_t g = g0; g < g1; ++g) {
                    const int64_t len = off[g + 1] - off[g];
                    // Read where the group before or the one after (in this piece) may link to it.
                    const bool needed = len == off[g] - off[g - 1] || (g + 1 < g1 && off[g + 2] - off[g + 1] == len);
                    const bool have = needed && read(g, cur_t, cur_v);
                    if (have && have_prev && len == off[g] - off[g - 1]) {
                        // As the gathered block compares them: NaN times never match.
                        int64_t bad = 0;
                        for (int64_t j = 0; j < len; ++j) bad += !(cur_t[j] == prev_t[j]);
                        if (v)
                            for (int64_t j = 0; j < len; ++j) bad += cur_v[j] != prev_v[j];
                        link[g] = bad == 0;
                    }
                    std::swap(prev_t, cur_t);
                    std::swap(prev_v, cur_v);
                    have_prev = have;
                }
            },
            64);
    };
    if (std::is_same<T, double>::value || !tab.t.narrow)
        links(static_cast<const T*>(tab.t.data));
    else
        links(static_cast<const int32_t*>(tab.t.data));
    if (out_of_range) throw std::out_of_range(std::string(tab.order_name) + ": holds a row position out of range");
    return linked_runs(link, n_groups, 2);
}

}  // namespace rolling
}  // namespace kestrova
