// Float32 matrices built from separate column buffers (the container's matrix hand-out).
//
// Row-major results: fill_rows writes the result rows [p1, p2) from every column, by
// blocks of rows that stay in a core's cache while groups of columns are written into
// them; it runs serially (the caller runs several calls on disjoint row ranges from its
// own workers). Column-major results: fill_cols writes every column on the shared pool,
// cut into pieces of rows, so that each thread streams one source into one contiguous
// stretch of the result and the result's pages are first touched by many threads.
// Source row r is read as r, or as rows[r] when row positions are given (checked by
// the caller).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

#include "kestrova/pool.hpp"

namespace kestrova {
namespace matrix {

// Columns written together, row by row: enough to fill a cache line of the result per
// row, few enough for the hardware to follow every source stream.
constexpr int64_t kGroup = 16;
// Bytes of the row-major result per block of rows.
constexpr int64_t kBlockBytes = 1 << 20;
// Rows per piece of a column-major fill: a piece of source and result stays in cache.
constexpr int64_t kPieceRows = 1 << 15;

// out[r - row0, pos[c]] = src[c][row(r)] for r in [a, e) and the n (<= kGroup) columns of
// one group.
template <class T, class I>
void copy_group(const void* const* src, const int64_t* pos, int64_t n, const I* rows, float* out, int64_t width,
                int64_t a, int64_t e, int64_t row0) {
    const T* s[kGroup];
    for (int64_t c = 0; c < n; ++c) s[c] = static_cast<const T*>(src[c]);
    if (rows == nullptr) {
        int64_t r = a;
#if defined(__SSE2__)
        if constexpr (std::is_same_v<T, float>) {
            // 4 rows x 4 columns at a time, transposed in registers, where 4 sources go
            // to 4 neighbouring columns of the result
            bool quad[kGroup / 4] = {};
            for (int64_t c = 0; c + 4 <= n; c += 4)
                quad[c / 4] = pos[c + 1] == pos[c] + 1 && pos[c + 2] == pos[c] + 2 && pos[c + 3] == pos[c] + 3;
            for (; r + 4 <= e; r += 4) {
                float* o = out + (r - row0) * width;
                int64_t c = 0;
                for (; c + 4 <= n; c += 4) {
                    if (!quad[c / 4]) {
                        for (int64_t k = 0; k < 4; ++k)
                            for (int64_t i = 0; i < 4; ++i) o[i * width + pos[c + k]] = s[c + k][r + i];
                        continue;
                    }
                    __m128 q0 = _mm_loadu_ps(s[c] + r), q1 = _mm_loadu_ps(s[c + 1] + r);
                    __m128 q2 = _mm_loadu_ps(s[c + 2] + r), q3 = _mm_loadu_ps(s[c + 3] + r);
                    _MM_TRANSPOSE4_PS(q0, q1, q2, q3);
                    _mm_storeu_ps(o + pos[c], q0);
                    _mm_storeu_ps(o + width + pos[c], q1);
                    _mm_storeu_ps(o + 2 * width + pos[c], q2);
                    _mm_storeu_ps(o + 3 * width + pos[c], q3);
                }
                for (; c < n; ++c)
                    for (int64_t i = 0; i < 4; ++i) o[i * width + pos[c]] = s[c][r + i];
            }
        }
#endif
        for (; r < e; ++r) {
            float* o = out + (r - row0) * width;
            for (int64_t c = 0; c < n; ++c) o[pos[c]] = static_cast<float>(s[c][r]);
        }
        return;
    }
    for (int64_t r = a; r < e; ++r) {
        const int64_t k = static_cast<int64_t>(rows[r]);
        float* o = out + (r - row0) * width;
        for (int64_t c = 0; c < n; ++c) o[pos[c]] = static_cast<float>(s[c][k]);
    }
}

template <class I>
using GroupFn = void (*)(const void* const*, const int64_t*, int64_t, const I*, float*, int64_t, int64_t, int64_t,
                         int64_t);

// One group of up to kGroup consecutive sources of one type.
template <class I>
struct Group {
    GroupFn<I> fn;
    int64_t first, n;
};

// Copies n floats to dst with stores that bypass the cache where the hardware has them:
// the result is not read again soon, and a plain store would first read every line of
// it from memory.
inline void stream_floats(float* dst, const float* src, int64_t n) {
#if defined(__SSE2__)
    int64_t i = 0;
    while (i < n && (reinterpret_cast<std::uintptr_t>(dst + i) & 15u) != 0) {
        dst[i] = src[i];
        ++i;
    }
    for (; i + 4 <= n; i += 4) _mm_stream_ps(dst + i, _mm_loadu_ps(src + i));
    for (; i < n; ++i) dst[i] = src[i];
#else
    std::memcpy(dst, src, static_cast<std::size_t>(n) * sizeof(float));
#endif
}

inline void stream_fence() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

// covers_all: the sources fill every column of the result. Then each block of rows is
// built in a small buffer that stays in cache and streamed out whole; otherwise the
// groups write into the result directly, leaving the other columns as they are.
template <class I>
void fill_rows(float* out, int64_t width, const std::vector<const void*>& ptrs, const std::vector<int64_t>& positions,
               const std::vector<Group<I>>& groups, const I* rows, int64_t p1, int64_t p2, bool covers_all) {
    const int64_t block = std::max<int64_t>(64, kBlockBytes / (4 * std::max<int64_t>(1, width)));
    if (!covers_all) {
        for (int64_t a = p1; a < p2; a += block) {
            const int64_t e = std::min(p2, a + block);
            for (const auto& g : groups)
                g.fn(ptrs.data() + g.first, positions.data() + g.first, g.n, rows, out, width, a, e, 0);
        }
        return;
    }
    // uninitialised: every element is written before the tile is streamed out
    const std::unique_ptr<float[]> tile(new float[static_cast<std::size_t>(std::min(block, p2 - p1) * width)]);
    for (int64_t a = p1; a < p2; a += block) {
        const int64_t e = std::min(p2, a + block);
        // the tile holds rows [a, e): row r of the result is row r - a of the tile
        for (const auto& g : groups)
            g.fn(ptrs.data() + g.first, positions.data() + g.first, g.n, rows, tile.get(), width, a, e, a);
        stream_floats(out + a * width, tile.get(), (e - a) * width);
    }
    stream_fence();
}

// out[r] = src[row(r)] for r in [a, e): one stretch of one column.
template <class T, class I>
void copy_stretch(const void* src, const I* rows, float* out, int64_t a, int64_t e) {
    const T* s = static_cast<const T*>(src);
    if constexpr (std::is_same_v<T, float>) {
        if (rows == nullptr) {
            // a plain copy: stores that bypass the cache spare reading the result's lines first
            stream_floats(out + a, s + a, e - a);
            stream_fence();
            return;
        }
    }
    if (rows == nullptr) {
        for (int64_t r = a; r < e; ++r) out[r] = static_cast<float>(s[r]);
    } else {
        for (int64_t r = a; r < e; ++r) out[r] = static_cast<float>(s[static_cast<int64_t>(rows[r])]);
    }
}

template <class I>
using StretchFn = void (*)(const void*, const I*, float*, int64_t, int64_t);

// Column-major: out + pos[c] * height holds column c; pieces of (column, rows) run on the pool.
template <class I>
void fill_cols(float* out, int64_t height, const std::vector<const void*>& ptrs, const std::vector<int64_t>& positions,
               const std::vector<StretchFn<I>>& fns, const I* rows) {
    const int64_t n_cols = static_cast<int64_t>(ptrs.size());
    const int64_t per_col = (height + kPieceRows - 1) / kPieceRows;
    if (n_cols == 0 || per_col == 0) return;
    parallel_for(0, n_cols * per_col, [&](int64_t lo, int64_t hi) {
        for (int64_t t = lo; t < hi; ++t) {
            const int64_t c = t / per_col, a = (t % per_col) * kPieceRows;
            const int64_t e = std::min(height, a + kPieceRows);
            fns[c](ptrs[c], rows, out + positions[c] * height, a, e);
        }
    }, 1);
}

}  // namespace matrix
}  // namespace kestrova
