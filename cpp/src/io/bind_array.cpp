// Bindings of the gather/scatter helpers behind kestrova.util.npy_numba. The Python
// wrapper hands over only what these kernels take (C- or Fortran-contiguous arrays of
// the numeric dtypes, uint32 or int64 indices) and uses numpy for anything else; the
// checks here still refuse every shape, dtype or index that would read or write out
// of range.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "kestrova/array_ops.hpp"
#include "kestrova/boundary.hpp"
#include "kestrova/gather.hpp"

namespace kestrova {
namespace {

// Element strides of the (outer, axis, inner) view of a contiguous array.
struct View3 {
    // Starts at 1 so that an axis with nothing before or after it leaves an empty product: shape
    // (2, 3, 4, 5) with axis 1 gives outer 2, n 3, inner 20, while a 1-D array gives outer and
    // inner 1.
    int64_t outer = 1, n = 1, inner = 1;
    int64_t s_outer = 0, s_axis = 0, s_inner = 0;
};

// Folds every dimension before the axis into outer and every one after it into inner, which works
// because neighbouring dimensions of a contiguous array merge into one run. The axis must already
// be non-negative, as check_axis returns it. For shape (2, 3, 4, 5) and axis 1 the strides (outer,
// axis, inner) are 60, 20, 1 in C order and 1, 2, 6 in Fortran order, counted in elements and not
// bytes.
View3 view3(const py::array& a, int64_t axis, const char* what) {
    View3 v;
    const int64_t nd = a.ndim();
    for (int64_t d = 0; d < nd; ++d) {
        const int64_t s = a.shape(d);
        if (d < axis) v.outer *= s;
        else if (d == axis) v.n = s;
        else v.inner *= s;
    }
    if (is_c(a)) {
        v.s_outer = v.n * v.inner;
        v.s_axis = v.inner;
        v.s_inner = 1;
    } else if (is_f(a)) {
        v.s_outer = 1;
        v.s_axis = v.outer;
        v.s_inner = v.outer * v.n;
    } else {
        // The strides are still zero here and describe no layout, so this branch counts on the
        // call to raise the error.
        require_contiguous(a, what);
    }
    return v;
}

// Returns the axis counted from the front: -1 on a 3-D array becomes 2. A 0-d array has no axis to
// index and is refused whatever the value.
int64_t check_axis(const py::array& a, int64_t axis, const char* what) {
    const int64_t nd = a.ndim();
    if (axis < -nd || axis >= nd || nd == 0)
        throw py::index_error(message(what, "axis " + std::to_string(axis) +
                                                " is out of bounds for array of dimension " + std::to_string(nd)));
    return axis < 0 ? axis + nd : axis;
}

// The identity test settles the common case of a shared dtype object; equal() then accepts
// distinct objects that describe the same type.
void check_same_dtype(const py::array& a, const py::array& b, const char* what) {
    if (!a.dtype().is(b.dtype()) && !a.dtype().equal(b.dtype()))
        throw py::type_error(message(what, "both arrays must have the same dtype"));
}


// The scan yields a position in idx, not the offending value, and a negative result means that no
// index is bad. The inner scope takes the GIL back before the throw, since the error travels on
// into Python.
template <class I>
void raise_if_bad(const I* idx, int64_t m, int64_t n, int64_t axis, const char* what) {
    int64_t bad;
    {
        py::gil_scoped_release release;
        bad = first_bad_index(idx, m, n);
    }
    if (bad >= 0)
        throw py::index_error(message(what, "index " + std::to_string(static_cast<long long>(idx[bad])) +
                                                " is out of bounds for axis " + std::to_string(axis) + " with size " +
                                                std::to_string(n)));
}

// dispatch_numeric with bool arrays handed over as their bytes (BoolByte).
template <class F>
void dispatch_values(const py::dtype& dt, F&& f, const char* what) {
    if (dt.kind() == 'b') return f(BoolByte{});
    dispatch_numeric(dt, [&](auto tag) { f(tag); }, what);
}

// Calls f(I{}) with the index type: uint32 or int64 (the wrapper converts the rest).
template <class F>
void dispatch_index(const py::array& idx, F&& f, const char* what) {
    vector_arg(idx, what);
    if (has_dtype<uint32_t>(idx)) return f(uint32_t{});
    if (has_dtype<int64_t>(idx)) return f(int64_t{});
    throw py::type_error(message(what, "index array must be uint32 or int64, got " + dtype_name(idx.dtype())));
}

// Gather (dst = out, plain) or scatter (dst indexed by idx along axis, src plain).
void take_put(py::array dst, py::array src, py::array idx, int64_t axis, bool scatter) {
    const char* what = scatter ? "np_set" : "np_get";
    check_same_dtype(dst, src, what);
    vector_arg(idx, scatter ? "np_set: idx" : "np_get: idx");
    require_writeable(dst, scatter ? "np_set: dst" : "np_get: out");
    // One routine serves both directions by naming the sides by role: `indexed` is reached through
    // idx along the axis, `plain` is walked position by position. Only the roles swap between
    // gather and scatter.
    const py::array& indexed = scatter ? dst : src;
    const py::array& plain = scatter ? src : dst;
    axis = check_axis(indexed, axis, what);
    const int64_t m = idx.shape(0);
    if (plain.ndim() != indexed.ndim()) throw py::value_error(message(what, "arrays differ in dimensions"));
    for (int64_t d = 0; d < indexed.ndim(); ++d) {
        // The plain side has one slot per index and otherwise matches the indexed side: with an
        // indexed shape of (4, 10, 3), axis 1 and 6 indices, it must be (4, 6, 3).
        const int64_t want = d == axis ? m : indexed.shape(d);
        if (plain.shape(d) != want)
            throw py::value_error(message(what, "shape mismatch on axis " + std::to_string(d)));
    }
    // Each side gets its own strides, so one may be in C order and the other in Fortran order.
    const View3 vi = view3(indexed, axis, what);
    const View3 vp = view3(plain, axis, what);
    dispatch_index(idx, [&](auto itag) {
        using I = decltype(itag);
        const I* ip = static_cast<const I*>(idx.data());
        // Runs before the first element is copied, so an index out of range raises with dst still
        // unchanged.
        raise_if_bad(ip, m, vi.n, axis, what);
        // Loop order: the dims of the plain side by decreasing stride (size-1 dims
        // outermost), so the innermost loop walks the plain side contiguously.
        std::array<int, 3> order = {0, 1, 2};
        // The axis extent is m, the number of indices, and not vi.n. For a plain side of shape (4,
        // 6, 3) with axis 1, sp is 18, 3, 1 in C order, which keeps the order 0, 1, 2; in Fortran
        // order it is 1, 4, 24, which turns it into 2, 1, 0.
        const int64_t sizes_all[3] = {vi.outer, m, vi.inner};
        const int64_t sp[3] = {vp.s_outer, vp.s_axis, vp.s_inner};
        const int64_t si[3] = {vi.s_outer, vi.s_axis, vi.s_inner};
        std::stable_sort(order.begin(), order.end(), [&](int x, int y) {
            const bool bx = sizes_all[x] > 1, by = sizes_all[y] > 1;
            // Stride alone would mislead here: a plain 1-D array of 6 has sp 6, 1, 1, and the tie
            // would leave the inner dim of size 1 innermost. Moving such dims out gives the order
            // 0, 2, 1, with the index axis as the inner loop.
            if (bx != by) return !bx;
            return sp[x] > sp[y];
        });
        // Sizes and both stride sets are permuted together, and jdim records at which loop level
        // the index axis landed, since the kernel has to know where to apply idx.
        int64_t sizes[3], sd[3], ss[3];
        int jdim = 0;
        for (int k = 0; k < 3; ++k) {
            const int d = order[k];
            sizes[k] = sizes_all[d];
            sd[k] = scatter ? si[d] : sp[d];
            ss[k] = scatter ? sp[d] : si[d];
            if (d == 1) jdim = k;
        }
        // Dispatching on dst alone is enough, as check_same_dtype has already tied src to the same
        // type.
        dispatch_values(dst.dtype(), [&](auto vtag) {
            using T = decltype(vtag);
            T* dp = static_cast<T*>(dst.mutable_data());
            const T* sp_ = static_cast<const T*>(src.data());
            py::gil_scoped_release release;
            copy3<T, T, I>(dp, sp_, ip, vi.n, scatter, sizes, sd, ss, jdim);
        }, what);
    }, what);
}

struct Strides2 {
    int64_t r, c;
};

// Strides in elements: shape (5, 3) gives {3, 1} in C order and {1, 5} in Fortran order.
Strides2 strides2(const py::array& a, const char* what) {
    require_ndim(a, 2, what);
    require_contiguous(a, what);
    if (is_c(a)) return {a.shape(1), 1};
    return {1, a.shape(0)};
}

// dst[rd(r), cd(c)] = src[rs(r), cs(c)]: `rows` indexes the rows of one side
// (rows_on: 0 none, 1 dst, 2 src), `cols` (int64) the columns of one side (cols_on:
// 0 none, 1 dst, 2 src). The other side's extent must hold the iteration range.
void set_2d(py::array dst, py::array src, py::object rows_obj, int rows_on, py::object cols_obj, int cols_on,
            const std::string& name) {
    const char* what = name.c_str();
    require_writeable(dst, what);
    const Strides2 sdst = strides2(dst, what), ssrc = strides2(src, what);
    // Slot 0 is a filler, so that rows_on and cols_on (1 dst, 2 src) can be used directly as
    // subscripts.
    const py::array* sides[3] = {nullptr, &dst, &src};
    py::array rows, cols;
    int64_t nr, nc;
    if (rows_on != 0) {
        rows = vector_arg(rows_obj, what);
        nr = rows.shape(0);
    } else {
        // Without an index src sets the extent, so dst may be larger but not smaller.
        nr = src.shape(0);
    }
    if (cols_on != 0) {
        cols = vector_arg(cols_obj, what);
        require_dtype<int64_t>(cols, what);
        nc = cols.shape(0);
    } else {
        nc = src.shape(1);
    }
    // The sides that the iteration addresses directly must be large enough.
    for (int s = 1; s <= 2; ++s) {
        // A side reached through the index is exempt, because its bounds are checked per index
        // instead. With rows_on 2 and 4 row indices, src may have any number of rows but dst needs
        // at least 4.
        if (rows_on != s && sides[s]->shape(0) < nr)
            throw py::value_error(message(what, "too few rows in an array"));
        if (cols_on != s && sides[s]->shape(1) < nc)
            throw py::value_error(message(what, "too few columns in an array"));
    }
    const int64_t n_rows_axis = rows_on != 0 ? sides[rows_on]->shape(0) : 0;
    const int64_t* cp = nullptr;
    if (cols_on != 0) {
        cp = static_cast<const int64_t*>(cols.data());
        const int64_t nca = sides[cols_on]->shape(1);
        // Negative indices are refused and do not wrap around as in numpy. Row indices are checked
        // later, once their type has been dispatched.
        for (int64_t c = 0; c < nc; ++c)
            if (cp[c] < 0 || cp[c] >= nca)
                throw py::index_error(message(what, "column index " + std::to_string(cp[c]) +
                                                        " is out of bounds for axis 1 with size " + std::to_string(nca)));
    }
    const auto dkind = dst.dtype().kind();
    const auto dsize = dst.dtype().itemsize();
    // Decides whether conversion is allowed: an int32 src may go into a float64 dst, but into an
    // int64 dst it raises a type error.
    const bool float_dst = !is_swapped(dst.dtype()) && dkind == 'f' && (dsize == 4 || dsize == 8);
    if (!float_dst) check_same_dtype(dst, src, what);
    // The tags carry types only and their values are ignored. The row side comes as an
    // integral_constant because it has to be a compile-time template argument of copy2d.
    auto run = [&](auto dtag, auto stag, auto itag, auto side) {
        using TD = decltype(dtag);
        using TS = decltype(stag);
        using I = decltype(itag);
        constexpr RowSide RS = decltype(side)::value;
        const I* ip = rows_on != 0 ? static_cast<const I*>(rows.data()) : nullptr;
        TD* dp = static_cast<TD*>(dst.mutable_data());
        const TS* sp = static_cast<const TS*>(src.data());
        py::gil_scoped_release release;
        copy2d<TD, TS, I, RS>(dp, sdst.r, sdst.c, sp, ssrc.r, ssrc.c, nr, nc, ip, n_rows_axis, cp, cols_on == 1);
    };
    // Float targets take any numeric source (converted per element); other targets
    // take their own dtype only.
    auto with_dst = [&](auto dtag) {
        using TD = decltype(dtag);
        constexpr bool any_src = std::is_floating_point<TD>::value;
        // For a target that is not floating point, TS is forced back to TD whatever tag arrives,
        // so only same-type copies are instantiated and not every pair of types.
        dispatch_values(any_src ? src.dtype() : dst.dtype(), [&](auto stag_any) {
            using TS = typename std::conditional<any_src, decltype(stag_any), TD>::type;
            const TS stag{};
            if (rows_on == 0) {
                // int64_t merely fills the index type here; ip stays null.
                run(dtag, stag, int64_t{}, std::integral_constant<RowSide, RowSide::none>{});
                return;
            }
            dispatch_index(rows, [&](auto itag) {
                using I = decltype(itag);
                // Must precede run, which starts writing to dst.
                raise_if_bad(static_cast<const I*>(rows.data()), nr, n_rows_axis, 0, what);
                if (rows_on == 1) run(dtag, stag, itag, std::integral_constant<RowSide, RowSide::dst>{});
                else run(dtag, stag, itag, std::integral_constant<RowSide, RowSide::src>{});
            }, what);
        }, what);
    };
    if (float_dst) {
        if (dsize == 4) with_dst(float{});
        else with_dst(double{});
    } else {
        dispatch_values(dst.dtype(), [&](auto dtag) { with_dst(dtag); }, what);
    }
}

// Contiguity in either order lets the array be treated as one flat run of n elements. The fill is
// narrowed to the element type first, so 0.1 lands in a float32 array as the nearest float32.
void fill_nan(py::array a, double v) {
    const char* what = "np_fill_v_2_inplace: a";
    require_writeable(a, what);
    require_contiguous(a, what);
    const int64_t n = a.size();
    dispatch_float(a.dtype(), [&](auto tag) {
        using T = decltype(tag);
        T* p = static_cast<T*>(a.mutable_data());
        const T fill = static_cast<T>(v);
        py::gil_scoped_release release;
        fill_nan_values(p, n, fill);
    }, what);
}

// A C-contiguous float64 array of ndim dimensions in native order.
const double* float64_block(const py::array& a, int ndim, const char* what) {
    require_ndim(a, ndim, what);
    require_c_contiguous(a, what);
    require_native(a, what);
    require_dtype<double>(a, what);
    // The pointer borrows from the array, which must outlive its use.
    return static_cast<const double*>(a.data());
}

py::array_t<double> rolling_3d_lr(const py::array& y, const py::array& X, int64_t K, bool increment) {
    const double* yp = float64_block(y, 2, "np_rolling_3d_lr: y");
    const double* xp = float64_block(X, 3, "np_rolling_3d_lr: X");
    const int64_t T = X.shape(0), N = X.shape(1), P = X.shape(2);
    // The kernel addresses y with the T and N of X, so the shapes must match exactly.
    if (y.shape(0) != T || y.shape(1) != N) throw py::value_error("np_rolling_3d_lr: y: y and X disagree in shape");
    // rolling_lr computes t % K, which a window of 0 would turn into a division by zero.
    if (K < 1) throw py::value_error("np_rolling_3d_lr: K: window K must be >= 1");
    if (P < 1) throw py::value_error("np_rolling_3d_lr: X: X needs at least one regressor");
    // Allocated without initial values; rolling_lr writes every row, with NaN where fewer than P
    // valid rows are in the window or the solve fails. With P = 3, steps 0 and 1 are therefore NaN
    // for every series.
    py::array_t<double> beta({T, N, P});
    double* bp = beta.mutable_data();
    {
        py::gil_scoped_release release;
        // With increment, the sums are still rebuilt whenever t is a multiple of K (for K = 4 at
        // steps 0, 4, 8), which limits the rounding error that adding and subtracting rows can
        // build up.
        rolling_lr(yp, xp, bp, T, N, P, K, increment);
    }
    return beta;
}

// Draws are laid down in memory order, so the same seed puts different numbers at the same [i, j]
// of a C- and a Fortran-ordered array. A shorter array gets the leading part of what a longer one
// would get.
void randn_fill(py::array out, uint64_t seed) {
    const char* what = "np_random_randn: out";
    require_contiguous(out, what);
    require_native(out, what);
    require_dtype<double>(out, what);
    require_writeable(out, what);
    double* p = static_cast<double*>(out.mutable_data());
    const int64_t n = out.size();
    py::gil_scoped_release release;
    fill_standard_normal(p, n, seed);
}

}  // namespace

void bind_array(py::module_& m) {
    m.def("_take", [](py::array out, py::array a, py::array idx, int64_t axis) { take_put(out, a, idx, axis, false); },
          py::arg("out"), py::arg("a"), py::arg("idx"), py::arg("axis"),
          "out[..., j, ...] = a[..., idx[j], ...] along axis (shapes checked, indices checked).");
    // The Python argument order is dst, idx, src, while take_put expects dst, src, idx; the lambda
    // reorders them.
    m.def("_put", [](py::array dst, py::array idx, py::array src, int64_t axis) { take_put(dst, src, idx, axis, true); },
          py::arg("dst"), py::arg("idx"), py::arg("src"), py::arg("axis"),
          "dst[..., idx[j], ...] = src[..., j, ...] along axis, in place (shapes checked, indices checked).");
    // rows and cols are plain objects, and each is looked at only when its flag is non-zero, so
    // None can stand for an absent index.
    m.def("_set_2d", &set_2d, py::arg("dst"), py::arg("src"), py::arg("rows"), py::arg("rows_on"), py::arg("cols"),
          py::arg("cols_on"), py::arg("what"), "Indexed 2-D block copy into a float32/float64 array, in place.");
    m.def("_fill_nan", &fill_nan, py::arg("a"), py::arg("v"), "Replaces NaN by v in place.");
    m.def("_rolling_3d_lr", &rolling_3d_lr, py::arg("y"), py::arg("X"), py::arg("K"), py::arg("increment"),
          "Rolling least squares of y (T, N) on X (T, N, P) without intercept over the last K steps of each "
          "series (rows with a non-finite value skipped; NaN where the fit is undetermined); increment: running "
          "sums updated row by row, otherwise every window summed afresh.");
    m.def("_randn_fill", &randn_fill, py::arg("out"), py::arg("seed"),
          "Fills out with standard normal draws from a seed.");
}

}  // namespace kestrova
