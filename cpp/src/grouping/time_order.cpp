// The time order of each group's rows for the rolling windows (grouping.hpp): the sorts
// by time within groups, the checks that rows, runs or periods already come in time
// order, and the grid runs of a period layout.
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
#include "stream_steps.hpp"

namespace kestrova {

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
