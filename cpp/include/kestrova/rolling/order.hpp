// Order statistics of windows whose two ends only move forward: the structures behind
// the rolling minimum, maximum, median and rank.
//
// Windows are ranges [lo, hi) of positions into one contiguous array of values, in the
// order the windows pass over them; NaN values are in no window. Both ends advance
// monotonically, but by any amount at a time (time windows: rows tied in time enter and
// leave together, and the number of rows in a window varies).
//
// - WindowExtreme: minimum or maximum, amortised O(1) per row (two stacks).
// - OrderWindow: the k-th smallest value and counts below/equal to a value. A narrow
//   window keeps its values sorted in one small buffer (a step moves a few dozen
//   doubles, cheaper than any tree), or, when only counts are asked, is counted where it
//   lies in one vector pass; once a window grows past a few hundred rows it switches to
//   a Fenwick tree over the ranks of the values of the whole range. Every step is thus
//   bounded by a constant or by O(log n): no input costs more than O(n log n).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrova {
namespace rolling {

// ---------------------------------------------------------------------------------
// Minimum or maximum of a window, as two stacks: the rows [lo, mid) keep the extreme of
// each suffix up to mid (built backwards once lo passes mid, each row once), the rows
// [mid, hi) one running extreme. Among equal values the newest stands, signed zeros
// included; NaN is skipped, and a window of NaN only gives NaN.
template <bool IsMax>
class WindowExtreme {
public:
    explicit WindowExtreme(const double* x) : x_(x) {}

    // The newer value b against the older a; NaN loses. Written as selects so that it
    // compiles to min/max instructions and masks, without jumps on random data.
    static double pick(double a, double b) {
        const double m = IsMax ? (a > b ? a : b) : (a < b ? a : b);  // b when a is NaN or equal
        return b != b ? a : m;
    }

    // A new run of positions [b, e): the windows ahead lie inside it.
    void begin(int64_t b, int64_t e) {
        if (static_cast<int64_t>(suffix_.size()) < e - b) suffix_.resize(e - b);
        base_ = lo_ = mid_ = hi_ = b;
        back_ = kNaN;
    }

    // Moves the window to [lo, hi) (lo and hi never below the previous ones).
    void move_to(int64_t lo, int64_t hi) {
        if (hi_ < lo) hi_ = lo;  // rows that came and left unseen (the rebuild below drops them)
        for (int64_t p = hi_; p < hi; ++p) back_ = pick(back_, x_[p]);
        hi_ = hi;
        lo_ = lo;
        if (lo_ < mid_) return;
        double run = kNaN;
        double* suffix = suffix_.data();  // by position - base_ (empty for an empty run)
        for (int64_t p = hi_ - 1; p >= lo_; --p) {
            run = pick(x_[p], run);
            suffix[p - base_] = run;
        }
        mid_ = hi_;
        back_ = kNaN;
    }

