// The scratch pool (see scratch.hpp): blocks mapped in whole huge pages, handed out best
// fit and kept for the next call up to a cap, the oldest given back first.
#include "kestrova/scratch.hpp"

#include <mutex>
#include <vector>

#include "kestrova/result_buffer.hpp"

namespace kestrova {
namespace {

constexpr std::size_t kKeepBytes = std::size_t(512) << 20;

struct Block {
    void* data;
    std::size_t capacity;
};

std::mutex pool_mutex;
std::vector<Block>& pool() {
    static auto* blocks = new std::vector<Block>();  // never destroyed: used until exit
    return *blocks;
}

std::size_t kept_bytes(const std::vector<Block>& blocks) {
    std::size_t total = 0;
    for (const Block& b : blocks) total += b.capacity;
    return total;
}

// Takes the oldest blocks out of the pool while it holds more than `keep` bytes.
void trim(std::vector<Block>& blocks, std::size_t keep, std::vector<Block>& to_free) {
    std::size_t total = kept_bytes(blocks);
    while (!blocks.empty() && total > keep) {
        total -= blocks.front().capacity;
        to_free.push_back(blocks.front());
        blocks.erase(blocks.begin());
    }
}

void unmap_all(const std::vector<Block>& blocks) {
    for (const Block& b : blocks) unmap_huge(b.data, b.capacity);
}

}  // namespace

ScratchBuffer::ScratchBuffer(int64_t n_bytes) {
    if (n_bytes <= 0) return;
    const std::size_t wanted = huge_rounded(static_cast<std::size_t>(n_bytes));
    std::vector<Block> to_free;
    {
        std::lock_guard<std::mutex> guard(pool_mutex);
        auto& blocks = pool();
        // The smallest kept block that is large enough, unless it is far too large.
        auto best = blocks.end();
        for (auto it = blocks.begin(); it != blocks.end(); ++it)
            if (it->capacity >= wanted && it->capacity <= 4 * wanted &&
                (best == blocks.end() || it->capacity < best->capacity))
                best = it;
        if (best != blocks.end()) {
            data_ = best->data;
            capacity_ = best->capacity;
            blocks.erase(best);
            return;
        }
        // None fits: kept blocks that would stay unused while this one is mapped go
        // back first, so that what the pool keeps never adds to a call's peak beyond
        // its cap.
        trim(blocks, wanted < kKeepBytes ? kKeepBytes - wanted : 0, to_free);
    }
    unmap_all(to_free);
    data_ = map_huge(wanted);
    capacity_ = wanted;
}

ScratchBuffer::~ScratchBuffer() {
    if (!data_) return;
    if (capacity_ > kKeepBytes) {
        unmap_huge(data_, capacity_);
        return;
    }
    std::vector<Block> to_free;
    {
        std::lock_guard<std::mutex> guard(pool_mutex);
        auto& blocks = pool();
        blocks.push_back({data_, capacity_});
        trim(blocks, kKeepBytes, to_free);  // over the cap: the oldest go first
    }
    unmap_all(to_free);
}

void clear_scratch_pool() {
    std::vector<Block> to_free;
    {
        std::lock_guard<std::mutex> guard(pool_mutex);
        to_free.swap(pool());
    }
    unmap_all(to_free);
}

}  // namespace kestrova
