// The cache of result blocks (see result_buffer.hpp). Blocks are mapped in whole huge
// pages and advised as such; a released block is kept while the cache holds fewer than
// kMaxFree blocks and kMaxFreeBytes bytes, the oldest free block going first.
#include "kestrova/result_buffer.hpp"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <unordered_map>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kestrova {
namespace {

constexpr std::size_t kHuge = std::size_t(1) << 21;
constexpr std::size_t kMaxFree = 4;
constexpr std::size_t kMaxFreeBytes = std::size_t(2) << 30;

struct Cache {
    std::mutex mutex;
    std::unordered_map<void*, std::size_t> live;   // block -> rounded size
    std::deque<std::pair<void*, std::size_t>> free;  // oldest first
    std::size_t free_bytes = 0;
};

Cache& cache() {
    // never destroyed: blocks may be released while the interpreter shuts down
    static Cache* c = new Cache();
    return *c;
}

std::size_t rounded(std::size_t bytes) { return (bytes + kHuge - 1) / kHuge * kHuge; }

void* map_block(std::size_t size) {
#if defined(__linux__)
    // Over-map by one huge page, then trim so that the block starts on a huge page.
    void* raw = mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kHuge - 1) / kHuge * kHuge;
    if (aligned > start) munmap(raw, aligned - start);
    const std::size_t tail = (start + size + kHuge) - (aligned + size);
    if (tail) munmap(reinterpret_cast<void*>(aligned + size), tail);
    void* p = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
    madvise(p, size, MADV_HUGEPAGE);
#endif
    return p;
#else
    void* p = std::aligned_alloc(kHuge, size);
    if (!p) throw std::bad_alloc();
    return p;
#endif
}

void unmap_block(void* p, std::size_t size) {
#if defined(__linux__)
    munmap(p, size);
#else
    (void)size;
    std::free(p);
#endif
}

}  // namespace

void* acquire_block(std::size_t bytes) {
    const std::size_t size = rounded(bytes);
    Cache& c = cache();
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        for (auto it = c.free.begin(); it != c.free.end(); ++it) {
            if (it->second != size) continue;
            void* p = it->first;
            c.free_bytes -= size;
            c.free.erase(it);
            c.live.emplace(p, size);
            return p;
        }
    }
    void* p = map_block(size);
    std::lock_guard<std::mutex> lock(c.mutex);
    c.live.emplace(p, size);
    return p;
}

void release_block(void* p) {
    Cache& c = cache();
    std::deque<std::pair<void*, std::size_t>> evicted;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        const auto it = c.live.find(p);
        if (it == c.live.end()) return;
        const std::size_t size = it->second;
        c.live.erase(it);
        if (size > kMaxFreeBytes) {
            evicted.emplace_back(p, size);
        } else {
            c.free.emplace_back(p, size);
            c.free_bytes += size;
            while (c.free.size() > kMaxFree || c.free_bytes > kMaxFreeBytes) {
                evicted.push_back(c.free.front());
                c.free_bytes -= c.free.front().second;
                c.free.pop_front();
            }
        }
    }
    for (const auto& e : evicted) unmap_block(e.first, e.second);
}

std::size_t cached_block_bytes() {
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.free_bytes;
}

void clear_block_cache() {
    Cache& c = cache();
    std::deque<std::pair<void*, std::size_t>> evicted;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        evicted.swap(c.free);
        c.free_bytes = 0;
    }
    for (const auto& e : evicted) unmap_block(e.first, e.second);
}

}  // namespace kestrova
