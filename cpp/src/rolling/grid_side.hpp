// One table's side of a grid batch (the rows of its first lane at each step, and the
// times its lanes share), and the columns a grid batch reads in place.
#pragma once

#include "plan.hpp"

namespace kestrova {
namespace rolling {
namespace {

// One table's side of a grid batch: the rows of its first lane at each step (the other
// lanes' rows follow them), and the times they share.
template <class T>
struct GridSide {
    std::vector<int64_t> rows;
    std::vector<T> t;
    std::vector<uint8_t> valid;
    Times<T> times;
    int64_t len = 0;

    // Reads the groups [g0, g0 + n_lanes) of tab (where n >= 0, their positions [at, at + n)
    // alone); false unless they have one length and their rows sit side by side with one
    // time at every step.
    bool read(const TableT<T>& tab, int64_t g0, int64_t n_lanes, int64_t at = 0, int64_t n = -1) {
        const int64_t* off = tab.offsets;
        const int64_t whole = off[g0 + 1] - off[g0];
        len = n < 0 ? whole : n;
        if (n_lanes < 2 || len == 0 || tab.n_rows < n_lanes || at < 0 || at + len > whole) return false;
        for (int64_t l = 1; l < n_lanes; ++l)
            if (off[g0 + l + 1] - off[g0 + l] != whole) return false;
        rows.resize(len);
        int64_t* r = rows.data();
        const int64_t* first = tab.order + off[g0] + at;
        const int64_t last_row = tab.n_rows - n_lanes;
        // Counts of mismatches rather than early exits, so that the checks run as vector code.
        int64_t bad = 0;
        for (int64_t j = 0; j < len; ++j) {
            r[j] = first[j];
            bad += (r[j] < 0) | (r[j] > last_row);
        }
        if (bad) return false;
        for (int64_t l = 1; l < n_lanes; ++l) {
            const int64_t* lane = tab.order + off[g0 + l] + at;
            for (int64_t j = 0; j < len; ++j) bad += lane[j] != r[j] + l;
            if (bad) return false;
        }
        t.resize(len);
        T* t0 = t.data();
        auto same_times = [&](const auto* src) {
            for (int64_t j = 0; j < len && !bad; ++j) {
                const auto* step = src + r[j];
                const T first_time = static_cast<T>(step[0]);
                t0[j] = first_time;
                for (int64_t l = 1; l < n_lanes; ++l) bad += !(static_cast<T>(step[l]) == first_time);
            }
        };
        if (std::is_same<T, double>::value || !tab.t.narrow)
            same_times(static_cast<const T*>(tab.t.data));
        else
            same_times(static_cast<const int32_t*>(tab.t.data));
        if (bad) return false;
        const uint8_t* v = tab.t.valid;
        for (int64_t j = 0; j < len && v && !bad; ++j)
            for (int64_t l = 1; l < n_lanes; ++l) bad += (v[r[j] + l] != 0) != (v[r[j]] != 0);
        if (bad) return false;
        times = Times<T>();
        times.t = t0;
        if (v) {
            valid.resize(len);
            for (int64_t j = 0; j < len; ++j) valid[j] = v[r[j]] ? 1 : 0;
            times.valid = valid.data();
        }
        check_times(times, 0, len);
        return true;
    }

    // Takes the groups [g0, g0 + n_lanes) of tab, which its grid runs name as a grid:
    // reads only the rows and times of the first lane, checking that the rows of every
    // lane lie in the table (the rest of the layout was checked when the runs were found).
    void take(const TableT<T>& tab, int64_t g0, int64_t n_lanes) {
        const int64_t* off = tab.offsets;
        len = off[g0 + 1] - off[g0];
        int64_t bad = len < 1 || len > kTileRows || n_lanes < 1 || tab.n_rows < n_lanes;
        for (int64_t l = 1; l < n_lanes && !bad; ++l) bad += off[g0 + l + 1] - off[g0 + l] != len;
        if (bad) throw std::invalid_argument(std::string(tab.order_name) + ": grid: names groups of other lengths");
        const int64_t* first = tab.order + off[g0];
        const int64_t last_row = tab.n_rows - n_lanes;
        rows.assign(first, first + len);
        for (int64_t j = 0; j < len; ++j) bad += (first[j] < 0) | (first[j] > last_row);
        if (bad) bad_row(tab.order_name);
        t.resize(len);
        if (std::is_same<T, double>::value || !tab.t.narrow) {
            const T* src = static_cast<const T*>(tab.t.data);
            for (int64_t j = 0; j < len; ++j) t[j] = src[first[j]];
        } else {
            const int32_t* src = static_cast<const int32_t*>(tab.t.data);
            for (int64_t j = 0; j < len; ++j) t[j] = static_cast<T>(src[first[j]]);
        }
        times = Times<T>();
        times.t = t.data();
        if (const uint8_t* v = tab.t.valid) {
            valid.resize(len);
            for (int64_t j = 0; j < len; ++j) valid[j] = v[first[j]] ? 1 : 0;
            times.valid = valid.data();
        }
        check_times(times, 0, len);
    }
};

// Whether the source groups [sg0, sg0 + n) lie within one of the source table's grid runs.
inline bool within_grid_run(const int64_t* runs, int64_t n_runs, int64_t sg0, int64_t n) {
    const int64_t lo = run_ending_after(runs, n_runs, sg0);
    return lo < n_runs && runs[2 * lo] <= sg0 && sg0 + n <= runs[2 * lo + 1];
}

// The columns a grid batch reads in place (y: the second column of the pair statistics).
struct GridColumns {
    const ValueReader* x;
    const ValueReader* y;
    const uint8_t* mask;
};

// The value of a column at a row (NaN where the mask leaves it out).
inline double lane_value(const ValueReader& v, const uint8_t* mask, int64_t row) {
    if (mask && !mask[row]) return std::numeric_limits<double>::quiet_NaN();
    if (v.float_bytes == 8) return static_cast<const double*>(v.data)[row];
    double d;
    v.segment(nullptr, row, 1, &d);
    return d;
}

// Asks for the rows [row, row + n_lanes) of a float32 or float64 column ahead of their
// use (other types are read through their reader).
inline void prefetch_lanes(const ValueReader& v, int64_t row, int64_t n_lanes) {
    const int64_t bytes = v.float_bytes;
    if (!bytes) return;
    const char* p = static_cast<const char*>(v.data) + row * bytes;
    for (int64_t b = 0; b < n_lanes * bytes; b += 64) __builtin_prefetch(p + b, 0, 3);
}

}  // namespace
}  // namespace rolling
}  // namespace kestrova
