// Rolling windows read in place: the switch, the check that a batch's positions are a
// run of rows, and the view of its columns (see rolling/in_place.hpp).
#include "kestrova/rolling/in_place.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

#include "kestrova/pool.hpp"

namespace kestrova {
namespace rolling {
namespace {

std::atomic<int> g_mode{static_cast<int>(InPlaceMode::automatic)};

// The rows [row0, row0 + n) of column v into dst as doubles (masked-out rows NaN when
// mask is given), or null where v is float64 read as it lies.
const double* widened(const ValueReader& v, const uint8_t* mask, int64_t row0, int64_t n, ScratchArray<double>& dst) {
    if (v.float_bytes == 8 && !mask) return static_cast<const double*>(v.data) + row0;
    double* d = dst.reserve(n);
    v.segment(mask, row0, n, d);
    return d;
}

template <class T>
const T* times_of(const TableT<T>& tab, int64_t row0, int64_t n, ScratchArray<int64_t>& dst) {
    if (std::is_same<T, double>::value || !tab.t.narrow) return static_cast<const T*>(tab.t.data) + row0;
    int64_t* d = dst.reserve(n);
    const int32_t* t = static_cast<const int32_t*>(tab.t.data) + row0;
    for (int64_t i = 0; i < n; ++i) d[i] = t[i];
    return reinterpret_cast<const T*>(d);
}

template <class T>
bool view_any(const TableT<T>& tab, int64_t p0, int64_t p1, bool own_needed, InPlaceScratch& s, InPlaceView<T>& v,
              bool known) {
    if (known ? p1 > p0 && (tab.order[p0] < 0 || tab.order[p0] > tab.n_rows - (p1 - p0))
              : !positions_in_place(tab.order, tab.n_rows, p0, p1))
        return false;
    const int64_t row0 = tab.order[p0], n = p1 - p0;
    v = InPlaceView<T>();
    v.row0 = row0;
    v.t.t = times_of(tab, row0, n, s.times);
    v.t.valid = tab.t.valid ? tab.t.valid + row0 : nullptr;
    v.x = widened(tab.x, tab.mask, row0, n, s.x);
    if (tab.y.fn) v.y = widened(tab.y, tab.mask, row0, n, s.y);
    if (tab.mask) {
        uint8_t* present = s.present.reserve(n);
        const uint8_t* m = tab.mask + row0;
        for (int64_t i = 0; i < n; ++i) present[i] = m[i] ? 1 : 0;
        v.present = present;
    }
    if (own_needed) {  // a masked-out row is still compared with its window, by its own value
        if (tab.mask) {
            v.own = widened(tab.x, nullptr, row0, n, s.own);
            v.own_in = v.present;
        } else {
            v.own = v.x;
        }
    }
    return true;
}

}  // namespace

InPlaceMode in_place_mode() { return static_cast<InPlaceMode>(g_mode.load(std::memory_order_relaxed)); }
void set_in_place_mode(InPlaceMode mode) { g_mode.store(static_cast<int>(mode), std::memory_order_relaxed); }

bool positions_in_place(const int64_t* order, int64_t n_rows, int64_t p0, int64_t p1) {
    if (p1 <= p0) return true;
    const int64_t row0 = order[p0];
    if (row0 < 0 || row0 > n_rows - (p1 - p0)) return false;
    // Branch-free over the run: one pass at the speed of reading the order.
    int64_t off = 0;
    const int64_t* o = order + p0;
    for (int64_t i = 0; i < p1 - p0; ++i) off |= o[i] - (row0 + i);
    return off == 0;
}

int64_t rows_in_place(const int64_t* order, const int64_t* offsets, int64_t n_groups, int64_t n_rows) {
    std::atomic<int64_t> total{0};
    const int64_t per_group = std::max<int64_t>(1, n_rows / std::max<int64_t>(1, n_groups));
    parallel_for(
        0, n_groups,
        [&](int64_t lo, int64_t hi) {
            int64_t rows = 0;
            for (int64_t g = lo; g < hi; ++g) {
                const int64_t b = offsets[g], e = offsets[g + 1];
                if (group_may_lie_in_place(order, offsets, g) && positions_in_place(order, n_rows, b, e)) rows += e - b;
            }
            total += rows;
        },
        std::max<int64_t>(1, (int64_t(1) << 16) / per_group));
    return total.load();
}

bool view_in_place(const TableT<double>& tab, int64_t p0, int64_t p1, bool own_needed, InPlaceScratch& scratch,
                   InPlaceView<double>& view, bool known) {
    return view_any(tab, p0, p1, own_needed, scratch, view, known);
}
bool view_in_place(const TableT<int64_t>& tab, int64_t p0, int64_t p1, bool own_needed, InPlaceScratch& scratch,
                   InPlaceView<int64_t>& view, bool known) {
    return view_any(tab, p0, p1, own_needed, scratch, view, known);
}

}  // namespace rolling
}  // namespace kestrova
