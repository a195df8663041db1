// The grouping structure of grouping.hpp: per-row group codes in ascending key order
// (nulls last), the rows sorted by group, the group offsets, and the time order of
// each group's rows for the rolling windows.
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



// Open-addressing map from 64-bit keys to their numbers 0, 1, ... in order of first
// insertion; `keys()` lists them in that order. Every key value (the NaN image ~0
// included) can be stored: a slot is empty by its number, not its key.
class LocalKeys {
public:
    LocalKeys() { reset(1024); }

    int32_t find_or_insert(uint64_t k) {
        size_t s = mix64(k) & mask_;
        for (;;) {
            const Slot& slot = slots_[s];
            if (slot.number < 0) break;
            if (slot.key == k) return slot.number;
            s = (s + 1) & mask_;
        }
        const int32_t number = static_cast<int32_t>(keys_.size());
        slots_[s] = Slot{k, number};
        keys_.push_back(k);
        if (keys_.size() * 2 > slots_.size()) grow();
        return number;
    }

    size_t size() const { return keys_.size(); }
    const std::vector<uint64_t>& keys() const { return keys_; }

private:
    struct Slot {
        uint64_t key;
        int32_t number;
    };
    void reset(size_t cap) {
        slots_.assign(cap, Slot{0, -1});
        mask_ = cap - 1;
    }
    void grow() {
        reset(slots_.size() * 2);
        for (size_t j = 0; j < keys_.size(); ++j) {
            size_t s = mix64(keys_[j]) & mask_;
            while (slots_[s].number >= 0) s = (s + 1) & mask_;
            slots_[s] = Slot{keys_[j], static_cast<int32_t>(j)};
        }
    }

    std::vector<Slot> slots_;
    std::vector<uint64_t> keys_;
    size_t mask_ = 0;
};

// Wide key range with few distinct keys (hashed ids, floats): each block numbers its
// own distinct keys (a run of equal keys looks its key up once) and writes those
// numbers as codes; the blocks' keys, merged and sorted, give each block a table from
// its numbers to the ranks, which its codes then pass through. Returns -1 when the
// keys are mostly distinct (sorting the rows is cheaper then), the codes then holding
// nothing of use.
template <class T>
int64_t codes_by_hash(const T* x, const uint8_t* valid, int64_t n, int32_t* codes) {
    const int64_t n_blocks = n_row_blocks(n);
    std::vector<std::vector<uint64_t>> distinct(n_blocks);
    std::atomic<bool> too_many{false};
    for_each_block(n, n_blocks, [&](int64_t b, int64_t lo, int64_t hi) {
        if (too_many) return;
        const size_t limit = static_cast<size_t>((hi - lo) / 8 + 4096);
        LocalKeys map;
        uint64_t last_key = 0;
        int32_t last = -1;
        for (int64_t i = lo; i < hi; ++i) {
            if (valid && !valid[i]) {
                codes[i] = -1;
                continue;
            }
            const uint64_t k = sortable_key(x[i]);
            if (last < 0 || k != last_key) {
                last = map.find_or_insert(k);
                last_key = k;
                if (map.size() > limit) {
                    too_many = true;
                    return;
                }
            }
            codes[i] = last;
        }
        distinct[b] = map.keys();
    });
    if (too_many) return -1;
    std::vector<uint64_t> keys;
    for (const auto& d : distinct) keys.insert(keys.end(), d.begin(), d.end());
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    const int32_t null_code = static_cast<int32_t>(keys.size());
    for_each_block(n, n_blocks, [&](int64_t b, int64_t lo, int64_t hi) {
        // The block's numbers to ranks, behind the null rows' -1.
        std::vector<int32_t> rank_of(distinct[b].size() + 1);
        rank_of[0] = null_code;
        for (size_t j = 0; j < distinct[b].size(); ++j)
            rank_of[j + 1] = static_cast<int32_t>(std::lower_bound(keys.begin(), keys.end(), distinct[b][j]) -
                                                  keys.begin());
        std::vector<uint64_t>().swap(distinct[b]);
        const int32_t* tab = rank_of.data();
        for (int64_t i = lo; i < hi; ++i) codes[i] = tab[codes[i] + 1];
    });
    return static_cast<int64_t>(keys.size());
}

// One stable pass of a parallel LSD radix sort on the byte of the keys at `shift`.
void radix_pass(const uint64_t* keys, const int32_t* rows, int64_t m, const int shift,
                uint64_t* keys_out, int32_t* rows_out) {
    constexpr int kBuckets = 256;
    const int64_t n_blocks = n_row_blocks(m);
    std::vector<int64_t> start(static_cast<size_t>(n_blocks) * kBuckets, 0);
    for_each_block(m, n_blocks, [&, shift](int64_t b, int64_t lo, int64_t hi) {
        int64_t* hist = start.data() + b * kBuckets;
        for (int64_t j = lo; j < hi; ++j) ++hist[(keys[j] >> shift) & 0xff];
    });
    int64_t pos = 0;
    for (int d = 0; d < kBuckets; ++d)
        for (int64_t b = 0; b < n_blocks; ++b) {
            const int64_t count = start[b * kBuckets + d];
            start[b * kBuckets + d] = pos;
            pos += count;
        }
    for_each_block(m, n_blocks, [&, shift](int64_t b, int64_t lo, int64_t hi) {
        int64_t* next = start.data() + b * kBuckets;
        for (int64_t j = lo; j < hi; ++j) {
            const int64_t dst = next[(keys[j] >> shift) & 0xff]++;
            keys_out[dst] = keys[j];
            rows_out[dst] = rows[j];
        }
    });
}

// Mostly distinct keys: the valid rows sorted by key (radix passes over the bytes in
// which the keys differ), codes from the runs of equal keys. The sort is stable, so it
// also gives the CSR layout: order (null rows last, in row order) and offsets.
template <class T>
int64_t codes_by_radix(const T* x, const uint8_t* valid, int64_t n, uint64_t key_lo,
                       uint64_t span, int32_t* codes, int32_t* order,
                       std::vector<int64_t>& offsets) {
    const int64_t n_blocks = n_row_blocks(n);
    std::vector<int64_t> first(n_blocks + 1, 0);  // where each block's valid rows go
    for (int64_t b = 0; b < n_blocks; ++b) {
        const int64_t lo = n * b / n_blocks, hi = n * (b + 1) / n_blocks;
        first[b + 1] = first[b] + (valid ? std::count_if(valid + lo, valid + hi, [](uint8_t v) { return v != 0; })
                                         : hi - lo);
    }
    const int64_t m = first[n_blocks];
    std::vector<uint64_t> keys(m), keys_tmp(m);
    std::vector<int32_t> rows(m), rows_tmp(m);
    for_each_block(n, n_blocks, [&](int64_t b, int64_t lo, int64_t hi) {
        int64_t j = first[b];
        for (int64_t i = lo; i < hi; ++i) {
            if (valid && !valid[i]) continue;
            keys[j] = sortable_key(x[i]) - key_lo;
            rows[j++] = static_cast<int32_t>(i);
        }
    });
    int bits = 0;
    while (bits < 64 && (span >> bits) != 0) ++bits;
    for (int shift = 0; shift < bits; shift += 8) {
        radix_pass(keys.data(), rows.data(), m, shift, keys_tmp.data(), rows_tmp.data());
        keys.swap(keys_tmp);
        rows.swap(rows_tmp);
    }
    std::vector<uint64_t>().swap(keys_tmp);
    std::vector<int32_t>().swap(rows_tmp);
    // Code of a sorted position: the number of key changes before it.
    const int64_t n_parts = n_row_blocks(m);
    std::vector<int64_t> changes(n_parts + 1, 0);
    for_each_block(m, n_parts, [&](int64_t p, int64_t lo, int64_t hi) {
        int64_t c = 0;
        for (int64_t j = std::max<int64_t>(lo, 1); j < hi; ++j) c += keys[j] != keys[j - 1];
        changes[p + 1] = c;
    });
    for (int64_t p = 0; p < n_parts; ++p) changes[p + 1] += changes[p];
    const int64_t n_valid_groups = m == 0 ? 0 : changes[n_parts] + 1;
    offsets.assign(n_valid_groups + (m < n ? 2 : 1), n);
    for_each_block(m, n_parts, [&](int64_t p, int64_t lo, int64_t hi) {
        int64_t code = changes[p];
        for (int64_t j = lo; j < hi; ++j) {
            const bool starts = j == 0 || keys[j] != keys[j - 1];
            code += j > 0 && starts;
            if (starts) offsets[code] = j;
            codes[rows[j]] = static_cast<int32_t>(code);
            order[j] = rows[j];
        }
    });
    offsets[n_valid_groups] = m;
    if (m < n) {
        const int32_t null_code = static_cast<int32_t>(n_valid_groups);
        int64_t j = m;
        for (int64_t i = 0; i < n; ++i)
            if (!valid[i]) {
                codes[i] = null_code;
                order[j++] = static_cast<int32_t>(i);
            }
    }
    return n_valid_groups;
}

