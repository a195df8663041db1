// Per-group statistics over the grouping structure (see stats.hpp): the accumulators of
// agg and gp, their driver over row blocks or over each group's rows, and the finish of
// each statistic through the registry's formulas.
#include "kestrova/stats.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "kestrova/finish.hpp"
#include "kestrova/grouping.hpp"
#include "kestrova/names.hpp"
#include "kestrova/pool.hpp"
#include "kestrova/scratch.hpp"

namespace kestrova {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- results ---------------------------------------------------------------------------
// A result leaves with one NaN bit pattern, the positive quiet NaN: a NaN that a value
// brought in (with its sign and payload) or that arithmetic made (an infinity less
// itself, whose sign bit is set on x86) would otherwise show through, and differ between
// the paths that meet it in another order.

template <class Out>
inline Out as_result(double v) {
    if constexpr (std::is_same<Out, float>::value)
        return v == v ? static_cast<float>(v) : std::numeric_limits<float>::quiet_NaN();
    else
        return static_cast<Out>(v);
}

// ---- accumulators: add(row values), merge(partial) -----------------------------------
// Missing values (NaN) are skipped without a branch where the accumulator allows it.

struct CountAcc {  // rows, and rows with a value
    int64_t rows = 0, valid = 0;
    void add(double x) {
        ++rows;
        valid += x == x;
    }
    void merge(const CountAcc& o) {
        rows += o.rows;
        valid += o.valid;
    }
};

struct SumAcc {
    int64_t valid = 0;
    double sum = 0;
    void add(double x) {
        const bool ok = x == x;
        valid += ok;
        sum += ok ? x : 0.0;  // the sum starts at +0.0, so adding +0.0 never changes it
    }
    void merge(const SumAcc& o) {
        valid += o.valid;
        sum += o.sum;
    }
};

// Sums of a column with few missing values and no mask: a branch skips the missing
// ones, so a row with a value updates one number; the group's values are its rows
// (from the offsets) less its missing ones. The sum is the same as SumAcc's.
struct GapSumAcc {
    int64_t missing = 0;
    double sum = 0;
    void add(double x) {
        if (x != x) {
            ++missing;
            return;
        }
        sum += x;
    }
    void merge(const GapSumAcc& o) {
        missing += o.missing;
        sum += o.sum;
    }
};

// Whether the first values of a column are nearly all present (branches then predict).
template <class T>
bool mostly_present(const T* x, int64_t n) {
    const int64_t m = std::min<int64_t>(n, 4096);
    int64_t missing = 0;
    for (int64_t i = 0; i < m; ++i) missing += x[i] != x[i];
    return missing * 20 <= m;
}

template <bool kMax>
struct ExtremeAcc {
    bool any = false;
    double v = 0;
    void add(double x) {
        if (x != x) return;
        if (!any || (kMax ? x > v : x < v)) v = x;
        any = true;
    }
    void merge(const ExtremeAcc& o) {
        if (o.any) add(o.v);
    }
};

// First pass of the moments: the mean, and the range (a constant group's spread comes
// out exactly 0 rather than a rounding residue; the range also gives the scale).
struct MomentAcc {
    int64_t valid = 0;
    double sum = 0, lo = 0, hi = 0;
    void add(double x) {
        if (x != x) return;
        if (valid == 0 || x < lo) lo = x;
        if (valid == 0 || x > hi) hi = x;
        ++valid;
        sum += x;
    }
    void merge(const MomentAcc& o) {
        if (o.valid == 0) return;
        if (valid == 0 || o.lo < lo) lo = o.lo;
        if (valid == 0 || o.hi > hi) hi = o.hi;
        valid += o.valid;
        sum += o.sum;
    }
    // A constant group's mean is its value exactly, so its deviations are all 0.
    double mean() const {
        if (valid == 0) return kNaN;
        return lo == hi ? lo : sum / static_cast<double>(valid);
    }
    // Constant and finite: a group of infinities has no defined spread.
    bool constant() const { return valid > 0 && lo == hi && std::isfinite(lo); }
    // The power of two that brings the group's largest magnitude into [1, 2): the powers
    // of its deviations then neither overflow nor vanish below the smallest double, whatever
    // the magnitude of the values. Scaling by a power of two is exact, so a group whose
    // powers never left the range of doubles gives the same bits as it would unscaled, and
    // a group and its twin multiplied by 2^k give the same scaled sums.
    // Read off the bits: every group's finish takes it.
    double scale() const {
        const double top = std::max(std::fabs(lo), std::fabs(hi));
        if (!(top > 0) || !std::isfinite(top)) return 1.0;
        uint64_t bits;
        std::memcpy(&bits, &top, sizeof bits);
        bits &= uint64_t{0x7ff} << 52;                 // 2^floor(log2(top))
        if (bits == 0) bits = uint64_t{1} << 52;       // below the normal range: 2^-1022, whose inverse is finite
        double s;
        std::memcpy(&s, &bits, sizeof s);
        return s;
    }
};

// A value's deviation from its group's mean in units of the group's scale, as the second
// pass takes it: v * inv_scale - mean_scaled, which cannot overflow even where v - mean
// would.
struct Deviation {
    double inv_scale, mean_scaled;
    double operator()(double v) const { return v * inv_scale - mean_scaled; }
};

// Where the second pass of a group centres its values. exact: the values lie within a
// factor of two of each other (one sign), so that every deviation from the mean is exact
// and what they sum to is the mean's own rounding error.
struct Centre {
    double mean, scale;
    bool exact;
    Deviation deviation;
    explicit Centre(const MomentAcc& f)
        : mean(f.mean()),
          scale(f.scale()),
          exact((f.lo > 0 && f.hi <= 2 * f.lo) || (f.hi < 0 && f.lo >= 2 * f.hi)),
          deviation{1 / scale, mean / scale} {}
};

// Second pass: sums of the first to fourth powers of the (scaled) deviations from the
// group's mean as rounded. Only rows with a value come here; a NaN deviation (an infinity
// minus an infinite mean) makes every sum NaN, as it does in numpy.
struct CentralAcc {
    double s1 = 0, s2 = 0, s3 = 0, s4 = 0;
    void add(double d) {
        const double d2 = d * d;
        s1 += d;
        s2 += d2;
        s3 += d2 * d;
        s4 += d2 * d2;
    }
    void merge(const CentralAcc& o) {
        s1 += o.s1;
        s2 += o.s2;
        s3 += o.s3;
        s4 += o.s4;
    }
};

// Pairs where both values exist.
struct PairAcc {
    MomentAcc x, y;
    void add(double a, double b) {
        if (a != a || b != b) return;
        x.add(a);
        y.add(b);
    }
    void merge(const PairAcc& o) {
        x.merge(o.x);
        y.merge(o.y);
    }
};

struct PairCentralAcc {
    double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    void add(double dx, double dy) {
        sx += dx;
        sy += dy;
        sxx += dx * dx;
        syy += dy * dy;
        sxy += dx * dy;
    }
    void merge(const PairCentralAcc& o) {
        sx += o.sx;
        sy += o.sy;
        sxx += o.sxx;
        syy += o.syy;
        sxy += o.sxy;
    }
};

// ---- the driver ------------------------------------------------------------------------

void raise_if(bool bad) {
    if (bad) throw std::out_of_range("group statistics: a group code or row position is out of range");
}

// Uninitialised storage for per-group states: each owner initialises its own part on
// its own thread, so the pages are first touched where they are used.
template <class Acc>
struct States {
    explicit States(int64_t n) : data(static_cast<Acc*>(::operator new(sizeof(Acc) * std::max<int64_t>(n, 1)))) {}
    Acc* get() const { return data.get(); }
    Acc& operator[](int64_t g) const { return data.get()[g]; }
    struct Free {
        void operator()(Acc* p) const { ::operator delete(p); }
    };
    std::unique_ptr<Acc, Free> data;
};
static_assert(std::is_trivially_destructible<SumAcc>::value, "states are freed without destructors");

// Per-group states that fit a core's cache: each row block streams over its rows into
// a private copy, merged in block order. Larger: the rows (their codes and values) are
// first scattered by code range into partitions whose states fit a core's cache, stably,
// so that every group takes its rows in row order, and each partition is accumulated on
// its own. The blocks depend on the row and group counts alone, so results never depend
// on the thread count.
constexpr int64_t kPrivateStateBytes = int64_t{1} << 20;

// load(row) gives a row's values, feed(acc, values, group) adds them to the group's
// state; rows outside the mask are skipped.
template <bool kMasked, class Acc, class Load, class Feed>
void scan_rows(const GroupLayout& L, int64_t lo, int64_t hi, Acc* acc, const Load& shared_load,
               const Feed& shared_feed, std::atomic<bool>& bad) {
    // Local copies: their captures stay in registers across the stores.
    Load load = shared_load;
    Feed feed = shared_feed;
    const int32_t* codes = L.codes;
    const uint8_t* mask = L.mask;
    const uint32_t G = static_cast<uint32_t>(L.n_groups);
    bool seen_bad = false;
    for (int64_t i = lo; i < hi; ++i) {
        if (kMasked && !mask[i]) continue;
        const uint32_t c = static_cast<uint32_t>(codes[i]);
        if (c >= G) {
            seen_bad = true;
            continue;
        }
        feed(acc[c], load(i), static_cast<int32_t>(c));
    }
    if (seen_bad) bad = true;
}

template <class P>
struct CodedValue {
    int32_t code;
    P value;
};

// The partitions' states, each partition's in turn: place(g0, g1, own) gives where the
// states of groups [g0, g1) go (own: scratch of the thread's run of partitions, which it
// may take), done(g0, g1, states) is called once they took every row.
template <class Acc, class Load, class Feed, class Place, class Done>
void accumulate_partitions(const GroupLayout& L, const Load& load, const Feed& feed, std::atomic<bool>& bad,
                           const Place& place, const Done& done) {
    using P = decltype(load(int64_t{0}));
    using Item = CodedValue<P>;
    const int64_t n = L.n, G = L.n_groups;
    int shift = 0;  // partitions of 2^shift groups whose states fit a core's cache
    while ((int64_t{2} << shift) * static_cast<int64_t>(sizeof(Acc)) <= kPrivateStateBytes) ++shift;
    const int64_t n_parts = ((G - 1) >> shift) + 1;
    int64_t n_blocks = n_row_blocks(n);
    while (n_blocks > 1 && n_blocks * n_parts > n / 4) n_blocks /= 2;
    std::vector<int64_t> start(static_cast<size_t>(n_blocks * n_parts), 0);
    const int32_t* codes = L.codes;
    const uint8_t* mask = L.mask;
    const uint32_t UG = static_cast<uint32_t>(G);
    for_each_block(n, n_blocks, [&](int64_t b, int64_t lo, int64_t hi) {
        int64_t* hist = start.data() + b * n_parts;
        bool seen_bad = false;
        for (int64_t i = lo; i < hi; ++i) {
            if (mask && !mask[i]) continue;
            const uint32_t c = static_cast<uint32_t>(codes[i]);
            if (c >= UG) {
                seen_bad = true;
                continue;
            }
            ++hist[c >> shift];
        }
        if (seen_bad) bad = true;
    });
    if (bad) return;
    // start[b][p]: where block b writes its first row of partition p.
    std::vector<int64_t> part_start(static_cast<size_t>(n_parts + 1), 0);
    int64_t pos = 0;
    for (int64_t p = 0; p < n_parts; ++p) {
        part_start[p] = pos;
        for (int64_t b = 0; b < n_blocks; ++b) {
            const int64_t count = start[b * n_parts + p];
            start[b * n_parts + p] = pos;
            pos += count;
        }
    }
    part_start[n_parts] = pos;
    ScratchBuffer scratch(pos * static_cast<int64_t>(sizeof(Item)));
    Item* items = scratch.as<Item>();
    for_each_block(n, n_blocks, [&](int64_t b, int64_t lo, int64_t hi) {
        const Load ld = load;
        int64_t* at = start.data() + b * n_parts;
        for (int64_t i = lo; i < hi; ++i) {
            if (mask && !mask[i]) continue;
            const int32_t c = codes[i];
            items[at[c >> shift]++] = Item{c, ld(i)};
        }
    });
    parallel_for(0, n_parts, [&](int64_t p0, int64_t p1) {
        const Feed fd = feed;
        ScratchArray<Acc> own;
        for (int64_t p = p0; p < p1; ++p) {
            const int64_t g0 = p << shift, g1 = std::min(G, (p + 1) << shift);
            Acc* at = place(g0, g1, own);
            std::uninitialized_fill(at, at + (g1 - g0), Acc{});
            for (int64_t j = part_start[p]; j < part_start[p + 1]; ++j)
                fd(at[items[j].code - g0], items[j].value, items[j].code);
            done(g0, g1, static_cast<const Acc*>(at));
        }
    }, 1);
}

template <class Acc, class Load, class Feed>
void accumulate_partitioned(const GroupLayout& L, const Load& load, const Feed& feed, Acc* out,
                            std::atomic<bool>& bad) {
    accumulate_partitions<Acc>(L, load, feed, bad,
                               [out](int64_t g0, int64_t, ScratchArray<Acc>&) { return out + g0; },
                               [](int64_t, int64_t, const Acc*) {});
}

// The row blocks of the streaming driver for Acc: private states per block, merged in
// block order; 0 when the states go to partitions instead (each group then takes its
// rows one by one in row order, as if from one block).
template <class Acc>
int64_t private_blocks(int64_t n, int64_t G) {
    const int64_t state_bytes = G * static_cast<int64_t>(sizeof(Acc));
    if (state_bytes > kPrivateStateBytes) return 0;
    int64_t n_blocks = n_row_blocks(n);
    // Merging must stay cheap next to the scan.
    while (n_blocks > 1 && (n_blocks * G > 4 * n || n_blocks * state_bytes > (int64_t{16} << 20))) n_blocks /= 2;
    return n_blocks;
}

template <class Acc, class Load, class Feed>
States<Acc> accumulate(const GroupLayout& L, Load load, Feed feed) {
    const int64_t n = L.n, G = L.n_groups;
    States<Acc> out(G);
    std::atomic<bool> bad{false};
    if (const int64_t n_blocks = private_blocks<Acc>(n, G)) {
        States<Acc> part(n_blocks * G);
        for_each_block(n, n_blocks, [&, G](int64_t b, int64_t lo, int64_t hi) {
            Acc* acc = part.get() + b * G;
            std::uninitialized_fill(acc, acc + G, Acc{});
            if (L.mask) scan_rows<true>(L, lo, hi, acc, load, feed, bad);
            else scan_rows<false>(L, lo, hi, acc, load, feed, bad);
        });
        raise_if(bad);
        parallel_for(0, G, [&](int64_t g0, int64_t g1) {
            for (int64_t g = g0; g < g1; ++g) {
                Acc a = part[g];
                for (int64_t b = 1; b < n_blocks; ++b) a.merge(part[b * G + g]);
                new (&out[g]) Acc(a);
            }
        }, 256);
    } else {
        accumulate_partitioned(L, load, feed, out.get(), bad);
        raise_if(bad);
    }
    return out;
}

// ---- groups walked one by one ---------------------------------------------------------
// When each group's rows lie close together (a panel grouped by date, say), a group's
// rows are read through the order while its state stays in registers: no per-group
// state arrays, no scatter into partitions, and a second pass over a group finds its
// rows still in cache. The sums come out bit for bit as the streaming driver's: a
// group's rows are cut at the same row blocks, each block's part summed in row order
// and the parts merged in block order (merging an empty part changes nothing).

// The row block of each row in turn, for rows that mostly ascend.
class BlockCursor {
  public:
    // n_blocks 0: the whole table is one block.
    BlockCursor(int64_t n, int64_t n_blocks) : n_(n), n_blocks_(std::max<int64_t>(n_blocks, 1)) {}
    // Whether row i (in [0, n)) lies in another block than the previous row.
    bool moves_to(int64_t i) {
        if (i >= lo_ && i < hi_) return false;
        int64_t b = i * n_blocks_ / n_;
        while (b + 1 < n_blocks_ && n_ * (b + 1) / n_blocks_ <= i) ++b;
        while (b > 0 && n_ * b / n_blocks_ > i) --b;
        lo_ = n_ * b / n_blocks_;
        hi_ = n_ * (b + 1) / n_blocks_;
        return true;
    }
    int64_t block_end() const { return hi_; }

