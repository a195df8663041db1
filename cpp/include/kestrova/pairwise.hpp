// Element kernels of the pairwise operators: one small functor per operator, each a
// pure function of two values of the working type T (float or double), run by the one
// elementwise driver in pairwise.cpp.
//
// The functors reproduce numpy's evaluation step by step in T (a number operand is
// converted to T first, as numpy does with a Python scalar beside a float array), so
// results equal the numpy operators bit for bit wherever only + - * /, abs, sqrt and
// squares enter; log1p, sin, cos and pow agree to an ulp or two (float32 log1p, sin
// and cos of whole blocks from the vector code of vmath.hpp, the rest from the C library).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "kestrova/vmath.hpp"

namespace kestrova {
namespace pairwise {

// Per-call parameters. v and w are the weight and its complement 1 - v as Python formed
// them (in double); v0 and v1 are the float32 exponents of the geometric blend.
struct Params {
    double v = 0.5;
    double w = 0.5;
    float v0 = 0.5f;
    float v1 = 0.5f;
    bool inf_as_na = false;
    bool zero_numerator = false;  // div/ddiv: the numerator is the number 0
    // Blends with a number operand: that operand's weighted term, formed once by the
    // caller (fixed_side 0 for x0, 1 for x1, -1 for none). fixed_wide: the term is a
    // double that widens the whole join to double, as a float64 scalar does in numpy.
    int fixed_side = -1;
    double fixed_value = 0.0;
    bool fixed_wide = false;
};

template <class T>
inline T nan_value() {
    return std::numeric_limits<T>::quiet_NaN();
}

template <class T>
inline T cleaned(T x, bool on) {
    return (on && !std::isfinite(x)) ? nan_value<T>() : x;
}

// numpy's divmod of floats: the floor quotient snapped to an integer, the remainder
// carrying the sign of the divisor.
template <class T>
inline T np_divmod(T a, T b, T* modulus) {
    T mod = std::fmod(a, b);
    if (!b) {
        *modulus = mod;
        return a / b;
    }
    T div = (a - mod) / b;
    if (mod) {
        if (std::isless(b, T(0)) != std::isless(mod, T(0))) {
            mod += b;
            div -= T(1);
        }
    } else {
        mod = std::copysign(T(0), b);
    }
    T floordiv;
    if (div) {
        floordiv = std::floor(div);
        if (std::isgreater(div - floordiv, T(0.5))) floordiv += T(1);
    } else {
        floordiv = std::copysign(T(0), a / b);
    }
    *modulus = mod;
    return floordiv;
}

template <class T>
inline T np_floor_divide(T a, T b) {
    if (!b) return a / b;
    T mod;
    return np_divmod(a, b, &mod);
}

template <class T>
inline T np_remainder(T a, T b) {
    if (!b) return std::fmod(a, b);
    T mod;
    np_divmod(a, b, &mod);
    return mod;
}

// numpy's float32 floor_divide (floor true) or remainder of m pairs, a[i] and b[i], into
// out, in vector code (pairwise.cpp).
void divmod_f32(const float* a, const float* b, float* out, int64_t m, bool floor);

// numpy's x ** e for a scalar exponent: exact shortcuts for the common exponents.
template <class T>
inline T np_power(T x, T e) {
    if (e == T(0.5)) return std::sqrt(x);
    if (e == T(2)) return x * x;
    if (e == T(1)) return x;
    if (e == T(0)) return T(1);
    if (e == T(-1)) return T(1) / x;
    return std::pow(x, e);
}

template <class T>
inline T np_sign(T x) {
    return x > 0 ? T(1) : (x < 0 ? T(-1) : (x == 0 ? T(0) : x));
}

// ---- transforms of the blends (the unary operators they name) ----
struct Ident { template <class T> static T f(T x) { return x; } };
struct Abs { template <class T> static T f(T x) { return std::fabs(x); } };
struct Inv { template <class T> static T f(T x) { return T(1) / x; } };
struct SqrtAbs { template <class T> static T f(T x) { return std::sqrt(std::fabs(x)); } };
struct Square { template <class T> static T f(T x) { return x * x; } };
// min(x, 0) and max(x, 0) with NaN kept (one comparison, so that the loops vectorise)
struct CutPos { template <class T> static T f(T x) { return !(x >= 0) ? x : T(0); } };
struct CutNeg { template <class T> static T f(T x) { return !(x <= 0) ? x : T(0); } };
// The transcendental transforms also run over float32 blocks in vector code (block).
struct LogAbs {
    template <class T> static T f(T x) { return np_sign(x) * std::log1p(std::fabs(x)); }
    static void block(const float* x, float* y, int64_t n) { vmath::log_abs_f32(x, y, n); }
};
struct Sin {
    template <class T> static T f(T x) { return std::sin(x); }
    static void block(const float* x, float* y, int64_t n) { vmath::sin_f32(x, y, n); }
};
struct Cos {
    template <class T> static T f(T x) { return std::cos(x); }
    static void block(const float* x, float* y, int64_t n) { vmath::cos_f32(x, y, n); }
};

template <class Tr, class = void>
struct has_block : std::false_type {};
template <class Tr>
struct has_block<Tr, std::void_t<decltype(&Tr::block)>> : std::true_type {};

// Elements per block of the functors that work block by block (kBlocks): the
// intermediate terms of one block stay in the first-level cache.
constexpr int64_t kBlock = 512;

// t[i] = Tr(x[i]) for i < m, x an array of m floats, or the one value x0 when x is null.
template <class Tr>
void transform(const float* x, float x0, float* t, int64_t m) {
    if (x == nullptr) {
        const float v = Tr::f(x0);
        for (int64_t i = 0; i < m; ++i) t[i] = v;
    } else if constexpr (has_block<Tr>::value) {
        Tr::block(x, t, m);
    } else {
        for (int64_t i = 0; i < m; ++i) t[i] = Tr::f(x[i]);
    }
}

// ---- combiners and outer steps ----
struct JoinAdd { template <class T> static T f(T p, T q) { return p + q; } };
struct JoinDif { template <class T> static T f(T p, T q) { return p - q; } };
struct JoinGap { template <class T> static T f(T p, T q) { return std::fabs(p - q); } };
struct OuterNone { template <class T> static T f(T d) { return d; } };
struct OuterSquare { template <class T> static T f(T d) { return d * d; } };
struct OuterRoot { template <class T> static T f(T d) { return std::sqrt(d); } };

// v * T0(x0) joined with (1 - v) * T1(x1), then the outer step, cast to float32.
template <class Tr0, class Tr1, class Join, class Outer>
struct Blend {
    template <class T>
    struct F {
        using Out = float;
        Params p;
        // float32 runs by blocks: the transforms in loops of their own (vector code for
        // the transcendental ones), then the join in one loop per layout, each without
        // a branch that would keep the compiler from vectorising it
        static constexpr bool kBlocks = std::is_same_v<T, float>;
        Out operator()(T a, T b) const {
            return from_terms(p.fixed_side == 0 ? T(0) : Tr0::f(a), p.fixed_side == 1 ? T(0) : Tr1::f(b));
        }
        // t0 = Tr0(a) and t1 = Tr1(b), either ignored on the side of a fixed term
        Out from_terms(T t0, T t1) const {
            if (p.fixed_side < 0) {
                const T left = T(p.v) * t0;
                const T right = T(p.w) * t1;
                return static_cast<float>(Outer::f(Join::f(left, right)));
            }
            if (p.fixed_wide) return static_cast<float>(joined<double>(t0, t1));
            return static_cast<float>(joined<T>(t0, t1));
        }
        template <class U>
        U joined(T t0, T t1) const {
            const U left = p.fixed_side == 0 ? U(p.fixed_value) : U(T(p.v) * t0);
            const U right = p.fixed_side == 1 ? U(p.fixed_value) : U(T(p.w) * t1);
            return Outer::f(Join::f(left, right));
        }
        // m <= kBlock elements; a or b null: the number na or nb in its place
        void block(const T* a, const T* b, T na, T nb, Out* out, int64_t m) const {
            T t0[kBlock], t1[kBlock];
            if (p.fixed_side != 0) transform<Tr0>(a, na, t0, m);
            if (p.fixed_side != 1) transform<Tr1>(b, nb, t1, m);
            if (p.fixed_side < 0) {
                const T v = T(p.v), w = T(p.w);
                for (int64_t i = 0; i < m; ++i) out[i] = static_cast<float>(Outer::f(Join::f(v * t0[i], w * t1[i])));
            } else if (p.fixed_wide) {
                joined_block<double>(t0, t1, out, m);
            } else {
                joined_block<T>(t0, t1, out, m);
            }
        }
        template <class U>
        void joined_block(const T* t0, const T* t1, Out* out, int64_t m) const {
            const U fixed = U(p.fixed_value);
            if (p.fixed_side == 0) {
                const T w = T(p.w);
                for (int64_t i = 0; i < m; ++i) out[i] = static_cast<float>(Outer::f(Join::f(fixed, U(w * t1[i]))));
            } else {
                const T v = T(p.v);
                for (int64_t i = 0; i < m; ++i) out[i] = static_cast<float>(Outer::f(Join::f(U(v * t0[i]), fixed)));
            }
        }
    };
};

// 1 / (v / x0 +- (1 - v) / x1), optionally its absolute value; cleaned before the cast.
template <bool Minus, bool Absolute>
struct Harmonic {
    template <class T>
    struct F {
        using Out = float;
        Params p;
        Out operator()(T a, T b) const {
            const T left = p.fixed_side == 0 ? T(p.fixed_value) : T(p.v) / a;
            const T right = p.fixed_side == 1 ? T(p.fixed_value) : T(p.w) / b;
            T r = T(1) / (Minus ? left - right : left + right);
            if (Absolute) r = std::fabs(r);
            return static_cast<float>(cleaned(r, p.inf_as_na));
        }
    };
};

// Signed weighted geometric mean; an operand that is NaN gives NaN.
template <class T>
struct GMean {
    using Out = float;
    Params p;
    static float sign_factor(T x) { return std::isnan(x) ? nan_value<float>() : (x >= 0 ? 1.0f : -1.0f); }
    Out operator()(T a, T b) const {
        const float s = sign_factor(a) * sign_factor(b);
        const T m = np_power(std::fabs(a), T(p.v0)) * np_power(std::fabs(b), T(p.v1));
        return static_cast<float>(s * m);
    }
};

// ---- the three-letter codes ----
template <char Code, bool First>
struct Quantity {
    template <class T>
    static T f(T a, T b) {
        switch (Code) {
            case 'o': return a;
            case 'a': return a + b;
            case 't': return a - b;
            case 'm': return a * b;
            case 'g': return std::fabs(a - b);
            case 'n': return b < a ? b : a;  // a NaN of b is never taken
            case 'x': return b > a ? b : a;
            case 'p': return First ? a * a : b * b;
            case 'q': return First ? std::sqrt(a) : std::sqrt(b);
            // a number operand whose p or q the caller has formed already
            case 'A': return a;
            default: return b;  // 'B'
        }
    }
};

template <char X, char J, char Y>
struct Three {
    template <class T>
    struct F {
        using Out = T;
        Params p;
        Out operator()(T a, T b) const {
            const T left = Quantity<X, true>::f(a, b);
            const T right = Quantity<Y, false>::f(a, b);
            switch (J) {
                case 'd': return cleaned(left / right, p.inf_as_na);
                case 'm': return left * right;
                case 't': return left - right;
                case 'a': return left + right;
                default: return std::fabs(left - right);  // 'g'
            }
        }
    };
};

// ---- the basic operators ----
template <char Kind>  // '+', '-', '*', 'g' (gap)
struct Arith {
    template <class T>
    struct F {
        using Out = float;
        Params p;
        Out operator()(T a, T b) const {
            switch (Kind) {
                case '+': return static_cast<float>(a + b);
                case '-': return static_cast<float>(a - b);
                case '*': return static_cast<float>(a * b);
                default: return static_cast<float>(std::fabs(a - b));
            }
        }
    };
};

// divmod_f32 of a block of m <= kBlock pairs, a null a or b standing for the number na
// or nb.
inline void divmod_block(const float* a, const float* b, float na, float nb, float* out, int64_t m, bool floor) {
    float fill[kBlock];
    if (!a || !b) {
        for (int64_t i = 0; i < m; ++i) fill[i] = a ? nb : na;
    }
    divmod_f32(a ? a : fill, b ? b : fill, out, m, floor);
}

// Zero divisors become NaN, 0 over 0 becomes 0, when the flag is on.
template <bool Floor>
struct GuardedDiv {
    template <class T>
    struct F {
        using Out = float;
        Params p;
        // float32 floor division runs by blocks of branch-free lanes (divmod_block)
        static constexpr bool kBlocks = Floor && std::is_same_v<T, float>;
        Out operator()(T a, T b) const { return guarded(a, b, static_cast<float>(Floor ? np_floor_divide(a, b) : a / b)); }
        float guarded(T a, T b, float q) const {
            if (!p.inf_as_na) return q;
            if (p.zero_numerator) return std::isnan(b) ? nan_value<float>() : 0.0f;
            if (b == 0) return a == 0 ? 0.0f : nan_value<float>();
            return q;
        }
        void block(const T* a, const T* b, T na, T nb, Out* out, int64_t m) const {
            divmod_block(a, b, na, nb, out, m, true);
            if (!p.inf_as_na) return;
            for (int64_t i = 0; i < m; ++i) out[i] = guarded(a ? a[i] : na, b ? b[i] : nb, out[i]);
        }
    };
};

template <class T>
struct Mod {
    using Out = T;
    Params p;
    static constexpr bool kBlocks = std::is_same_v<T, float>;
    Out operator()(T a, T b) const { return np_remainder(a, b); }
    void block(const T* a, const T* b, T na, T nb, Out* out, int64_t m) const {
        divmod_block(a, b, na, nb, out, m, false);
    }
};

template <bool Max>
struct Extremum {
    template <class T>
    struct F {
        using Out = T;
        Params p;
        Out operator()(T a, T b) const { return Max ? (b > a ? b : a) : (b < a ? b : a); }
    };
};

template <class T>
struct Ret {
    using Out = float;
    Params p;
    Out operator()(T a, T b) const {
        const float r = static_cast<float>(b / a - T(1));
        if (p.inf_as_na && a == 0) return b == 0 ? 0.0f : nan_value<float>();
        return r;
    }
};

template <class T>
struct LogRet {
    using Out = T;
    Params p;
    static constexpr bool kBlocks = std::is_same_v<T, float>;
    Out operator()(T a, T b) const { return finished(a, b, LogAbs::f(b / a - T(1))); }
    Out finished(T a, T b, T r) const {
        if (p.inf_as_na && (a == 0 || b == 0)) return (a == 0 && b == 0) ? T(0) : nan_value<T>();
        return r;
    }
    void block(const T* a, const T* b, T na, T nb, Out* out, int64_t m) const {
        T q[kBlock], t[kBlock];
        for (int64_t i = 0; i < m; ++i) q[i] = (b ? b[i] : nb) / (a ? a[i] : na) - T(1);
        transform<LogAbs>(q, T(0), t, m);
        for (int64_t i = 0; i < m; ++i) out[i] = finished(a ? a[i] : na, b ? b[i] : nb, t[i]);
    }
};

template <class T>
struct Rsiv {
    using Out = T;
    Params p;
    Out operator()(T a, T b) const { return cleaned(a / (a + b) - T(0.5), p.inf_as_na); }
};

template <char Rel>  // '>', '<', 'G' (>=), 'L' (<=), '='
struct Compare {
    template <class T>
    struct F {
        using Out = int32_t;
        Params p;
        Out operator()(T a, T b) const {
            switch (Rel) {
                case '>': return a > b;
                case '<': return a < b;
                case 'G': return a >= b;
                case 'L': return a <= b;
                default: return a == b;
            }
        }
    };
};

// Truth values joined by and/or/xor; Sign: the truth of an operand is x > 0,
// otherwise x != 0 (NaN counts as true).
template <char Join, bool Sign>
struct Logic {
    template <class T>
    struct F {
        using Out = int32_t;
        Params p;
        Out operator()(T a, T b) const {
            const bool s0 = Sign ? a > 0 : a != 0;
            const bool s1 = Sign ? b > 0 : b != 0;
            switch (Join) {
                case '&': return s0 && s1;
                case '|': return s0 || s1;
                default: return s0 != s1;
            }
        }
    };
};

// The type of an operator's result: the operands' own float type, float32 or int32.
enum class OutKind { working, f32, i32 };

// One operator: out[i] = op(a[i], b[i]) for i < n, where a null a or b stands for the
// number na or nb (at most one of them is null). Runs on the shared pool.
struct Kernel {
    OutKind out;
    void (*f32)(const float* a, const float* b, float na, float nb, void* out, int64_t n, const Params& params);
    void (*f64)(const double* a, const double* b, double na, double nb, void* out, int64_t n,
                const Params& params);
};

// The operator called `name`; throws UnknownName for a name it does not serve.
const Kernel& find(const std::string& name);

}  // namespace pairwise
}  // namespace kestrova