// The loops over integer keys, one function a type so that each is built for the wider
// vector units too (min and max of 32- and 64-bit integers have no vector form in the
// base instruction set: cpu::dispatch): the smallest and largest key of x[lo, hi) and whether the
// keys never fall from x[lo - 1] (where lo > 0) to x[hi - 1]; and the rows' offsets
// from `base` (the smallest key) as codes, counted into count.
#define KESTROVA_INT_KEY_LOOPS(T)                                                                          \
    KS_ALWAYS_INLINE inline bool int_block_range_any(const T* x, int64_t lo, int64_t hi, T& mn_out, T& mx_out) {  \
        T mn = x[lo], mx = x[lo];                                                                          \
        for (int64_t i = lo; i < hi; ++i) {                                                                \
            const T v = x[i];                                                                              \
            mn = v < mn ? v : mn;                                                                          \
            mx = v > mx ? v : mx;                                                                          \
        }                                                                                                  \
        int up = lo == 0 || x[lo - 1] <= x[lo];                                                            \
        for (int64_t i = lo + 1; i < hi; ++i) up &= x[i - 1] <= x[i];                                      \
        mn_out = mn;                                                                                       \
        mx_out = mx;                                                                                       \
        return up != 0;                                                                                    \
    }                                                                                                      \
    KS_ALWAYS_INLINE inline void int_block_codes_any(const T* x, int64_t lo, int64_t hi, T base, int32_t* codes,  \
                                              uint32_t* count) {                                           \
        const uint32_t b = static_cast<uint32_t>(base);                                                    \
        for (int64_t i0 = lo; i0 < hi; i0 += 2048) {                                                       \
            const int64_t i1 = std::min(hi, i0 + 2048);                                                    \
            for (int64_t i = i0; i < i1; ++i) codes[i] = static_cast<int32_t>(static_cast<uint32_t>(x[i]) - b); \
            for (int64_t i = i0; i < i1; ++i) ++count[codes[i]];                                           \
        }                                                                                                  \
    }                                                                                                      \
    bool int_block_range(const T* x, int64_t lo, int64_t hi, T& mn_out, T& mx_out) {                      \
        return cpu::dispatch([&]() KS_ALWAYS_INLINE { return int_block_range_any(x, lo, hi, mn_out, mx_out); }); \
    }                                                                                                      \
    void int_block_codes(const T* x, int64_t lo, int64_t hi, T base, int32_t* codes, uint32_t* count) {   \
        cpu::dispatch([&]() KS_ALWAYS_INLINE { int_block_codes_any(x, lo, hi, base, codes, count); });            \
    }
KESTROVA_INT_KEY_LOOPS(int8_t)
KESTROVA_INT_KEY_LOOPS(int16_t)
KESTROVA_INT_KEY_LOOPS(int32_t)
KESTROVA_INT_KEY_LOOPS(int64_t)
KESTROVA_INT_KEY_LOOPS(uint8_t)
KESTROVA_INT_KEY_LOOPS(uint16_t)
KESTROVA_INT_KEY_LOOPS(uint32_t)
KESTROVA_INT_KEY_LOOPS(uint64_t)
#undef KESTROVA_INT_KEY_LOOPS

template <class T>
constexpr bool kIntKey = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// Narrow key range: a stable counting sort on key - lo (one more bucket for the null
// rows) gives the order and the offsets; keys in ascending order get the codes 0, 1,
// ... and the null rows come last. Each row's bucket is kept as its code while the rows
// are counted: where every bucket in the range is a group, that is the code already.
template <class T, bool kValid>
int64_t codes_by_counting(const T* x, const uint8_t* valid, int64_t n, uint64_t key_lo, int64_t width,
                          int32_t* codes, int32_t* order, std::vector<int64_t>& offsets) {
    const int64_t W = width + 1;  // bucket `width` holds the null rows
    const auto bucket_of_row = [x, valid, key_lo, width](int64_t i) -> int64_t {
        if (kValid && !valid[i]) return width;
        return static_cast<int64_t>(sortable_key(x[i]) - key_lo);
    };
    std::vector<int64_t> starts;
    if constexpr (kIntKey<T> && !kValid) {
        // Integer keys without nulls: the codes are the keys' offsets from the smallest
        // (below 2^32: the range is narrow), worked out in vectors, and the order is
        // scattered from them.
        // The smallest key, back from its image (sortable_key flips the sign bit of signed keys).
        const T base = static_cast<T>(std::is_signed_v<T> ? key_lo ^ (uint64_t{1} << 63) : key_lo);
        const auto count_block = [x, codes, base](int64_t lo, int64_t hi, auto* count) {
            if constexpr (std::is_same_v<std::remove_pointer_t<decltype(count)>, uint32_t>) {
                int_block_codes(x, lo, hi, base, codes, count);
            } else {
                for (int64_t i = lo; i < hi; ++i) {
                    codes[i] = static_cast<int32_t>(static_cast<uint32_t>(x[i]) - static_cast<uint32_t>(base));
                    ++count[codes[i]];
                }
            }
            return true;
        };
        stable_scatter_rows_by(
            n, W, n_scatter_blocks(n, W), [codes](int64_t i) { return static_cast<int64_t>(codes[i]); }, count_block,
            order, starts);
    } else {
        stable_scatter_rows(
            n, W, n_scatter_blocks(n, W), bucket_of_row,
            [codes](int64_t i, int64_t k) { codes[i] = static_cast<int32_t>(k); }, order, starts);
    }
    // Codes of the buckets: the non-empty ones in order, the null bucket last.
    std::vector<int32_t> code_of(static_cast<size_t>(W), -1);
    offsets.clear();
    offsets.push_back(0);
    int32_t next_code = 0;
    for (int64_t j = 0; j < W; ++j) {
        if (starts[j + 1] == starts[j]) continue;
        code_of[j] = next_code++;
        offsets.push_back(starts[j + 1]);
    }
    const bool any_null = starts[W] > starts[width];
    const int64_t n_valid_groups = any_null ? next_code - 1 : next_code;
    if (n_valid_groups < width) {
        // Keys missing from the range: the buckets past a gap take lower codes.
        const int32_t* tab = code_of.data();
        parallel_for(0, n, [codes, tab](int64_t lo, int64_t hi) {
            for (int64_t i = lo; i < hi; ++i) codes[i] = tab[codes[i]];
        });
    }
    return n_valid_groups;
}

// Keys in non-decreasing row order (no nulls): each run of equal keys is one group, the
// order is the rows themselves.
template <class T>
int64_t codes_of_sorted(const T* x, int64_t n, int32_t* codes, int32_t* order, std::vector<int64_t>& offsets) {
    const int64_t n_parts = n_row_blocks(n);
    std::vector<int64_t> changes(n_parts + 1, 0);
    for_each_block(n, n_parts, [&](int64_t p, int64_t lo, int64_t hi) {
        uint32_t c = 0;  // a block holds fewer than 2^32 rows
        for (int64_t j = std::max<int64_t>(lo, 1); j < hi; ++j) c += x[j] != x[j - 1];
        changes[p + 1] = c;
    });
    for (int64_t p = 0; p < n_parts; ++p) changes[p + 1] += changes[p];
    const int64_t n_groups = changes[n_parts] + 1;
    offsets.assign(n_groups + 1, n);
    offsets[0] = 0;
    // The run starts first, then the codes run by run and the order: loops that only
    // store stream at full speed, where a load beside each store would wait on it.
    int64_t* off = offsets.data();
    for_each_block(n, n_parts, [&, off](int64_t p, int64_t lo, int64_t hi) {
        int64_t code = changes[p];
        // Pieces of 64 rows without a change are passed over by a loop that vectorises.
        for (int64_t j0 = std::max<int64_t>(lo, 1); j0 < hi; j0 += 64) {
            const int64_t j1 = std::min(hi, j0 + 64);
            int any = 0;
            for (int64_t j = j0; j < j1; ++j) any |= x[j] != x[j - 1];
            if (!any) continue;
            for (int64_t j = j0; j < j1; ++j)
                if (x[j] != x[j - 1]) off[++code] = j;
        }
        int64_t start = lo;
        for (code = changes[p]; start < hi; ++code) {
            // The block's last run ends with the block (the next start is not its own).
            const int64_t end = code < changes[p + 1] ? off[code + 1] : hi;
            std::fill(codes + start, codes + end, static_cast<int32_t>(code));
            start = end;
        }
        for (int64_t j = lo; j < hi; ++j) order[j] = static_cast<int32_t>(j);
    });
    return n_groups;
}

// Keys that repeat one period of distinct keys (a panel stored date by date and keyed
// by item, or by ids of the item and a constant): codes and order laid out from the
// period (see key_period and fill_period_layout): two passes that only store.
template <class T>
int64_t codes_of_periodic(const T* x, int64_t n, int32_t* codes, int32_t* order, std::vector<int64_t>& offsets) {
    std::vector<int64_t> first;
    const int64_t P = key_period(x, n, first);
    if (P == 0) return 0;
    period_offsets(first.data(), P, n, offsets);
    fill_period_layout(first.data(), offsets.data(), P, n, codes, order);
    return P;
}

// A run of rows with one key: its first row and the key's image (~0 for the null rows,
// with `null` set).
struct KeyRun {
    int64_t start;
    uint64_t key;
    bool null;
};

// The runs of equal keys in row order, listed block by block and joined across the
// block bounds. False, the runs left empty, when they are too many (shorter than about
// 16 rows on average in some block): other layouts are faster then.
template <class T>
bool find_key_runs(const T* x, const uint8_t* valid, int64_t n, std::vector<KeyRun>& runs) {
    runs.clear();
    if (n == 0) return true;
    const auto same = [x, valid](int64_t i, int64_t j) {
        if (valid && (valid[i] != 0) != (valid[j] != 0)) return false;
        if (valid && !valid[i]) return true;
        return sortable_key(x[i]) == sortable_key(x[j]);
    };
    const int64_t n_blocks = n_row_blocks(n);
    std::vector<std::vector<KeyRun>> block_runs(static_cast<size_t>(n_blocks));
    std::atomic<bool> too_many{false};
    for_each_block(n, n_blocks, [&](int64_t b, int64_t lo, int64_t hi) {
        std::vector<KeyRun>& mine = block_runs[b];
        const size_t limit = static_cast<size_t>((hi - lo) / 16 + 1);
        const auto open = [&](int64_t i) {
            const bool null = valid && !valid[i];
            mine.push_back(KeyRun{i, null ? ~uint64_t{0} : sortable_key(x[i]), null});
        };
        open(lo);
        // Pieces of 64 rows without a change are passed over by a loop that vectorises.
        for (int64_t j0 = lo + 1; j0 < hi; j0 += 64) {
            if (too_many) return;
            const int64_t j1 = std::min(hi, j0 + 64);
            int any = 0;
            for (int64_t j = j0; j < j1; ++j) any |= sortable_key(x[j]) != sortable_key(x[j - 1]);
            if (valid)
                for (int64_t j = j0; j < j1; ++j) any |= valid[j] != valid[j - 1];
            if (!any) continue;
            for (int64_t j = j0; j < j1; ++j)
                if (!same(j, j - 1)) open(j);
            if (mine.size() > limit) {
                too_many = true;
                return;
            }
        }
    });
    if (too_many) return false;
    for (int64_t b = 0; b < n_blocks; ++b) {
        const std::vector<KeyRun>& r = block_runs[b];
        const bool joins = !runs.empty() && same(runs.back().start, r.front().start);
        runs.insert(runs.end(), r.begin() + (joins ? 1 : 0), r.end());
        std::vector<KeyRun>().swap(block_runs[b]);
    }
    return true;
}

