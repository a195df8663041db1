// Stable counting scatter of items into buckets on the shared pool, and scratch memory
// asked to sit in huge pages. The grouping, the group statistics and the group ids all
// sort rows by a small key this way: per-block counts, one prefix over the buckets,
// then each block writes its items to their places on its own thread.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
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

// Scratch of many bytes whose pages are asked to be huge: fresh memory faulted in 4 KiB
// pages costs more than the work done in it. The bytes are not initialised.
struct HugeScratch {
    explicit HugeScratch(size_t bytes) {
        const size_t align = size_t{1} << 21;
        size = (std::max<size_t>(bytes, 1) + align - 1) / align * align;
        data = std::aligned_alloc(align, size);
        if (data == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
        madvise(data, size, MADV_HUGEPAGE);
#endif
    }
    ~HugeScratch() { std::free(data); }
    HugeScratch(const HugeScratch&) = delete;
    HugeScratch& operator=(const HugeScratch&) = delete;
    template <class T>
    T* as() const {
        return static_cast<T*>(data);
    }
    void* data;
    size_t size;
};

namespace detail {

template <class Count, class ItemOf, class BucketOf, class Emit>
bool stable_scatter_counted(int64_t n, int64_t n_buckets, int64_t n_blocks, const ItemOf& item_of,
                            const BucketOf& bucket_of, const Emit& emit, std::vector<int64_t>& starts) {
    const int64_t B = n_buckets;
    std::vector<Count> at(static_cast<size_t>(n_blocks * B), 0);
    std::vector<uint8_t> bad(static_cast<size_t>(n_blocks), 0);
    for_each_block(n, n_blocks, [&, B](int64_t b, int64_t lo, int64_t hi) {
        Count* count = at.data() + b * B;
        bool seen_bad = false;
        for (int64_t i = lo; i < hi; ++i) {
            const int64_t k = bucket_of(item_of(i));
            if (k < 0) continue;
            if (k >= B) {
                seen_bad = true;
                break;
            }
            ++count[k];
        }
        bad[b] = seen_bad;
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

}  // namespace kestrova
