/*
 * Computes one statistic per group of rows, or one value per row, from one or two columns of
 * floats and a grouping layout. On the common path accumulate folds the rows into small
 * accumulators, group_stat turns each group's accumulator into a number, and emit writes those
 * numbers per group or spreads them over the rows. Spread and pair statistics need two accumulate
 * passes in order, since the second subtracts the means found by the first. Median and rank need a
 * group's values together, so they walk the layout's order and offsets. Worker loops flag a bad
 * code or position in an atomic, and raise_if throws once the loop is over.
 */
#include "kestrova/stats.hpp"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <vector>

#include "kestrova/grouping.hpp"
#include "kestrova/pool.hpp"

namespace kestrova {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- accumulators: add(row values), merge(partial) -----------------------------------

struct CountAcc {  // rows, and rows with a value
    int64_t rows = 0, valid = 0;
    void add(double x) {
        ++rows;
        // The comparison adds 0 or 1, so the missing count is later rows - valid: 1, NaN, 3 give
        // rows 3, valid 2 and one missing.
        valid += !std::isnan(x);
    }
    void merge(const CountAcc& o) {
        rows += o.rows;
        valid += o.valid;
    }
};

struct SumAcc {
    // Tells a group without values from one whose values add up to 0; group_stat gives NaN for the
    // first.
    int64_t valid = 0;
    double sum = 0;
    void add(double x) {
        if (std::isnan(x)) return;
        ++valid;
        sum += x;
    }
    void merge(const SumAcc& o) {
        valid += o.valid;
        sum += o.sum;
    }
};

template <bool kMax>
struct ExtremeAcc {
    bool any = false;
    double v = 0;
    void add(double x) {
        if (std::isnan(x)) return;
        // The first value is taken without a comparison, because the starting 0 is no real value:
        // without the test the minimum of 3 and 5 would come out as 0.
        if (!any || (kMax ? x > v : x < v)) v = x;
        any = true;
    }
    void merge(const ExtremeAcc& o) {
        // The other side's extreme goes through add like one more value; an empty side is left
        // out, or its placeholder 0 would count.
        if (o.any) add(o.v);
    }
};

// First pass of the moments: the mean, and whether the group is constant (so that its
// spread comes out exactly 0 rather than a rounding residue).
struct MomentAcc {
    int64_t valid = 0;
    double sum = 0, lo = 0, hi = 0;
    void add(double x) {
        if (std::isnan(x)) return;
        if (valid == 0 || x < lo) lo = x;
        if (valid == 0 || x > hi) hi = x;
        ++valid;
        sum += x;
    }
    void merge(const MomentAcc& o) {
        // An empty partial still has lo and hi at 0, which would widen the range of a group
        // holding 5, 5 to 0..5 and hide that it is constant.
        if (o.valid == 0) return;
        // Both range tests read valid before it grows, so that an empty left side takes the
        // other's range whole.
        if (valid == 0 || o.lo < lo) lo = o.lo;
        if (valid == 0 || o.hi > hi) hi = o.hi;
        valid += o.valid;
        sum += o.sum;
    }
    // A constant group's mean is its value exactly, so its deviations are all 0.
    double mean() const {
        if (valid == 0) return kNaN;
        // Dividing could miss the common value by a rounding step: 0.1 three times sums to
        // 0.30000000000000004, and a third of that is 0.10000000000000002.
        return lo == hi ? lo : sum / static_cast<double>(valid);
    }
    bool constant() const { return valid > 0 && lo == hi; }
};

// Second pass: sums of powers of the deviations from the group mean.
struct CentralAcc {
    double s2 = 0, s3 = 0, s4 = 0;
    void add(double d) {
        // A deviation is NaN for a missing value, and throughout a group without values, whose
        // mean is NaN; such a group keeps sums of 0.
        if (std::isnan(d)) return;
        const double d2 = d * d;
        s2 += d2;
        s3 += d2 * d;
        s4 += d2 * d2;
    }
    void merge(const CentralAcc& o) {
        s2 += o.s2;
        s3 += o.s3;
        s4 += o.s4;
    }
};

// Pairs where both values exist.
struct PairAcc {
    MomentAcc x, y;
    void add(double a, double b) {
        // Dropping the pair when either side is missing keeps x.valid equal to y.valid, so
        // pair_stat can read the pair count from x alone.
        if (std::isnan(a) || std::isnan(b)) return;
        x.add(a);
        y.add(b);
    }
    void merge(const PairAcc& o) {
        x.merge(o.x);
        y.merge(o.y);
    }
};

struct PairCentralAcc {
    double sxx = 0, syy = 0, sxy = 0;
    void add(double dx, double dy) {
        if (std::isnan(dx) || std::isnan(dy)) return;
        sxx += dx * dx;
        syy += dy * dy;
        sxy += dx * dy;
    }
    void merge(const PairCentralAcc& o) {
        sxx += o.sxx;
        syy += o.syy;
        sxy += o.sxy;
    }
};

// ---- the driver ------------------------------------------------------------------------

void raise_if(bool bad) {
    // Runs after a parallel loop has come back; inside the loops a bad index just sets the flag
    // and leaves the current range.
    if (bad) throw pybind11::index_error("group statistics: a group code or row position is out of range");
}

// One Acc per group over the rows that pass the mask; feed(acc, row, group) adds a row.
template <class Acc, class Feed>
std::vector<Acc> accumulate(const GroupLayout& L, Feed feed) {
    const int64_t n = L.n, G = L.n_groups;
    std::vector<Acc> out(G);
    std::atomic<bool> bad{false};
    // Streaming over the codes reads the rows in order, which beats gathering each
    // group's scattered rows, while the per-block partial states stay small.
    const int64_t state_bytes = G * static_cast<int64_t>(sizeof(Acc));
    // Each block gets its own set of group states, so the block count is halved until the sets fit
    // in 32 MiB or one block is left: 16 blocks of 3 MiB would need 48 MiB, so 8 blocks run with
    // 24.
    int64_t n_blocks = n_row_blocks(n);
    while (n_blocks > 1 && n_blocks * state_bytes > (int64_t{32} << 20)) n_blocks /= 2;
    // Streaming asks for at most 4 MiB per set of states and an average of four rows or more per
    // group: 1000 groups need 4000 rows.
    const bool streaming = state_bytes <= (int64_t{4} << 20) && G * 4 <= n;
    if (streaming) {
        std::vector<Acc> part(static_cast<size_t>(n_blocks) * G);
        const uint8_t* mask = L.mask;
        const int32_t* codes = L.codes;
        for_each_block(n, n_blocks, [&, G, mask, codes](int64_t b, int64_t lo, int64_t hi) {
            // Block b owns the G states from b * G on, so blocks write without locks.
            Acc* acc = part.data() + b * G;
            for (int64_t i = lo; i < hi; ++i) {
                if (mask && !mask[i]) continue;
                const int32_t g = codes[i];
                // Tested before the code is used as an index into acc; rows dropped by the mask
                // have already been passed over.
                if (g < 0 || g >= G) {
                    bad = true;
                    return;
                }
                feed(acc[g], i, g);
            }
        });
        raise_if(bad);
        // One worker merges a given group, taking its partial states in block order, so the
        // rounding of a sum depends on the block count and not on which block finished first.
        parallel_for(0, G, [&](int64_t g0, int64_t g1) {
            for (int64_t g = g0; g < g1; ++g) {
                out[g] = part[g];
                for (int64_t b = 1; b < n_blocks; ++b) out[g].merge(part[b * G + g]);
            }
        }, 256);
    } else {
        // With too many groups for partial states, or too few rows in each, a group is gathered
        // through order and offsets. One worker owns out[g], so nothing is merged and the codes
        // are not read.
        parallel_for(0, G, [&](int64_t g0, int64_t g1) {
            for (int64_t g = g0; g < g1; ++g) {
                for (int64_t p = L.offsets[g], end = L.offsets[g + 1]; p < end; ++p) {
                    const int64_t i = L.order[p];
                    if (i < 0 || i >= n) {
                        bad = true;
                        return;
                    }
                    if (L.mask && !L.mask[i]) continue;
                    feed(out[g], i, static_cast<int32_t>(g));
                }
            }
        }, 64);
        raise_if(bad);
    }
    return out;
}

// Per-group results to the output: as they are (gp) or broadcast to every row (agg).
template <class R, class Out>
void emit(const std::vector<R>& r, const GroupLayout& L, bool per_row, Out* out) {
    if (!per_row) {
        for (int64_t g = 0; g < L.n_groups; ++g) out[g] = static_cast<Out>(r[g]);
        return;
    }
    std::atomic<bool> bad{false};
    parallel_for(0, L.n, [&](int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi; ++i) {
            // The mask is not asked here, so a masked-out row gets its group's value as well:
            // results 1.5 and 2 with codes 1, 0, 1 give 2, 1.5, 2.
            const int32_t g = L.codes[i];
            if (g < 0 || g >= L.n_groups) {
                bad = true;
                return;
            }
            out[i] = static_cast<Out>(r[g]);
        }
    });
    raise_if(bad);
}

