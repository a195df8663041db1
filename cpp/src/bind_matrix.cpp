// Row-major float32 matrices built from separate column buffers (the container's
// parallel matrix hand-out). One call fills the result rows [p1, p2) from every given
// column, reading source row r or rows[r]; the caller runs several calls on disjoint
// row ranges from its own worker threads, so this kernel runs serially with the GIL
// released and never touches the thread pool.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "kestrova/common.hpp"

namespace kestrova {
namespace {

// Rows per block: the block of the result stays in a core's cache while every group
// of columns is written into it.
constexpr int64_t kBlockBytes = 1 << 18;
// Columns written together, row by row: enough to fill a cache line of the result per
// row, few enough for the hardware to follow every source stream.
constexpr int64_t kGroup = 16;

// out[r, pos[c]] = src[c][r or rows[r]] for the columns of one group (all of type T).
template <class T, class I>
void copy_group(const void* const* src, const int64_t* pos, int64_t n, const I* rows, float* out, int64_t width,
                int64_t a, int64_t e) {
    const T* s[kGroup];
    for (int64_t c = 0; c < n; ++c) s[c] = static_cast<const T*>(src[c]);
    int64_t r = a;
    for (; r < e; ++r) {
        const int64_t k = rows == nullptr ? r : static_cast<int64_t>(rows[r]);
        float* o = out + r * width;
        for (int64_t c = 0; c < n; ++c) o[pos[c]] = static_cast<float>(s[c][k]);
    }
}

template <class I>
using GroupFn = void (*)(const void* const*, const int64_t*, int64_t, const I*, float*, int64_t, int64_t, int64_t);

template <class I>
void fill_rows(py::array& out, const std::vector<int64_t>& positions, const std::vector<py::array>& sources,
               const I* rows, int64_t p1, int64_t p2) {
    const int64_t width = out.shape(1);
    const int64_t n_cols = static_cast<int64_t>(sources.size());
    // Groups of up to kGroup consecutive sources of one dtype.
    struct Group {
        GroupFn<I> fn;
        int64_t first, n;
    };
    std::vector<Group> groups;
    std::vector<const void*> ptrs;
    for (int64_t c = 0; c < n_cols; ++c) {
        ptrs.push_back(sources[c].data());
        const bool joins = !groups.empty() && groups.back().n < kGroup &&
                           sources[c].dtype().equal(sources[groups.back().first].dtype());
        if (joins) {
            ++groups.back().n;
            continue;
        }
        GroupFn<I> fn = dispatch_numeric(sources[c].dtype(), [](auto tag) -> GroupFn<I> {
            return &copy_group<decltype(tag), I>;
        }, "columns_to_rows");
        groups.push_back({fn, c, 1});
    }
    float* base = static_cast<float*>(out.mutable_data());
    const int64_t block = std::max<int64_t>(64, kBlockBytes / (4 * std::max<int64_t>(1, width)));
    py::gil_scoped_release release;
    for (int64_t a = p1; a < p2; a += block) {
        const int64_t e = std::min(p2, a + block);
        for (const auto& g : groups)
            g.fn(ptrs.data() + g.first, positions.data() + g.first, g.n, rows, base, width, a, e);
    }
}

void columns_to_rows(py::array out, py::array_t<int64_t, py::array::c_style | py::array::forcecast> positions_arr, py::list sources_obj,
                     py::object rows_obj, int64_t p1, int64_t p2) {
    const char* what = "columns_to_rows";
    if (out.ndim() != 2) throw py::value_error(std::string(what) + ": result must be two-dimensional");
    if (!(out.dtype().kind() == 'f' && out.dtype().itemsize() == 4 && out.dtype().byteorder() != '>'))
        throw py::type_error(std::string(what) + ": result must be float32");
    require_c_contiguous(out, what);
    require_writeable(out, what);
    const int64_t height = out.shape(0), width = out.shape(1);
    if (positions_arr.ndim() != 1 || positions_arr.shape(0) != static_cast<int64_t>(sources_obj.size()))
        throw py::value_error(std::string(what) + ": one column position per source is needed");
    std::vector<int64_t> positions(positions_arr.data(), positions_arr.data() + positions_arr.shape(0));
    for (int64_t p : positions)
        if (p < 0 || p >= width)
            throw py::index_error(std::string(what) + ": column position " + std::to_string(p) +
                                  " is out of bounds for width " + std::to_string(width));
    if (p1 < 0 || p2 < p1 || p2 > height)
        throw py::index_error(std::string(what) + ": row range is outside the result");

    std::vector<py::array> sources;
    int64_t n_src = INT64_MAX;
    for (auto item : sources_obj) {
        if (!py::isinstance<py::array>(item))
            throw py::type_error(std::string(what) + ": every source must be a one-dimensional numpy array");
        auto s = py::reinterpret_borrow<py::array>(item);
        if (s.ndim() != 1)
            throw py::type_error(std::string(what) + ": every source must be a one-dimensional numpy array");
        require_c_contiguous(s, what);
        require_native(s, what);
        n_src = std::min<int64_t>(n_src, s.shape(0));
        sources.push_back(s);
    }
    if (sources.empty() || p1 == p2) return;

    if (rows_obj.is_none()) {
        if (p2 > n_src) throw py::index_error(std::string(what) + ": a source is shorter than the result");
        fill_rows<int64_t>(out, positions, sources, nullptr, p1, p2);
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
        fill_rows<I>(out, positions, sources, rp, p1, p2);
    };
    if (dt.kind() == 'u' && dt.itemsize() == 4 && dt.byteorder() != '>') return check_and_fill(uint32_t{});
    if (dt.kind() == 'i' && dt.itemsize() == 8 && dt.byteorder() != '>') return check_and_fill(int64_t{});
    throw py::type_error(std::string(what) + ": row positions must be uint32 or int64");
}

}  // namespace

void bind_matrix(py::module_& m) {
    m.def("_columns_to_rows", &columns_to_rows, py::arg("out"), py::arg("positions"), py::arg("sources"),
          py::arg("rows"), py::arg("p1"), py::arg("p2"),
          "out[r, positions[c]] = sources[c][rows[r] if rows is not None else r] for r in [p1, p2), as float32.");
}

}  // namespace kestrova