// The runs by key, nulls last, each key's runs in row order: by_key lists them, code_of
// gives each run its group, at[s] is where the s-th listed run starts in the order, and
// offsets are the groups' bounds. Returns the number of groups of valid keys.
int64_t runs_by_key(const std::vector<KeyRun>& runs, int64_t n, std::vector<int64_t>& by_key,
                    std::vector<int32_t>& code_of, std::vector<int64_t>& at, std::vector<int64_t>& offsets) {
    const int64_t R = static_cast<int64_t>(runs.size());
    by_key.resize(static_cast<size_t>(R));
    for (int64_t r = 0; r < R; ++r) by_key[r] = r;
    std::stable_sort(by_key.begin(), by_key.end(), [&runs](int64_t a, int64_t b) {
        if (runs[a].null != runs[b].null) return runs[b].null;
        return runs[a].key < runs[b].key;
    });
    code_of.assign(static_cast<size_t>(R), 0);
    at.assign(static_cast<size_t>(R + 1), 0);
    offsets.assign(1, 0);
    int64_t n_valid_groups = 0;
    for (int64_t s = 0; s < R; ++s) {
        const KeyRun& run = runs[by_key[s]];
        const int64_t end = by_key[s] + 1 < R ? runs[by_key[s] + 1].start : n;
        const bool new_group = s == 0 || run.null != runs[by_key[s - 1]].null || run.key != runs[by_key[s - 1]].key;
        if (new_group && s > 0) offsets.push_back(at[s]);
        if (new_group && !run.null) ++n_valid_groups;
        code_of[by_key[s]] = static_cast<int32_t>(offsets.size() - 1);
        at[s + 1] = at[s] + (end - run.start);
    }
    offsets.push_back(n);
    return n_valid_groups;
}

// Codes row by row and the order position by position from runs of rows: run r (rows
// from starts[r] to the next run's start, or n) belongs to group code_of[r], and the
// s-th run of the order, run_at[s], starts at order position at[s]. Each pass is split
// evenly over the threads; the run holding a piece's first row (position) is found by
// bisection.
void fill_runs(const int64_t* starts, const int32_t* code_of, const int64_t* run_at, const int64_t* at, int64_t R,
               int64_t n, int32_t* codes, int32_t* order) {
    const auto end_of = [starts, R, n](int64_t r) { return r + 1 < R ? starts[r + 1] : n; };
    if (codes)
        parallel_for(0, n, [&](int64_t lo, int64_t hi) {
            int64_t r = std::upper_bound(starts, starts + R, lo) - starts - 1;
            for (int64_t i = lo; i < hi; ++r) {
                const int64_t end = std::min(hi, end_of(r));
                std::fill(codes + i, codes + end, code_of[r]);
                i = end;
            }
        }, 1 << 16);
    parallel_for(0, n, [&](int64_t lo, int64_t hi) {
        int64_t s = std::upper_bound(at, at + R, lo) - at - 1;
        for (int64_t p = lo; p < hi; ++s) {
            const int64_t end = std::min(hi, at[s + 1]);
            const int64_t row = starts[run_at[s]] + (p - at[s]);
            for (int64_t q = p; q < end; ++q) order[q] = static_cast<int32_t>(row + (q - p));
            p = end;
        }
    }, 1 << 16);
}

// Rows in long runs of equal keys (a panel stored date by date, keyed by a digest of
// the date, say): the runs sorted by key (stably, so each group's runs keep their row
// order) fill their rows' codes and their stretches of the order. Null rows form runs
// of their own, the last group. Returns -1, touching nothing, when the runs are too
// many.
template <class T>
int64_t codes_of_runs(const T* x, const uint8_t* valid, int64_t n, int32_t* codes, int32_t* order,
                      std::vector<int64_t>& offsets) {
    std::vector<KeyRun> runs;
    if (!find_key_runs(x, valid, n, runs)) return -1;
    std::vector<int64_t> by_key, at;
    std::vector<int32_t> code_of;
    const int64_t n_valid_groups = runs_by_key(runs, n, by_key, code_of, at, offsets);
    const int64_t R = static_cast<int64_t>(runs.size());
    std::vector<int64_t> starts(static_cast<size_t>(R));
    for (int64_t r = 0; r < R; ++r) starts[r] = runs[r].start;
    fill_runs(starts.data(), code_of.data(), by_key.data(), at.data(), R, n, codes, order);
    return n_valid_groups;
}

// The range of the valid keys' images, whether any row is null, and (without nulls)
// whether the keys never decrease in row order.
struct KeyRange {
    uint64_t lo = ~uint64_t{0}, hi = 0;
    bool any_valid = false, any_null = false, sorted = false;
};

template <class T>
KeyRange key_range(const T* x, const uint8_t* valid, int64_t n) {
    const int64_t n_blocks = n_row_blocks(n);
    std::vector<KeyRange> ranges(n_blocks);
    for_each_block(n, n_blocks, [&](int64_t b, int64_t lo, int64_t hi) {
        KeyRange r;
        if (valid != nullptr || std::is_floating_point_v<T>) {
            for (int64_t i = lo; i < hi; ++i) {
                if (valid && !valid[i]) {
                    r.any_null = true;
                    continue;
                }
                const uint64_t k = sortable_key(x[i]);
                r.lo = std::min(r.lo, k);
                r.hi = std::max(r.hi, k);
                r.any_valid = true;
            }
        } else {
            // Integers in their own type, selects on values: the loops vectorise.
            T mn = x[lo], mx = x[lo];
            if constexpr (kIntKey<T>) {
                r.sorted = int_block_range(x, lo, hi, mn, mx);
            } else {
                for (int64_t i = lo; i < hi; ++i) {
                    const T v = x[i];
                    mn = v < mn ? v : mn;
                    mx = v > mx ? v : mx;
                }
            }
            r.lo = sortable_key(mn);
            r.hi = sortable_key(mx);
            r.any_valid = true;
        }
        if (!valid && !kIntKey<T>) {
            // NaN compares false, so keys holding a NaN never count as sorted.
            int up = lo == 0 || x[lo - 1] <= x[lo];
            for (int64_t i = lo + 1; i < hi; ++i) up &= x[i - 1] <= x[i];
            r.sorted = up != 0;
        }
        ranges[b] = r;
    });
    KeyRange all;
    all.sorted = true;
    for (const KeyRange& r : ranges) {
        all.lo = std::min(all.lo, r.lo);
        all.hi = std::max(all.hi, r.hi);
        all.any_valid |= r.any_valid;
        all.any_null |= r.any_null;
        all.sorted &= r.sorted;
    }
    return all;
}

}  // namespace

template <class T>
int64_t key_period(const T* x, int64_t n, std::vector<int64_t>& first) {
    first.clear();
    const int64_t most = std::min<int64_t>(n / 8, int64_t(1) << 22);
    if (most < 2) return 0;
    const uint64_t k0 = sortable_key(x[0]);
    int64_t P = 0;
    for (int64_t i = 1; i <= most && !P; ++i)
        if (sortable_key(x[i]) == k0) P = i;
    if (P < 2) return 0;
    // Every row after the first period repeats the row a period before; pieces stop
    // once another has found a break.
    std::atomic<bool> broken{false};
    parallel_for(P, n, [&](int64_t lo, int64_t hi) {
        for (int64_t i0 = lo; i0 < hi && !broken.load(std::memory_order_relaxed); i0 += 4096) {
            int differ = 0;
            for (int64_t i = i0, i1 = std::min(hi, i0 + 4096); i < i1; ++i)
                differ |= sortable_key(x[i]) != sortable_key(x[i - P]);
            if (differ) broken = true;
        }
    }, 1 << 16);
    if (broken) return 0;
    // The keys of the first period, distinct, in ascending order: group g is the key at
    // position first[g] of the period.
    std::vector<std::pair<uint64_t, int64_t>> keys(P);
    for (int64_t p = 0; p < P; ++p) keys[p] = {sortable_key(x[p]), p};
    std::sort(keys.begin(), keys.end());
    for (int64_t g = 1; g < P; ++g)
        if (keys[g].first == keys[g - 1].first) return 0;
    first.resize(P);
    for (int64_t g = 0; g < P; ++g) first[g] = keys[g].second;
    return P;
}

#define KESTROVA_KEY_PERIOD(T) template int64_t key_period<T>(const T*, int64_t, std::vector<int64_t>&);
KESTROVA_KEY_PERIOD(bool)
KESTROVA_KEY_PERIOD(int8_t)
KESTROVA_KEY_PERIOD(int16_t)
KESTROVA_KEY_PERIOD(int32_t)
KESTROVA_KEY_PERIOD(int64_t)
KESTROVA_KEY_PERIOD(uint8_t)
KESTROVA_KEY_PERIOD(uint16_t)
KESTROVA_KEY_PERIOD(uint32_t)
KESTROVA_KEY_PERIOD(uint64_t)
KESTROVA_KEY_PERIOD(float)
KESTROVA_KEY_PERIOD(double)
#undef KESTROVA_KEY_PERIOD

void period_offsets(const int64_t* first, int64_t P, int64_t n, std::vector<int64_t>& offsets) {
    const int64_t whole = n / P, rest = n % P;  // positions below rest have one row more
    offsets.assign(P + 1, 0);
    for (int64_t g = 0; g < P; ++g) offsets[g + 1] = offsets[g] + whole + (first[g] < rest ? 1 : 0);
}

