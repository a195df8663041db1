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

#include <cstddef>
#include <cstdint>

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

}  // namespace kestrova
