// Result columns of the elementwise twins. A large result is written into a block of
// huge-page-advised memory that lives exactly as long as the numpy array (and every
// view or frame column sharing it); when the last of them goes, the block returns to a
// small cache and the next result of the same size reuses its pages, already mapped,
// instead of faulting in and zeroing fresh ones. Small results are plain numpy arrays.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>

namespace kestrova {
namespace py = pybind11;

// Below this size a numpy allocation is as cheap as the cache.
constexpr std::size_t kRecycledMinBytes = std::size_t(1) << 22;

// A block of at least `bytes` (from the cache when one of the same rounded size is
// free); released with release_block. Throws std::bad_alloc when none can be had.
void* acquire_block(std::size_t bytes);
void release_block(void* p);
// Bytes held by free cached blocks (for tests and benchmarks), and dropping them.
std::size_t cached_block_bytes();
void clear_block_cache();

template <class T>
py::array_t<T> result_array(int64_t n) {
    const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(T);
    if (n <= 0 || bytes < kRecycledMinBytes) return py::array_t<T>(n);
    void* p = acquire_block(bytes);
    py::capsule owner(p, [](void* q) { release_block(q); });
    return py::array_t<T>({n}, {static_cast<py::ssize_t>(sizeof(T))}, static_cast<T*>(p), owner);
}

}  // namespace kestrova
