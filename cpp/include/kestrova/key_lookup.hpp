// Lookup of left keys among the distinct keys of a right table: the row position of each
// left key's match, or -1. Valid right keys must be unique (the caller falls back to a
// general join otherwise). A null key (valid byte 0) is one more key: a left null matches
// the right null, which may occur once like any other key.
//
// Keys close together (the usual dense ids and group-key tables) go through a direct
// table indexed by key - min; scattered keys (floats, hashed ids) through a hash table
// with linear probing, at most two thirds full.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "kestrova/grouping.hpp"
#include "kestrova/mix.hpp"

namespace kestrova {

class KeyIndex {
public:
    // Builds the index of right[0..m); returns false when a valid key repeats.
    template <class T>
    bool build(const T* right, const uint8_t* valid, int64_t m) {
        std::vector<std::pair<uint64_t, int32_t>> pairs;
        pairs.reserve(static_cast<size_t>(m));
        null_pos_ = -1;
        for (int64_t j = 0; j < m; ++j) {
            if (valid == nullptr || valid[j]) {
                pairs.emplace_back(sortable_key(right[j]), static_cast<int32_t>(j));
            } else {
                if (null_pos_ >= 0) return false;
                null_pos_ = static_cast<int32_t>(j);
            }
        }
        empty_ = pairs.empty();
        if (empty_) return true;
        uint64_t lo = pairs[0].first, hi = pairs[0].first;
        for (const auto& p : pairs) {
            lo = std::min(lo, p.first);
            hi = std::max(hi, p.first);
        }
        lo_ = lo;
        span_ = hi - lo;
        const uint64_t budget = 8 * static_cast<uint64_t>(pairs.size()) + 4096;
        direct_ = span_ < budget;
        if (direct_) {
            table_.assign(static_cast<size_t>(span_) + 1, -1);
            for (const auto& p : pairs) {
                int32_t& slot = table_[static_cast<size_t>(p.first - lo)];
                if (slot >= 0) return false;
                slot = p.second;
            }
            return true;
        }
        size_t capacity = 16;
        while (capacity < pairs.size() + pairs.size() / 2) capacity <<= 1;
        mask_ = capacity - 1;
        slots_.assign(capacity, Slot{});
        for (const auto& p : pairs) {
            size_t h = static_cast<size_t>(mix64(p.first)) & mask_;
            for (; slots_[h].pos >= 0; h = (h + 1) & mask_)
                if (slots_[h].key == p.first) return false;
            slots_[h] = Slot{p.first, p.second};
        }
        return true;
    }

    // The right position of the null key, or -1.
    int32_t find_null() const { return null_pos_; }

    // The right position of a key image, or -1.
    int32_t find(uint64_t u) const {
        if (empty_) return -1;
        if (direct_) {
            const uint64_t d = u - lo_;  // wraps above the span for keys below the minimum
            return d <= span_ ? table_[static_cast<size_t>(d)] : -1;
        }
        for (size_t h = static_cast<size_t>(mix64(u)) & mask_;; h = (h + 1) & mask_) {
            const Slot& slot = slots_[h];
            if (slot.pos < 0 || slot.key == u) return slot.pos;
        }
    }

private:
    bool empty_ = true, direct_ = false;
    int32_t null_pos_ = -1;
    uint64_t lo_ = 0, span_ = 0;
    struct Slot {
        uint64_t key = 0;
        int32_t pos = -1;  // -1: empty
    };
    std::vector<int32_t> table_;
    std::vector<Slot> slots_;
    size_t mask_ = 0;
};

// For each left row i: emit(i, p) with p the matching right position or -1. Returns the
// number of rows without a match. Blocks depend on n alone, so the count is exact.
template <class T, class Emit>
int64_t lookup_rows(const KeyIndex& index, const T* left, const uint8_t* valid, int64_t n, Emit&& emit) {
    const int64_t n_blocks = n_row_blocks(n);
    std::vector<int64_t> misses(static_cast<size_t>(n_blocks), 0);
    for_each_block(n, n_blocks, [&](int64_t b, int64_t lo, int64_t hi) {
        int64_t miss = 0;
        for (int64_t i = lo; i < hi; ++i) {
            const int32_t p = (valid != nullptr && !valid[i]) ? index.find_null() : index.find(sortable_key(left[i]));
            miss += p < 0;
            emit(i, p);
        }
        misses[static_cast<size_t>(b)] = miss;
    });
    int64_t total = 0;
    for (int64_t m : misses) total += m;
    return total;
}

}  // namespace kestrova
