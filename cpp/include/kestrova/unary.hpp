// Fused, threaded loops behind the compiled twins of the one-column, three-operand and
// many-column operator families. Each loop repeats the plain numpy expression of its
// operator in the same order of operations and in the operand's own float type, so the
// results equal the plain family bit for bit where only + - * /, abs, sqrt and squares
// are involved (the build forbids FMA contraction and fast-math).
#pragma once

#include <cstdint>
#include <string>

namespace kestrova {
namespace unary {

enum class Op1 {
    Abs, Neg, Sign, Inv, Sqrt, LogAbs, Power, CutPos, CutNeg, Sin, Cos, Tanh, Sigmoid,
    Exp, IsNan, NotNan, FillNa, ZScore, Bin, Clip, Linear, PowerV
};
enum class Op3 { Sum, Mean, Min, Max, Median, Std, Where, Clip, WMean };
enum class OpM { Mean, Sum, Std, Min, Max, Median, Range, ArgMin, ArgMax, NoNan };

// false when the name is no operator of the family
bool op1_from_name(const std::string& name, Op1& op);
bool op3_from_name(const std::string& name, Op3& op);
bool opm_from_name(const std::string& name, OpM& op);

// How many numbers the one-column operator takes (zscore_v: mean and std, ...).
int op1_param_count(Op1 op);

// Operators whose result is an int32 0/1 or count rather than the operand's type.
inline bool op1_gives_int(Op1 op) { return op == Op1::IsNan || op == Op1::NotNan; }
inline bool opm_gives_int(OpM op) { return op == OpM::NoNan; }

// out[i] = op(x[i]; params). `params` holds the operator's numbers already cast by the
// caller as numpy would cast them: zscore (mean, std), bin (lower bound, bins per unit,
// top bin; rows are placed in double for either type), clip (lo, hi), linear (a, b),
// power_v (p), fillna (v).
template <class T>
void apply_op1(Op1 op, const T* x, T* out, int32_t* out_int, int64_t n, const double* params);

// Three operands of one length; `v` is the first weight of wmean3 and `w` the other two.
template <class T>
void apply_op3(Op3 op, const T* x0, const T* x1, const T* x2, T* out, int64_t n, double v, double w);

// One value per row of a rows x k matrix given by its element strides.
template <class T>
void apply_opm(OpM op, const T* x, int64_t rows, int64_t k, int64_t row_stride, int64_t col_stride,
               T* out, int32_t* out_int);

// dst[i] = src[offset + i] where bit offset + i of `bits` (Arrow validity, n_bytes
// bytes, least significant bit first) is set, NaN where it is clear, for i < length.
// The caller checks that both buffers hold offset + length entries.
template <class T>
void nulls_to_nan(const T* src, const uint8_t* bits, int64_t n_bytes, int64_t offset, int64_t length, T* dst);

}  // namespace unary
}  // namespace kestrova