    double value() const { return lo_ < mid_ ? pick(suffix_[lo_ - base_], back_) : back_; }

private:
    static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    const double* x_;
    std::vector<double> suffix_;  // by position - base
    int64_t base_ = 0, lo_ = 0, mid_ = 0, hi_ = 0;
    double back_ = kNaN;  // extreme of [mid, hi)
};

// ---------------------------------------------------------------------------------
// Searches over n ascending doubles, branch-free: the comparisons of a window of random
// values are unpredictable, and a conditional move costs less than a missed jump.

// First index whose value is not below v (n when none).
inline int64_t lower_index(const double* a, int64_t n, double v) {
    if (n <= 0) return 0;
    const double* p = a;
    while (n > 1) {
        const int64_t half = n / 2;
        p += half & -static_cast<int64_t>(p[half - 1] < v);  // no jump
        n -= half;
    }
    return (p - a) + (*p < v);
}

// First index whose value is above v (n when none).
inline int64_t upper_index(const double* a, int64_t n, double v) {
    if (n <= 0) return 0;
    const double* p = a;
    while (n > 1) {
        const int64_t half = n / 2;
        p += half & -static_cast<int64_t>(p[half - 1] <= v);
        n -= half;
    }
    return (p - a) + (*p <= v);
}

// Values of the n ascending doubles below u and below v, counted in one pass (no
// dependent loads, unlike a search).
inline void count_below(const double* a, int64_t n, double u, double v, int64_t& below_u, int64_t& below_v) {
    int64_t k = 0, cu = 0, cv = 0;
#if defined(__SSE2__)
    const __m128d wu = _mm_set1_pd(u), wv = _mm_set1_pd(v);
    __m128i su0 = _mm_setzero_si128(), sv0 = su0, su1 = su0, sv1 = su0;
    for (; k + 4 <= n; k += 4) {  // a true lane is all ones: subtracting it counts one
        const __m128d x0 = _mm_loadu_pd(a + k), x1 = _mm_loadu_pd(a + k + 2);
        su0 = _mm_sub_epi64(su0, _mm_castpd_si128(_mm_cmplt_pd(x0, wu)));
        sv0 = _mm_sub_epi64(sv0, _mm_castpd_si128(_mm_cmplt_pd(x0, wv)));
        su1 = _mm_sub_epi64(su1, _mm_castpd_si128(_mm_cmplt_pd(x1, wu)));
        sv1 = _mm_sub_epi64(sv1, _mm_castpd_si128(_mm_cmplt_pd(x1, wv)));
    }
    int64_t lanes[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi64(su0, su1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes + 2), _mm_add_epi64(sv0, sv1));
    cu = lanes[0] + lanes[1];
    cv = lanes[2] + lanes[3];
#endif
    for (; k < n; ++k) {
        cu += a[k] < u;
        cv += a[k] < v;
    }
    below_u = cu;
    below_v = cv;
}

// Values of a[0..n) below v and equal to v (NaN counts as neither), in one pass.
inline void count_below_equal(const double* a, int64_t n, double v, int64_t& below, int64_t& equal) {
    int64_t k = 0, cb = 0, ce = 0;
#if defined(__SSE2__)
    const __m128d w = _mm_set1_pd(v);
    __m128i sb0 = _mm_setzero_si128(), se0 = sb0, sb1 = sb0, se1 = sb0;
    for (; k + 4 <= n; k += 4) {
        const __m128d x0 = _mm_loadu_pd(a + k), x1 = _mm_loadu_pd(a + k + 2);
        sb0 = _mm_sub_epi64(sb0, _mm_castpd_si128(_mm_cmplt_pd(x0, w)));
        se0 = _mm_sub_epi64(se0, _mm_castpd_si128(_mm_cmpeq_pd(x0, w)));
        sb1 = _mm_sub_epi64(sb1, _mm_castpd_si128(_mm_cmplt_pd(x1, w)));
        se1 = _mm_sub_epi64(se1, _mm_castpd_si128(_mm_cmpeq_pd(x1, w)));
    }
    int64_t lanes[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi64(sb0, sb1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes + 2), _mm_add_epi64(se0, se1));
    cb = lanes[0] + lanes[1];
    ce = lanes[2] + lanes[3];
#endif
    for (; k < n; ++k) {
        cb += a[k] < v;
        ce += a[k] == v;
    }
    below = cb;
    equal = ce;
}

// The values of a window in ascending order, in one buffer (no NaN).
class SortedValues {
public:
    static constexpr int64_t kCountUpTo = 64;
    void reserve(int64_t n) {
        if (static_cast<int64_t>(v_.size()) < n) v_.resize(n);
    }
    void clear() { n_ = 0; }
    int64_t size() const { return n_; }
    double at(int64_t k) const { return v_[k]; }
    int64_t below(double x) const { return lower_index(v_.data(), n_, x); }
    int64_t not_above(double x) const { return upper_index(v_.data(), n_, x); }

