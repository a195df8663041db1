// The cache of result blocks (see result_buffer.hpp). Blocks are mapped in whole huge
// pages and advised as such; a released block is kept while the cache holds fewer than
// kMaxFree blocks and kMaxFreeBytes bytes, the oldest free block going first. Beside
// the cache, one block may wait ready: mapped and faulted in by the helper thread once
// two results of its size in a row found no free block.
#include "kestrova/result_buffer.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

#if defined(__linux__)
#include <pthread.h>
#include <sys/mman.h>
#endif

namespace kestrova {
namespace {

constexpr std::size_t kHuge = std::size_t(1) << 21;
// A roll's first call over a new table gives back about six blocks it needs again the
// next time (the grouping's codes and order, the time order, the plan's two per-row
// arrays, the result and its counts): fewer kept would drop some of them each round.
constexpr std::size_t kMaxFree = 8;
constexpr std::size_t kMaxFreeBytes = std::size_t(2) << 30;

struct Cache {
    std::mutex mutex;
    std::unordered_map<void*, std::size_t> live;   // block -> rounded size
    std::deque<std::pair<void*, std::size_t>> free;  // oldest first
    std::size_t free_bytes = 0;
    // The block made ready in the background, the size the helper is asked to make
    // next (0: none), and a count that clear_block_cache raises, so that a block the
    // helper was making while the cache was cleared is dropped rather than kept.
    std::condition_variable wake;
    void* ready = nullptr;
    std::size_t ready_size = 0;
    std::size_t wanted = 0;
    std::size_t missed = 0;  // the size of the last result that found no block (0: it found one)
    std::uint64_t generation = 0;
    bool helper = false;
};

Cache& cache() {
    // never destroyed: blocks may be released while the interpreter shuts down
    static Cache* c = new Cache();
    return *c;
}

// Faults in every page of a fresh block: the system zeroes them now, in the helper,
// rather than on the first write of a result. One write per page, as a result's first
// writes would fault them: asking the system to populate the range instead holds the
// process's map lock for the whole block, and every thread that maps or unmaps memory
// meanwhile waits for it.
void fault_in(void* p, std::size_t size) {
    volatile char* b = static_cast<volatile char*>(p);
    for (std::size_t i = 0; i < size; i += 4096) b[i] = 0;
}

void helper_loop() {
    Cache& c = cache();
    std::unique_lock<std::mutex> lock(c.mutex);
    for (;;) {
        c.wake.wait(lock, [&] { return c.wanted != 0 && c.ready == nullptr; });
        const std::size_t size = c.wanted;
        const std::uint64_t generation = c.generation;
        c.wanted = 0;
        lock.unlock();
        void* p = nullptr;
        try {
            p = map_huge(size);
            fault_in(p, size);
        } catch (const std::bad_alloc&) {
            p = nullptr;
        }
        lock.lock();
        if (p && c.ready == nullptr && c.generation == generation) {
            c.ready = p;
            c.ready_size = size;
        } else if (p) {
            lock.unlock();
            unmap_huge(p, size);
            lock.lock();
        }
    }
}

#if defined(__linux__)
// A forked child has no helper thread, and the parent's helper may have held the
// mutex at the fork: the child starts over with fresh locks and starts its own helper
// when it needs one. Blocks inherited from the parent stay usable.
void forget_helper_in_child() {
    Cache& c = cache();
    new (&c.mutex) std::mutex();
    new (&c.wake) std::condition_variable();
    c.helper = false;
    c.wanted = 0;
}
#endif

// Asks the helper for one ready block of `size` (under the cache's mutex).
void want_ready(Cache& c, std::size_t size) {
    if (size > kMaxFreeBytes) return;
    c.wanted = size;
    if (!c.helper) {
#if defined(__linux__)
        static std::once_flag once;
        std::call_once(once, [] { pthread_atfork(nullptr, nullptr, forget_helper_in_child); });
#endif
        try {
            std::thread(helper_loop).detach();
            c.helper = true;
        } catch (const std::system_error&) {
            c.wanted = 0;  // no thread to be had: results fault in their own pages
            return;
        }
    }
    c.wake.notify_one();
}

}  // namespace

std::size_t huge_rounded(std::size_t bytes) { return (std::max<std::size_t>(bytes, 1) + kHuge - 1) / kHuge * kHuge; }

void* map_huge(std::size_t size) {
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

void unmap_huge(void* p, std::size_t size) {
#if defined(__linux__)
    munmap(p, size);
#else
    (void)size;
    std::free(p);
#endif
}

void* acquire_block(std::size_t bytes) {
    const std::size_t size = huge_rounded(bytes);
    Cache& c = cache();
    void* stale = nullptr;
    std::size_t stale_size = 0;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        for (auto it = c.free.begin(); it != c.free.end(); ++it) {
            if (it->second != size) continue;
            void* p = it->first;
            c.free_bytes -= size;
            c.free.erase(it);
            c.live.emplace(p, size);
            c.missed = 0;
            return p;
        }
        if (c.ready && c.ready_size == size) {
            void* p = c.ready;
            c.ready = nullptr;
            c.live.emplace(p, size);
            want_ready(c, size);  // results of this size are being kept: make the next one
            return p;
        }
        if (c.ready) {  // made for another size: results of this one come now
            stale = c.ready;
            stale_size = c.ready_size;
            c.ready = nullptr;
        }
    }
    if (stale) unmap_huge(stale, stale_size);
    void* p = map_huge(size);
    std::lock_guard<std::mutex> lock(c.mutex);
    c.live.emplace(p, size);
    // Two results of one size in a row found no free block: results of this size are
    // being kept, so the next one will need fresh pages as well.
    if (c.missed == size) want_ready(c, size);
    c.missed = size;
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
    for (const auto& e : evicted) unmap_huge(e.first, e.second);
}

std::size_t cached_block_bytes() {
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.free_bytes + (c.ready ? c.ready_size : 0);
}

void clear_block_cache() {
    Cache& c = cache();
    std::deque<std::pair<void*, std::size_t>> evicted;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        evicted.swap(c.free);
        c.free_bytes = 0;
        if (c.ready) evicted.emplace_back(c.ready, c.ready_size);
        c.ready = nullptr;
        c.wanted = 0;
        ++c.generation;
    }
    for (const auto& e : evicted) unmap_huge(e.first, e.second);
}

}  // namespace kestrova
