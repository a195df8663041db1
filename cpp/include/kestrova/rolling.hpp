// Rolling-window statistics over time windows inside groups.
//
// Every input is first laid out in group order (the rows of group 0 sorted by time,
// then group 1, ...), the statistics run over those contiguous runs, and the results
// are scattered back to row order by the caller. One driver walks the windows; each
// statistic is a small policy (add, remove, snapshot) plugged into it, and a separate
// pass turns the snapshots into values, so divisions and square roots stay out of the
// add/remove loop.
//
// A window of a query row at time q holds the source rows of its source group whose
// time lies in (q - shift_t - k, q - shift_t], without the last shift_k of them (the
// newest, in group order). Rolling within one table is the case where the queries are
// the source rows themselves and both shifts are 0; rows tied in time share a window.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrova/pool.hpp"

namespace kestrova {
namespace rolling {

enum class Stat {
    mean, std, var, min, max, sum, count, nonan, nan, median, skew, kurt, zscore, rank,
    corr, cov, beta
};

// Throws std::invalid_argument for an unknown name.
Stat parse_stat(const std::string& name);
// corr, cov and beta read a second column.
bool is_pair_stat(Stat s);
// zscore and rank compare the row's own value with its window.
bool needs_own_value(Stat s);

// Times of rows laid out in group order: float64 (NaN: no time) or int64 compared
// exactly as integers (valid[p] == 0: no time; null valid: every row has one). Rows
// without a time may only form a tail of a group.
template <class T>
struct Times {
    const T* t = nullptr;
    const uint8_t* valid = nullptr;  // int64 times only
    bool has(int64_t p) const;
};
template <>
inline bool Times<double>::has(int64_t p) const { return t[p] == t[p]; }
template <>
inline bool Times<int64_t>::has(int64_t p) const { return !valid || valid[p]; }

// Rows that feed the windows, laid out in group order. Source times must ascend within
// each group; rows without a time enter no window.
template <class T>
struct SourceT {
    const double* x = nullptr;        // NaN: skipped (masked-out rows are NaN here too)
    const double* y = nullptr;        // second column of the pair statistics, else null
    const uint8_t* present = nullptr; // 0 for masked-out rows; null: every row counts
    Times<T> t;
    const int64_t* offsets = nullptr; // n_groups + 1 entries into the arrays above
    int64_t n_groups = 0;
};

// Rows that receive a value, in group order. Times as for SourceT; a query without a
// time gets the value of an empty window.
template <class T>
struct QueriesT {
    Times<T> t;
    const int64_t* offsets = nullptr;
    int64_t n_groups = 0;
    // Query group g reads source group source_group[g] (-1: none, every window is
    // empty). Null: the queries are the source rows themselves (same layout).
    const int64_t* source_group = nullptr;
    // zscore and rank only (queries are the source rows): the row's own value, masked
    // or not, and whether the row itself sits in its window (null: every row does).
    const double* own = nullptr;
    const uint8_t* own_in = nullptr;
    // Where the values go: out[out_order[i]] for query position i (back to row order
    // block by block, so no column-sized buffer in group order); null: out[i].
    const int64_t* out_order = nullptr;
};

using Source = SourceT<double>;
using Queries = QueriesT<double>;

// Float times: the window of a query at q is (q - shift_t - k, q - shift_t]. Integer
// times: the same interval, with the integer bounds taken exactly (no rounding of the
// times; k and shift_t may be fractional or infinite).
struct Window {
    double k = 0.0;
    double shift_t = 0.0;
    int64_t shift_k = 0;
};

// Fills one value per query (placed as out_order says). Threaded over query
// groups on the shared pool; call it without the GIL. Throws std::invalid_argument
// when times are out of order within a group.
void compute(Stat stat, const SourceT<double>& source, const QueriesT<double>& queries, const Window& window,
             float* out);
void compute(Stat stat, const SourceT<int64_t>& source, const QueriesT<int64_t>& queries, const Window& window,
             float* out);

// Rows in group order: position p of the layout is row order[p]; group g covers the
// positions [offsets[g], offsets[g + 1]) (offsets checked by check_offsets).
struct Layout {
    const int64_t* order = nullptr;
    const int64_t* offsets = nullptr;
    int64_t n_groups = 0;
};

// Calls f(p) once for every position p of the layout, in parallel over row ranges.
template <class F>
void for_each_position(const Layout& lay, F&& f) {
    parallel_for(0, lay.offsets[lay.n_groups], [&](int64_t lo, int64_t hi) {
        for (int64_t p = lo; p < hi; ++p) f(p);
    });
}

// Gathers values[order[p]] into dst[p] as double. A masked-out row (mask[order[p]] == 0)
// becomes NaN. order entries must already be checked (gather_times).
template <class T>
void gather_as_double(const T* values, const Layout& lay, const uint8_t* mask, double* dst) {
    const int64_t* order = lay.order;
    if (mask)
        for_each_position(lay, [&](int64_t p) {
            const int64_t r = order[p];
            dst[p] = mask[r] ? static_cast<double>(values[r]) : NAN;
        });
    else
        for_each_position(lay, [&](int64_t p) { dst[p] = static_cast<double>(values[order[p]]); });
}

inline void gather_bytes(const uint8_t* values, const Layout& lay, uint8_t* dst) {
    const int64_t* order = lay.order;
    for_each_position(lay, [&](int64_t p) { dst[p] = values[order[p]] ? 1 : 0; });
}

// Gathers the times t[order[p]] into dst[p] (integers widened to int64), checking on
// the way that every order entry lies in [0, n_rows) (std::out_of_range otherwise).
// Gather the times first: the other gathers by the same order then need no check.
template <class In, class Out>
void gather_times(const In* t, const Layout& lay, int64_t n_rows, Out* dst, const char* what) {
    std::atomic<bool> bad{false};
    const int64_t* order = lay.order;
    for_each_position(lay, [&](int64_t p) {
        const int64_t r = order[p];
        const bool out = static_cast<uint64_t>(r) >= static_cast<uint64_t>(n_rows);
        if (out) bad.store(true, std::memory_order_relaxed);
        dst[p] = out ? Out(0) : static_cast<Out>(t[out ? 0 : r]);
    });
    if (bad) throw std::out_of_range(std::string(what) + ": holds a row position out of range");
}

// Checks group offsets: offsets[0] == 0, non-decreasing, offsets[n_groups] == n (see
// check_group_offsets); `what` names the offsets argument.
// Throws std::invalid_argument.
void check_offsets(const int64_t* offsets, int64_t n_groups, int64_t n, const char* what);

// A column-sized scratch buffer of doubles (or bytes), taken from a small pool kept
// between calls: writing into fresh pages costs the kernel more than the statistics
// themselves, since every new page is zeroed first. Returned to the pool when it goes
// out of scope; the pool keeps at most 512 MiB. Thread-safe; needs no GIL.
class ScratchBuffer {
public:
    explicit ScratchBuffer(int64_t n_bytes);
    ~ScratchBuffer();
    ScratchBuffer(const ScratchBuffer&) = delete;
    ScratchBuffer& operator=(const ScratchBuffer&) = delete;
    double* doubles() { return static_cast<double*>(data_); }
    uint8_t* bytes() { return static_cast<uint8_t*>(data_); }

private:
    void* data_ = nullptr;
    size_t capacity_ = 0;
};

// Checks that every entry of source_group is -1 or a source group index; throws
// std::out_of_range otherwise.
void check_source_groups(const int64_t* source_group, int64_t n_query_groups, int64_t n_source_groups);

}  // namespace rolling
}  // namespace kestrova