const char* period_layout_fault(const int64_t* first, const int64_t* offsets, int64_t P, int64_t n) {
    std::vector<uint8_t> seen(static_cast<size_t>(std::max<int64_t>(P, 0)), 0);
    for (int64_t g = 0; g < P; ++g) {
        const int64_t f = first[g];
        if (f < 0 || f >= P || seen[f]) return "first";
        seen[f] = 1;
    }
    if (P < 1 || offsets[0] != 0 || offsets[P] != n) return "offsets";
    const int64_t whole = n / P, rest = n % P;
    for (int64_t g = 0; g < P; ++g)
        if (offsets[g + 1] - offsets[g] != whole + (first[g] < rest ? 1 : 0)) return "offsets";
    return nullptr;
}

void fill_period_layout(const int64_t* first, const int64_t* offsets, int64_t P, int64_t n, int32_t* codes,
                        int32_t* order) {
    const int64_t whole = n / P, rest = n % P;
    if (codes) {
        std::vector<int32_t> code_at(P);
        for (int64_t g = 0; g < P; ++g) code_at[first[g]] = static_cast<int32_t>(g);
        const int64_t n_periods = whole + (rest ? 1 : 0);
        parallel_for(0, n_periods, [&](int64_t d0, int64_t d1) {
            for (int64_t d = d0; d < d1; ++d) {
                const int64_t at = d * P;
                std::copy(code_at.data(), code_at.data() + std::min(P, n - at), codes + at);
            }
        }, std::max<int64_t>(1, (int64_t(1) << 16) / P));
    }
    if (order) fill_period_order(first, offsets, P, order);
}

// dst[d] = r + d * step for d < m, stored past the caches where the target allows (a
// line written whole need not be read first); end_line_writes() orders the stores.
namespace {
void stream_steps(int64_t* dst, int64_t m, int64_t r, int64_t step) {
    int64_t d = 0;
#if defined(__SSE2__)
    for (; d < m && (reinterpret_cast<std::uintptr_t>(dst + d) & 15); ++d, r += step) dst[d] = r;
    __m128i v = _mm_set_epi64x(r + step, r);
    const __m128i two = _mm_set1_epi64x(2 * step);
    for (; d + 2 <= m; d += 2, r += 2 * step) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + d), v);
        v = _mm_add_epi64(v, two);
    }
#endif
    for (; d < m; ++d, r += step) dst[d] = r;
}
}  // namespace

template <class O>
void fill_period_order(const int64_t* first, const int64_t* offsets, int64_t P, O* order) {
    const int64_t n = offsets[P];
    parallel_for(0, P, [&](int64_t g0, int64_t g1) {
        for (int64_t g = g0; g < g1; ++g) {
            O* dst = order + offsets[g];
            const int64_t m = offsets[g + 1] - offsets[g];
            if constexpr (std::is_same_v<O, int64_t>) {
                // Past the caches: nothing reads the order soon (a roll over a grid reads
                // a few of its groups).
                stream_steps(dst, m, first[g], P);
            } else {
                int64_t r = first[g];
                for (int64_t d = 0; d < m; ++d, r += P) dst[d] = static_cast<O>(r);
            }
        }
        detail::end_line_writes();
    }, std::max<int64_t>(1, (int64_t(1) << 16) / std::max<int64_t>(1, n / P)));
}
template void fill_period_order(const int64_t*, const int64_t*, int64_t, int32_t*);
template void fill_period_order(const int64_t*, const int64_t*, int64_t, int64_t*);

template <class T>
int64_t dense_codes(const T* x, const uint8_t* valid, int64_t n, int32_t* codes, int32_t* order,
                    std::vector<int64_t>& offsets) {
    offsets.clear();
    if (n == 0) return 0;
    const KeyRange all = key_range(x, valid, n);
    if (!all.any_valid) {
        std::fill(codes, codes + n, 0);
        return 1;
    }
    if (all.sorted) return codes_of_sorted(x, n, codes, order, offsets);
    if (!all.any_null) {
        const int64_t n_groups = codes_of_periodic(x, n, codes, order, offsets);
        if (n_groups > 0) return n_groups;
        offsets.clear();
    }
    {
        const int64_t n_run_groups = codes_of_runs(x, valid, n, codes, order, offsets);
        if (n_run_groups >= 0) return n_run_groups + (all.any_null ? 1 : 0);
    }

    int64_t n_valid_groups = 0;
    const uint64_t span = all.hi - all.lo;
    if (span < static_cast<uint64_t>(n / 4) + (1 << 16)) {
        // Narrow key range (small ints, dates): a counting sort on the key itself gives
        // the codes and the CSR layout in one histogram and one scatter pass.
        const int64_t width = static_cast<int64_t>(span) + 1;
        n_valid_groups = valid ? codes_by_counting<T, true>(x, valid, n, all.lo, width, codes, order, offsets)
                               : codes_by_counting<T, false>(x, valid, n, all.lo, width, codes, order, offsets);
    } else if (span < static_cast<uint64_t>(n) + (1 << 16)) {
        // Keys about as many as the rows: a direct table of ranks, no hashing.
        const int64_t width = static_cast<int64_t>(span) + 1;
        std::vector<int32_t> table(width, 0);
        int32_t* tab = table.data();
        parallel_for(0, n, [&](int64_t lo, int64_t hi) {
            // Read before writing: a key seen before leaves its cache line shared
            // instead of bouncing it between the threads.
            for (int64_t i = lo; i < hi; ++i) {
                if (valid && !valid[i]) continue;
                int32_t* slot = &tab[sortable_key(x[i]) - all.lo];
                if (!__atomic_load_n(slot, __ATOMIC_RELAXED)) __atomic_store_n(slot, 1, __ATOMIC_RELAXED);
            }
        });
        int32_t next = 0;
        for (int64_t j = 0; j < width; ++j) tab[j] = tab[j] ? next++ : -1;
        n_valid_groups = next;
        const int32_t null_code = next;
        parallel_for(0, n, [&](int64_t lo, int64_t hi) {
            for (int64_t i = lo; i < hi; ++i)
                codes[i] = (valid && !valid[i]) ? null_code : tab[sortable_key(x[i]) - all.lo];
        });
    } else {
        n_valid_groups = codes_by_hash(x, valid, n, codes);
        if (n_valid_groups < 0)
            n_valid_groups = codes_by_radix(x, valid, n, all.lo, span, codes, order, offsets);
    }
    return n_valid_groups + (all.any_null ? 1 : 0);
}

#define KESTROVA_DENSE_CODES(T) \
    template int64_t dense_codes<T>(const T*, const uint8_t*, int64_t, int32_t*, int32_t*, \
                                    std::vector<int64_t>&);
KESTROVA_DENSE_CODES(bool)
KESTROVA_DENSE_CODES(int8_t)
KESTROVA_DENSE_CODES(int16_t)
KESTROVA_DENSE_CODES(int32_t)
KESTROVA_DENSE_CODES(int64_t)
KESTROVA_DENSE_CODES(uint8_t)
KESTROVA_DENSE_CODES(uint16_t)
KESTROVA_DENSE_CODES(uint32_t)
KESTROVA_DENSE_CODES(uint64_t)
KESTROVA_DENSE_CODES(float)
KESTROVA_DENSE_CODES(double)
#undef KESTROVA_DENSE_CODES

template <class T>
bool group_runs(const T* x, const uint8_t* valid, int64_t n, std::vector<int64_t>& starts,
                std::vector<int64_t>& offsets) {
    starts.clear();
    offsets.clear();
    std::vector<KeyRun> runs;
    if (n == 0 || !find_key_runs(x, valid, n, runs)) return false;
    std::vector<int64_t> by_key, at;
    std::vector<int32_t> code_of;
    runs_by_key(runs, n, by_key, code_of, at, offsets);
    const int64_t R = static_cast<int64_t>(runs.size());
    if (static_cast<int64_t>(offsets.size()) - 1 != R) {  // some key comes back in a later run
        offsets.clear();
        return false;
    }
    starts.resize(static_cast<size_t>(R));
    for (int64_t s = 0; s < R; ++s) starts[s] = runs[by_key[s]].start;
    return true;
}

#define KESTROVA_GROUP_RUNS(T) \
    template bool group_runs<T>(const T*, const uint8_t*, int64_t, std::vector<int64_t>&, std::vector<int64_t>&);
KESTROVA_GROUP_RUNS(bool)
KESTROVA_GROUP_RUNS(int8_t)
KESTROVA_GROUP_RUNS(int16_t)
KESTROVA_GROUP_RUNS(int32_t)
KESTROVA_GROUP_RUNS(int64_t)
KESTROVA_GROUP_RUNS(uint8_t)
KESTROVA_GROUP_RUNS(uint16_t)
KESTROVA_GROUP_RUNS(uint32_t)
KESTROVA_GROUP_RUNS(uint64_t)
KESTROVA_GROUP_RUNS(float)
KESTROVA_GROUP_RUNS(double)
#undef KESTROVA_GROUP_RUNS

bool runs_tile_rows(const int64_t* starts, const int64_t* offsets, int64_t n_groups, int64_t n,
                    std::vector<int64_t>& by_row) {
    by_row.resize(static_cast<size_t>(n_groups));
    for (int64_t g = 0; g < n_groups; ++g) by_row[g] = g;
    std::sort(by_row.begin(), by_row.end(), [starts](int64_t a, int64_t b) { return starts[a] < starts[b]; });
    int64_t next = 0;
    for (int64_t g : by_row) {
        const int64_t size = offsets[g + 1] - offsets[g];
        if (starts[g] != next || size <= 0) return false;
        next += size;
    }
    return next == n;
}

