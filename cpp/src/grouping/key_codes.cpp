// The grouping of a key column (grouping.hpp): per-row group codes in ascending key
// order (nulls last), the rows sorted by group and the group offsets, by whichever
// pass the keys allow (sorted, periodic, runs, a narrow range, hashing, radix); the
// groups that are each one run of rows; and the CSR layout from given codes.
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

}  // namespace kestrova