    void insert(double x) {
        double* a = v_.data();
        const int64_t j = lower_index(a, n_, x);
        std::memmove(a + j + 1, a + j, (n_ - j) * sizeof(double));
        a[j] = x;
        ++n_;
    }
    // x must be held (an equal value is removed: the two zeros count as one value).
    void erase(double x) {
        double* a = v_.data();
        const int64_t i = lower_index(a, n_, x);
        std::memmove(a + i, a + i + 1, (n_ - i - 1) * sizeof(double));
        --n_;
    }
    // erase(out) then insert(in), moving only the values between the two places. A few
    // dozen values are counted in one pass; more are searched, the two searches being
    // independent so that they run side by side.
    void replace(double out, double in) {
        double* a = v_.data();
        int64_t i, j;
        if (n_ <= kCountUpTo) {
            count_below(a, n_, out, in, i, j);
        } else {
            i = lower_index(a, n_, out);
            j = lower_index(a, n_, in);
        }
        if (j > i) {
            std::memmove(a + i, a + i + 1, (j - i - 1) * sizeof(double));
            a[j - 1] = in;
        } else {
            std::memmove(a + j + 1, a + j, (i - j) * sizeof(double));
            a[j] = in;
        }
    }

private:
    std::vector<double> v_;
    int64_t n_ = 0;
};

// ---------------------------------------------------------------------------------
// Counts of values by dense rank over a range of positions [base, base + m): a Fenwick
// tree, so that adding, removing, counting the values below one and finding the k-th
// smallest each take O(log m). Ranks come from one radix sort of the range.
class RankTree {
public:
    // Ranks the values key[b..e) (NaN: no rank). Throws std::length_error past 2^32 rows.
    void build(const double* key, int64_t b, int64_t e) {
        base_ = b;
        const int64_t m = e - b;
        if (m > int64_t(UINT32_MAX)) throw std::length_error("rolling: a window range exceeds 2^32 rows");
        keys_.clear();
        index_.clear();
        for (int64_t p = b; p < e; ++p) {
            if (key[p] != key[p]) continue;
            keys_.push_back(sortable_bits(key[p]));
            index_.push_back(static_cast<uint32_t>(p - b));
        }
        sort_by_key();
        rank_of_.assign(m, 0);
        distinct_.clear();
        for (size_t j = 0; j < keys_.size(); ++j) {
            const double v = key[b + index_[j]];
            if (distinct_.empty() || distinct_.back() != v) distinct_.push_back(v);
            rank_of_[index_[j]] = static_cast<int32_t>(distinct_.size());
        }
        size_ = static_cast<int64_t>(distinct_.size());
        top_bit_ = 1;
        while (top_bit_ * 2 <= size_) top_bit_ *= 2;
        // Slots past the last rank hold a count no search ever passes, so kth() needs no
        // bounds test.
        tree_.assign(2 * top_bit_ + 1, std::numeric_limits<int32_t>::max());
        std::fill(tree_.begin(), tree_.begin() + size_ + 1, 0);
    }
    // Dense rank + 1 of the key at position p (0: NaN).
    int64_t rank(int64_t p) const { return rank_of_[p - base_]; }
    void bump(int64_t r, int32_t d) {
        for (; r <= size_; r += r & -r) tree_[r] += d;
    }
    // Values of rank below r (r: rank + 1).
    int64_t prefix(int64_t r) const {
        int64_t s = 0;
        for (; r > 0; r -= r & -r) s += tree_[r];
        return s;
    }
    // Value of the k-th smallest (0-based) value counted.
    double kth(int64_t k) const {
        int64_t pos = 0, rem = k + 1;
        for (int64_t step = top_bit_; step > 0; step >>= 1) {  // branch-free descent
            const int64_t next = pos + step, count = tree_[next];
            const bool take = count < rem;
            pos = take ? next : pos;
            rem -= take ? count : 0;
        }
        return distinct_[pos];
    }

private:
    // Bits of a double that sort as the double does (-0.0 taken as 0.0, so that the two
    // zeros share a rank).
    static uint64_t sortable_bits(double v) {
        if (v == 0) v = 0.0;
        uint64_t u;
        std::memcpy(&u, &v, sizeof u);
        return (u >> 63) ? ~u : (u | (uint64_t(1) << 63));
    }
    // Sorts (keys, index) by key: byte-wise radix passes, skipping bytes that every key
    // shares. Stable, so equal values keep their order.
    void sort_by_key() {
        const size_t m = keys_.size();
        keys_tmp_.resize(m);
        index_tmp_.resize(m);
        uint64_t all_and = ~uint64_t(0), all_or = 0;
        for (uint64_t k : keys_) {
            all_and &= k;
            all_or |= k;
        }
        const uint64_t varying = all_and ^ all_or;
        for (int shift = 0; shift < 64; shift += 8) {
            if (((varying >> shift) & 0xff) == 0) continue;
            size_t count[257] = {0};
            for (uint64_t k : keys_) ++count[((k >> shift) & 0xff) + 1];
            for (int d = 0; d < 256; ++d) count[d + 1] += count[d];
            for (size_t j = 0; j < m; ++j) {
                const size_t to = count[(keys_[j] >> shift) & 0xff]++;
                keys_tmp_[to] = keys_[j];
                index_tmp_[to] = index_[j];
            }
            keys_.swap(keys_tmp_);
            index_.swap(index_tmp_);
        }
    }

