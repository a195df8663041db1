// The groups of a layout renumbered by their first rows (grouping.hpp): the permutation,
// whether it may bring groups side by side as a grid, and the order copied group by
// group in the new numbering.
#include "kestrova/grouping.hpp"
#include "kestrova/mix.hpp"

#include <algorithm>
#include <cstring>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kestrova/cpu_features.hpp"
#include "kestrova/pool.hpp"
#include "kestrova/scratch.hpp"

namespace kestrova {

namespace {

// Stable LSD radix sort of the items 0 .. m-1 by key[i] (unsigned), over the `bits`
// low bits in which the keys may differ: perm takes the items in ascending key order,
// equal keys in item order.
void radix_argsort(std::vector<uint64_t>& key, int bits, std::vector<int64_t>& perm) {
    const size_t m = key.size();
    perm.resize(m);
    for (size_t i = 0; i < m; ++i) perm[i] = static_cast<int64_t>(i);
    std::vector<uint64_t> key_to(m);
    std::vector<int64_t> perm_to(m);
    constexpr int kDigit = 11;
    std::vector<size_t> count((size_t{1} << kDigit) + 1);
    for (int shift = 0; shift < bits; shift += kDigit) {
        const uint64_t mask = (uint64_t{1} << kDigit) - 1;
        std::fill(count.begin(), count.end(), 0);
        for (size_t i = 0; i < m; ++i) ++count[((key[i] >> shift) & mask) + 1];
        for (size_t d = 0; d + 1 < count.size(); ++d) count[d + 1] += count[d];
        for (size_t i = 0; i < m; ++i) {
            const size_t to = count[(key[i] >> shift) & mask]++;
            key_to[to] = key[i];
            perm_to[to] = perm[i];
        }
        key.swap(key_to);
        perm.swap(perm_to);
    }
}

}  // namespace

template <class P>
bool first_row_perm(const P* order, int64_t n, const int64_t* offsets, int64_t n_groups, std::vector<int64_t>& perm) {
    perm.clear();
    if (n_groups < 2) return false;
    // The groups' first positions, and whether they already rise from group to group.
    std::vector<uint64_t> first(static_cast<size_t>(n_groups));
    std::atomic<bool> empty{false}, rising{true};
    parallel_for(0, n_groups, [&](int64_t g0, int64_t g1) {
        bool up = true, none = false;
        for (int64_t g = g0; g < g1; ++g) {
            const int64_t lo = offsets[g];
            if (lo >= offsets[g + 1] || lo < 0 || lo >= n) {
                none = true;
                break;
            }
            // Signed positions ordered as unsigned numbers.
            first[g] = static_cast<uint64_t>(static_cast<int64_t>(order[lo])) ^ (uint64_t{1} << 63);
            up &= g == g0 || first[g] > first[g - 1];
        }
        if (none) empty = true;
        if (!up) rising = false;
    }, 1 << 14);
    if (empty) throw std::invalid_argument("groups_by_first_row: offsets: every group must hold a position");
    // The pieces' boundaries: each piece checked its own groups only.
    bool up = rising;
    for (int64_t g = 1; up && g < n_groups; ++g) up = first[g] > first[g - 1];
    if (up) return false;
    uint64_t lo = ~uint64_t{0}, hi = 0;
    for (const uint64_t f : first) {
        lo = std::min(lo, f);
        hi = std::max(hi, f);
    }
    for (uint64_t& f : first) f -= lo;
    // First positions over a range not much wider than the groups (groups of a row or
    // two): each group put at its position, then the positions read in turn, one pass
    // each in place of the sort's two. Two groups with one first position (an order
    // that holds a position twice) leave it to the sort, which keeps such groups in
    // their order.
    if (hi - lo < 4 * static_cast<uint64_t>(n_groups)) {
        std::vector<int64_t> at(static_cast<size_t>(hi - lo) + 1, -1);
        int64_t g = 0;
        for (; g < n_groups && at[first[g]] < 0; ++g) at[first[g]] = g;
        if (g == n_groups) {
            perm.resize(static_cast<size_t>(n_groups));
            size_t j = 0;
            for (const int64_t a : at)
                if (a >= 0) perm[j++] = a;
            return true;
        }
    }
    int bits = 0;
    while (bits < 64 && ((hi - lo) >> bits) != 0) ++bits;
    radix_argsort(first, bits, perm);
    return true;
}

bool first_rows_may_link(const int64_t* order, int64_t n, const int64_t* offsets, int64_t n_groups, int64_t max_len,
                         int64_t min_lanes) {
    std::vector<int64_t> perm;
    if (!first_row_perm(order, n, offsets, n_groups, perm)) return false;
    // Groups next to one another by first position link as the grid runs link them, on
    // their rows only: the times can only cut such a chain.
    const auto next = [](int64_t r) { return static_cast<uint64_t>(r) + 1; };
    int64_t chain = 1;
    for (int64_t j = 1; j < n_groups; ++j) {
        const int64_t* a = order + offsets[perm[j - 1]];
        const int64_t* b = order + offsets[perm[j]];
        const int64_t len = offsets[perm[j] + 1] - offsets[perm[j]];
        bool link = len >= 1 && len <= max_len && offsets[perm[j - 1] + 1] - offsets[perm[j - 1]] == len &&
                    static_cast<uint64_t>(b[0]) == next(a[0]);
        for (int64_t i = 0; link && i < len; ++i)
            link = a[i] >= 0 && a[i] < n - 1 && static_cast<uint64_t>(b[i]) == next(a[i]);
        chain = link ? chain + 1 : 1;
        if (chain >= min_lanes) return true;
    }
    return false;
}

template <class P>
void copy_group_segments(const P* order, int64_t n, const int64_t* offsets, int64_t n_groups, const int64_t* perm,
                         int64_t* new_offsets, int64_t* out) {
    std::vector<uint8_t> seen(static_cast<size_t>(std::max<int64_t>(n_groups, 0)), 0);
    new_offsets[0] = 0;
    for (int64_t j = 0; j < n_groups; ++j) {
        const int64_t g = perm[j];
        if (g < 0 || g >= n_groups || seen[g])
            throw std::invalid_argument("groups_by_first_row: perm: must name every group once");
        seen[g] = 1;
        new_offsets[j + 1] = new_offsets[j] + (offsets[g + 1] - offsets[g]);
    }
    if (new_offsets[n_groups] != n) throw std::invalid_argument("groups_by_first_row: offsets: must add up to the rows");
    // Pieces of positions: each finds the new group it starts in and copies group by group.
    std::atomic<bool> bad{false};
    parallel_for(0, n, [&](int64_t lo, int64_t hi) {
        int64_t j = std::upper_bound(new_offsets, new_offsets + n_groups + 1, lo) - new_offsets - 1;
        for (int64_t p = lo; p < hi; ++j) {
            const int64_t end = std::min(hi, new_offsets[j + 1]);
            if (end > p) {
                const P* from = order + offsets[perm[j]] + (p - new_offsets[j]);
                if constexpr (std::is_same_v<P, int64_t>) {
                    if (end - p > 8)
                        std::memcpy(out + p, from, static_cast<size_t>(end - p) * sizeof(int64_t));
                    else  // groups of a few rows: the call would cost more than the copy
                        for (int64_t q = 0; q < end - p; ++q) out[p + q] = from[q];
                } else {
                    // Narrower positions are widened and checked against the row count.
                    bool out_of_range = false;
                    for (int64_t q = 0; q < end - p; ++q) {
                        out_of_range |= from[q] < 0 || from[q] >= n;
                        out[p + q] = from[q];
                    }
                    if (out_of_range) bad = true;
                }
                p = end;
            }
        }
    }, 1 << 16);
    if (bad) throw std::out_of_range("groups_by_first_row: order: positions must lie in [0, n)");
}

template bool first_row_perm(const int32_t*, int64_t, const int64_t*, int64_t, std::vector<int64_t>&);
template bool first_row_perm(const int64_t*, int64_t, const int64_t*, int64_t, std::vector<int64_t>&);
template void copy_group_segments(const int32_t*, int64_t, const int64_t*, int64_t, const int64_t*, int64_t*,
                                  int64_t*);
template void copy_group_segments(const int64_t*, int64_t, const int64_t*, int64_t, const int64_t*, int64_t*,
                                  int64_t*);

}  // namespace kestrova
