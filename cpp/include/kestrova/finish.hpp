// The finishing formulas of the statistics: from what a window or group keeps (its
// summary) to the value. The group and the rolling drivers both end here, so a statistic
// gives the same value from either, up to how each accumulates its sums.
//
// Every statistic `s` of stat_registry.hpp has one function `s_of(summary, own)` taking
// the summary of its window state (own: the row's own value, for the statistics that
// compare it; NaN elsewhere). The scalar formulas under them take central sums (sums of
// powers of the deviations from the mean). The group kernels fill the same summaries
// from their own sums, so a statistic is served everywhere by its one function.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "kestrova/stat_registry.hpp"

namespace kestrova {
namespace finish {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- scalar formulas ----------------------------------------------------------------------

// Mean and sum of n values kept as s1 = the sum of (x - shift); NaN without a value.
inline double mean(double n, double shift, double s1) { return n > 0 ? shift + s1 / n : kNaN; }
inline double sum(double n, double shift, double s1) { return n > 0 ? s1 + n * shift : kNaN; }

// Sample variance (ddof 1) from m2, the sum of squared deviations from the mean;
// NaN under two values.
inline double variance(double n, double m2) { return !(n >= 2) ? kNaN : m2 / (n - 1); }

// A deviation d from the mean over the standard deviation sd; 0 where sd is 0 (a
// constant group or window), NaN where d is.
inline double zscore(double d, double sd) { return sd == 0 ? (d != d ? kNaN : 0.0) : d / sd; }

// Bias-corrected sample skewness and excess kurtosis from the central sums m2, m3, m4;
// 0 without spread, NaN under 3 (4) values.
inline double skewness(double n, double m2, double m3) {
    if (!(n >= 3)) return kNaN;
    if (m2 == 0) return 0.0;
    return (n * std::sqrt(n - 1) / (n - 2)) * (m3 / (m2 * std::sqrt(m2)));  // sqrt: far cheaper than pow
}

inline double kurtosis(double n, double m2, double m4) {
    if (!(n >= 4)) return kNaN;
    if (m2 == 0) return 0.0;
    const double adj = 3 * (n - 1) * (n - 1) / ((n - 2) * (n - 3));
    const double num = n * (n + 1) * (n - 1) * m4;
    const double den = (n - 2) * (n - 3) * m2 * m2;
    return num / den - adj;
}

// Sample covariance (ddof 1), Pearson correlation (kept within [-1, 1]) and the slope of
// y on x from the central co-moments of n pairs.
inline double covariance(double n, double sxy) { return !(n >= 2) ? kNaN : sxy / (n - 1); }
inline double correlation(double n, double sxx, double syy, double sxy) {
    if (!(n >= 2) || !(sxx > 0 && syy > 0)) return kNaN;
    const double r = sxy / std::sqrt(sxx * syy);
    return std::isnan(r) ? kNaN : std::max(-1.0, std::min(1.0, r));
}
inline double slope(double n, double sxx, double sxy) { return !(n >= 2) || !(sxx > 0) ? kNaN : sxy / sxx; }

// Percentile rank with ties averaged: `below` values smaller, `equal` values equal to
// it (itself included), `count` values in all.
inline double percentile_rank(double below, double equal, double count) { return (below + (equal + 1) / 2) / count; }

// ---- summaries of the window states ----------------------------------------------------------

// n values whose deviations from `shift` sum to s1. odd: 0, or what a set holding an
// infinity gives for its mean and sum (+inf, -inf, NaN for both). A statistic whose
// formula takes this summary alone is one the group kernels serve in a single pass.
struct SumSummary {
    double n, shift, s1, odd;
};

// What a statistic that compares each row with its set reads of MomentSummary: the mean,
// 1 / scale and the standard deviation in units of scale. The group kernels work it out
// once for each group rather than once for each row.
struct MomentRow {
    double mean, inv_scale, spread;
};

// n values whose deviations from `shift` sum to s1 (both at the values' own scale), and
// the sums m2..m4 of the 2nd to 4th powers of their deviations from their mean, in units
// of `scale`: a power of two, so that the powers neither overflow nor vanish. The group
// kernels take every group's largest magnitude into [1, 2); a rolling window keeps 1
// while its values lie in the usual band, and one near its largest magnitude while it
// holds a value outside it.
// odd as in SumSummary; every other moment is then NaN.
struct MomentSummary {
    double n, shift, s1, m2, m3, m4, odd;
    double scale = 1;
    operator SumSummary() const { return {n, shift, s1, odd}; }
    operator MomentRow() const;
};

struct CountSummary {
    int64_t rows, valid;  // rows taking part, rows with a value
};

struct ValueSummary {
    double value;  // the minimum or maximum (NaN: no value)
};

// median: its value; rank: the values in the set, those below the row's own and those
// equal to it (itself included). NaN: no value.
struct OrderSummary {
    double value, count, below, equal;
};

// n pairs (NaN: a pair with an infinity) and their central co-moments, in units of
// scale_x * scale_y (xx: scale_x squared, yy: scale_y squared), as in MomentSummary.
struct PairSummary {
    double n, sxx, syy, sxy;
    double scale_x = 1, scale_y = 1;
};

// ---- one function per statistic -------------------------------------------------------------

inline double mean_of(const SumSummary& s, double) { return s.odd != 0 ? s.odd : mean(s.n, s.shift, s.s1); }
inline double sum_of(const SumSummary& s, double) { return s.odd != 0 ? s.odd : sum(s.n, s.shift, s.s1); }
// The standard deviation in units of the summary's scale.
inline double spread(const MomentSummary& s) { return s.odd != 0 ? kNaN : std::sqrt(variance(s.n, s.m2)); }
inline double var_of(const MomentSummary& s, double) {
    return (s.odd != 0 ? kNaN : variance(s.n, s.m2)) * s.scale * s.scale;
}
inline double std_of(const MomentSummary& s, double) { return spread(s) * s.scale; }
inline MomentSummary::operator MomentRow() const { return {mean(n, shift, s1), 1 / scale, spread(*this)}; }
inline double zscore_of(const MomentRow& r, double own) { return zscore((own - r.mean) * r.inv_scale, r.spread); }
inline double skew_of(const MomentSummary& s, double) { return s.odd != 0 ? kNaN : skewness(s.n, s.m2, s.m3); }
inline double kurt_of(const MomentSummary& s, double) { return s.odd != 0 ? kNaN : kurtosis(s.n, s.m2, s.m4); }

inline double count_of(const CountSummary& s, double) { return static_cast<double>(s.rows); }
inline double nonan_of(const CountSummary& s, double) { return static_cast<double>(s.valid); }
inline double nan_of(const CountSummary& s, double) { return static_cast<double>(s.rows - s.valid); }

inline double min_of(const ValueSummary& s, double) { return s.value; }
inline double max_of(const ValueSummary& s, double) { return s.value; }

inline double median_of(const OrderSummary& s, double) { return s.value; }
inline double rank_of(const OrderSummary& s, double) { return percentile_rank(s.below, s.equal, s.count); }

inline double corr_of(const PairSummary& s, double) { return correlation(s.n, s.sxx, s.syy, s.sxy); }
inline double cov_of(const PairSummary& s, double) { return covariance(s.n, s.sxy) * s.scale_x * s.scale_y; }
inline double beta_of(const PairSummary& s, double) { return slope(s.n, s.sxx, s.sxy) * (s.scale_y / s.scale_x); }

// Whether statistic s's formula takes a summary of type Summary (a MomentSummary also
// gives the SumSummary that mean and sum read).
namespace detail {
#define KESTROVA_FINISH_TAKES(name, arity, sorted, dtype, families, own_value, state)                     \
    template <class Summary, class = void>                                                              \
    struct name##_takes : std::false_type {};                                                           \
    template <class Summary>                                                                            \
    struct name##_takes<Summary, std::void_t<decltype(name##_of(std::declval<const Summary&>(), 0.0))>> \
        : std::true_type {};
KESTROVA_STATISTICS(KESTROVA_FINISH_TAKES)
#undef KESTROVA_FINISH_TAKES
}  // namespace detail

// The summary each window state gives; every statistic's formula must take the one of
// the state the registry names for it.
template <StatState S> struct StateSummary { using type = MomentSummary; };  // moments2..4
template <> struct StateSummary<StatState::counts> { using type = CountSummary; };
template <> struct StateSummary<StatState::minimum> { using type = ValueSummary; };
template <> struct StateSummary<StatState::maximum> { using type = ValueSummary; };
template <> struct StateSummary<StatState::order> { using type = OrderSummary; };
template <> struct StateSummary<StatState::comoments> { using type = PairSummary; };

#define KESTROVA_FINISH_CHECK(name, arity, sorted, dtype, families, own_value, state)              \
    static_assert(detail::name##_takes<StateSummary<StatState::state>::type>::value,               \
                  "the formula " #name "_of does not take the summary of its window state " #state);
KESTROVA_STATISTICS(KESTROVA_FINISH_CHECK)
#undef KESTROVA_FINISH_CHECK

template <class Summary>
constexpr bool takes(Stat stat) {
    switch (stat) {
#define KESTROVA_FINISH_TAKES_CASE(name, arity, sorted, dtype, families, own_value, state) \
    case Stat::name: return detail::name##_takes<Summary>::value;
        KESTROVA_STATISTICS(KESTROVA_FINISH_TAKES_CASE)
#undef KESTROVA_FINISH_TAKES_CASE
    }
    return false;
}

// ---- dispatch ---------------------------------------------------------------------------------

// The result of a count is an int32 array; the window kernels address its 4-byte slots as
// they address float32 results (they only copy slots, never compute on them), and a count
// is written into its slot as the integer it is.
inline void put_count(float* slot, int64_t v) {
    const int32_t i = static_cast<int32_t>(v);
    std::memcpy(slot, &i, sizeof i);
}

// Writes a value into its slot: float32, or int32 for a statistic of int32 results.
template <StatDtype D>
inline void put_value(float* slot, double v) {
    if constexpr (D == StatDtype::int32)
        put_count(slot, static_cast<int64_t>(v));
    else  // one NaN on every path: the positive quiet one, whatever operation made it
        *slot = v == v ? static_cast<float>(v) : std::numeric_limits<float>::quiet_NaN();
}

// f(formula, dtype): the formula of `stat` as a callable (summary, own) -> value, and its
// result dtype as a std::integral_constant, chosen once, so that loops calling it hold
// no branch on the statistic and inline its arithmetic. Throws std::logic_error for a
// statistic that another state serves (or whose formula takes another summary).
template <StatState S, class Summary, class F>
void with_formula(Stat stat, const F& f) {
    switch (stat) {
#define KESTROVA_FINISH_FORMULA(name, arity, sorted, dtype, families, own_value, state)                    \
    case Stat::name:                                                                                      \
        if constexpr (StatState::state == S && detail::name##_takes<Summary>::value) {                    \
            f([](const Summary& s, double own) { return name##_of(s, own); },                            \
              std::integral_constant<StatDtype, StatDtype::dtype>{});                                     \
            return;                                                                                       \
        }                                                                                                 \
        break;
        KESTROVA_STATISTICS(KESTROVA_FINISH_FORMULA)
#undef KESTROVA_FINISH_FORMULA
    }
    throw std::logic_error(std::string("finish: statistic '") + stat_name(stat) + "' is not kept by this state");
}

// Values of m summaries of window state S: out[j] = <stat>_of(summary(j), own(j)), one
// switch per block.
template <StatState S, class Summary, class Own>
void values_with(Stat stat, int64_t m, const Summary& summary, const Own& own, float* out) {
    using Kept = std::decay_t<decltype(summary(int64_t{0}))>;
    with_formula<S, Kept>(stat, [&](const auto& formula, auto dtype) {
        for (int64_t j = 0; j < m; ++j) put_value<decltype(dtype)::value>(out + j, formula(summary(j), own(j)));
    });
}

// As values_with, the row's own values read from own[j] (own null: NaN).
template <StatState S, class Summary>
void values(Stat stat, int64_t m, const Summary& summary, const double* own, float* out) {
    values_with<S>(stat, m, summary, [own](int64_t j) { return own ? own[j] : kNaN; }, out);
}

// The value of one summary of window state S.
template <StatState S, class Summary>
double value(Stat stat, const Summary& summary, double own = kNaN) {
    double v = kNaN;
    with_formula<S, Summary>(stat, [&](const auto& formula, auto) { v = formula(summary, own); });
    return v;
}

}  // namespace finish
}  // namespace kestrova