// Visits each group's valid masked values in a reused buffer: visit(group, values).
template <class T, class Visit>
void for_each_group_values(const T* x, const GroupLayout& L, Visit visit) {
    std::atomic<bool> bad{false};
    parallel_for(0, L.n_groups, [&](int64_t g0, int64_t g1) {
        // One buffer serves a whole range of groups; visit may reorder it, as median_of does, but
        // must not hold on to it.
        std::vector<double> buf;
        for (int64_t g = g0; g < g1; ++g) {
            buf.clear();
            for (int64_t p = L.offsets[g], end = L.offsets[g + 1]; p < end; ++p) {
                const int64_t i = L.order[p];
                if (i < 0 || i >= L.n) {
                    bad = true;
                    return;
                }
                if (L.mask && !L.mask[i]) continue;
                const double v = static_cast<double>(x[i]);
                if (!std::isnan(v)) buf.push_back(v);
            }
            // Called for a group without values too, with an empty buffer, so the visitor has to
            // give that case a result.
            visit(g, buf);
        }
    }, 16);
    raise_if(bad);
}

// Percentile rank among the group's valid masked values, ties averaged. Rows outside
// the mask are placed among those values the same way: (below + (ties + 1) / 2) / count.
template <class T>
void group_rank(const T* x, const GroupLayout& L, float* out) {
    std::atomic<bool> bad{false};
    parallel_for(0, L.n_groups, [&](int64_t g0, int64_t g1) {
        std::vector<std::pair<double, int64_t>> ranked;  // (value, row)
        std::vector<double> sorted;
        for (int64_t g = g0; g < g1; ++g) {
            ranked.clear();
            // Set when the group has a masked-out or missing row, which the first walk leaves
            // without a result; otherwise the second walk is skipped.
            bool any_other = false;
            for (int64_t p = L.offsets[g], end = L.offsets[g + 1]; p < end; ++p) {
                const int64_t i = L.order[p];
                if (i < 0 || i >= L.n) {
                    bad = true;
                    return;
                }
                const double v = static_cast<double>(x[i]);
                if (!std::isnan(v) && (!L.mask || L.mask[i])) ranked.emplace_back(v, i);
                else any_other = true;
            }
            // Missing values were left out, which the sort needs, since NaN has no place in a <
            // order. It need not be stable, because equal values share one rank.
            std::sort(ranked.begin(), ranked.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
            const size_t m = ranked.size();
            // [a, b) is one run of equal values, which share the mean of their ranks: in 1, 2, 2,
            // 5 the twos have a = 1, b = 3 and get (1 + 3 / 2) / 4 = 0.625, while 5 gets (3 + 1) /
            // 4 = 1.
            for (size_t a = 0, b = 0; a < m; a = b) {
                while (b < m && ranked[b].first == ranked[a].first) ++b;
                const float r = static_cast<float>((static_cast<double>(a) + static_cast<double>(b - a + 1) / 2) /
                                                   static_cast<double>(m));
                for (size_t j = a; j < b; ++j) out[ranked[j].second] = r;
            }
            if (!any_other) continue;
            sorted.resize(m);
            for (size_t j = 0; j < m; ++j) sorted[j] = ranked[j].first;
            // These positions were bounds-checked by the first walk over the same range, which
            // returns at a bad one.
            for (int64_t p = L.offsets[g], end = L.offsets[g + 1]; p < end; ++p) {
                const int64_t i = L.order[p];
                const double v = static_cast<double>(x[i]);
                if (!std::isnan(v) && (!L.mask || L.mask[i])) continue;
                if (std::isnan(v) || m == 0) {
                    out[i] = static_cast<float>(kNaN);
                    continue;
                }
                // Against 1, 2, 2, 5 a masked-out 3 has below = 3 and no ties, so it gets (3 +
                // 0.5) / 4 = 0.875; a masked-out 2 gets 0.625, the same as the twos inside.
                const auto range = std::equal_range(sorted.begin(), sorted.end(), v);
                const double below = static_cast<double>(range.first - sorted.begin());
                const double ties = static_cast<double>(range.second - range.first);
                out[i] = static_cast<float>((below + (ties + 1) / 2) / static_cast<double>(m));
            }
        }
    }, 16);
    raise_if(bad);
}

// Finds the median by partial sorting, which reorders v. An even count averages the two middle
// values: 4, 1, 3, 2 give upper 3, lower 2 and the median 2.5.
double median_of(std::vector<double>& v) {
    const size_t m = v.size();
    if (m == 0) return kNaN;
    auto mid = v.begin() + m / 2;
    std::nth_element(v.begin(), mid, v.end());
    const double upper = *mid;
    if (m % 2) return upper;
    // nth_element leaves the smaller half before mid, so its largest is the lower middle value.
    // The count is even here and at least 2, so that half is not empty.
    const double lower = *std::max_element(v.begin(), mid);
    return (lower + upper) / 2;
}

// Sample variance (ddof 1); exactly 0 for a constant group.
double variance(const MomentAcc& m, const CentralAcc& c) {
    // A single value would divide by 0. For 1, 2, 3 the sum s2 is 2, which gives 2 / 2 = 1.
    if (m.valid < 2) return kNaN;
    return m.constant() ? 0.0 : c.s2 / static_cast<double>(m.valid - 1);
}

// Bias-corrected sample skewness and excess kurtosis; 0 for a constant group.
double skewness(const MomentAcc& m, const CentralAcc& c) {
    const double n = static_cast<double>(m.valid);
    if (m.valid < 3) return kNaN;
    // s2 can be 0 in a group that is not constant, when tiny deviations underflow on squaring; the
    // quotient below would then be 0 / 0.
    if (m.constant() || c.s2 == 0) return 0.0;
    // For 0, 0, 3 the mean is 1 and s2 and s3 are both 6, which gives 4.243 * 6 / 14.697 = 1.732.
    return (n * std::sqrt(n - 1) / (n - 2)) * (c.s3 / std::pow(c.s2, 1.5));
}

double kurtosis(const MomentAcc& m, const CentralAcc& c) {
    const double n = static_cast<double>(m.valid);
    if (m.valid < 4) return kNaN;
    if (m.constant() || c.s2 == 0) return 0.0;
    // n - 3 is a divisor, hence the four values asked for above. For 1, 2, 3, 4, s2 = 5 and s4 =
    // 10.25, so the result is 615 / 50 - 13.5 = -1.2.
    const double adj = 3 * (n - 1) * (n - 1) / ((n - 2) * (n - 3));
    const double num = n * (n + 1) * (n - 1) * c.s4;
    const double den = (n - 2) * (n - 3) * c.s2 * c.s2;
    return num / den - adj;
}

template <class T>
void pair_stat(GroupStat stat, const T* x, const T* y, const GroupLayout& L, bool per_row,
               float* out) {
    auto first = accumulate<PairAcc>(L, [&](PairAcc& a, int64_t i, int32_t) {
        a.add(static_cast<double>(x[i]), static_cast<double>(y[i]));
    });
    std::vector<double> mx(L.n_groups), my(L.n_groups);
    for (int64_t g = 0; g < L.n_groups; ++g) {
        mx[g] = first[g].x.mean();
        my[g] = first[g].y.mean();
    }
    auto second = accumulate<PairCentralAcc>(L, [&](PairCentralAcc& a, int64_t i, int32_t g) {
        a.add(static_cast<double>(x[i]) - mx[g], static_cast<double>(y[i]) - my[g]);
    });
    std::vector<double> r(L.n_groups);
    for (int64_t g = 0; g < L.n_groups; ++g) {
        const PairAcc& f = first[g];
        const PairCentralAcc& c = second[g];
        const int64_t m = f.x.valid;
        const bool x_flat = f.x.constant(), y_flat = f.y.constant();
        double v = kNaN;
        // Fewer than two pairs leave NaN. The pairs (1, 2), (2, 4), (3, 5) have sxx = 2, syy =
        // 4.667 and sxy = 3, so cov is 1.5, beta 1.5 and corr 0.982.
        if (m >= 2) {
            if (stat == GroupStat::cov) {
                v = (x_flat || y_flat) ? 0.0 : c.sxy / static_cast<double>(m - 1);
            } else if (stat == GroupStat::beta) {
                // The slope of y on x: a flat x has none and stays NaN, while a flat y gives
                // exactly 0.
                if (!x_flat) v = y_flat ? 0.0 : c.sxy / c.sxx;
            } else if (!x_flat && !y_flat) {  // corr
                // Rounding can push the quotient slightly past 1 in size, and the clamp brings it
                // back.
                v = std::max(-1.0, std::min(1.0, c.sxy / std::sqrt(c.sxx * c.syy)));
            }
        }
        r[g] = v;
    }
    emit(r, L, per_row, out);
}

}  // namespace

