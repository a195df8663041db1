// Result columns and long scratch. A large result is written into a block of
// huge-page-advised memory that lives exactly as long as the numpy array (and every
// view or frame column sharing it); when the last of them goes, the block returns to a
// small cache and the next result of the same size reuses its pages, already mapped,
// instead of faulting in and zeroing fresh ones. Small results are plain numpy arrays
// (result_array in boundary.hpp).
//
// Results that are kept (a user's columns) cannot be recycled: each needs fresh pages,
// whose faulting in costs several times the arithmetic of a typical statistic. So when
// results of one size keep needing fresh blocks (two in a row), a helper thread maps and
// faults in one more block of that size in the background, and the next result of that
// size takes it ready (faulted in while the caller computed, on a core of its own).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace kestrova {

// Below this size a numpy allocation is as cheap as the cache.
constexpr std::size_t kRecycledMinBytes = std::size_t(1) << 22;

// A block of at least `bytes` (from the cache when one of the same rounded size is
// free); released with release_block. Throws std::bad_alloc when none can be had.
void* acquire_block(std::size_t bytes);
void release_block(void* p);
// Bytes held by free cached blocks and the block made ready in the background (for
// tests and benchmarks), and dropping them.
std::size_t cached_block_bytes();
void clear_block_cache();

// Memory mapped on its own, in whole huge pages and advised as such (the size rounded
// up to them); unmapped with unmap_huge, which returns it to the system at once.
std::size_t huge_rounded(std::size_t bytes);
void* map_huge(std::size_t size);
void unmap_huge(void* p, std::size_t size);

// The values of one 1-D array that a kernel hands back, or that it was handed and hands
// on: owned (`owner` keeps them alive) or borrowed from the caller (`source` numbers the
// caller's array, which outlives the call; never written through). A buffer without
// data is no array at all (None to Python); one that has data always has a pointer,
// even at length 0, so that two arrays alive at once never share one. Copies share
// the values: two copies are one array to the caller.
template <class T>
struct Buffer {
    T* data = nullptr;
    int64_t n = 0;
    std::shared_ptr<void> owner;
    int source = -1;

    explicit operator bool() const { return data != nullptr; }
    const T* begin() const { return data; }
    const T* end() const { return data + n; }
};

// A new buffer of n values (left undefined) that never takes a recycled block: for the
// short arrays beside a result (offsets, runs), which a plain allocation serves as well.
template <class T>
Buffer<T> plain_buffer(int64_t n) {
    Buffer<T> b;
    b.n = std::max<int64_t>(n, 0);
    T* p = new T[static_cast<std::size_t>(std::max<int64_t>(b.n, 1))];
    b.owner = std::shared_ptr<void>(p, [](void* q) { delete[] static_cast<T*>(q); });
    b.data = p;
    return b;
}

// A new buffer of n values (left undefined): a large one in a recycled block, as
// result_array lays out the arrays it gives.
template <class T>
Buffer<T> new_buffer(int64_t n) {
    Buffer<T> b;
    b.n = std::max<int64_t>(n, 0);
    const std::size_t bytes = static_cast<std::size_t>(b.n) * sizeof(T);
    if (bytes < kRecycledMinBytes) return plain_buffer<T>(n);
    void* p = acquire_block(bytes);
    b.owner = std::shared_ptr<void>(p, [](void* q) { release_block(q); });
    b.data = static_cast<T*>(p);
    return b;
}

// Two new buffers of n values each. Large ones share one recycled block, freed when
// both are gone: for the block cache they are one result, not two of one size in a
// row, which it takes for columns being kept (and faults in a third block ahead for,
// held while nothing of that size comes).
template <class T>
std::pair<Buffer<T>, Buffer<T>> new_buffer_pair(int64_t n) {
    const std::size_t bytes = 2 * static_cast<std::size_t>(std::max<int64_t>(n, 0)) * sizeof(T);
    if (n <= 0 || bytes < kRecycledMinBytes) return {new_buffer<T>(n), new_buffer<T>(n)};
    Buffer<T> first;
    void* p = acquire_block(bytes);
    first.owner = std::shared_ptr<void>(p, [](void* q) { release_block(q); });
    first.data = static_cast<T*>(p);
    first.n = n;
    Buffer<T> second = first;
    second.data = first.data + n;
    return {first, second};
}

// The values of v as a buffer, without a copy where v holds little room beyond them (a
// vector grown by doubling may hold up to twice its values, which the array would keep
// as long as it lives).
template <class T>
Buffer<T> buffer_of(std::vector<T>&& v) {
    if (v.capacity() - v.size() > v.size() / 4 + 64) v.shrink_to_fit();
    auto held = std::make_shared<std::vector<T>>(std::move(v));
    held->reserve(1);  // a pointer even when empty
    Buffer<T> b;
    b.data = held->data();
    b.n = static_cast<int64_t>(held->size());
    b.owner = std::move(held);
    return b;
}

// The caller's array `source` as a buffer (data may be null for an empty array).
template <class T>
Buffer<T> borrowed(const T* data, int64_t n, int source) {
    static T empty[1] = {};
    Buffer<T> b;
    b.data = const_cast<T*>(data ? data : empty);
    b.n = n;
    b.source = source;
    return b;
}

}  // namespace kestrova
