// Gathers and scatters along one axis, and indexed 2-D block copies, for arrays in
// C or Fortran order. Every index is checked before anything is written; the copy
// converts element by element as a plain C++ cast (what numpy does on assignment).
//
// An array is seen through a 3-level view (outer, axis, inner) with element strides:
// both C- and Fortran-contiguous arrays collapse to it, so one loop nest serves every
// layout; the loop order follows the strides of the side that is not indexed.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "kestrova/pool.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrova {

// A numpy bool seen as its byte. numpy lets bytes other than 0 and 1 into bool arrays
// (views, files); loading such a byte as a C++ bool is undefined, so the byte is read
// and any non-zero byte converts as true. A copy between bool arrays keeps the byte,
// as numpy's own copies do.
struct BoolByte {
    uint8_t v;
    template <class T>
    explicit operator T() const {
        return static_cast<T>(v != 0);
    }
};

// Index value k on an axis of n items; negative k counts from the end (numpy rule).
template <class I>
inline int64_t norm_index(I k, int64_t n) {
    if constexpr (std::is_signed<I>::value) {
        const int64_t v = static_cast<int64_t>(k);
        return v < 0 ? v + n : v;
    } else {
        return static_cast<int64_t>(k);
    }
}

template <class I>
inline bool index_ok(I k, int64_t n) {
    if constexpr (std::is_signed<I>::value) {
        const int64_t v = static_cast<int64_t>(k);
        return v >= -n && v < n;
    } else {
        return static_cast<uint64_t>(k) < static_cast<uint64_t>(n);
    }
}

// Returns -1 when every index lies in [-n, n), else the position of the first that
// does not. The scan runs on the pool; the first bad position is found serially.
template <class I>
int64_t first_bad_index(const I* idx, int64_t m, int64_t n) {
    std::atomic<bool> bad{false};
    parallel_for(0, m, [&](int64_t lo, int64_t hi) {
        bool local = false;
        for (int64_t j = lo; j < hi; ++j) local |= !index_ok(idx[j], n);
        if (local) bad.store(true, std::memory_order_relaxed);
    }, 1 << 16);
    if (!bad.load()) return -1;
    for (int64_t j = 0; j < m; ++j)
        if (!index_ok(idx[j], n)) return j;
    return -1;
}

// How many positions ahead a gather or scatter asks for its random element.
constexpr int64_t kPrefetch = 16;

// Copies n bytes; long runs bypass the cache with streaming stores, which saves the
// read of every target line (a plain copy reads the target before it writes it).
inline void copy_bytes(void* dst, const void* src, size_t n) {
#if defined(__SSE2__)
    if (n >= (size_t(1) << 16)) {
        char* d = static_cast<char*>(dst);
        const char* s = static_cast<const char*>(src);
        const size_t head = (16 - (reinterpret_cast<uintptr_t>(d) & 15)) & 15;
        std::memcpy(d, s, head);
        d += head;
        s += head;
        n -= head;
        const size_t n16 = n / 16;
        for (size_t i = 0; i < n16; ++i)
            _mm_stream_si128(reinterpret_cast<__m128i*>(d) + i,
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(s) + i));
        std::memcpy(d + n16 * 16, s + n16 * 16, n - n16 * 16);
        // Streaming stores are weakly ordered: fence before anyone else may read them.
        _mm_sfence();
        return;
    }
#endif
    std::memcpy(dst, src, n);
}

template <class TD, class TS>
inline void convert_run(TD* d, const TS* s, int64_t n) {
    if constexpr (std::is_same<TD, TS>::value) {
        copy_bytes(d, s, static_cast<size_t>(n) * sizeof(TD));
    } else {
        for (int64_t x = 0; x < n; ++x) d[x] = static_cast<TD>(s[x]);
    }
}