GroupStat parse_group_stat(const std::string& name) {
    static const std::pair<const char*, GroupStat> names[] = {
        {"mean", GroupStat::mean},     {"std", GroupStat::std},       {"var", GroupStat::var},
        {"min", GroupStat::min},       {"max", GroupStat::max},       {"sum", GroupStat::sum},
        {"count", GroupStat::count},   {"nonan", GroupStat::nonan},   {"nan", GroupStat::nan},
        {"median", GroupStat::median}, {"skew", GroupStat::skew},     {"kurt", GroupStat::kurt},
        {"zscore", GroupStat::zscore}, {"rank", GroupStat::rank},     {"corr", GroupStat::corr},
        {"cov", GroupStat::cov},       {"beta", GroupStat::beta},
    };
    for (const auto& p : names)
        if (name == p.first) return p.second;
    throw pybind11::value_error("unknown group statistic '" + name + "'");
}

// Tells which output pointer group_stat writes: out_i for these three, out_f for the rest.
bool is_count_stat(GroupStat s) {
    return s == GroupStat::count || s == GroupStat::nonan || s == GroupStat::nan;
}
bool is_pair_stat(GroupStat s) {
    return s == GroupStat::corr || s == GroupStat::cov || s == GroupStat::beta;
}
// group_stat fills one value per row for these two whatever per_row says, so their output needs
// L.n places.
bool is_row_stat(GroupStat s) { return s == GroupStat::zscore || s == GroupStat::rank; }

