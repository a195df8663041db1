// Result columns of the elementwise twins. A large result is written into a block of
// huge-page-advised memory that lives exactly as long as the numpy array (and every
// view or frame column sharing it); when the last of them goes, the block returns to a
// small cache and the next result of the same size reuses its pages, already mapped,
// instead of faulting in and zeroing fresh ones. Small results are plain numpy arrays
// (result_array in boundary.hpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrova {

// Below this size a numpy allocation is as cheap as the cache.
constexpr std::size_t kRecycledMinBytes = std::size_t(1) << 22;

// A block of at least `bytes` (from the cache when one of the same rounded size is
// free); released with release_block. Throws std::bad_alloc when none can be had.
void* acquire_block(std::size_t bytes);
void release_block(void* p);
// Bytes held by free cached blocks (for tests and benchmarks), and dropping them.
std::size_t cached_block_bytes();
void clear_block_cache();

}  // namespace kestrova
