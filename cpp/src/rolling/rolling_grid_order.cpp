// The lane kernels of the rolling order statistics over grid batches (see
// rolling/grid_order.hpp). Every lane does the operations of its per-group structure
// in rolling/order.hpp, in the same order; only selects and compares are involved
// (and the one mean of two middle values of the median), so every instruction set
// gives the same bits.
#include "kestrova/rolling/grid_order.hpp"

#include "kestrova/cpu_features.hpp"

#include <cstring>
#include <limits>

namespace kestrova {
namespace rolling {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One vector of kGridVector lanes. GCC splits it into the registers the target has; the
// kernels are built once more for AVX2 and for AVX-512 and the widest in use is taken
// (cpu::dispatch).
#define GRID_CLONES KS_ALWAYS_INLINE inline
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"  // no vector crosses a function boundary
typedef double VD __attribute__((vector_size(kGridVector * sizeof(double))));
typedef int64_t VI __attribute__((vector_size(kGridVector * sizeof(int64_t))));
// The same, read and written anywhere (no alignment, any double).
typedef double VDu __attribute__((vector_size(kGridVector * sizeof(double)), aligned(8), may_alias));
typedef int64_t VIu __attribute__((vector_size(kGridVector * sizeof(int64_t)), aligned(8), may_alias));

// The vector code is written with macros rather than helper functions, and lives in the
// always-inline bodies that each level's build takes in whole: a helper would be built for
// the baseline target, its vectors split and its compares lowered lane by lane before it
// is inlined.
#define GRID_LOAD(p) (*reinterpret_cast<const VDu*>(p))
#define GRID_STORE(p, v) (*reinterpret_cast<VDu*>(p) = (v))
// m ? a : b lane by lane, as bit operations.
#define GRID_SELECT(m, a, b) \
    reinterpret_cast<VD>(((m) & reinterpret_cast<VI>(a)) | (~(m) & reinterpret_cast<VI>(b)))
// WindowExtreme::pick across lanes: the newer b against the older a (plain vectors);
// NaN loses and among equal values the newer stands. top: all ones for the maximum.
#define GRID_PICK(top, a, b) \
    GRID_SELECT(((b) != (b)) | (((top) & ((a) > (b))) | (~(top) & ((a) < (b)))), (a), (b))

struct ExtremeState {
    double* suffix;
    double* back;
    int64_t width, &base, &lo, &mid, &hi;
};

// WindowExtreme::move_to and value() for every lane, query by query.
GRID_CLONES void extreme_steps_any(bool is_max, ExtremeState s, const GridWindows& w, const LaneBlock& x, int64_t i0,
                                   int64_t i1, double* res) {
    const int64_t width = s.width;
    VD nan;
    VI top;
    for (int64_t l = 0; l < kGridVector; ++l) {
        nan[l] = kNaN;
        top[l] = is_max ? -1 : 0;
    }
    for (int64_t i = i0; i < i1; ++i) {
        double* dst = res + (i - i0) * width;
        if (i >= w.n_timed) {
            for (int64_t v = 0; v < width; v += kGridVector) GRID_STORE(dst + v, nan);
            continue;
        }
        const int64_t lo = w.lo[i], hi = w.hi[i];
        if (s.hi < lo) s.hi = lo;  // rows that came and left unseen (the rebuild below drops them)
        for (int64_t p = s.hi; p < hi; ++p) {
            const double* row = x.row(p);
            for (int64_t v = 0; v < width; v += kGridVector) {
                const VD a = GRID_LOAD(s.back + v), b = GRID_LOAD(row + v);
                GRID_STORE(s.back + v, GRID_PICK(top, a, b));
            }
        }
        s.hi = hi;
        s.lo = lo;
        if (lo >= s.mid) {  // the suffix extremes of [lo, hi), newest first
            s.base = lo;
            for (int64_t v = 0; v < width; v += kGridVector) {
                VD run = nan;
                for (int64_t p = hi - 1; p >= lo; --p) {
                    const VD a = GRID_LOAD(x.row(p) + v);
                    run = GRID_PICK(top, a, run);
                    GRID_STORE(s.suffix + (p - lo) * width + v, run);
                }
                GRID_STORE(s.back + v, nan);
            }
            s.mid = hi;
        }
        if (lo < s.mid) {
            const double* suffix = s.suffix + (lo - s.base) * width;
            for (int64_t v = 0; v < width; v += kGridVector) {
                const VD a = GRID_LOAD(suffix + v), b = GRID_LOAD(s.back + v);
                GRID_STORE(dst + v, GRID_PICK(top, a, b));
            }
        } else {
            for (int64_t v = 0; v < width; v += kGridVector) GRID_STORE(dst + v, GRID_LOAD(s.back + v));
        }
    }
}

// In every lane, takes the value out[l] out of its sorted window and puts in[l] into it
// (a NaN: nothing), as SortedValues::replace, erase and insert do: out leaves from the
// first position holding a value not below it, in enters before the first value not
// below it. Positions [0, n) of each lane are looked at, n at least the values of every
// lane before and after; the lanes keep +inf past their values, so a NaN leaving or
// entering is a +inf doing so.
//
// Position k after the removal holds c[k] = a[k] < out ? a[k] : a[k + 1], and after the
// insertion c[k] < in ? c[k] : (c[k - 1] < in ? in : c[k - 1]), with c[-1] = -inf: one
// pass, without jumps.
GRID_CLONES void replace_lanes_any(double* sorted, int64_t width, int64_t n, const double* out, const double* in,
                                   int64_t* count) {
    VD inf, minus_inf;
    for (int64_t l = 0; l < kGridVector; ++l) {
        inf[l] = kInf;
        minus_inf[l] = -kInf;
    }
    for (int64_t v = 0; v < width; v += kGridVector) {
        const VD o = GRID_LOAD(out + v), e = GRID_LOAD(in + v);
        const VI has_o = o == o, has_e = e == e;
        const VI before_count = *reinterpret_cast<const VIu*>(count + v);
        *reinterpret_cast<VIu*>(count + v) = before_count - has_e + has_o;  // a true lane is -1
        const VD leaving = GRID_SELECT(has_o, o, inf), entering = GRID_SELECT(has_e, e, inf);
        double* a = sorted + v;
        VD now = GRID_LOAD(a), before = minus_inf;
        VI before_below = before < entering;
        for (int64_t k = 0; k < n; ++k) {
            const VD next = GRID_LOAD(a + (k + 1) * width);
            const VD c = GRID_SELECT(now < leaving, now, next);
            const VI below = c < entering;
            GRID_STORE(a + k * width, GRID_SELECT(below, c, GRID_SELECT(before_below, entering, before)));
            before = c;
            before_below = below;
            now = next;
        }
    }
}

// Values below own[l] and equal to it in the rows [lo, hi) of every lane.
GRID_CLONES void count_lanes_any(const LaneBlock& x, int64_t lo, int64_t hi, const double* own, int64_t* sums) {
    const int64_t width = x.width;
    for (int64_t v = 0; v < width; v += kGridVector) {
        const VD key = GRID_LOAD(own + v);
        VI below = {}, equal = {};
        for (int64_t j = lo; j < hi; ++j) {
            const VD y = GRID_LOAD(x.row(j) + v);
            below -= y < key;  // a true lane is -1
            equal -= y == key;
        }
        *reinterpret_cast<VIu*>(sums + v) = below;
        *reinterpret_cast<VIu*>(sums + width + v) = equal;
    }
}

#pragma GCC diagnostic pop

void extreme_steps(bool is_max, ExtremeState s, const GridWindows& w, const LaneBlock& x, int64_t i0, int64_t i1,
                   double* res) {
    cpu::dispatch([&]() KS_ALWAYS_INLINE { extreme_steps_any(is_max, s, w, x, i0, i1, res); });
}
void replace_lanes(double* sorted, int64_t width, int64_t n, const double* out, const double* in, int64_t* count) {
    cpu::dispatch([&]() KS_ALWAYS_INLINE { replace_lanes_any(sorted, width, n, out, in, count); });
}
void count_lanes(const LaneBlock& x, int64_t lo, int64_t hi, const double* own, int64_t* sums) {
    cpu::dispatch([&]() KS_ALWAYS_INLINE { count_lanes_any(x, lo, hi, own, sums); });
}

}  // namespace

void GridExtremes::begin(int64_t first, int64_t widest, int64_t width) {
    width_ = width;
    suffix_.resize(std::max<int64_t>(1, widest) * width);
    back_.assign(width, kNaN);
    base_ = lo_ = mid_ = hi_ = first;
}

void GridExtremes::run(bool is_max, const GridWindows& w, const LaneBlock& x, int64_t i0, int64_t i1, double* res) {
    extreme_steps(is_max, ExtremeState{suffix_.data(), back_.data(), width_, base_, lo_, mid_, hi_}, w, x, i0, i1,
                  res);
}

void GridMedians::begin(int64_t first, int64_t widest, int64_t width) {
    width_ = width;
    sorted_.assign((widest + 1) * width, std::numeric_limits<double>::infinity());
    n_.assign(width, 0);
    out_.assign(width, kNaN);
    in_.assign(width, kNaN);
    lo_ = hi_ = first;
}

void GridMedians::run(const GridWindows& w, const LaneBlock& x, int64_t i0, int64_t i1, double* res) {
    const int64_t width = width_;
    double* s = sorted_.data();
    int64_t* n = n_.data();
    for (int64_t i = i0; i < i1; ++i) {
        double* dst = res + (i - i0) * width;
        if (i >= w.n_timed) {
            std::fill(dst, dst + width, kNaN);
            continue;
        }
        // As OrderWindow::move_to: rows that leave, [lo_, gone), and rows that come,
        // [from, hi); one leaves as one comes, then the rest.
        const int64_t lo = w.lo[i], hi = w.hi[i];
        const int64_t gone = lo < hi_ ? lo : hi_;
        const int64_t from = hi_ > lo ? hi_ : lo;
        int64_t rows = hi_ - lo_, p = lo_, q = from;
        for (; p < gone && q < hi; ++p, ++q) replace_lanes(s, width, rows, x.row(p), x.row(q), n);
        for (; p < gone; ++p, --rows) replace_lanes(s, width, rows, x.row(p), in_.data(), n);
        for (; q < hi; ++q, ++rows) replace_lanes(s, width, rows + 1, out_.data(), x.row(q), n);
        lo_ = lo;
        hi_ = hi;
        for (int64_t l = 0; l < width; ++l) {  // OrderWindow::median()
            const int64_t m = n[l];
            const double* mid = s + (m / 2) * width + l;
            dst[l] = m == 0 ? kNaN : ((m & 1) ? *mid : (mid[-width] + *mid) / 2);
        }
    }
}

void GridRanks::begin(int64_t first, int64_t width) {
    width_ = width;
    sums_.assign(2 * width, 0);
    n_.assign(width, 0);
    lo_ = hi_ = first;
}

void GridRanks::run(const GridWindows& w, const LaneBlock& x, int64_t i, const double* own, const uint8_t* own_in,
                    double* count, double* below, double* equal) {
    const int64_t width = width_;
    if (i >= w.n_timed) {
        std::fill(count, count + width, kNaN);
        std::fill(below, below + width, kNaN);
        std::fill(equal, equal + width, kNaN);
        return;
    }
    // The valid values of the window follow its rows; the counts by value are taken anew.
    const int64_t lo = w.lo[i], hi = w.hi[i];
    int64_t* n = n_.data();
    for (int64_t p = lo_; p < std::min(lo, hi_); ++p) {
        const double* row = x.row(p);
        for (int64_t l = 0; l < width; ++l) n[l] -= row[l] == row[l];
    }
    for (int64_t p = std::max(hi_, lo); p < hi; ++p) {
        const double* row = x.row(p);
        for (int64_t l = 0; l < width; ++l) n[l] += row[l] == row[l];
    }
    lo_ = lo;
    hi_ = hi;
    count_lanes(x, lo, hi, own, sums_.data());
    const int64_t* b = sums_.data();
    const int64_t* e = b + width;
    for (int64_t l = 0; l < width; ++l) {  // OrderStat::snap
        if (n[l] == 0 || own[l] != own[l]) {
            count[l] = below[l] = equal[l] = kNaN;
            continue;
        }
        const bool out = own_in && !own_in[l];  // a masked-out row ranks as if added to its window
        count[l] = static_cast<double>(n[l]) + (out ? 1 : 0);
        below[l] = static_cast<double>(b[l]);
        equal[l] = static_cast<double>(e[l]) + (out ? 1 : 0);
    }
}

}  // namespace rolling
}  // namespace kestrova
