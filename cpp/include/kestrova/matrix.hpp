// Float32 matrices built from separate column buffers (the container's matrix hand-out).
//
// Row-major results: fill_rows writes the result rows [p1, p2) from every column, by
// blocks of rows that stay in a core's cache while groups of columns are written into
// them; it runs serially (the caller runs several calls on disjoint row ranges from its
// own workers); fill_rows_all runs it over every row on the shared pool, a few blocks at
// a time to whichever thread is free, so that the result's pages are first touched by
// many threads. Column-major results: fill_cols writes every column on the shared pool,
// cut into pieces of rows, so that each thread streams one source into one contiguous
// stretch of the result.
// Source row r is read as r, or as rows[r] when row positions are given (checked by
// the caller). A source may come with a validity bitmap: its null rows become NaN.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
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
constexpr int64_t kBlockBytes = 1 << 19;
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

// Arrow's validity bitmap of one source: bit offset + i (least significant bit first)
// is set when value i is present. bits == nullptr: every value is present.
struct Validity {
    const uint8_t* bits = nullptr;
    int64_t offset = 0;
};

// out[(r - row0) * stride] = NaN for every r in [a, e) whose source row is null. Bytes
// of the bitmap without a null are passed over whole.
template <class I>
void mark_nulls(const Validity& v, const I* rows, float* out, int64_t stride, int64_t a, int64_t e, int64_t row0) {
    if (v.bits == nullptr) return;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto present = [&](int64_t k) {
        const int64_t b = v.offset + k;
        return ((v.bits[b >> 3] >> (b & 7)) & 1u) != 0;
    };
    if (rows != nullptr) {
        for (int64_t r = a; r < e; ++r)
            if (!present(static_cast<int64_t>(rows[r]))) out[(r - row0) * stride] = nan;
        return;
    }
    int64_t r = a;
    while (r < e) {
        const int64_t b = v.offset + r;
        if ((b & 7) == 0 && r + 8 <= e && v.bits[b >> 3] == 0xFFu) {
            r += 8;
            continue;
        }
        if (!present(r)) out[(r - row0) * stride] = nan;
        ++r;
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

// Rows per block of a row-major fill of the given width.
inline int64_t row_block(int64_t width) {
    return std::max<int64_t>(64, kBlockBytes / (4 * std::max<int64_t>(1, width)));
}

// Runs fn(unit) for every unit in [0, n_units) on the shared pool, handing the units out
// one at a time to whichever thread is free: a thread that the machine holds back does
// fewer of them instead of delaying the end. init() runs once per thread, before its
// first unit, and its result is passed to each of its units.
template <class Init, class Fn>
void for_each_unit(int64_t n_units, Init&& init, Fn&& fn) {
    if (n_units <= 0) return;
    std::atomic<int64_t> next{0};
    const int64_t n_threads = std::max<int64_t>(1, std::min<int64_t>(get_n_jobs(), n_units));
    parallel_for(0, n_threads, [&](int64_t, int64_t) {
        auto state = init();
        for (int64_t u = next.fetch_add(1); u < n_units; u = next.fetch_add(1)) fn(state, u);
    }, 1);
}

// Rows [p1, p2), block by block. tile: room for one block of rows when covers_all (the
// sources fill every column of the result): each block is then built there, in cache,
// and streamed out whole; otherwise (tile unused) the groups write into the result
// directly, leaving the other columns as they are. valid: empty, or one bitmap per source.
template <class I>
void fill_row_range(float* out, int64_t width, const std::vector<const void*>& ptrs,
                    const std::vector<int64_t>& positions, const std::vector<Group<I>>& groups,
                    const std::vector<Validity>& valid, const I* rows, int64_t p1, int64_t p2, bool covers_all,
                    float* tile) {
    const int64_t block = row_block(width);
    // null rows of the block [a, e), whose row r is row r - row0 of dst
    auto nulls = [&](float* dst, int64_t a, int64_t e, int64_t row0) {
        for (std::size_t c = 0; c < valid.size(); ++c)
            mark_nulls(valid[c], rows, dst + positions[c], width, a, e, row0);
    };
    if (!covers_all) {
        for (int64_t a = p1; a < p2; a += block) {
            const int64_t e = std::min(p2, a + block);
            for (const auto& g : groups)
                g.fn(ptrs.data() + g.first, positions.data() + g.first, g.n, rows, out, width, a, e, 0);
            nulls(out, a, e, 0);
        }
        return;
    }
    for (int64_t a = p1; a < p2; a += block) {
        const int64_t e = std::min(p2, a + block);
        // the tile holds rows [a, e): row r of the result is row r - a of the tile
        for (const auto& g : groups)
            g.fn(ptrs.data() + g.first, positions.data() + g.first, g.n, rows, tile, width, a, e, a);
        nulls(tile, a, e, a);
        stream_floats(out + a * width, tile, (e - a) * width);
    }
    stream_fence();
}

// A tile for fill_row_range: uninitialised, since every element is written before the
// tile is streamed out; none when the sources leave columns of the result alone.
inline std::unique_ptr<float[]> row_tile(int64_t width, int64_t n_rows, bool covers_all) {
    if (!covers_all || n_rows <= 0) return nullptr;
    return std::unique_ptr<float[]>(new float[static_cast<std::size_t>(std::min(row_block(width), n_rows) * width)]);
}

// fill_row_range over the rows [p1, p2), serially.
template <class I>
void fill_rows(float* out, int64_t width, const std::vector<const void*>& ptrs, const std::vector<int64_t>& positions,
               const std::vector<Group<I>>& groups, const std::vector<Validity>& valid, const I* rows, int64_t p1,
               int64_t p2, bool covers_all) {
    const auto tile = row_tile(width, p2 - p1, covers_all);
    fill_row_range<I>(out, width, ptrs, positions, groups, valid, rows, p1, p2, covers_all, tile.get());
}

// Blocks of rows per unit of a parallel row-major fill: a few, so that each source is
// read in runs long enough for the hardware to follow.
constexpr int64_t kUnitBlocks = 4;

// fill_row_range over the rows [0, height) on the shared pool.
template <class I>
void fill_rows_all(float* out, int64_t height, int64_t width, const std::vector<const void*>& ptrs,
                   const std::vector<int64_t>& positions, const std::vector<Group<I>>& groups,
                   const std::vector<Validity>& valid, const I* rows, bool covers_all) {
    const int64_t unit = row_block(width) * kUnitBlocks;
    for_each_unit((height + unit - 1) / unit, [&] { return row_tile(width, height, covers_all); },
                  [&](std::unique_ptr<float[]>& tile, int64_t u) {
                      fill_row_range<I>(out, width, ptrs, positions, groups, valid, rows, u * unit,
                                        std::min(height, (u + 1) * unit), covers_all, tile.get());
                  });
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
// valid: empty, or one bitmap per source.
template <class I>
void fill_cols(float* out, int64_t height, const std::vector<const void*>& ptrs, const std::vector<int64_t>& positions,
               const std::vector<StretchFn<I>>& fns, const std::vector<Validity>& valid, const I* rows) {
    const int64_t n_cols = static_cast<int64_t>(ptrs.size());
    const int64_t per_col = (height + kPieceRows - 1) / kPieceRows;
    if (n_cols == 0 || per_col == 0) return;
    for_each_unit(n_cols * per_col, [] { return 0; }, [&](int, int64_t t) {
        const int64_t c = t / per_col, a = (t % per_col) * kPieceRows;
        const int64_t e = std::min(height, a + kPieceRows);
        fns[c](ptrs[c], rows, out + positions[c] * height, a, e);
        if (!valid.empty()) mark_nulls(valid[c], rows, out + positions[c] * height, 1, a, e, 0);
    });
}

}  // namespace matrix
}  // namespace kestrova