void fill_run_layout(const int64_t* starts, const int64_t* offsets, const std::vector<int64_t>& by_row,
                     int64_t n, int32_t* codes, int32_t* order) {
    const int64_t G = static_cast<int64_t>(by_row.size());
    std::vector<int64_t> row_starts(static_cast<size_t>(G)), row_of_group(static_cast<size_t>(G));
    std::vector<int32_t> code_of(static_cast<size_t>(G));
    for (int64_t r = 0; r < G; ++r) {
        row_starts[r] = starts[by_row[r]];
        code_of[r] = static_cast<int32_t>(by_row[r]);
        row_of_group[by_row[r]] = r;
    }
    fill_runs(row_starts.data(), code_of.data(), row_of_group.data(), offsets, G, n, codes, order);
}

void csr_from_codes(const int32_t* codes, int64_t n, int64_t n_groups, int32_t* order,
                    int64_t* offsets) {
    std::fill(offsets, offsets + n_groups + 1, 0);
    if (n == 0) return;
    // A negative code, taken as unsigned, lies past the last bucket as a code too large does.
    const auto bucket_of = [codes](int64_t i) { return static_cast<int64_t>(static_cast<uint32_t>(codes[i])); };
    std::vector<int64_t> starts;
    if (!stable_scatter_rows(n, n_groups, n_scatter_blocks(n, n_groups), bucket_of, order, starts))
        throw std::out_of_range("grouping: a group code is out of range");
    std::copy(starts.begin(), starts.end(), offsets);
}

bool check_group_offsets(const int64_t* off, int64_t n_groups, int64_t n, const char* what) {
    if (n_groups < 0 || off[0] != 0 || off[n_groups] != n)
        throw std::invalid_argument(std::string(what) + ": must run from 0 to the row count");
    std::atomic<bool> decreasing{false}, one_row_each{n_groups == n};
    parallel_for(0, n_groups, [&](int64_t g0, int64_t g1) {
        // No early exit: the loop vectorises.
        bool down = false, unit = true;
        for (int64_t g = g0; g < g1; ++g) {
            const int64_t size = off[g + 1] - off[g];
            down |= size < 0;
            unit &= size == 1;
        }
        if (down) decreasing = true;
        if (!unit) one_row_each = false;
    }, 1 << 16);
    if (decreasing) throw std::invalid_argument(std::string(what) + ": must not decrease");
    return one_row_each;
}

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
                    std::memcpy(out + p, from, static_cast<size_t>(end - p) * sizeof(int64_t));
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