  private:
    int64_t n_, n_blocks_, lo_ = 0, hi_ = 0;
};

// The row at order position p of group g.
inline int64_t row_at(const GroupLayout& L, int64_t g, int64_t p) {
    return L.starts ? L.starts[g] + (p - L.offsets[g]) : L.order[p];
}

// Whether group g holds the rows first, first + 1, ..., first + its size - 1 of the
// table (each group's rows come in ascending row order).
inline bool rows_in_a_run(const GroupLayout& L, int64_t g, int64_t& first) {
    const int64_t p0 = L.offsets[g], p1 = L.offsets[g + 1];
    if (p1 == p0) return false;
    if (L.starts) {
        first = L.starts[g];
        return true;
    }
    first = L.order[p0];
    const int64_t last = L.order[p1 - 1];
    return first >= 0 && last < L.n && last - first == p1 - p0 - 1;
}

// The state of group g: add(acc, row) for each row in the mask; false when a position
// holds no row of the table.
template <class Acc, class Add>
bool walk_group(const GroupLayout& L, int64_t g, int64_t n_blocks, Acc& total, const Add& add) {
    BlockCursor cursor(L.n, n_blocks);
    total = Acc{};
    const int64_t p0 = L.offsets[g], p1 = L.offsets[g + 1];
    int64_t first;
    if (rows_in_a_run(L, g, first)) {  // the rows themselves, cut at the block bounds
        const uint8_t* mask = L.mask;
        for (int64_t i = first, end = first + (p1 - p0); i < end;) {
            cursor.moves_to(i);
            const int64_t stop = std::min(end, cursor.block_end());
            Acc part{};
            if (mask) {
                for (; i < stop; ++i)
                    if (mask[i]) add(part, i);
            } else {
                for (; i < stop; ++i) add(part, i);
            }
            total.merge(part);
        }
        return true;
    }
    const uint64_t n = static_cast<uint64_t>(L.n);
    Acc part{};
    for (int64_t p = p0; p < p1; ++p) {
        const int64_t i = L.order[p];
        if (static_cast<uint64_t>(i) >= n) return false;
        if (cursor.moves_to(i)) {
            total.merge(part);
            part = Acc{};
        }
        if (L.mask && !L.mask[i]) continue;
        add(part, i);
    }
    total.merge(part);
    return true;
}

// Whether the groups are better walked one by one than streamed: their rows lie close
// together (all rows of the groups span at most twice the table) and no group is large
// enough to keep one thread busy while the others wait.
bool groups_lie_together(const GroupLayout& L) {
    const int64_t n = L.n, G = L.n_groups;
    if (L.starts) return true;  // groups given as runs are only ever walked
    if (G < 2 || L.one_row_each) return false;
    int64_t span = 0;
    for (int64_t g = 0; g < G; ++g) {
        const int64_t p0 = L.offsets[g], p1 = L.offsets[g + 1];
        if (p1 == p0) continue;
        const int64_t first = L.order[p0], last = L.order[p1 - 1];
        if (p1 - p0 > (int64_t{1} << 15) && (p1 - p0) * 16 > n) return false;
        span += std::abs(last - first) + 1;
        if (span > 2 * n) return false;
    }
    return true;
}

// Per-group results to the output while walking: one value for the group (gp) or for
// each of its rows (agg).
template <class Out>
void put_group_value(const GroupLayout& L, bool per_row, int64_t g, Out v, Out* out) {
    if (!per_row) {
        out[g] = v;
        return;
    }
    const int64_t p0 = L.offsets[g], p1 = L.offsets[g + 1];
    int64_t first;
    if (rows_in_a_run(L, g, first)) {
        std::fill(out + first, out + first + (p1 - p0), v);
        return;
    }
    for (int64_t p = p0; p < p1; ++p) out[L.order[p]] = v;
}

// One-pass statistics (counts, sums, extremes) with the group's state in registers:
// value(acc) is the group's result, put as it is (gp) or on each of its rows (agg).
// The walk reads no codes; they are checked all the same, as the streaming driver does.
template <class Acc, class Out, class Add, class Value>
void one_pass_by_group(const GroupLayout& L, bool per_row, Out* out, const Add& add, const Value& value) {
    const int64_t blocks = private_blocks<Acc>(L.n, L.n_groups);
    std::atomic<bool> bad{false};
    const uint32_t UG = static_cast<uint32_t>(L.n_groups);
    if (L.codes) parallel_for(0, L.n, [&](int64_t lo, int64_t hi) {
        uint32_t top = 0;  // the largest code as unsigned: a negative one is beyond every group
        for (int64_t i = lo; i < hi; ++i) top = std::max(top, static_cast<uint32_t>(L.codes[i]));
        if (top >= UG) bad = true;
    }, 1 << 16);
    raise_if(bad);
    parallel_for(0, L.n_groups, [&](int64_t g0, int64_t g1) {
        for (int64_t g = g0; g < g1; ++g) {
            Acc a;
            if (!walk_group(L, g, blocks, a, add)) {
                bad = true;
                return;
            }
            put_group_value(L, per_row, g, as_result<Out>(value(a)), out);
        }
    }, 4);
    raise_if(bad);
}

// One value column read as it is stored (float or double).
template <class T>
struct OneValue {
    const T* x;
    T operator()(int64_t i) const { return x[i]; }
};

template <class T>
struct TwoValues {
    T a, b;
};

// Per-group results to the output: as they are (gp) or to every row (agg), through a
// table of the output type so that the per-row gather reads as few bytes as possible.
// each(put) calls put(g, result) once for every group, from any thread.
template <class Out, class Each>
void emit_each(const GroupLayout& L, bool per_row, Out* out, const Each& each) {
    const int64_t G = L.n_groups;
    if (!per_row) {
        each([out](int64_t g, double v) { out[g] = as_result<Out>(v); });
        return;
    }
    if (L.starts) {  // groups given as runs: each fills its own rows
        each([&L, out](int64_t g, double v) { put_group_value(L, true, g, as_result<Out>(v), out); });
        return;
    }
    std::vector<Out> table(static_cast<size_t>(G));
    Out* tab = table.data();
    each([tab](int64_t g, double v) { tab[g] = as_result<Out>(v); });
    std::atomic<bool> bad{false};
    const int32_t* codes = L.codes;
    const uint32_t UG = static_cast<uint32_t>(G);
    parallel_for(0, L.n, [&, tab, codes, UG](int64_t lo, int64_t hi) {
        bool seen_bad = false;
        for (int64_t i = lo; i < hi; ++i) {
            const uint32_t c = static_cast<uint32_t>(codes[i]);
            seen_bad |= c >= UG;
            out[i] = tab[c < UG ? c : 0];
        }
        if (seen_bad) bad = true;
    });
    raise_if(bad || (G == 0 && L.n > 0));
}

// emit_each of result_of(g) for every group.
template <class Out, class ResultOf>
void emit(const GroupLayout& L, bool per_row, Out* out, ResultOf result_of) {
    const int64_t grain = per_row && L.starts ? 4 : 4096;
    emit_each(L, per_row, out, [&](const auto& put) {
        parallel_for(0, L.n_groups, [&](int64_t g0, int64_t g1) {
            for (int64_t g = g0; g < g1; ++g) put(g, result_of(g));
        }, grain);
    });
}

// Visits each group's valid masked values in a reused buffer: visit(group, values).
template <class T, class Visit>
void for_each_group_values(const T* x, const GroupLayout& L, Visit visit) {
    std::atomic<bool> bad{false};
    parallel_for(0, L.n_groups, [&](int64_t g0, int64_t g1) {
        std::vector<double> buf;
        for (int64_t g = g0; g < g1; ++g) {
            buf.clear();
            for (int64_t p = L.offsets[g], end = L.offsets[g + 1]; p < end; ++p) {
                const int64_t i = row_at(L, g, p);
                if (i < 0 || i >= L.n) {
                    bad = true;
                    return;
                }
                if (L.mask && !L.mask[i]) continue;
                const double v = static_cast<double>(x[i]);
                if (!std::isnan(v)) buf.push_back(v);
            }
            visit(g, buf);
        }
    }, 16);
    raise_if(bad);
}

// Percentile rank among the group's valid masked values, ties averaged:
// (below + (ties + 1) / 2) / count. A row outside the mask is not among those values:
// it is ranked as if it were added to them, (below + (ties + 2) / 2) / (count + 1), as
// a rolling window ranks a row that it does not hold, so no rank exceeds 1.
//
// Each group's values are sorted as unsigned keys that order as the values do (-0.0
// and 0.0 one key), the row beside each key; equal values are equal keys.

inline uint32_t order_key(float v) {
    uint32_t bits;
    v += 0.0f;  // -0.0 becomes 0.0
    std::memcpy(&bits, &v, sizeof bits);
    return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

inline uint64_t order_key(double v) {
    uint64_t bits;
    v += 0.0;
    std::memcpy(&bits, &v, sizeof bits);
    return (bits & (uint64_t{1} << 63)) ? ~bits : (bits | (uint64_t{1} << 63));
}

template <class K>
struct KeyedRow {
    K key;
    int32_t row;
};

// Sorts items by key: least significant byte first, skipping the bytes every key
// shares; few items go to a comparison sort.
template <class K>
void sort_keyed_rows(std::vector<KeyedRow<K>>& items, std::vector<KeyedRow<K>>& spare) {
    const size_t m = items.size();
    if (m < 256) {
        std::sort(items.begin(), items.end(), [](const KeyedRow<K>& a, const KeyedRow<K>& b) { return a.key < b.key; });
        return;
    }
    constexpr int kBytes = sizeof(K);
    uint32_t count[kBytes][256] = {};
    for (const KeyedRow<K>& it : items)
        for (int d = 0; d < kBytes; ++d) ++count[d][(it.key >> (8 * d)) & 0xff];
    spare.resize(m);
    for (int d = 0; d < kBytes; ++d) {
        uint32_t* c = count[d];
        if (c[(items[0].key >> (8 * d)) & 0xff] == m) continue;  // one byte value: no move
        uint32_t pos = 0;
        for (int k = 0; k < 256; ++k) {
            const uint32_t here = c[k];
            c[k] = pos;
            pos += here;
        }
        for (const KeyedRow<K>& it : items) spare[c[(it.key >> (8 * d)) & 0xff]++] = it;
        items.swap(spare);
    }
}

// ---- finishing -------------------------------------------------------------------------
// Every statistic ends in its formula (finish.hpp), read off the summary of the state
// that the registry names for it: the group kernels fill the same summaries as the
// window kernels, from their own sums.

// Runs f with the output the statistic's result dtype asks for: int32 or float32.
template <class F>
void with_output(GroupStat stat, float* out_f, int32_t* out_i, const F& f) {
    if (is_count_stat(stat)) f(out_i);
    else f(out_f);
}

// The 4-byte result slots of the statistic (finish::values writes int32 results into
// them as the integers they are).
inline float* result_slots(GroupStat stat, float* out_f, int32_t* out_i) {
    return is_count_stat(stat) ? reinterpret_cast<float*>(out_i) : out_f;
}

// Statistics that compare a row's own value with its group, for the rows row_of(k), k in
// [lo, hi), scattered: into slot row_of(k). summary_of(row) gives the summary of the
// row's group. In blocks, so the statistic is looked up once a block.
template <StatState S, class T, class RowOf, class SummaryOf>
void finish_scattered(GroupStat stat, int64_t lo, int64_t hi, const T* x, const RowOf& row_of,
                      const SummaryOf& summary_of, float* out) {
    constexpr int64_t kBlock = 256;
    int64_t rows[kBlock];
    float res[kBlock];
    for (int64_t a = lo; a < hi; a += kBlock) {
        const int64_t m = std::min(kBlock, hi - a);
        for (int64_t j = 0; j < m; ++j) rows[j] = row_of(a + j);
        finish::values_with<S>(stat, m, [&](int64_t j) { return summary_of(rows[j]); },
                               [&](int64_t j) { return static_cast<double>(x[rows[j]]); }, res);
        for (int64_t j = 0; j < m; ++j) std::memcpy(out + rows[j], res + j, sizeof(float));
    }
}

// ---- counts, sums and extremes: one pass --------------------------------------------------

template <class T, class Out>
void count_stat(GroupStat stat, const T* x, const GroupLayout& L, bool per_row, Out* out) {
    const auto value = [stat](const CountAcc& a) {
        return finish::value<StatState::counts>(stat, finish::CountSummary{a.rows, a.valid});
    };
    if (groups_lie_together(L)) {
        one_pass_by_group<CountAcc>(L, per_row, out, [x](CountAcc& a, int64_t i) { a.add(static_cast<double>(x[i])); },
                                    value);
        return;
    }
    auto acc = accumulate<CountAcc>(L, OneValue<T>{x}, [](CountAcc& a, T v, int32_t) { a.add(static_cast<double>(v)); });
    emit(L, per_row, out, [&](int64_t g) { return value(acc[g]); });
}

// The statistics of a moments state whose formula reads the count and the sum alone
// (mean, sum).
template <StatState S, class T, class Out>
void sum_stat(GroupStat stat, const T* x, const GroupLayout& L, bool per_row, Out* out) {
    const auto value = [stat](double valid, double sum) {
        return finish::value<S>(stat, finish::SumSummary{valid, 0.0, sum, 0.0});
    };
    const OneValue<T> load{x};
    if (groups_lie_together(L)) {
        static_assert(sizeof(SumAcc) == sizeof(GapSumAcc), "both sums are cut at the same row blocks");
        one_pass_by_group<SumAcc>(L, per_row, out, [x](SumAcc& a, int64_t i) { a.add(static_cast<double>(x[i])); },
                                  [&value](const SumAcc& a) { return value(static_cast<double>(a.valid), a.sum); });
        return;
    }
    if (!L.mask && mostly_present(x, L.n)) {
        auto acc = accumulate<GapSumAcc>(L, load, [](GapSumAcc& a, T v, int32_t) { a.add(static_cast<double>(v)); });
        const int64_t* off = L.offsets;
        emit(L, per_row, out, [&](int64_t g) {
            return value(static_cast<double>(off[g + 1] - off[g] - acc[g].missing), acc[g].sum);
        });
        return;
    }
    auto acc = accumulate<SumAcc>(L, load, [](SumAcc& a, T v, int32_t) { a.add(static_cast<double>(v)); });
    emit(L, per_row, out, [&](int64_t g) { return value(static_cast<double>(acc[g].valid), acc[g].sum); });
}

template <bool kMax, class T, class Out>
void extreme_stat(GroupStat stat, const T* x, const GroupLayout& L, bool per_row, Out* out) {
    using Acc = ExtremeAcc<kMax>;
    const auto value = [stat](const Acc& a) {
        return finish::value<kMax ? StatState::maximum : StatState::minimum>(stat,
                                                                             finish::ValueSummary{a.any ? a.v : kNaN});
    };
    if (groups_lie_together(L)) {
        one_pass_by_group<Acc>(L, per_row, out, [x](Acc& a, int64_t i) { a.add(static_cast<double>(x[i])); }, value);
        return;
    }
    auto acc = accumulate<Acc>(L, OneValue<T>{x}, [](Acc& a, T v, int32_t) { a.add(static_cast<double>(v)); });
    emit(L, per_row, out, [&](int64_t g) { return value(acc[g]); });
}

// ---- moments: two passes ------------------------------------------------------------------

// The group's summary from the sums of its second pass, taken about its mean as rounded,
// whose deviations sum to s1 rather than 0: the central sums, in units of the scale, are
// those sums turned about the mean itself. Without that turn the rounding of the mean
// would stay in them: of values far from zero (1e13 plus unit noise) it is thousandths,
// and the skew would be off by as much. The mean (shift + s1 / n) takes s1 where the
// deviations are exact; elsewhere s1 is as much the deviations' own rounding as the
// mean's, and the mean stays as rounded (s1 -0.0 keeps the shift's bits). A constant
// group's sums are exact zeros: its mean is its value.
inline finish::MomentSummary moment_summary(int64_t valid, const Centre& centre, const CentralAcc& c) {
    const double n = static_cast<double>(valid);
    const double d = n > 0 ? c.s1 / n : 0.0, d2 = d * d;
    return {n,
            centre.mean,
            centre.exact && c.s1 != 0 ? c.s1 * centre.scale : -0.0,
            std::max(c.s2 - c.s1 * d, 0.0),  // in this order a NaN sum stays NaN
            c.s3 - 3 * d * c.s2 + 2 * d2 * c.s1,
            c.s4 - 4 * d * c.s3 + 6 * d2 * c.s2 - 3 * d2 * d * c.s1,
            0.0,
            centre.scale};
}

// f(the group's summary, or the row form of it that the statistic's formula reads).
template <class F>
void with_row_form(GroupStat stat, const finish::MomentSummary& summary, const F& f) {
    if (finish::takes<finish::MomentRow>(stat)) f(static_cast<finish::MomentRow>(summary));
    else f(summary);
}

// Both passes over one group at a time.
template <StatState S, class T, class Out>
void moment_stat_by_group(GroupStat stat, const T* x, const GroupLayout& L, bool per_row, Out* out,
                          float* slots) {
    const int64_t first_blocks = private_blocks<MomentAcc>(L.n, L.n_groups);
    const int64_t second_blocks = private_blocks<CentralAcc>(L.n, L.n_groups);
    const bool own = needs_own_value(stat);
    std::atomic<bool> bad{false};
    parallel_for(0, L.n_groups, [&](int64_t g0, int64_t g1) {
        for (int64_t g = g0; g < g1; ++g) {
            const int64_t p0 = L.offsets[g], p1 = L.offsets[g + 1];
            MomentAcc f;
            if (!walk_group(L, g, first_blocks, f,
                            [x](MomentAcc& a, int64_t i) { a.add(static_cast<double>(x[i])); })) {
                bad = true;
                return;
            }
            const Centre centre(f);
            CentralAcc c;
            walk_group(L, g, second_blocks, c, [x, centre](CentralAcc& a, int64_t i) {
                const double v = static_cast<double>(x[i]);
                if (v == v) a.add(centre.deviation(v));
            });
            const finish::MomentSummary summary = moment_summary(f.valid, centre, c);
            if (!own) {
                put_group_value(L, per_row, g, as_result<Out>(finish::value<S>(stat, summary)), out);
                continue;
            }
            with_row_form(stat, summary, [&](const auto& form) {
                int64_t first;
                if (rows_in_a_run(L, g, first)) {
                    finish::values_with<S>(stat, p1 - p0, [&form](int64_t) { return form; },
                                           [x, first](int64_t j) { return static_cast<double>(x[first + j]); },
                                           slots + first);
                    return;
                }
                finish_scattered<S>(stat, p0, p1, x, [&L](int64_t p) { return int64_t{L.order[p]}; },
                                    [&form](int64_t) { return form; }, slots);
            });
        }
    }, 4);
    raise_if(bad);
}

// Every row against its group's form(code) (the summary, or the row form of it that the
// statistic's formula reads; the codes were checked by the passes).
template <StatState S, class T, class FormOf>
void finish_against_groups(GroupStat stat, const T* x, const GroupLayout& L, float* slots, const FormOf& form_of) {
    const int32_t* codes = L.codes;
    parallel_for(0, L.n, [&](int64_t lo, int64_t hi) {
        finish::values_with<S>(stat, hi - lo, [&](int64_t j) { return form_of(codes[lo + j]); },
                               [x, lo](int64_t j) { return static_cast<double>(x[lo + j]); }, slots + lo);
    });
}

// The second pass of the moments where its states go to partitions (too many groups for
// a core's cache): each partition's states are read while they are still in the cache,
// from scratch of its own, rather than stored for every group and read again.
template <StatState S, class T, class Out, class Feed>
void moment_partitions(GroupStat stat, const T* x, const GroupLayout& L, bool per_row, Out* out, float* slots,
                       const States<MomentAcc>& first, const Feed& feed) {
    const int64_t G = L.n_groups;
    // visit(g, summary) for every group, from any thread.
    const auto summaries = [&](const auto& visit) {
        std::atomic<bool> bad{false};
        accumulate_partitions<CentralAcc>(
            L, OneValue<T>{x}, feed, bad,
            [](int64_t g0, int64_t g1, ScratchArray<CentralAcc>& own) { return own.reserve(g1 - g0); },
            [&](int64_t g0, int64_t g1, const CentralAcc* c) {
                for (int64_t g = g0; g < g1; ++g) visit(g, moment_summary(first[g].valid, Centre(first[g]), c[g - g0]));
            });
        raise_if(bad);
    };
    if (!needs_own_value(stat)) {
        emit_each(L, per_row, out, [&](const auto& put) {
            summaries([&](int64_t g, const finish::MomentSummary& s) { put(g, finish::value<S>(stat, s)); });
        });
        return;
    }
    const auto against = [&](auto form) {
        using Form = typename decltype(form)::value_type;
        summaries([&](int64_t g, const finish::MomentSummary& s) { form[g] = static_cast<Form>(s); });
        const Form* f = form.data();
        finish_against_groups<S>(stat, x, L, slots, [f](int32_t g) { return f[g]; });
    };
    if (finish::takes<finish::MomentRow>(stat)) against(std::vector<finish::MomentRow>(static_cast<size_t>(G)));
    else against(std::vector<finish::MomentSummary>(static_cast<size_t>(G)));
}

template <StatState S, class T, class Out>
void moment_stat(GroupStat stat, const T* x, const GroupLayout& L, bool per_row, Out* out, float* slots) {
    if (groups_lie_together(L)) {
        moment_stat_by_group<S>(stat, x, L, per_row, out, slots);
        return;
    }
    const int64_t G = L.n_groups;
    const OneValue<T> load{x};
    auto first = accumulate<MomentAcc>(L, load, [](MomentAcc& a, T v, int32_t) { a.add(static_cast<double>(v)); });
    std::vector<Deviation> deviation(static_cast<size_t>(G));
    parallel_for(0, G, [&](int64_t g0, int64_t g1) {
        for (int64_t g = g0; g < g1; ++g) deviation[g] = Centre(first[g]).deviation;
    }, 4096);
    const Deviation* dev = deviation.data();
    const auto feed = [dev](CentralAcc& a, T raw, int32_t g) {
        const double v = static_cast<double>(raw);
        if (v != v) return;
        a.add(dev[g](v));
    };
    if (!private_blocks<CentralAcc>(L.n, G)) {
        moment_partitions<S>(stat, x, L, per_row, out, slots, first, feed);
        return;
    }
    auto second = accumulate<CentralAcc>(L, load, feed);
    const auto summary_of_group = [&](int64_t g) {
        return moment_summary(first[g].valid, Centre(first[g]), second[g]);
    };
    if (!needs_own_value(stat)) {
        emit(L, per_row, out, [&](int64_t g) { return finish::value<S>(stat, summary_of_group(g)); });
        return;
    }
    if (finish::takes<finish::MomentRow>(stat)) {
        std::vector<finish::MomentRow> form(static_cast<size_t>(G));
        parallel_for(0, G, [&](int64_t g0, int64_t g1) {
            for (int64_t g = g0; g < g1; ++g) form[g] = summary_of_group(g);
        }, 4096);
        const finish::MomentRow* f = form.data();
        finish_against_groups<S>(stat, x, L, slots, [f](int32_t g) { return f[g]; });
        return;
    }
    finish_against_groups<S>(stat, x, L, slots, summary_of_group);
}

template <StatState S, class T>
void moments_state(GroupStat stat, const T* x, const GroupLayout& L, bool per_row, float* out_f, int32_t* out_i) {
    float* slots = result_slots(stat, out_f, out_i);
    with_output(stat, out_f, out_i, [&](auto* out) {
        if (finish::takes<finish::SumSummary>(stat)) sum_stat<S>(stat, x, L, per_row, out);
        else moment_stat<S>(stat, x, L, per_row, out, slots);
    });
}

// ---- order: the group's values sorted ------------------------------------------------------

// The summary of a row of no value (or of a group without values) for a statistic that
// compares the row with its group.
constexpr finish::OrderSummary kNoOrder{kNaN, kNaN, kNaN, kNaN};

// Percentile rank (and every statistic of the order state that compares a row with its
// group) among the group's valid masked values, ties averaged. A row outside the mask is
// not among those values: it is ranked as if it were added to them (one more value, one
// more equal to it), as a rolling window ranks a row that it does not hold, so no rank
// exceeds 1.
//
// Each group's values are sorted as unsigned keys that order as the values do (-0.0
// and 0.0 one key), the row beside each key; equal values are equal keys.
template <class T, class Formula>
void group_rank(bool counts, const Formula& formula, const T* x, const GroupLayout& L, float* out) {
    using K = decltype(order_key(T{}));
    // The result of a summary as it goes into a slot (its 4 bytes).
    const auto result = [counts, formula](const finish::OrderSummary& s) {
        const double v = formula(s, kNaN);
        if (!counts) return as_result<float>(v);
        float slot;
        finish::put_count(&slot, static_cast<int64_t>(v));
        return slot;
    };
    const auto put = [&result, out](int64_t i, const finish::OrderSummary& s) { out[i] = result(s); };
    std::atomic<bool> bad{false};
    const uint64_t n = static_cast<uint64_t>(L.n);
    parallel_for(0, L.n_groups, [&](int64_t g0, int64_t g1) {
        std::vector<KeyedRow<K>> ranked, spare;
        std::vector<K> sorted;
        for (int64_t g = g0; g < g1; ++g) {
            // Written through a count held in a register, then cut to it: a push_back
            // would store the vector's end on every row.
            ranked.resize(static_cast<size_t>(L.offsets[g + 1] - L.offsets[g]));
            KeyedRow<K>* at = ranked.data();
            size_t kept = 0;
            bool any_other = false;
            for (int64_t p = L.offsets[g], end = L.offsets[g + 1]; p < end; ++p) {
                const int64_t i = row_at(L, g, p);
                if (static_cast<uint64_t>(i) >= n) {
                    bad = true;
                    return;
                }
                const T v = x[i];
                if (v == v && (!L.mask || L.mask[i])) at[kept++] = {order_key(v), static_cast<int32_t>(i)};
                else any_other = true;
            }
            ranked.resize(kept);
            sort_keyed_rows(ranked, spare);
            const size_t m = ranked.size();
            for (size_t a = 0, b = 0; a < m; a = b) {
                while (b < m && ranked[b].key == ranked[a].key) ++b;
                const float r = result({kNaN, static_cast<double>(m), static_cast<double>(a), static_cast<double>(b - a)});
                for (size_t j = a; j < b; ++j) out[ranked[j].row] = r;
            }
            if (!any_other) continue;
            sorted.resize(m);
            for (size_t j = 0; j < m; ++j) sorted[j] = ranked[j].key;
            for (int64_t p = L.offsets[g], end = L.offsets[g + 1]; p < end; ++p) {
                const int64_t i = row_at(L, g, p);
                const T v = x[i];
                if (v == v && (!L.mask || L.mask[i])) continue;
                if (v != v || m == 0) {
                    put(i, kNoOrder);
                    continue;
                }
                const auto range = std::equal_range(sorted.begin(), sorted.end(), order_key(v));
                const double below = static_cast<double>(range.first - sorted.begin());
                const double ties = static_cast<double>(range.second - range.first);
                put(i, finish::OrderSummary{kNaN, static_cast<double>(m + 1), below, ties + 1});
            }
        }
    }, 16);
    raise_if(bad);
}

double middle_value(std::vector<double>& v) {
    const size_t m = v.size();
    if (m == 0) return kNaN;
    auto mid = v.begin() + m / 2;
    std::nth_element(v.begin(), mid, v.end());
    const double upper = *mid;
    if (m % 2) return upper;
    const double lower = *std::max_element(v.begin(), mid);
    return (lower + upper) / 2;
}

template <class T>
void order_state(GroupStat stat, const T* x, const GroupLayout& L, bool per_row, float* out_f, int32_t* out_i) {
    if (needs_own_value(stat)) {
        finish::with_formula<StatState::order, finish::OrderSummary>(stat, [&](const auto& formula, auto) {
            group_rank(is_count_stat(stat), formula, x, L, result_slots(stat, out_f, out_i));
        });
        return;
    }
    std::vector<double> r(static_cast<size_t>(L.n_groups));
    for_each_group_values(x, L, [&](int64_t g, std::vector<double>& v) {
        const double count = static_cast<double>(v.size());
        r[g] = finish::value<StatState::order>(stat, finish::OrderSummary{middle_value(v), count, kNaN, kNaN});
    });
    with_output(stat, out_f, out_i, [&](auto* out) { emit(L, per_row, out, [&](int64_t g) { return r[g]; }); });
}

// ---- pairs: co-moments, two passes ---------------------------------------------------------

// The group's pair summary from its first and second pass: no pairs (n NaN) when a value
// is infinite (numpy gives NaN); a flat column's co-moments are exact zeros; the others
// are turned from the rounded means to the means themselves, as the moments are.
finish::PairSummary pair_summary(const PairAcc& f, const PairCentralAcc& c) {
    const bool x_flat = f.x.constant(), y_flat = f.y.constant();
    const bool finite = std::isfinite(f.x.lo) && std::isfinite(f.x.hi) && std::isfinite(f.y.lo) &&
                        std::isfinite(f.y.hi);
    const double n = static_cast<double>(f.x.valid);
    const double dx = n > 0 ? c.sx / n : 0.0, dy = n > 0 ? c.sy / n : 0.0;
    return {finite ? n : kNaN,
            x_flat ? 0.0 : std::max(c.sxx - c.sx * dx, 0.0),
            y_flat ? 0.0 : std::max(c.syy - c.sy * dy, 0.0),
            x_flat || y_flat ? 0.0 : c.sxy - c.sx * dy,
            f.x.scale(),
            f.y.scale()};
}

// How the second pass of a pair takes the deviations of its two columns.
struct PairCentre {
    Deviation x, y;
    explicit PairCentre(const PairAcc& f) : x(Centre(f.x).deviation), y(Centre(f.y).deviation) {}
    PairCentre() = default;
};

// Second-pass row of a pair: deviations from the means in units of the scales; rows
// missing a value skip.
inline void add_pair_deviation(PairCentralAcc& a, double xi, double yi, const PairCentre& c) {
    if (xi != xi || yi != yi) return;
    a.add(c.x(xi), c.y(yi));
}

// Both passes over one group at a time, the second over rows still in cache.
template <class T, class Out>
void pair_stat_by_group(GroupStat stat, const T* x, const T* y, const GroupLayout& L, bool per_row, Out* out) {
    const int64_t first_blocks = private_blocks<PairAcc>(L.n, L.n_groups);
    const int64_t second_blocks = private_blocks<PairCentralAcc>(L.n, L.n_groups);
    std::atomic<bool> bad{false};
    parallel_for(0, L.n_groups, [&](int64_t g0, int64_t g1) {
        for (int64_t g = g0; g < g1; ++g) {
            PairAcc f;
            if (!walk_group(L, g, first_blocks, f, [x, y](PairAcc& a, int64_t i) {
                    a.add(static_cast<double>(x[i]), static_cast<double>(y[i]));
                })) {
                bad = true;
                return;
            }
            const PairCentre centre(f);
            PairCentralAcc c;
            walk_group(L, g, second_blocks, c, [x, y, &centre](PairCentralAcc& a, int64_t i) {
                add_pair_deviation(a, static_cast<double>(x[i]), static_cast<double>(y[i]), centre);
            });
            put_group_value(L, per_row, g,
                            as_result<Out>(finish::value<StatState::comoments>(stat, pair_summary(f, c))), out);
        }
    }, 4);
    raise_if(bad);
}

template <class T, class Out>
void pair_stat(GroupStat stat, const T* x, const T* y, const GroupLayout& L, bool per_row, Out* out) {
    if (groups_lie_together(L)) {
        pair_stat_by_group(stat, x, y, L, per_row, out);
        return;
    }
    const int64_t G = L.n_groups;
    const auto load = [x, y](int64_t i) { return TwoValues<T>{x[i], y[i]}; };
    auto first = accumulate<PairAcc>(L, load, [](PairAcc& a, TwoValues<T> v, int32_t) {
        a.add(static_cast<double>(v.a), static_cast<double>(v.b));
    });
    std::vector<PairCentre> centre(static_cast<size_t>(G));
    parallel_for(0, G, [&](int64_t g0, int64_t g1) {
        for (int64_t g = g0; g < g1; ++g) centre[g] = PairCentre(first[g]);
    }, 4096);
    const PairCentre* centres = centre.data();
    auto second = accumulate<PairCentralAcc>(L, load, [centres](PairCentralAcc& a, TwoValues<T> v, int32_t g) {
        add_pair_deviation(a, static_cast<double>(v.a), static_cast<double>(v.b), centres[g]);
    });
    emit(L, per_row, out, [&](int64_t g) {
        return finish::value<StatState::comoments>(stat, pair_summary(first[g], second[g]));
    });
}

// ---- every group one row -----------------------------------------------------------------
// Each row is its own group (the codes are a permutation): every statistic is its
// formula on the summary of one row, so no state is kept and agg streams like a copy.

// Slot o of every output: the statistic of the one-row group o (gp) or of row o (agg).
template <StatState S, class T, class SummaryOf>
void one_row_finish(GroupStat stat, const T* x, const GroupLayout& L, bool per_row, float* slots,
                    const SummaryOf& summary_of) {
    if (per_row) {
        parallel_for(0, L.n, [&](int64_t lo, int64_t hi) {
            finish::values_with<S>(stat, hi - lo, [&summary_of, lo](int64_t j) { return summary_of(lo + j); },
                                   [x, lo](int64_t j) { return static_cast<double>(x[lo + j]); }, slots + lo);
        });
        return;
    }
    std::atomic<bool> bad{false};
    parallel_for(0, L.n, [&](int64_t lo, int64_t hi) {
        bool seen_bad = false;
        const auto row_of = [&](int64_t g) -> int64_t {
            const int64_t i = row_at(L, g, g);
            if (i >= 0 && i < L.n) return i;
            seen_bad = true;
            return 0;
        };
        finish::values_with<S>(stat, hi - lo, [&](int64_t j) { return summary_of(row_of(lo + j)); },
                               [&](int64_t j) { return static_cast<double>(x[row_of(lo + j)]); }, slots + lo);
        if (seen_bad) bad = true;
    });
    raise_if(bad);
}

template <class T>
void one_row_stat(GroupStat stat, const T* x, const T* y, const GroupLayout& L, bool per_row, float* slots) {
    const uint8_t* mask = L.mask;
    const auto in = [mask](int64_t i) { return !mask || mask[i]; };
    const auto moments = [&](auto state) {
        constexpr StatState S = decltype(state)::value;
        if (finish::takes<finish::SumSummary>(stat)) {  // a sum starts at +0.0: a lone -0.0 sums to +0.0
            one_row_finish<S>(stat, x, L, per_row, slots, [&](int64_t i) {
                return finish::SumSummary{in(i) ? 1.0 : 0.0, 0.0, 0.0 + static_cast<double>(x[i]), 0.0};
            });
            return;
        }
        // An infinite value has no deviation from itself: its moments are NaN, as in a
        // larger group.
        const auto summary_of = [&](int64_t i) {
            const double v = static_cast<double>(x[i]);
            return finish::MomentSummary{in(i) && v == v ? 1.0 : 0.0, std::isfinite(v) ? v : kNaN, -0.0, 0.0, 0.0, 0.0, 0.0, 1.0};
        };
        if (finish::takes<finish::MomentRow>(stat)) {  // one value has no spread
            one_row_finish<S>(stat, x, L, per_row, slots, [&](int64_t i) {
                const finish::MomentSummary s = summary_of(i);
                return finish::MomentRow{s.n > 0 ? s.shift : kNaN, 1.0, kNaN};
            });
            return;
        }
        one_row_finish<S>(stat, x, L, per_row, slots, summary_of);
    };
    switch (stat_state(stat)) {
        case StatState::counts:
            one_row_finish<StatState::counts>(stat, x, L, per_row, slots, [&](int64_t i) {
                const bool counted = in(i);
                return finish::CountSummary{counted, counted && x[i] == x[i]};
            });
            return;
        case StatState::minimum:
        case StatState::maximum: {
            const auto value = [&](int64_t i) { return finish::ValueSummary{in(i) ? static_cast<double>(x[i]) : kNaN}; };
            if (stat_state(stat) == StatState::minimum) one_row_finish<StatState::minimum>(stat, x, L, per_row, slots, value);
            else one_row_finish<StatState::maximum>(stat, x, L, per_row, slots, value);
            return;
        }
        case StatState::moments2: return moments(std::integral_constant<StatState, StatState::moments2>{});
        case StatState::moments3: return moments(std::integral_constant<StatState, StatState::moments3>{});
        case StatState::moments4: return moments(std::integral_constant<StatState, StatState::moments4>{});
        case StatState::order:
            one_row_finish<StatState::order>(stat, x, L, per_row, slots, [&](int64_t i) {
                const double v = static_cast<double>(x[i]);
                if (!in(i)) return kNoOrder;
                return finish::OrderSummary{v, v == v ? 1.0 : kNaN, 0.0, 1.0};
            });
            return;
        case StatState::comoments:
            one_row_finish<StatState::comoments>(stat, x, L, per_row, slots, [&](int64_t i) {
                const bool pair = in(i) && x[i] == x[i] && y[i] == y[i];
                return finish::PairSummary{pair ? 1.0 : 0.0, 0.0, 0.0, 0.0};
            });
            return;
    }
}

}  // namespace

GroupStat parse_group_stat(const std::string& name) {
    GroupStat stat;
    if (!find_stat(name, stat)) throw UnknownName("group statistic", name);
    return stat;
}

// Every statistic runs the accumulation of the window state the registry names for it,
// and is finished by its formula.
template <class T>
void group_stat(GroupStat stat, const T* x, const T* y, const GroupLayout& L, bool per_row,
                float* out_f, int32_t* out_i) {
    if (L.one_row_each) {
        one_row_stat(stat, x, y, L, per_row, result_slots(stat, out_f, out_i));
        return;
    }
    switch (stat_state(stat)) {
        case StatState::counts:
            with_output(stat, out_f, out_i, [&](auto* out) { count_stat(stat, x, L, per_row, out); });
            return;
        case StatState::minimum:
            with_output(stat, out_f, out_i, [&](auto* out) { extreme_stat<false>(stat, x, L, per_row, out); });
            return;
        case StatState::maximum:
            with_output(stat, out_f, out_i, [&](auto* out) { extreme_stat<true>(stat, x, L, per_row, out); });
            return;
        case StatState::moments2: return moments_state<StatState::moments2>(stat, x, L, per_row, out_f, out_i);
        case StatState::moments3: return moments_state<StatState::moments3>(stat, x, L, per_row, out_f, out_i);
        case StatState::moments4: return moments_state<StatState::moments4>(stat, x, L, per_row, out_f, out_i);
        case StatState::order: return order_state(stat, x, L, per_row, out_f, out_i);
        case StatState::comoments:
            with_output(stat, out_f, out_i, [&](auto* out) { pair_stat(stat, x, y, L, per_row, out); });
            return;
    }
}

template void group_stat<float>(GroupStat, const float*, const float*, const GroupLayout&, bool,
                                float*, int32_t*);
template void group_stat<double>(GroupStat, const double*, const double*, const GroupLayout&,
                                 bool, float*, int32_t*);

}  // namespace kestrova