    int64_t base_ = 0, size_ = 0, top_bit_ = 1;
    std::vector<int32_t> rank_of_;  // by position - base
    std::vector<double> distinct_;
    std::vector<int32_t> tree_;
    std::vector<uint64_t> keys_, keys_tmp_;
    std::vector<uint32_t> index_, index_tmp_;
};

// ---------------------------------------------------------------------------------
// The valid values of a window over x, for the k-th smallest value and for the counts
// below and equal to the value key[i] of a position i. key is x, or x with the values of
// masked-out rows put back (their own values are ranked, yet they are in no window);
// where x is valid, key equals x.
class OrderWindow {
public:
    // Windows of more rows than this are counted in the tree.
    static constexpr int64_t kWideWindow = 1024;

    // Rank only asks for counts: a narrow window is then counted where it lies, with no
    // order kept at all.
    static constexpr int64_t kScanWindow = 256;

    OrderWindow(const double* x, const double* key, bool counts_only)
        : x_(x), key_(key), scan_(counts_only) {}

    // A new run of positions [b, e): the windows ahead lie inside it.
    void begin(int64_t b, int64_t e) {
        base_ = b;
        end_ = e;
        lo_ = hi_ = b;
        n_ = 0;
        wide_ = false;
        sorted_.reserve(kWideWindow);
        sorted_.clear();
    }

    // Moves the window to [lo, hi) (lo and hi never below the previous ones).
    void move_to(int64_t lo, int64_t hi) {
        if (!wide_ && hi - lo > (scan_ ? kScanWindow : kWideWindow)) to_tree();
        // Rows that leave, [lo_, gone), and rows that come, [from, hi).
        const int64_t gone = lo < hi_ ? lo : hi_;
        const int64_t from = hi_ > lo ? hi_ : lo;
        if (wide_) {
            for (int64_t p = lo_; p < gone; ++p) count(p, -1);
            for (int64_t p = from; p < hi; ++p) count(p, 1);
        } else if (scan_) {
            for (int64_t p = lo_; p < gone; ++p) n_ -= x_[p] == x_[p];
            for (int64_t p = from; p < hi; ++p) n_ += x_[p] == x_[p];
        } else {
            int64_t p = lo_, q = from;
            for (; p < gone && q < hi; ++p, ++q) {  // one leaves as one comes
                const double out = x_[p], in = x_[q];
                if (out == out && in == in)
                    sorted_.replace(out, in);
                else if (out == out)
                    sorted_.erase(out);
                else if (in == in)
                    sorted_.insert(in);
            }
            for (; p < gone; ++p)
                if (x_[p] == x_[p]) sorted_.erase(x_[p]);
            for (; q < hi; ++q)
                if (x_[q] == x_[q]) sorted_.insert(x_[q]);
        }
        lo_ = lo;
        hi_ = hi;
    }

    // Valid values in the window.
    int64_t size() const { return wide_ || scan_ ? n_ : sorted_.size(); }
    // The k-th smallest (0-based) valid value; k < size().
    double kth(int64_t k) const { return wide_ ? tree_.kth(k) : sorted_.at(k); }
    double median() const {
        const int64_t n = size();
        return (n & 1) ? kth(n / 2) : (kth(n / 2 - 1) + kth(n / 2)) / 2;
    }
    // Whether position i lies in the run given to begin().
    bool covers(int64_t i) const { return i >= base_ && i < end_; }
    // Values in the window below key[i] and equal to it; i covered, key[i] not NaN.
    void below_equal(int64_t i, int64_t& below, int64_t& equal) const {
        if (wide_) {
            const int64_t r = tree_.rank(i);
            below = tree_.prefix(r - 1);
            equal = tree_.prefix(r) - below;
        } else if (scan_) {
            count_below_equal(x_ + lo_, hi_ - lo_, key_[i], below, equal);
        } else {
            const double v = key_[i];
            below = sorted_.below(v);
            equal = sorted_.not_above(v) - below;
        }
    }

private:
    void count(int64_t p, int32_t d) {
        if (x_[p] != x_[p]) return;
        tree_.bump(tree_.rank(p), d);
        n_ += d;
    }
    // From the buffer to the tree for the rest of the run: the present window is
    // counted in the tree, and move_to goes on from there.
    void to_tree() {
        tree_.build(key_, base_, end_);
        wide_ = true;
        n_ = 0;
        for (int64_t p = lo_; p < hi_; ++p) count(p, 1);
    }

    const double* x_;
    const double* key_;
    int64_t base_ = 0, end_ = 0, lo_ = 0, hi_ = 0, n_ = 0;
    bool scan_, wide_ = false;
    SortedValues sorted_;
    RankTree tree_;
};

}  // namespace rolling
}  // namespace kestrova