namespace {

// Bits of a time that sort as the time does (-0.0 taken as 0.0, so the zeros tie).
inline uint64_t time_bits(double v) {
    if (v == 0) v = 0.0;
    uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return (u >> 63) ? ~u : (u | (uint64_t(1) << 63));
}
inline uint64_t time_bits(int64_t v) { return static_cast<uint64_t>(v) ^ (uint64_t(1) << 63); }

// Sorts m rows (r_of) stably by their keys (k_of), least kmin, on the bits above `low`
// in which they differ (span: (kmax - kmin) >> low, at least 1), in digits of at most 8
// bits for short groups and 11 for long ones, through k_to/r_to. Returns where the rows
// ended; with keep_keys the keys in the same order are in the other returned array, else
// the last digit moves the rows alone.
template <class K>
std::pair<K*, int32_t*> radix_rows(K* k_of, int32_t* r_of, K* k_to, int32_t* r_to, int64_t m, K kmin, int low,
                                   uint64_t span, std::vector<uint32_t>& count, bool keep_keys) {
    const int bits = 64 - __builtin_clzll(span);
    const int max_digit = m < 256 ? 8 : 11;
    const int n_digits = (bits + max_digit - 1) / max_digit;
    const int digit = (bits + n_digits - 1) / n_digits;
    const uint64_t mask = (uint64_t(1) << digit) - 1;
    count.resize(mask + 2);
    uint32_t* c = count.data();
    for (int d = 0; d < n_digits; ++d) {
        const int shift = low + d * digit;
        const auto dig = [kmin, shift, mask](K v) {
            return ((static_cast<uint64_t>(v) - static_cast<uint64_t>(kmin)) >> shift) & mask;
        };
        std::fill(c, c + mask + 2, 0u);
        for (int64_t j = 0; j < m; ++j) ++c[dig(k_of[j]) + 1];
        for (uint64_t b = 0; b <= mask; ++b) c[b + 1] += c[b];
        if (keep_keys || d + 1 < n_digits) {
            for (int64_t j = 0; j < m; ++j) {
                const uint32_t to = c[dig(k_of[j])]++;
                k_to[to] = k_of[j];
                r_to[to] = r_of[j];
            }
            std::swap(k_of, k_to);
        } else {
            for (int64_t j = 0; j < m; ++j) r_to[c[dig(k_of[j])]++] = r_of[j];
        }
        std::swap(r_of, r_to);
    }
    return {k_of, r_of};
}

// same_times[g] for the groups g that begin the pieces of a sort, each against the group
// before through the order written (out): set where both have as many rows, at least
// 2, and same(ra, rb) holds for the rows at each place (both with a time, the same).
template <class Same>
void link_piece_firsts(const std::vector<int64_t>& firsts, const int64_t* offsets, const int64_t* out,
                       uint8_t* same_times, const Same& same) {
    parallel_for(0, static_cast<int64_t>(firsts.size()), [&](int64_t i0, int64_t i1) {
        for (int64_t i = i0; i < i1; ++i) {
            const int64_t g = firsts[i];
            const int64_t a = offsets[g - 1], b = offsets[g], len = offsets[g + 1] - b;
            if (len < 2 || b - a != len) continue;
            int64_t differ = 0;
            for (int64_t j = 0; j < len; ++j)
                differ += !same(static_cast<int32_t>(out[a + j]), static_cast<int32_t>(out[b + j]));
            same_times[g] = differ == 0;
        }
    }, 1);
}

// Rows of each group sorted by time, stable, rows without a time last. Each group's
// rows with a time and their keys are gathered once into buffers that stay in cache; a
// group already in time order is written out as it is, one whose keys span a range
// not much wider than its rows takes one counting pass over that range, any other LSD
// radix passes over the bits in which its keys differ; the last pass writes the result.
// fetch(row) asks for a row's time ahead of its use: the gather through the order
// jumps around the column, and the misses overlap only when asked for early.
//
// same_times (null: not wanted): see sort_by_time. Each piece compares the sorted keys
// of each group with those of the group before, kept from the step before; the first
// group of a piece is compared afterwards, through the order written.
template <class Has, class Key, class Fetch>
void sort_groups_by_time(const int32_t* order, const int64_t* offsets, int64_t n_groups, int64_t n, int64_t* out,
                         Has has, Key key, Fetch fetch, uint8_t* same_times = nullptr) {
    std::atomic<bool> bad{false};
    std::vector<int64_t> firsts;  // the first groups of the pieces
    std::mutex firsts_mutex;
    parallel_for(0, n_groups, [&](int64_t g0, int64_t g1) {
        if (same_times && g0 > 0) {
            std::lock_guard<std::mutex> lock(firsts_mutex);
            firsts.push_back(g0);
        }
        std::vector<uint64_t> sorted_keys, prev_keys;
        bool prev_whole = false;  // the group before (in this piece) has a time on every row
        // Times are asked for ahead across the groups of the piece, so each group's
        // first rows are on their way too.
        const int64_t ahead_end = std::min(n, std::max<int64_t>(0, offsets[g1]));
        std::vector<uint64_t> keys, keys_tmp;
        std::vector<int32_t> rows, rows_tmp;
        std::vector<uint32_t> count;
        for (int64_t g = g0; g < g1; ++g) {
            const int64_t lo = offsets[g], hi = offsets[g + 1];
            if (lo < 0 || hi < lo || hi > n) {
                bad = true;
                return;
            }
            const size_t size = static_cast<size_t>(hi - lo);
            if (keys.size() < size) {
                keys.resize(size);
                rows.resize(size);
            }
            uint64_t* k_of = keys.data();
            int32_t* r_of = rows.data();
            int64_t m = 0;
            uint64_t prev = 0, kmin = ~uint64_t(0), kmax = 0, k_and = ~uint64_t(0), k_or = 0;
            bool down = false;
            constexpr int64_t kAhead = 32;
            for (int64_t p = lo; p < hi; ++p) {
                if (p + kAhead < ahead_end) {
                    const int32_t ahead = order[p + kAhead];
                    if (ahead >= 0 && ahead < n) fetch(ahead);
                }
                const int32_t r = order[p];
                if (r < 0 || r >= n) {
                    bad = true;
                    return;
                }
                if (!has(r)) continue;
                const uint64_t k = key(r);
                down |= k < prev;
                prev = k;
                kmin = std::min(kmin, k);
                kmax = std::max(kmax, k);
                k_and &= k;
                k_or |= k;
                k_of[m] = k;
                r_of[m++] = r;
            }
            int64_t* dst = out + lo;
            if (!down) {
                for (int64_t j = 0; j < m; ++j) dst[j] = r_of[j];
            } else {
                // (k - kmin) >> low: the low bits in which no two keys differ are dropped.
                const int low = (k_and ^ k_or) ? __builtin_ctzll(k_and ^ k_or) : 0;
                const uint64_t span = (kmax - kmin) >> low;
                if (span < static_cast<uint64_t>(2 * m + 1024)) {
                    count.assign(span + 2, 0);
                    uint32_t* c = count.data();
                    for (int64_t j = 0; j < m; ++j) ++c[((k_of[j] - kmin) >> low) + 1];
                    for (uint64_t d = 0; d <= span; ++d) c[d + 1] += c[d];
                    // Sorted in a buffer that stays in the cache, then written out in row
                    // order: stores spread over the output would each read their line first.
                    if (rows_tmp.size() < size) rows_tmp.resize(size);
                    int32_t* sorted = rows_tmp.data();
                    for (int64_t j = 0; j < m; ++j) sorted[c[(k_of[j] - kmin) >> low]++] = r_of[j];
                    for (int64_t j = 0; j < m; ++j) dst[j] = sorted[j];
                } else {
                    if (keys_tmp.size() < size) {
                        keys_tmp.resize(size);
                        rows_tmp.resize(size);
                    }
                    const int32_t* sorted =
                        radix_rows(k_of, r_of, keys_tmp.data(), rows_tmp.data(), m, kmin, low, span, count, false)
                            .second;
                    for (int64_t j = 0; j < m; ++j) dst[j] = sorted[j];
                }
            }
            if (m < hi - lo) {
                int64_t w = m;
                for (int64_t p = lo; p < hi; ++p)
                    if (!has(order[p])) dst[w++] = order[p];
            }
            if (same_times) {
                const bool whole = m == hi - lo && m >= 2;
                if (whole) {
                    // The keys in time order (the rows just read are still in the cache).
                    sorted_keys.resize(m);
                    for (int64_t j = 0; j < m; ++j) sorted_keys[j] = key(static_cast<int32_t>(dst[j]));
                    if (g > g0 && prev_whole && static_cast<int64_t>(prev_keys.size()) == m)
                        same_times[g] = std::equal(sorted_keys.begin(), sorted_keys.end(), prev_keys.begin());
                    std::swap(sorted_keys, prev_keys);
                }
                prev_whole = whole;
            }
        }
    }, 64);
    if (bad) throw std::out_of_range("sort_by_time: order or offsets out of range");
    if (!same_times) return;
    link_piece_firsts(firsts, offsets, out, same_times, [&](int32_t ra, int32_t rb) {
        return has(ra) && has(rb) && key(ra) == key(rb);
    });
}

// Keys of the times narrowed to the span the table's times take: key = time - least time
// as K, K's largest value for a row without a time (it sorts last). Every row's key
// sits in one array of 2 to 8 bytes a row, in huge pages where it is large: the gather
// through the order then reads fewer lines and misses the page tables far less often
// than reads of the column itself.
template <class K>
struct KeyImage {
    static constexpr K kNone = std::numeric_limits<K>::max();
    explicit KeyImage(int64_t n) {
        const size_t bytes = static_cast<size_t>(std::max<int64_t>(n, 1)) * sizeof(K);
        if (bytes >= (size_t{4} << 20)) {
            block = std::make_unique<ScratchBuffer>(static_cast<int64_t>(bytes));
            data = block->as<K>();
        } else {
            small.resize(static_cast<size_t>(std::max<int64_t>(n, 1)));
            data = small.data();
        }
    }
    K* data = nullptr;
    std::unique_ptr<ScratchBuffer> block;
    std::vector<K> small;
};

// Least and largest bits(i) over the rows with a time (has(i)); any: some row has one.
struct TimeSpan {
    uint64_t lo = ~uint64_t(0), hi = 0;
    bool any = false;
};

// Rows of each group sorted by their keys, stable (see KeyImage: rows without a time
// last, in the order's order). The groups are cut into pieces of about equal rows. In
// each group the keys are gathered through the order into a buffer that stays in the
// cache; keys already in order leave the group as it is, keys that are the whole range
// kmin .. kmin + m - 1 once each go straight to their places, keys over a range not
// much wider than the group take one counting pass, any other LSD radix passes.
// same_times: as sort_by_time sets it, from the sorted keys of each group and those of
// the group before (the first group of a piece is compared afterwards, through the
// order written).
template <class K>
void sort_groups_by_key(const int32_t* order, const int64_t* offsets, int64_t n_groups, int64_t n, int64_t* out,
                        const K* key, uint8_t* same_times) {
    constexpr K kNone = KeyImage<K>::kNone;
    const uint64_t n_rows = static_cast<uint64_t>(n);
    std::atomic<bool> bad{false};
    std::vector<int64_t> firsts;  // the first groups of the pieces
    std::mutex firsts_mutex;
    parallel_for(0, std::max<int64_t>(n, 1), [&](int64_t p0, int64_t p1) {
        // The groups that start in [p0, p1); the last piece also takes empty groups at n.
        const int64_t g0 = std::lower_bound(offsets, offsets + n_groups, p0) - offsets;
        const int64_t g1 = p1 >= n ? n_groups : std::lower_bound(offsets, offsets + n_groups, p1) - offsets;
        if (g0 >= g1) return;
        if (same_times && g0 > 0) {
            std::lock_guard<std::mutex> lock(firsts_mutex);
            firsts.push_back(g0);
        }
        const K* const img = key;
        const int64_t ahead_end = offsets[g1];
        std::vector<K> keys, keys_radix, keys_tmp, sorted_keys, prev_keys;
        std::vector<int32_t> rows, rows_tmp;
        std::vector<uint32_t> count;
        bool prev_whole = false;
        for (int64_t g = g0; g < g1; ++g) {
            const int64_t lo = offsets[g], m = offsets[g + 1] - lo;
            const size_t size = static_cast<size_t>(m);
            if (keys.size() < size) {
                keys.resize(size);
                rows_tmp.resize(size);
            }
            const int32_t* o = order + lo;
            K* k = keys.data();
            // The gather waits on memory: the least and largest keys (a row without a
            // time left out of the largest, kall takes it) and whether some key falls
            // are kept on the way at no cost. Rows are asked for ahead of their use,
            // across the groups of the piece.
            K kmin = kNone, kmax = 0, kall = 0, prev = 0;
            bool down = false;
            constexpr int64_t kAhead = 32;
            const int64_t m_ahead = std::max<int64_t>(std::min(m, ahead_end - lo - kAhead), 0);
            const auto take = [&](int64_t j) {
                const uint32_t r = static_cast<uint32_t>(o[j]);
                if (r >= n_rows) return false;
                const K v = img[r];
                k[j] = v;
                kmin = v < kmin ? v : kmin;
                kall = v > kall ? v : kall;
                kmax = (v > kmax) & (v != kNone) ? v : kmax;
                down |= v < prev;
                prev = v;
                return true;
            };
            int64_t j = 0;
            for (; j < m_ahead; ++j) {
                const uint32_t a = static_cast<uint32_t>(o[j + kAhead]);
                __builtin_prefetch(img + (a < n_rows ? a : 0));
                if (!take(j)) break;
            }
            for (; j < m; ++j)
                if (!take(j)) break;
            if (j < m) {
                bad = true;
                return;
            }
            const bool any_none = kall == kNone;
            int64_t* dst = out + lo;
            const K* sorted = k;  // the keys in the order written out (groups with a time on every row)
            const uint64_t span = static_cast<uint64_t>(kmax) - static_cast<uint64_t>(kmin);
            bool placed = !down;
            if (!down) {
                for (j = 0; j < m; ++j) dst[j] = o[j];
            } else if (!any_none && span + 1 == static_cast<uint64_t>(m)) {
                // Each key of the range at most once (then exactly once): its row's place.
                std::fill(dst, dst + m, int64_t(-1));
                bool twice = false;
                for (j = 0; j < m; ++j) {
                    int64_t& s = dst[k[j] - kmin];
                    twice |= s >= 0;
                    s = o[j];
                }
                if (!twice) {
                    if (same_times) {
                        if (sorted_keys.size() < size) sorted_keys.resize(size);
                        for (j = 0; j < m; ++j) sorted_keys[j] = static_cast<K>(kmin + j);
                        sorted = sorted_keys.data();
                    }
                    placed = true;
                }
            }
            if (!placed && span < static_cast<uint64_t>(2 * m + 1024)) {
                // Bucket d = key - kmin, the rows without a time in bucket span + 1.
                const uint64_t none = span + 1;
                const auto bucket = [kmin, none](K v) {
                    const uint64_t d = static_cast<uint64_t>(v) - static_cast<uint64_t>(kmin);
                    return d > none ? none : d;
                };
                count.assign(span + 3, 0);
                uint32_t* c = count.data();
                for (j = 0; j < m; ++j) ++c[bucket(k[j]) + 1];
                for (uint64_t d = 0; d <= none; ++d) c[d + 1] += c[d];
                // Placed in a buffer that stays in the cache, then written out in order:
                // stores spread over the output would each read their line first.
                int32_t* s = rows_tmp.data();
                for (j = 0; j < m; ++j) {
                    s[c[bucket(k[j])]++] = o[j];
                }
                for (j = 0; j < m; ++j) dst[j] = s[j];
                if (same_times && !any_none) {
                    // c[d] now ends bucket d.
                    if (sorted_keys.size() < size) sorted_keys.resize(size);
                    uint32_t from = 0;
                    for (uint64_t d = 0; d <= span; ++d) {
                        std::fill(sorted_keys.begin() + from, sorted_keys.begin() + c[d], static_cast<K>(kmin + d));
                        from = c[d];
                    }
                    sorted = sorted_keys.data();
                }
                placed = true;
            }
            if (!placed) {
                // The rows with a time, radix sorted on the bits in which their keys differ
                // (the low bits common to all dropped); the rest follow in the order's order.
                if (rows.size() < size) {
                    rows.resize(size);
                    keys_tmp.resize(size);
                    keys_radix.resize(size);
                }
                int32_t* r_of = rows.data();
                K* k_of = keys_radix.data();
                int64_t mt = 0;
                uint64_t k_and = ~uint64_t(0), k_or = 0;
                for (j = 0; j < m; ++j) {
                    if (k[j] == kNone) continue;
                    const uint64_t d = static_cast<uint64_t>(k[j]) - static_cast<uint64_t>(kmin);
                    k_and &= d;
                    k_or |= d;
                    k_of[mt] = k[j];
                    r_of[mt++] = o[j];
                }
                const int low = (k_and ^ k_or) ? __builtin_ctzll(k_and ^ k_or) : 0;
                std::tie(k_of, r_of) = radix_rows(k_of, r_of, keys_tmp.data(), rows_tmp.data(), mt, kmin, low,
                                                  (span >> low) | 1, count, true);
                for (j = 0; j < mt; ++j) dst[j] = r_of[j];
                for (int64_t w = mt, i = 0; w < m; ++i)
                    if (k[i] == kNone) dst[w++] = o[i];
                sorted = k_of;
            }
            if (same_times) {
                const bool whole = !any_none && m >= 2;
                if (whole) {
                    if (g > g0 && prev_whole && static_cast<int64_t>(prev_keys.size()) == m)
                        same_times[g] = std::equal(sorted, sorted + m, prev_keys.begin());
                    prev_keys.assign(sorted, sorted + m);
                }
                prev_whole = whole;
            }
        }
    }, int64_t(1) << 15);
    if (bad) throw std::out_of_range("sort_by_time: order or offsets out of range");
    if (!same_times) return;
    link_piece_firsts(firsts, offsets, out, same_times,
                      [key](int32_t ra, int32_t rb) { return key[ra] != kNone && key[ra] == key[rb]; });
}

// Sorts the groups through a KeyImage of the times where their span allows one (bits(i):
// row i's time as bits that sort as it does, read where has(i); s: their range).
// False, nothing written, where it does not: keys of 8 bytes, as wide as the times,
// gain nothing on the times read where they are.
template <class Has, class Bits>
bool sort_groups_by_image(const int32_t* order, const int64_t* offsets, int64_t n_groups, int64_t n, int64_t* out,
                          const Has& has, const Bits& bits, const TimeSpan& s, uint8_t* same_times) {
    const uint64_t span = s.any ? s.hi - s.lo : 0;
    const auto run = [&](auto zero) {
        using K = decltype(zero);
        KeyImage<K> image(n);
        K* img = image.data;
        const uint64_t lo = s.lo;
        parallel_for(0, n, [&](int64_t i0, int64_t i1) {
            for (int64_t i = i0; i < i1; ++i) img[i] = has(i) ? static_cast<K>(bits(i) - lo) : KeyImage<K>::kNone;
        }, int64_t(1) << 16);
        sort_groups_by_key(order, offsets, n_groups, n, out, img, same_times);
    };
    if (span < 0xFFFFu) run(uint16_t{0});
    else if (span < 0xFFFFFFFFu) run(uint32_t{0});
    else return false;
    return true;
}

// img[i] = t[i] - base in 16 bits (no time: 0xFFFF) over [i0, i1); whether every time
// there lies in [low, high]. Apart from the lambda, so that the loop sees its bounds as
// values and vectorises.
template <class I, class Has>
bool keys_near_first(const I* t, const Has& has, uint16_t* img, int64_t i0, int64_t i1, I low, I high,
                     uint16_t base) {
    unsigned ok = 1;
    for (int64_t i = i0; i < i1; ++i) {
        const I v = t[i];
        const bool h = has(i);
        img[i] = h ? static_cast<uint16_t>(static_cast<uint16_t>(v) - base) : uint16_t(0xFFFF);
        ok &= static_cast<unsigned>(!h) | (static_cast<unsigned>(v >= low) & static_cast<unsigned>(v <= high));
    }
    return ok != 0;
}

// sort_groups_by_key over 2-byte keys centred on the first time (row i0's): the image
// is written in one pass over the times, with no pass before it for their range, where
// every time lies within 32766 of that one; returns whether they did (when not, what
// was written is dropped).
template <class I, class Has>
bool sort_groups_near_first(const int32_t* order, const int64_t* offsets, int64_t n_groups, int64_t n, int64_t* out,
                            const I* t, const Has& has, int64_t i0, uint8_t* same_times) {
    using K = uint16_t;
    const I first = t[i0];
    // The bounds in I, clamped to its range: the loop compares in I, which vectorises.
    const I low = first < std::numeric_limits<I>::min() + 32768 ? std::numeric_limits<I>::min()
                                                                 : static_cast<I>(first - 32768);
    const I high = first > std::numeric_limits<I>::max() - 32766 ? std::numeric_limits<I>::max()
                                                                  : static_cast<I>(first + 32766);
    // key = time - first + 32768, whose low 16 bits need only those of the time.
    const K base = static_cast<K>(static_cast<K>(first) - 32768);
    KeyImage<K> image(n);
    K* img = image.data;
    std::atomic<bool> fits{true};
    parallel_for(0, n, [&](int64_t a, int64_t b) {
        // In steps, so that times too far apart stop the pass early.
        for (int64_t i0 = a; i0 < b && fits.load(std::memory_order_relaxed); i0 += 8192)
            if (!keys_near_first(t, has, img, i0, std::min(b, i0 + 8192), low, high, base)) fits = false;
    }, int64_t(1) << 16);
    if (!fits) return false;
    sort_groups_by_key(order, offsets, n_groups, n, out, static_cast<const K*>(img), same_times);
    return true;
}

// Whether the rows in row order already have non-decreasing times (no time counting as
// the largest; key(i) is read only where has(i)): then every group's rows, in the
// grouping's order, are in time order.
// Stops at the first row out of order, so rows in no order cost little.
template <class Has, class Key>
bool times_in_row_order(int64_t n, const Has& has, const Key& key) {
    std::atomic<bool> down{false};
    parallel_for(0, n, [&](int64_t lo, int64_t hi) {
        // Each row is compared with the one before it, read again rather than carried
        // over, and without branches: the loop vectorises.
        for (int64_t i0 = std::max<int64_t>(lo, 1); i0 < hi; i0 += 4096) {
            if (down) return;
            bool d = false;
            for (int64_t i = i0, i1 = std::min(hi, i0 + 4096); i < i1; ++i)
                d |= has(i) & (!has(i - 1) | (key(i) < key(i - 1)));
            if (d) {
                down = true;
                return;
            }
        }
    }, 1 << 16);
    return !down;
}

// out = order, widened; order entries are checked against the row count.
void copy_order(const int32_t* order, int64_t n, int64_t* out) {
    std::atomic<bool> bad{false};
    parallel_for(0, n, [&](int64_t lo, int64_t hi) {
        bool seen_bad = false;
        for (int64_t p = lo; p < hi; ++p) {
            const int32_t r = order[p];
            seen_bad |= r < 0 || r >= n;
            out[p] = r;
        }
        if (seen_bad) bad = true;
    });
    if (bad) throw std::out_of_range("sort_by_time: order or offsets out of range");
}

// The pass of period_times: down as times_in_row_order finds it, same_as_before(i):
// row i matches row i - 1. The flags are kept in 16-bit words of the piece's own (a
// byte store could alias the times and keep the loop from vectorising), over pieces
// of whole periods when the period is short (merged at the end), else over bands of
// positions, so that every piece reads the rows in long runs.
template <class Has, class Key, class Same>
bool period_time_pass(int64_t n, int64_t P, const Has& has, const Key& key, const Same& same_as_before,
                      uint8_t* same) {
    std::atomic<bool> down{false};
    // Rows [base + p0, base + p1) of every period from the first_period-th on, up to
    // end_period, into acc[p - p0].
    const auto scan = [&](int64_t first_period, int64_t end_period, int64_t p0, int64_t p1, uint16_t* acc) {
        for (int64_t d = first_period; d < end_period; ++d) {
            if (down.load(std::memory_order_relaxed)) return;
            const int64_t base = d * P, lo = std::max<int64_t>(base + p0, 1), hi = std::min(n, base + p1);
            uint16_t* s = acc - (base + p0);
            unsigned bad = 0;
            // No early exit inside a period: the loop vectorises.
            for (int64_t i = lo; i < hi; ++i) {
                bad |= static_cast<unsigned>(has(i) & (!has(i - 1) | (key(i) < key(i - 1))));
                s[i] &= static_cast<uint16_t>(same_as_before(i));
            }
            if (bad) {
                down = true;
                return;
            }
        }
    };
    const int64_t n_periods = (n + P - 1) / P;
    constexpr int64_t kBand = int64_t(1) << 14;
    if (P >= 2 * kBand) {
        parallel_for(0, P, [&](int64_t p0, int64_t p1) {
            std::vector<uint16_t> acc(static_cast<size_t>(p1 - p0), 1);
            scan(0, n_periods, p0, p1, acc.data());
            for (int64_t p = p0; p < p1; ++p) same[p] = static_cast<uint8_t>(acc[p - p0]);
        }, kBand);
    } else {
        std::fill(same, same + P, uint8_t(1));
        std::mutex merge;
        parallel_for(0, n_periods, [&](int64_t d0, int64_t d1) {
            std::vector<uint16_t> acc(static_cast<size_t>(P), 1);
            scan(d0, d1, 0, P, acc.data());
            std::lock_guard<std::mutex> lock(merge);
            for (int64_t p = 0; p < P; ++p) same[p] &= static_cast<uint8_t>(acc[p]);
        }, std::max<int64_t>(1, (int64_t(1) << 16) / P));
    }
    same[0] = 0;
    return !down;
}

// The span of int times over the rows with a time (valid null: every row), as time_bits.
template <class I>
TimeSpan int_span(const I* t, const uint8_t* valid, int64_t n) {
    const int64_t n_blocks = n_row_blocks(n);
    std::vector<I> los(n_blocks, std::numeric_limits<I>::max()), his(n_blocks, std::numeric_limits<I>::min());
    std::vector<uint8_t> anys(n_blocks, 0);
    for_each_block(n, n_blocks, [&](int64_t b, int64_t i0, int64_t i1) {
        I lo = std::numeric_limits<I>::max(), hi = std::numeric_limits<I>::min();
        bool any = false;
        if (valid) {
            for (int64_t i = i0; i < i1; ++i) {
                const bool v = valid[i] != 0;
                lo = v && t[i] < lo ? t[i] : lo;
                hi = v && t[i] > hi ? t[i] : hi;
                any |= v;
            }
        } else {
            for (int64_t i = i0; i < i1; ++i) {
                lo = t[i] < lo ? t[i] : lo;
                hi = t[i] > hi ? t[i] : hi;
            }
            any = i1 > i0;
        }
        los[b] = lo;
        his[b] = hi;
        anys[b] = any;
    });
    TimeSpan s;
    for (int64_t b = 0; b < n_blocks; ++b) {
        if (!anys[b]) continue;
        s.lo = std::min(s.lo, time_bits(static_cast<int64_t>(los[b])));
        s.hi = std::max(s.hi, time_bits(static_cast<int64_t>(his[b])));
        s.any = true;
    }
    return s;
}

// The span of float times over the rows with one (not NaN), and whether every time is a
// whole number of magnitude below 2^51 (such times order as their int64 values do).
struct DoubleSpan {
    double lo = 0, hi = 0;
    bool any = false, whole = true;
};

DoubleSpan double_span(const double* t, int64_t n) {
    const int64_t n_blocks = n_row_blocks(n);
    std::vector<DoubleSpan> spans(n_blocks);
    for_each_block(n, n_blocks, [&](int64_t b, int64_t i0, int64_t i1) {
        // (v + c) - c rounds v to a whole number when |v| < 2^51. NaN fails every
        // comparison, so it moves neither bound.
        constexpr double c = 0x1.8p52;
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        bool whole = true, any = false;
        for (int64_t i = i0; i < i1; ++i) {
            const double v = t[i];
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
            any |= v == v;
            whole &= (v != v) | ((std::fabs(v) < 0x1p51) & ((v + c) - c == v));
        }
        spans[b] = DoubleSpan{lo, hi, any, whole};
    });
    DoubleSpan s;
    for (int64_t b = 0; b < n_blocks; ++b) {
        s.whole &= spans[b].whole;
        if (!spans[b].any) continue;
        s.lo = s.any ? std::min(s.lo, spans[b].lo) : spans[b].lo;
        s.hi = s.any ? std::max(s.hi, spans[b].hi) : spans[b].hi;
        s.any = true;
    }
    return s;
}

}  // namespace