// y is read for corr, cov and beta, and may be null otherwise. The caller provides the output
// array that matches the statistic; the other pointer is not written.
template <class T>
void group_stat(GroupStat stat, const T* x, const T* y, const GroupLayout& L, bool per_row,
                float* out_f, int32_t* out_i) {
    const int64_t G = L.n_groups;
    // Widened before any arithmetic, so float input is summed in double.
    auto value = [x](int64_t i) { return static_cast<double>(x[i]); };
    std::vector<double> r(G);
    switch (stat) {
        case GroupStat::count:
        case GroupStat::nonan:
        case GroupStat::nan: {
            auto acc = accumulate<CountAcc>(L, [&](CountAcc& a, int64_t i, int32_t) { a.add(value(i)); });
            std::vector<int64_t> k(G);
            for (int64_t g = 0; g < G; ++g)
                k[g] = stat == GroupStat::count ? acc[g].rows
                       : stat == GroupStat::nonan ? acc[g].valid
                                                  : acc[g].rows - acc[g].valid;
            emit(k, L, per_row, out_i);
            return;
        }
        case GroupStat::mean:
        case GroupStat::sum: {
            auto acc = accumulate<SumAcc>(L, [&](SumAcc& a, int64_t i, int32_t) { a.add(value(i)); });
            // A group with no valid value gives NaN for sum as well, not 0.
            for (int64_t g = 0; g < G; ++g)
                r[g] = acc[g].valid == 0 ? kNaN
                       : stat == GroupStat::sum ? acc[g].sum
                                                : acc[g].sum / static_cast<double>(acc[g].valid);
            break;
        }
        case GroupStat::min: {
            auto acc = accumulate<ExtremeAcc<false>>(L, [&](ExtremeAcc<false>& a, int64_t i, int32_t) { a.add(value(i)); });
            for (int64_t g = 0; g < G; ++g) r[g] = acc[g].any ? acc[g].v : kNaN;
            break;
        }
        case GroupStat::max: {
            auto acc = accumulate<ExtremeAcc<true>>(L, [&](ExtremeAcc<true>& a, int64_t i, int32_t) { a.add(value(i)); });
            for (int64_t g = 0; g < G; ++g) r[g] = acc[g].any ? acc[g].v : kNaN;
            break;
        }
        case GroupStat::var:
        case GroupStat::std:
        case GroupStat::skew:
        case GroupStat::kurt:
        case GroupStat::zscore: {
            auto first = accumulate<MomentAcc>(L, [&](MomentAcc& a, int64_t i, int32_t) { a.add(value(i)); });
            std::vector<double> mean(G);
            for (int64_t g = 0; g < G; ++g) mean[g] = first[g].mean();
            auto second = accumulate<CentralAcc>(L, [&](CentralAcc& a, int64_t i, int32_t g) { a.add(value(i) - mean[g]); });
            for (int64_t g = 0; g < G; ++g) {
                // For std and zscore r[g] ends up as the standard deviation, which is NaN below
                // two values because variance is.
                const double var = variance(first[g], second[g]);
                r[g] = stat == GroupStat::var    ? var
                       : stat == GroupStat::skew ? skewness(first[g], second[g])
                       : stat == GroupStat::kurt ? kurtosis(first[g], second[g])
                                                 : std::sqrt(var);
            }
            if (stat != GroupStat::zscore) break;
            // Every row is scored against its group's masked statistics.
            std::atomic<bool> bad{false};
            parallel_for(0, L.n, [&](int64_t lo, int64_t hi) {
                for (int64_t i = lo; i < hi; ++i) {
                    const int32_t g = L.codes[i];
                    if (g < 0 || g >= G) {
                        bad = true;
                        return;
                    }
                    const double sd = r[g];
                    const double d = value(i) - mean[g];
                    // A deviation of 0 in the divisor is caught first: such a group scores 0, or
                    // NaN where d is NaN. With 1, 2, 3 in the mask (mean 2, standard deviation 1)
                    // a masked-out 5 scores 3.
                    out_f[i] = static_cast<float>(sd == 0 ? (std::isnan(d) ? kNaN : 0.0) : d / sd);
                }
            });
            raise_if(bad);
            return;
        }
        case GroupStat::median:
            for_each_group_values(x, L, [&](int64_t g, std::vector<double>& v) { r[g] = median_of(v); });
            break;
        case GroupStat::rank:
            group_rank(x, L, out_f);
            return;
        case GroupStat::corr:
        case GroupStat::cov:
        case GroupStat::beta:
            pair_stat(stat, x, y, L, per_row, out_f);
            return;
    }
    emit(r, L, per_row, out_f);
}

// The template body lives in this source file, so callers elsewhere link to these two
// instantiations; another value type needs its own line here.
template void group_stat<float>(GroupStat, const float*, const float*, const GroupLayout&, bool,
                                float*, int32_t*);
template void group_stat<double>(GroupStat, const double*, const double*, const GroupLayout&,
                                 bool, float*, int32_t*);

}  // namespace kestrova
