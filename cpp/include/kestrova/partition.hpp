// Stable counting scatter of items into buckets on the shared pool. The grouping, the
// group statistics and the group ids all sort rows by a small key this way: per-block counts, one prefix over the buckets,
// then each block writes its items to their places on its own thread.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <vector>

#include "kestrova/pool.hpp"

namespace kestrova {

// Row blocks depend on the row count alone, so results never depend on the thread count.
inline int64_t n_row_blocks(int64_t n, int64_t rows_per_block = 1 << 16, int64_t max_blocks = 64) {
    return n / rows_per_block < 1 ? 1 : (n / rows_per_block > max_blocks ? max_blocks : n / rows_per_block);
}

// fn(block, lo, hi) for each of n_blocks pieces of [0, n), on the shared pool. The bounds
// arrive as values, so loops over them never reload them after a store.
template <class F>
void for_each_block(int64_t n, int64_t n_blocks, F&& fn) {
    parallel_for(0, n_blocks, [&fn, n, n_blocks](int64_t b0, int64_t b1) {
        for (int64_t b = b0; b < b1; ++b) fn(b, n * b / n_blocks, n * (b + 1) / n_blocks);
    }, 1);
}

// Row blocks of a scatter into n_buckets: as n_row_blocks gives, fewer while the
// per-block counts would outweigh the items (more than one count per `items_per_count`).
inline int64_t n_scatter_blocks(int64_t n, int64_t n_buckets, int64_t items_per_count = 2) {
    int64_t n_blocks = n_row_blocks(n);
    while (n_blocks > 1 && n_blocks * n_buckets * items_per_count > n) n_blocks /= 2;
    return n_blocks;
}

namespace detail {

// The count table of a stable scatter: at[b * n_buckets + k] becomes where block b
// writes its first item of bucket k, starts the n_buckets + 1 bucket starts. Returns
// false when some item's bucket is n_buckets or more. count_block(lo, hi, count)
// counts the items of one block into its row of the table (zeroed), false for an
// item whose bucket is n_buckets or more.
template <class Count, class CountBlock>
bool scatter_positions_by(int64_t n, int64_t n_buckets, int64_t n_blocks, const CountBlock& count_block,
                          std::vector<Count>& at, std::vector<int64_t>& starts) {
    const int64_t B = n_buckets;
    at.assign(static_cast<size_t>(n_blocks * B), 0);
    std::vector<uint8_t> bad(static_cast<size_t>(n_blocks), 0);
    for_each_block(n, n_blocks, [&, B](int64_t b, int64_t lo, int64_t hi) {
        bad[b] = !count_block(lo, hi, at.data() + b * B);
    });
    if (std::find(bad.begin(), bad.end(), 1) != bad.end()) return false;
    // Totals per bucket, their starts, then where each block writes its first item of
    // each bucket; every loop runs along the rows of the count table.
    starts.assign(static_cast<size_t>(B + 1), 0);
    for (int64_t b = 0; b < n_blocks; ++b) {
        const Count* count = at.data() + b * B;
        for (int64_t k = 0; k < B; ++k) starts[k + 1] += static_cast<int64_t>(count[k]);
    }
    for (int64_t k = 0; k < B; ++k) starts[k + 1] += starts[k];
    std::vector<Count> next(static_cast<size_t>(B));
    for (int64_t k = 0; k < B; ++k) next[k] = static_cast<Count>(starts[k]);
    for (int64_t b = 0; b < n_blocks; ++b) {
        Count* count = at.data() + b * B;
        for (int64_t k = 0; k < B; ++k) {
            const Count c = count[k];
            count[k] = next[k];
            next[k] += c;
        }
    }
    return true;
}

// scatter_positions_by counting bucket_of(item_of(i)) for each item (negative: left
// out); note(i, k) is told each counted item's bucket.
template <class Count, class ItemOf, class BucketOf, class Note>
bool scatter_positions(int64_t n, int64_t n_buckets, int64_t n_blocks, const ItemOf& item_of,
                       const BucketOf& bucket_of, const Note& note, std::vector<Count>& at,
                       std::vector<int64_t>& starts) {
    const int64_t B = n_buckets;
    const auto count_block = [&, B](int64_t lo, int64_t hi, Count* count) {
        for (int64_t i = lo; i < hi; ++i) {
            const int64_t k = bucket_of(item_of(i));
            if (k < 0) continue;
            if (k >= B) return false;
            note(i, k);
            ++count[k];
        }
        return true;
    };
    return scatter_positions_by(n, n_buckets, n_blocks, count_block, at, starts);
}

template <class Count, class ItemOf, class BucketOf, class Emit>
bool stable_scatter_counted(int64_t n, int64_t n_buckets, int64_t n_blocks, const ItemOf& item_of,
                            const BucketOf& bucket_of, const Emit& emit, std::vector<int64_t>& starts) {
    const int64_t B = n_buckets;
    std::vector<Count> at;
    if (!scatter_positions(n, B, n_blocks, item_of, bucket_of, [](int64_t, int64_t) {}, at, starts)) return false;
    for_each_block(n, n_blocks, [&, B](int64_t b, int64_t lo, int64_t hi) {
        Count* pos = at.data() + b * B;
        for (int64_t i = lo; i < hi; ++i) {
            const auto item = item_of(i);
            const int64_t k = bucket_of(item);
            if (k < 0) continue;
            emit(static_cast<int64_t>(pos[k]++), i, item);
        }
    });
    return true;
}

// Scratch bytes kept by each thread from one call to the next (at most about a MiB):
// a fresh buffer for each piece of work would be faulted in and zeroed again.
inline std::vector<unsigned char>& thread_scratch() {
    static thread_local std::vector<unsigned char> scratch;
    return scratch;
}

// 64 bytes from a 64-byte aligned `from` to a 64-byte aligned `to`, past the caches
// where the target allows: the line is written whole, so it need not be read first.
inline void write_line(int32_t* to, const int32_t* from) {
#if defined(__SSE2__)
    const __m128i* s = reinterpret_cast<const __m128i*>(from);
    __m128i* d = reinterpret_cast<__m128i*>(to);
    _mm_stream_si128(d, _mm_load_si128(s));
    _mm_stream_si128(d + 1, _mm_load_si128(s + 1));
    _mm_stream_si128(d + 2, _mm_load_si128(s + 2));
    _mm_stream_si128(d + 3, _mm_load_si128(s + 3));
#else
    std::memcpy(to, from, 64);
#endif
}

inline void end_line_writes() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

// The rows lo .. hi-1 of one block put at pos[k]++ of their bucket k, through a line of
// 16 rows per bucket: a full line goes out in one write, where a row stored alone
// would first read its line from memory (with thousands of buckets no line stays in
// the cache between two rows of its bucket). `skew` is out's distance, in rows, past
// a 64-byte boundary, so a line holds the positions p with (p + skew) / 16 in common.
// A line that reaches before the block's first position of its bucket is shared with
// other blocks: only this block's rows of it are stored, one by one, as are the rows
// of the lines left part-filled at the end.
template <class Count, class BucketOf>
void emit_rows_by_line(int64_t lo, int64_t hi, int64_t B, Count* pos, const BucketOf& bucket_of, int32_t* out,
                       uint32_t skew, int32_t* lines, Count* first) {
    std::copy(pos, pos + B, first);
    for (int64_t i = lo; i < hi; ++i) {
        const int64_t k = bucket_of(i);
        if (k < 0) continue;
        const Count p = pos[k]++;
        int32_t* line = lines + 16 * k;
        const uint32_t slot = static_cast<uint32_t>(p + skew) & 15;
        line[slot] = static_cast<int32_t>(i);
        if (slot == 15) {
            if (p - first[k] >= 15) {
                write_line(out + (p - 15), line);
            } else {
                for (Count q = first[k]; q <= p; ++q) out[q] = line[(q + skew) & 15];
            }
        }
    }
    for (int64_t k = 0; k < B; ++k) {
        const Count end = pos[k];
        if (end == first[k]) continue;
        // The positions of the last line, part-filled: from the line's start or the
        // block's first position of the bucket, whichever comes later.
        const Count in_line = static_cast<Count>((end + skew) & 15);
        const Count from = end - first[k] > in_line ? end - in_line : first[k];
        for (Count q = from; q < end; ++q) out[q] = lines[16 * k + ((q + skew) & 15)];
    }
    end_line_writes();
}

template <class Count, class BucketOf, class CountBlock>
bool stable_scatter_rows_counted(int64_t n, int64_t n_buckets, int64_t n_blocks, const BucketOf& bucket_of,
                                 const CountBlock& count_block, int32_t* out, std::vector<int64_t>& starts) {
    const int64_t B = n_buckets;
    const auto address = reinterpret_cast<uintptr_t>(out);
    // Lines pay where many rows land in each bucket of a block and the output is far
    // larger than the caches; they need out aligned to its rows. Fewer, longer blocks
    // fill more lines whole: the result is the same for any number of blocks.
    const int64_t line_blocks = B > 0 ? std::min(n_blocks, n / (32 * B)) : 0;
    const bool by_line = address % sizeof(int32_t) == 0 && B <= (int64_t{1} << 14) &&
                         n >= (int64_t{1} << 20) && line_blocks >= std::min<int64_t>(n_blocks, 16);
    // Each bucket's first and last lines in a block go out row by row: as few blocks as
    // keep the threads busy (two a thread), the order being the same for any number.
    if (by_line) n_blocks = std::min<int64_t>(line_blocks, 2 * std::max(get_n_jobs(), 1));
    std::vector<Count> at;
    if (!scatter_positions_by(n, B, n_blocks, count_block, at, starts)) return false;
    if (!by_line) {
        for_each_block(n, n_blocks, [&, B](int64_t b, int64_t lo, int64_t hi) {
            Count* pos = at.data() + b * B;
            for (int64_t i = lo; i < hi; ++i) {
                const int64_t k = bucket_of(i);
                if (k < 0) continue;
                out[pos[k]++] = static_cast<int32_t>(i);
            }
        });
        return true;
    }
    const uint32_t skew = static_cast<uint32_t>(address % 64 / sizeof(int32_t));
    parallel_for(0, n_blocks, [&, B](int64_t b0, int64_t b1) {
        // The lines (64-byte aligned) and the blocks' first positions, in the thread's
        // own scratch: no slot is ever written out before this block filled it.
        std::vector<unsigned char>& scratch = thread_scratch();
        const size_t need = static_cast<size_t>(B) * (64 + sizeof(Count)) + 64;
        if (scratch.size() < need) scratch.resize(need);
        const size_t pad = (64 - reinterpret_cast<uintptr_t>(scratch.data()) % 64) % 64;
        int32_t* lines = reinterpret_cast<int32_t*>(scratch.data() + pad);
        Count* first = reinterpret_cast<Count*>(scratch.data() + pad + static_cast<size_t>(B) * 64);
        for (int64_t b = b0; b < b1; ++b)
            emit_rows_by_line(n * b / n_blocks, n * (b + 1) / n_blocks, B, at.data() + b * B, bucket_of, out,
                              skew, lines, first);
    }, 1);
    return true;
}

}  // namespace detail

// Stable counting scatter of the items 0 .. n-1: item_of(i) gives what an item carries,
// bucket_of(item) its bucket in [0, n_buckets) or a negative number for an item left
// out, and emit(pos, i, item) puts item i at pos; the items of one bucket keep their
// order. The result does not depend on the thread count, only on n_blocks. Returns
// false, having emitted nothing, when some bucket is n_buckets or more; else true with
// starts holding the n_buckets + 1 bucket starts.
template <class ItemOf, class BucketOf, class Emit>
bool stable_scatter(int64_t n, int64_t n_buckets, int64_t n_blocks, const ItemOf& item_of, const BucketOf& bucket_of,
                    const Emit& emit, std::vector<int64_t>& starts) {
    n_blocks = std::max<int64_t>(1, std::min(n_blocks, std::max<int64_t>(n, 1)));
    // Narrow counts keep the table in the first-level cache for more buckets.
    if (n <= static_cast<int64_t>(std::numeric_limits<uint32_t>::max()))
        return detail::stable_scatter_counted<uint32_t>(n, n_buckets, n_blocks, item_of, bucket_of, emit, starts);
    return detail::stable_scatter_counted<int64_t>(n, n_buckets, n_blocks, item_of, bucket_of, emit, starts);
}

// stable_scatter_rows with the rows of each block counted by count_block(lo, hi, count)
// (Count* count: the block's zeroed row of counts, uint32_t or int64_t), which adds
// bucket_of(i) of each row with a place and returns false for a bucket past the last.
template <class BucketOf, class CountBlock>
bool stable_scatter_rows_by(int64_t n, int64_t n_buckets, int64_t n_blocks, const BucketOf& bucket_of,
                            const CountBlock& count_block, int32_t* out, std::vector<int64_t>& starts) {
    n_blocks = std::max<int64_t>(1, std::min(n_blocks, std::max<int64_t>(n, 1)));
    if (n <= static_cast<int64_t>(std::numeric_limits<uint32_t>::max()))
        return detail::stable_scatter_rows_counted<uint32_t>(n, n_buckets, n_blocks, bucket_of, count_block, out,
                                                             starts);
    return detail::stable_scatter_rows_counted<int64_t>(n, n_buckets, n_blocks, bucket_of, count_block, out, starts);
}

// stable_scatter of the rows themselves: out[pos] = i for row i at its place, bucket_of(i)
// giving the row's bucket (negative: left out). The same result, written faster where
// many rows share each bucket. note(i, k), if given, is told the bucket k of each row
// with a place while the rows are counted, before any row is put in place (so
// possibly for rows of a call that then fails on a bad bucket).
template <class BucketOf, class Note>
bool stable_scatter_rows(int64_t n, int64_t n_buckets, int64_t n_blocks, const BucketOf& bucket_of,
                         const Note& note, int32_t* out, std::vector<int64_t>& starts) {
    const auto count_block = [&bucket_of, &note, n_buckets](int64_t lo, int64_t hi, auto* count) {
        for (int64_t i = lo; i < hi; ++i) {
            const int64_t k = bucket_of(i);
            if (k < 0) continue;
            if (k >= n_buckets) return false;
            note(i, k);
            ++count[k];
        }
        return true;
    };
    return stable_scatter_rows_by(n, n_buckets, n_blocks, bucket_of, count_block, out, starts);
}

template <class BucketOf>
bool stable_scatter_rows(int64_t n, int64_t n_buckets, int64_t n_blocks, const BucketOf& bucket_of, int32_t* out,
                         std::vector<int64_t>& starts) {
    return stable_scatter_rows(n, n_buckets, n_blocks, bucket_of, [](int64_t, int64_t) {}, out, starts);
}

}  // namespace kestrova