bool rows_in_time_order(const double* t, int64_t n) {
    return times_in_row_order(n, [t](int64_t i) { return t[i] == t[i]; }, [t](int64_t i) { return t[i]; });
}

template <class I>
bool rows_in_int_time_order(const I* t, const uint8_t* valid, int64_t n) {
    const auto time = [t](int64_t i) { return t[i]; };
    if (valid) return times_in_row_order(n, [valid](int64_t i) { return valid[i] != 0; }, time);
    return times_in_row_order(n, [](int64_t) { return true; }, time);
}
template bool rows_in_int_time_order(const int32_t*, const uint8_t*, int64_t);
template bool rows_in_int_time_order(const int64_t*, const uint8_t*, int64_t);

bool sort_by_time(const int32_t* order, const int64_t* offsets, int64_t n_groups,
                  const double* t, int64_t n, int64_t* out, uint8_t* same_times) {
    const auto has = [t](int64_t i) { return t[i] == t[i]; };
    // Times compared as they are first (NaN: no time).
    if (n > 0 && times_in_row_order(n, has, [t](int64_t i) { return t[i]; })) {
        copy_order(order, n, out);
        return false;
    }
    // Whole times order as their int64 values do, whose keys span far fewer values.
    const DoubleSpan d = double_span(t, n);
    TimeSpan s;
    s.any = d.any;
    const auto has_row = [t](int32_t r) { return t[r] == t[r]; };
    const auto fetch = [t](int32_t r) { __builtin_prefetch(t + r); };
    if (d.whole) {
        const auto bits = [t](int64_t i) { return time_bits(static_cast<int64_t>(t[i])); };
        if (d.any) s.lo = time_bits(static_cast<int64_t>(d.lo)), s.hi = time_bits(static_cast<int64_t>(d.hi));
        if (!sort_groups_by_image(order, offsets, n_groups, n, out, has, bits, s, same_times))
            sort_groups_by_time(order, offsets, n_groups, n, out, has_row,
                                [t](int32_t r) { return time_bits(static_cast<int64_t>(t[r])); }, fetch, same_times);
    } else {
        const auto bits = [t](int64_t i) { return time_bits(t[i]); };
        if (d.any) s.lo = time_bits(d.lo), s.hi = time_bits(d.hi);
        if (!sort_groups_by_image(order, offsets, n_groups, n, out, has, bits, s, same_times))
            sort_groups_by_time(order, offsets, n_groups, n, out, has_row, [t](int32_t r) { return time_bits(t[r]); },
                                fetch, same_times);
    }
    return same_times != nullptr;
}

