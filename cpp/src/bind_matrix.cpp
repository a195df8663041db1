// Bindings of the float32 matrix hand-out (kernels in kestrova/matrix.hpp): checks of
// the result, the column positions, the sources and the row positions, then the fill
// with the GIL released. Also hands out result matrices in recycled blocks.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "kestrova/common.hpp"
#include "kestrova/matrix.hpp"
#include "kestrova/result_buffer.hpp"

namespace kestrova {
namespace {

// Copies one-dimensional numpy columns of mixed dtypes into chosen columns of a caller's float32
// matrix, optionally picking source rows through an index array. The two copy functions check
// their arguments first, then pass a generic lambda to with_rows, which settles the index type and
// calls it back with a typed pointer. Inside that lambda the raw pointers and the copy function
// for each dtype are collected while the GIL is still held, and only then is it released for the
// kernel. The checks come before the first write, so a rejected argument leaves the result as it
// was.
const char* const kRows = "columns_to_rows";
const char* const kCols = "columns_to_cols";

void require_float32_matrix(const py::array& out, const char* what) {
    if (out.ndim() != 2) throw py::value_error(std::string(what) + ": result must be two-dimensional");
    // The kernels write through a plain float pointer, so a big-endian float32 array, whose dtype
    // reports '>', is refused along with other kinds and sizes.
    if (!(out.dtype().kind() == 'f' && out.dtype().itemsize() == 4 && out.dtype().byteorder() != '>'))
        throw py::type_error(std::string(what) + ": result must be float32");
    require_writeable(out, what);
}

// The forcecast array type has already turned the argument into contiguous int64, which is why the
// values can be copied straight from data(). Entry c is the result column that source c fills;
// repeated positions pass.
std::vector<int64_t> read_positions(const py::array_t<int64_t, py::array::c_style | py::array::forcecast>& arr,
                                    std::size_t n_sources, int64_t width, const char* what) {
    if (arr.ndim() != 1 || arr.shape(0) != static_cast<int64_t>(n_sources))
        throw py::value_error(std::string(what) + ": one column position per source is needed");
    std::vector<int64_t> positions(arr.data(), arr.data() + arr.shape(0));
    for (int64_t p : positions)
        if (p < 0 || p >= width)
            throw py::index_error(std::string(what) + ": column position " + std::to_string(p) +
                                  " is out of bounds for width " + std::to_string(width));
    return positions;
}

// The sources as one-dimensional native arrays; n_src becomes the shortest length.
std::vector<py::array> read_sources(const py::list& sources_obj, int64_t& n_src, const char* what) {
    std::vector<py::array> sources;
    // With an empty list this huge value stays in n_src, so callers return on empty sources before
    // using it as a bound.
    n_src = INT64_MAX;
    for (auto item : sources_obj) {
        if (!py::isinstance<py::array>(item))
            throw py::type_error(std::string(what) + ": every source must be a one-dimensional numpy array");
        auto s = py::reinterpret_borrow<py::array>(item);
        if (s.ndim() != 1)
            throw py::type_error(std::string(what) + ": every source must be a one-dimensional numpy array");
        require_c_contiguous(s, what);
        require_native(s, what);
        n_src = std::min<int64_t>(n_src, s.shape(0));
        // The stored handle owns a reference, so the data pointers taken from it later stay valid
        // while the GIL is released.
        sources.push_back(s);
    }
    return sources;
}

// Calls fill(rows pointer typed I) after checking rows[p1:p2] against n_src; rows None
// checks the sources' length instead.
template <class Fill>
void with_rows(const py::object& rows_obj, int64_t p1, int64_t p2, int64_t n_src, const char* what, Fill&& fill) {
    // The null pointer is typed int64_t only so that fill has an index type to deduce. Source row
    // r then goes to result row r, so the shortest source must reach p2; the lower end needs no
    // test because callers pass 0 <= p1 <= p2.
    if (rows_obj.is_none()) {
        if (p2 > n_src) throw py::index_error(std::string(what) + ": a source is shorter than the result");
        fill(static_cast<const int64_t*>(nullptr));
        return;
    }
    auto rows = py::reinterpret_borrow<py::array>(rows_obj);
    if (rows.ndim() != 1 || rows.shape(0) < p2)
        throw py::value_error(std::string(what) + ": row positions must be one-dimensional and cover the range");
    require_c_contiguous(rows, what);
    const auto dt = rows.dtype();
    auto check_and_fill = [&](auto tag) {
        using I = decltype(tag);
        const I* rp = static_cast<const I*>(rows.data());
        // The scan runs without the GIL, so it only notes the first offending place and the error
        // is raised once the lock is back. With n_src 5, p1 0, p2 2 and rows {0, 7}, bad becomes 1
        // and the message names position 7. Entries outside [p1, p2) are not looked at.
        int64_t bad = -1;
        {
            py::gil_scoped_release release;
            for (int64_t r = p1; r < p2; ++r) {
                const int64_t k = static_cast<int64_t>(rp[r]);
                if (k < 0 || k >= n_src) {
                    bad = r;
                    break;
                }
            }
        }
        if (bad >= 0)
            throw py::index_error(std::string(what) + ": row position " + std::to_string(static_cast<int64_t>(rp[bad])) +
                                  " is out of bounds for " + std::to_string(n_src) + " rows");
        // fill is entered with the GIL held, since it still reads dtypes; it releases the lock
        // itself.
        fill(rp);
    };
    if (dt.kind() == 'u' && dt.itemsize() == 4 && dt.byteorder() != '>') return check_and_fill(uint32_t{});
    if (dt.kind() == 'i' && dt.itemsize() == 8 && dt.byteorder() != '>') return check_and_fill(int64_t{});
    throw py::type_error(std::string(what) + ": row positions must be uint32 or int64");
}

void columns_to_rows(py::array out, py::array_t<int64_t, py::array::c_style | py::array::forcecast> positions_arr,
                     py::list sources_obj, py::object rows_obj, int64_t p1, int64_t p2) {
    require_float32_matrix(out, kRows);
    require_c_contiguous(out, kRows);
    const int64_t height = out.shape(0), width = out.shape(1);
    const auto positions = read_positions(positions_arr, sources_obj.size(), width, kRows);
    if (p1 < 0 || p2 < p1 || p2 > height) throw py::index_error(std::string(kRows) + ": row range is outside the result");
    int64_t n_src = 0;
    const auto sources = read_sources(sources_obj, n_src, kRows);
    // Placed after the checks, so an empty row range still reports bad sources or positions.
    if (sources.empty() || p1 == p2) return;
    float* base = static_cast<float*>(out.mutable_data());
    with_rows(rows_obj, p1, p2, n_src, kRows, [&](auto* rows) {
        using I = std::remove_const_t<std::remove_pointer_t<decltype(rows)>>;
        std::vector<matrix::Group<I>> groups;
        std::vector<const void*> ptrs;
        for (std::size_t c = 0; c < sources.size(); ++c) {
            ptrs.push_back(sources[c].data());
            // Neighbouring sources of equal dtype share one group, up to matrix::kGroup of them,
            // and so one copy function. Dtypes double, double, float give groups starting at 0 and
            // 2 (if kGroup is at least 2), while double, float, double give three, because only
            // the last group is compared.
            const bool joins = !groups.empty() && groups.back().n < matrix::kGroup &&
                               sources[c].dtype().equal(sources[groups.back().first].dtype());
            if (joins) {
                ++groups.back().n;
                continue;
            }
            auto fn = dispatch_numeric(sources[c].dtype(), [](auto tag) -> matrix::GroupFn<I> {
                return &matrix::copy_group<decltype(tag), I>;
            }, kRows);
            groups.push_back({fn, static_cast<int64_t>(c), 1});
        }
        std::vector<char> covered(static_cast<std::size_t>(width), 0);
        int64_t n_covered = 0;
        // Counts distinct target columns: each position adds 1 the first time and 0 afterwards.
        // For width 3, positions {0, 2, 2} give 2, so the kernel is told that the sources do not
        // fill the whole row.
        for (int64_t p : positions) n_covered += covered[p] ? 0 : (covered[p] = 1);
        py::gil_scoped_release release;
        matrix::fill_rows<I>(base, width, ptrs, positions, groups, rows, p1, p2, n_covered == width);
    });
}

void columns_to_cols(py::array out, py::array_t<int64_t, py::array::c_style | py::array::forcecast> positions_arr,
                     py::list sources_obj, py::object rows_obj) {
    require_float32_matrix(out, kCols);
    // fill_cols receives only the base pointer and the height, so each column must be one unbroken
    // stretch of height floats.
    if (!(out.flags() & py::array::f_style))
        throw py::value_error(std::string(kCols) + ": result must be Fortran-contiguous");
    const int64_t height = out.shape(0), width = out.shape(1);
    const auto positions = read_positions(positions_arr, sources_obj.size(), width, kCols);
    int64_t n_src = 0;
    const auto sources = read_sources(sources_obj, n_src, kCols);
    if (sources.empty() || height == 0) return;
    float* base = static_cast<float*>(out.mutable_data());
    // The range is the full height, so a row array must have at least that many entries; further
    // ones are ignored.
    with_rows(rows_obj, 0, height, n_src, kCols, [&](auto* rows) {
        using I = std::remove_const_t<std::remove_pointer_t<decltype(rows)>>;
        std::vector<matrix::StretchFn<I>> fns;
        std::vector<const void*> ptrs;
        for (const auto& s : sources) {
            ptrs.push_back(s.data());
            // One function per source, without the grouping of columns_to_rows, so fns, ptrs and
            // positions share the same index.
            fns.push_back(dispatch_numeric(s.dtype(), [](auto tag) -> matrix::StretchFn<I> {
                return &matrix::copy_stretch<decltype(tag), I>;
            }, kCols));
        }
        py::gil_scoped_release release;
        matrix::fill_cols<I>(base, height, ptrs, positions, fns, rows);
    });
}

// An uninitialised float32 matrix; a large one in a recycled block (see result_buffer.hpp).
py::array result_matrix(int64_t n_rows, int64_t n_cols, bool fortran) {
    if (n_rows < 0 || n_cols < 0) throw py::value_error("result_matrix: negative shape");
    const auto item = static_cast<py::ssize_t>(sizeof(float));
    const std::vector<py::ssize_t> shape{n_rows, n_cols};
    // Byte steps along rows, then columns: a 3 x 2 matrix gets {4, 12} in Fortran order and {8, 4}
    // in C order.
    const std::vector<py::ssize_t> strides = fortran ? std::vector<py::ssize_t>{item, item * n_rows}
                                                     : std::vector<py::ssize_t>{item * n_cols, item};
    const auto bytes = static_cast<std::size_t>(n_rows) * static_cast<std::size_t>(n_cols) * sizeof(float);
    if (bytes < kRecycledMinBytes) return py::array_t<float>(shape, strides);
    void* p = acquire_block(bytes);
    // The capsule becomes the array's base, which makes pybind11 wrap the block instead of copying
    // it, and hands the block back through release_block once the last array or view using it is
    // gone.
    py::capsule owner(p, [](void* q) { release_block(q); });
    return py::array_t<float>(shape, strides, static_cast<float*>(p), owner);
}

}  // namespace

void bind_matrix(py::module_& m) {
    m.def("_columns_to_rows", &columns_to_rows, py::arg("out"), py::arg("positions"), py::arg("sources"),
          py::arg("rows"), py::arg("p1"), py::arg("p2"),
          "out[r, positions[c]] = sources[c][rows[r] if rows is not None else r] for r in [p1, p2), as float32.");
    m.def("_columns_to_cols", &columns_to_cols, py::arg("out"), py::arg("positions"), py::arg("sources"),
          py::arg("rows"),
          "Column-major out[:, positions[c]] = sources[c][rows if rows is not None else :], as float32, "
          "on the kernel threads.");
    m.def("_result_matrix", &result_matrix, py::arg("n_rows"), py::arg("n_cols"), py::arg("fortran"),
          "An uninitialised float32 matrix, in C or Fortran order.");
}

}  // namespace kestrova