// A 3-D copy: dst[x0, x1, x2] = src[x0, x1, x2] over sizes[0..2], where one dim
// (jdim) is addressed through idx on the indexed side (src for a gather, dst for a
// scatter). Strides are in elements, already permuted into loop order (x2 innermost).
template <class TD, class TS, class I>
void copy3(TD* dst, const TS* src, const I* idx, int64_t n_axis, bool scatter,
           const int64_t sizes[3], const int64_t sd[3], const int64_t ss[3], int jdim) {
    const int64_t n0 = sizes[0], n1 = sizes[1], n2 = sizes[2];
    if (n0 == 0 || n1 == 0 || n2 == 0) return;
    const int64_t block = (jdim != 2 && sd[2] == 1 && ss[2] == 1) ? (int64_t(1) << 18) : 4096;
    const int64_t nb2 = (n2 + block - 1) / block;
    const int64_t n_tasks = n0 * n1 * nb2;
    const int64_t per_task = std::min(block, n2);
    const int64_t min_chunk = std::max<int64_t>(1, (int64_t(1) << 15) / per_task);
    parallel_for(0, n_tasks, [&](int64_t lo, int64_t hi) {
        // Task t is (x0, x1, block b) in row-major order; the counters advance one
        // task at a time, so no division runs per task.
        int64_t b = lo % nb2;
        int64_t x[2] = {(lo / nb2) / n1, (lo / nb2) % n1};
        for (int64_t t = lo; t < hi; ++t) {
            int64_t od = 0, os = 0;
            for (int k = 0; k < 2; ++k) {
                if (k == jdim) {
                    const int64_t r = norm_index(idx[x[k]], n_axis);
                    od += (scatter ? r : x[k]) * sd[k];
                    os += (scatter ? x[k] : r) * ss[k];
                } else {
                    od += x[k] * sd[k];
                    os += x[k] * ss[k];
                }
            }
            const int64_t a = b * block, e = std::min(n2, a + block);
            // Random rows are latency-bound: ask for the row a few positions ahead.
            if (jdim == 1 && x[1] + kPrefetch < n1) {
                const int64_t r = norm_index(idx[x[1] + kPrefetch], n_axis);
                if (scatter) __builtin_prefetch(dst + x[0] * sd[0] + r * sd[1] + a * sd[2], 1);
                else __builtin_prefetch(src + x[0] * ss[0] + r * ss[1] + a * ss[2], 0);
            }
            if (jdim == 2) {
                const int64_t e_pf = std::max(a, e - kPrefetch);
                if (scatter) {
                    for (int64_t x2 = a; x2 < e; ++x2) {
                        if (x2 < e_pf) __builtin_prefetch(dst + od + norm_index(idx[x2 + kPrefetch], n_axis) * sd[2], 1);
                        dst[od + norm_index(idx[x2], n_axis) * sd[2]] = static_cast<TD>(src[os + x2 * ss[2]]);
                    }
                } else {
                    for (int64_t x2 = a; x2 < e; ++x2) {
                        if (x2 < e_pf) __builtin_prefetch(src + os + norm_index(idx[x2 + kPrefetch], n_axis) * ss[2], 0);
                        dst[od + x2 * sd[2]] = static_cast<TD>(src[os + norm_index(idx[x2], n_axis) * ss[2]]);
                    }
                }
            } else if (sd[2] == 1 && ss[2] == 1) {
                convert_run(dst + od + a, src + os + a, e - a);
            } else {
                for (int64_t x2 = a; x2 < e; ++x2) dst[od + x2 * sd[2]] = static_cast<TD>(src[os + x2 * ss[2]]);
            }
            if (++b == nb2) {
                b = 0;
                if (++x[1] == n1) {
                    x[1] = 0;
                    ++x[0];
                }
            }
        }
    }, min_chunk);
}

// Where the one row index of a 2-D block copy applies.
enum class RowSide { none, dst, src };

// dst[rd(r), cd(c)] = src[rs(r), cs(c)] for r < nr, c < nc. The rows index applies on
// one side (or none), the cols index (int64, already normalised) on one side.
template <class TD, class TS, class IR, RowSide RS>
void copy2d(TD* dst, int64_t dsr, int64_t dsc, const TS* src, int64_t ssr, int64_t ssc,
            int64_t nr, int64_t nc, const IR* rows, int64_t n_rows_axis,
            const int64_t* cols, bool cols_on_dst) {
    if (nr == 0 || nc == 0) return;
    const int64_t block = 2048;
    const int64_t n_blocks = (nr + block - 1) / block;
    const int64_t min_chunk = std::max<int64_t>(1, (int64_t(1) << 15) / (std::min(block, nr) * nc));
    parallel_for(0, n_blocks, [&](int64_t lo, int64_t hi) {
        for (int64_t b = lo; b < hi; ++b) {
            const int64_t a = b * block, e = std::min(nr, a + block);
            for (int64_t c = 0; c < nc; ++c) {
                const int64_t cd = cols != nullptr && cols_on_dst ? cols[c] : c;
                const int64_t cs = cols != nullptr && !cols_on_dst ? cols[c] : c;
                TD* dcol = dst + cd * dsc;
                const TS* scol = src + cs * ssc;
                const int64_t e_pf = std::max(a, e - kPrefetch);
                for (int64_t r = a; r < e; ++r) {
                    int64_t rd = r, rs = r;
                    if constexpr (RS == RowSide::dst) {
                        if (r < e_pf) __builtin_prefetch(dcol + norm_index(rows[r + kPrefetch], n_rows_axis) * dsr, 1);
                        rd = norm_index(rows[r], n_rows_axis);
                    }
                    if constexpr (RS == RowSide::src) {
                        if (r < e_pf) __builtin_prefetch(scol + norm_index(rows[r + kPrefetch], n_rows_axis) * ssr, 0);
                        rs = norm_index(rows[r], n_rows_axis);
                    }
                    dcol[rd * dsr] = static_cast<TD>(scol[rs * ssr]);
                }
            }
        }
    }, min_chunk);
}

}  // namespace kestrova