template <class I>
bool sort_by_int_time(const int32_t* order, const int64_t* offsets, int64_t n_groups, const I* t,
                      const uint8_t* valid, int64_t n, int64_t* out, uint8_t* same_times) {
    // The row-order check compares the times in their own type, which vectorises.
    const auto time = [t](int64_t i) { return t[i]; };
    const auto sort = [&](const auto& has, const auto& fetch) {
        if (n > 0 && times_in_row_order(n, has, time)) {
            copy_order(order, n, out);
            return false;
        }
        int64_t i0 = 0;
        while (i0 < n && !has(i0)) ++i0;
        if (i0 < n && sort_groups_near_first(order, offsets, n_groups, n, out, t, has, i0, same_times)) return true;
        const auto bits = [t](int64_t i) { return time_bits(static_cast<int64_t>(t[i])); };
        if (sort_groups_by_image(order, offsets, n_groups, n, out, has, bits, int_span(t, valid, n), same_times))
            return true;
        sort_groups_by_time(order, offsets, n_groups, n, out, [&has](int32_t r) { return has(r); },
                            [t](int32_t r) { return time_bits(static_cast<int64_t>(t[r])); }, fetch, same_times);
        return true;
    };
    const bool sorted = valid ? sort([valid](int64_t i) { return valid[i] != 0; },
                                     [t, valid](int32_t r) {
                                         __builtin_prefetch(t + r);
                                         __builtin_prefetch(valid + r);
                                     })
                              : sort([](int64_t) { return true; }, [t](int32_t r) { __builtin_prefetch(t + r); });
    return sorted && same_times != nullptr;
}
template bool sort_by_int_time(const int32_t*, const int64_t*, int64_t, const int32_t*, const uint8_t*, int64_t,
                               int64_t*, uint8_t*);

bool period_times(const double* t, int64_t n, int64_t P, uint8_t* same) {
    return period_time_pass(
        n, P, [t](int64_t i) { return t[i] == t[i]; }, [t](int64_t i) { return t[i]; },
        [t](int64_t i) { return t[i] == t[i - 1]; }, same);
}

template <class I>
bool period_int_times(const I* t, const uint8_t* valid, int64_t n, int64_t P, uint8_t* same) {
    const auto time = [t](int64_t i) { return t[i]; };
    if (valid)
        return period_time_pass(
            n, P, [valid](int64_t i) { return valid[i] != 0; }, time,
            [t, valid](int64_t i) { return (t[i] == t[i - 1]) & ((valid[i] != 0) == (valid[i - 1] != 0)); }, same);
    return period_time_pass(
        n, P, [](int64_t) { return true; }, time, [t](int64_t i) { return t[i] == t[i - 1]; }, same);
}
template bool period_int_times(const int32_t*, const uint8_t*, int64_t, int64_t, uint8_t*);
template bool period_int_times(const int64_t*, const uint8_t*, int64_t, int64_t, uint8_t*);

bool runs_lie_in_rows(const int64_t* starts, const int64_t* offsets, int64_t n_groups, int64_t n) {
    for (int64_t g = 0; g < n_groups; ++g) {
        const int64_t len = offsets[g + 1] - offsets[g];
        if (starts[g] < 0 || len < 0 || starts[g] > n - len) return false;
    }
    return true;
}

template <class T>
bool runs_in_time_order(const int64_t* starts, const int64_t* offsets, int64_t n_groups, const T* t, int64_t n,
                        int64_t* out, uint8_t* same_times) {
    if (!runs_lie_in_rows(starts, offsets, n_groups, n))
        throw std::invalid_argument("time_order_runs: starts: every run must lie in the rows");
    std::atomic<bool> falls{false};
    parallel_for(0, n_groups, [&](int64_t g0, int64_t g1) {
        for (int64_t g = g0; g < g1 && !falls.load(std::memory_order_relaxed); ++g) {
            const int64_t lo = starts[g], len = offsets[g + 1] - offsets[g];
            const T* tg = t + lo;
            int64_t* dst = out + offsets[g];
            // No early exit within a run: the loop vectorises (a NaN fails t == t).
            bool bad = len > 0 && !(tg[0] == tg[0]);
            for (int64_t j = 1; j < len; ++j) bad |= !(tg[j] >= tg[j - 1]) | !(tg[j] == tg[j]);
            stream_steps(dst, len, lo, 1);
            if (bad) {
                falls = true;
                break;
            }
            if (same_times && g > 0 && len >= 2 && offsets[g] - offsets[g - 1] == len) {
                // -0.0 and 0.0 tie, as the sort's keys take them.
                const T* prev = t + starts[g - 1];
                bool differ = false;
                for (int64_t j = 0; j < len; ++j) differ |= !(tg[j] == prev[j]);
                same_times[g] = !differ;
            }
        }
        detail::end_line_writes();
    }, 64);
    return !falls;
}
template bool runs_in_time_order(const int64_t*, const int64_t*, int64_t, const double*, int64_t, int64_t*, uint8_t*);
template bool runs_in_time_order(const int64_t*, const int64_t*, int64_t, const int32_t*, int64_t, int64_t*, uint8_t*);
template bool runs_in_time_order(const int64_t*, const int64_t*, int64_t, const int64_t*, int64_t, int64_t*, uint8_t*);

std::vector<int64_t> period_grid_runs(const int64_t* first, const int64_t* offsets, int64_t P, const uint8_t* same,
                                      int64_t max_len, int64_t min_lanes) {
    const auto link = [&](int64_t g) {
        const int64_t len = offsets[g + 1] - offsets[g];
        return len >= 1 && len <= max_len && offsets[g] - offsets[g - 1] == len && first[g] == first[g - 1] + 1 &&
               same[first[g]];
    };
    std::vector<int64_t> runs;
    for (int64_t g = 0; g < P;) {
        int64_t e = g + 1;
        while (e < P && link(e)) ++e;
        if (e - g >= min_lanes) {
            runs.push_back(g);
            runs.push_back(e);
        }
        g = e;
    }
    return runs;
}
template bool sort_by_int_time(const int32_t*, const int64_t*, int64_t, const int64_t*, const uint8_t*, int64_t,
                               int64_t*, uint8_t*);

}  // namespace kestrova
