// Bindings of the float32 matrix hand-out (kernels in kestrova/matrix.hpp): checks of
// the result, the column positions, the sources and the row positions, then the fill
// with the GIL released. Sources may bring Arrow validity bitmaps (their nulls become
// NaN). Also hands out result matrices in recycled blocks.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "kestrova/boundary.hpp"
#include "kestrova/matrix.hpp"
#include "kestrova/result_buffer.hpp"

namespace kestrova {
namespace {


// Checks the Python arguments of the float32 matrix fills and turns them into raw pointers,
// positions and typed copy functions for the matrix kernels. Each fill checks the result first,
// then column positions, sources and, where taken, validity bitmaps; with_rows then checks the row
// positions and calls back with a pointer of their type. The callback builds its tables while it
// holds the GIL and releases it just before the kernel runs. The kernels get bare pointers, so
// range checks must come before the fill, and the array handles must outlive it. A separate
// function allocates result matrices.
void require_float32_matrix(const py::array& out, const char* what) {
    require_ndim(out, 2, what);
    require_native(out, what);
    require_dtype<float>(out, what);
    require_writeable(out, what);
}

// Returns one target column per source, each within [0, width). Later code uses these values as
// indices without checking them again, as covers_width does with its flags. Repeated positions are
// accepted here.
std::vector<int64_t> read_positions(const py::handle& obj, std::size_t n_sources, int64_t width, const char* what) {
    std::vector<int64_t> positions = positions_arg(obj, what);
    if (positions.size() != n_sources) throw py::value_error(message(what, "one column position per source is needed"));
    for (int64_t p : positions)
        if (p < 0 || p >= width)
            throw py::index_error(message(what, "column position " + std::to_string(p) +
                                                    " is out of bounds for width " + std::to_string(width)));
    return positions;
}

// The sources as one-dimensional native arrays; n_src becomes the shortest length.
std::vector<py::array> read_sources(const py::list& sources_obj, int64_t& n_src, const char* what) {
    std::vector<py::array> sources;
    // The shortest length is the bound for row positions, because one position is applied to every
    // source. Lengths 10 and 7 give 7, so row 8 is refused although the first source has it. With
    // no sources the value stays INT64_MAX, and the fills return before using it.
    n_src = INT64_MAX;
    for (auto item : sources_obj) {
        // The vector keeps a handle to each array, so the pointers taken later by data_pointers
        // stay valid while the GIL is released.
        sources.push_back(vector_arg(item, what));
        n_src = std::min<int64_t>(n_src, sources.back().shape(0));
    }
    return sources;
}

// One validity bitmap per source from None or a list holding, per source, None or a
// pair (uint8 bitmap, bit offset) that covers the source's length. Empty for None.
std::vector<matrix::Validity> read_validity(const py::object& valid_obj, const std::vector<py::array>& sources,
                                            const char* what) {
    std::vector<matrix::Validity> valid;
    // An empty vector means that no source has a bitmap. Otherwise the result has exactly one
    // entry per source, in the same order.
    if (valid_obj.is_none()) return valid;
    if (!py::isinstance<py::list>(valid_obj)) throw py::type_error(message(what, "a list or None is needed"));
    const auto items = py::reinterpret_borrow<py::list>(valid_obj);
    if (items.size() != sources.size()) throw py::value_error(message(what, "one bitmap or None per source is needed"));
    for (std::size_t c = 0; c < sources.size(); ++c) {
        // A source whose item is None still gets a default entry, so that index c means the same
        // source in both vectors.
        matrix::Validity v;
        if (!items[c].is_none()) {
            if (!py::isinstance<py::tuple>(items[c]) || py::len(items[c]) != 2)
                throw py::type_error(message(what, "a bitmap is given as a pair (bits, offset)"));
            const auto pair = py::reinterpret_borrow<py::tuple>(items[c]);
            if (!py::isinstance<py::int_>(pair[1]))
                throw py::type_error(message(what, "the bit offset must be an integer"));
            const int64_t offset = py::cast<int64_t>(pair[1]);
            const uint8_t* bits = typed_vector<uint8_t>(pair[0], what);
            // Each byte holds eight validity bits, so two bytes with offset 3 can cover a source
            // of at most 13 rows.
            const int64_t n_bits = py::cast<py::array>(pair[0]).shape(0) * 8;
            // The offset is compared with n_bits before the subtraction, so the difference is not
            // negative when it is compared with the length. The bitmap must cover its own source
            // in full, even where the fill reads fewer rows.
            if (offset < 0 || offset > n_bits || n_bits - offset < sources[c].shape(0))
                throw py::index_error(message(what, "bitmap " + std::to_string(c) + " does not cover its source"));
            // Only the raw pointer is kept, so the caller's bitmap arrays must stay alive until
            // the fill has ended.
            v.bits = bits;
            v.offset = offset;
        }
        valid.push_back(v);
    }
    return valid;
}

// The row-major copy of each run of up to kGroup neighbouring sources of one dtype.
template <class I>
std::vector<matrix::Group<I>> row_groups(const std::vector<py::array>& sources, const char* what) {
    // Groups are consecutive and together cover every source once, in order. With a kGroup of at
    // least 2, dtypes float32, float32, float64, float32 give (first, n) pairs (0, 2), (2, 1), (3,
    // 1): the last source does not rejoin the first group, because only neighbours are merged.
    std::vector<matrix::Group<I>> groups;
    for (std::size_t c = 0; c < sources.size(); ++c) {
        // The comparison is with the group's first source, whose dtype chose the copy function for
        // the whole group. A full group ends even when the dtype goes on.
        const bool joins = !groups.empty() && groups.back().n < matrix::kGroup &&
                           sources[c].dtype().equal(sources[groups.back().first].dtype());
        if (joins) {
            ++groups.back().n;
            continue;
        }
        // The dtype is resolved to a function pointer once per group, here under the GIL, so the
        // fill itself needs no Python dtype objects.
        auto fn = dispatch_numeric(sources[c].dtype(), [](auto tag) -> matrix::GroupFn<I> {
            return &matrix::copy_group<decltype(tag), I>;
        }, what);
        groups.push_back({fn, static_cast<int64_t>(c), 1});
    }
    return groups;
}

// True when the positions name every column of a result of this width.
bool covers_width(const std::vector<int64_t>& positions, int64_t width) {
    // The positions must already be checked against width, since they index this vector directly.
    std::vector<char> covered(static_cast<std::size_t>(width), 0);
    int64_t n_covered = 0;
    // Only the first occurrence of a column counts. Positions {0, 2, 2} with width 3 give 2, so
    // the answer is false although there are three positions.
    for (int64_t p : positions) n_covered += covered[p] ? 0 : (covered[p] = 1);
    return n_covered == width;
}

// The pointers are borrowed: the arrays in sources must live as long as the result is used.
std::vector<const void*> data_pointers(const std::vector<py::array>& sources) {
    std::vector<const void*> ptrs;
    for (const auto& s : sources) ptrs.push_back(s.data());
    return ptrs;
}

// Calls fill(rows pointer typed I) after checking rows[p1:p2] against n_src; rows None
// checks the sources' length instead.
template <class Fill>
void with_rows(const py::object& rows_obj, int64_t p1, int64_t p2, int64_t n_src, const char* what, Fill&& fill) {
    if (rows_obj.is_none()) {
        // Without row positions, result row r reads source row r, so the shortest source must
        // reach p2. Longer sources are accepted.
        if (p2 > n_src) throw py::index_error(message(what, "a source is shorter than the result"));
        // The null pointer carries the type int64_t, which makes the callback pick the int64
        // kernel; null itself stands for "no row positions".
        fill(static_cast<const int64_t*>(nullptr));
        return;
    }
    const py::array rows = vector_arg(rows_obj, what);
    // Positions are indexed by the absolute result row, not relative to p1, so the array must
    // reach p2 even when the range starts late.
    if (rows.shape(0) < p2) throw py::value_error(message(what, "row positions must cover the range"));
    const auto dt = rows.dtype();
    auto check_and_fill = [&](auto tag) {
        using I = decltype(tag);
        const I* rp = static_cast<const I*>(rows.data());
        int64_t bad = -1;
        {
            // The scan needs only raw memory. Its block ends before the fill is called, because
            // the callback still works with Python dtypes and must hold the GIL.
            py::gil_scoped_release release;
            for (int64_t r = p1; r < p2; ++r) {
                // Both index types are widened to int64_t, so one signed comparison serves them.
                // With n_src 3 and positions {0, 5, 2} the scan stops at r = 1, and the error
                // names 5.
                const int64_t k = static_cast<int64_t>(rp[r]);
                if (k < 0 || k >= n_src) {
                    bad = r;
                    break;
                }
            }
        }
        if (bad >= 0)
            throw py::index_error(message(what, "row position " + std::to_string(static_cast<int64_t>(rp[bad])) +
                                                    " is out of bounds for " + std::to_string(n_src) + " rows"));
        fill(rp);
    };
    if (has_dtype<uint32_t>(rows)) return check_and_fill(uint32_t{});
    if (has_dtype<int64_t>(rows)) return check_and_fill(int64_t{});
    throw py::type_error(message(what, "row positions must be uint32 or int64, got " + dtype_name(dt)));
}

void columns_to_rows(py::array out, py::object positions_obj, py::list sources_obj, py::object rows_obj, int64_t p1,
                     int64_t p2) {
    require_float32_matrix(out, "_columns_to_rows: out");
    require_c_contiguous(out, "_columns_to_rows: out");
    const int64_t height = out.shape(0), width = out.shape(1);
    const auto positions = read_positions(positions_obj, sources_obj.size(), width, "_columns_to_rows: positions");
    // An empty range p1 == p2 is valid and writes nothing.
    if (p1 < 0 || p2 < p1 || p2 > height) throw py::index_error("_columns_to_rows: p2: row range is outside the result");
    int64_t n_src = 0;
    const auto sources = read_sources(sources_obj, n_src, "_columns_to_rows: sources");
    // This return comes before with_rows, so the row positions are not looked at when there is
    // nothing to copy.
    if (sources.empty() || p1 == p2) return;
    float* base = static_cast<float*>(out.mutable_data());
    with_rows(rows_obj, p1, p2, n_src, "_columns_to_rows: rows", [&](auto* rows) {
        using I = std::remove_const_t<std::remove_pointer_t<decltype(rows)>>;
        const auto groups = row_groups<I>(sources, "_columns_to_rows: sources");
        const auto ptrs = data_pointers(sources);
        const bool covers_all = covers_width(positions, width);
        // Everything that touches Python objects is done above this line. The release is declared
        // last, so the GIL is taken back before the other locals are destroyed.
        py::gil_scoped_release release;
        // The empty braces stand for the validity list: this entry point takes no bitmaps.
        matrix::fill_rows<I>(base, width, ptrs, positions, groups, {}, rows, p1, p2, covers_all);
    });
}

void columns_to_row_matrix(py::array out, py::object positions_obj, py::list sources_obj, py::object rows_obj,
                           py::object valid_obj) {
    require_float32_matrix(out, "_columns_to_row_matrix: out");
    require_c_contiguous(out, "_columns_to_row_matrix: out");
    const int64_t height = out.shape(0), width = out.shape(1);
    const auto positions =
        read_positions(positions_obj, sources_obj.size(), width, "_columns_to_row_matrix: positions");
    int64_t n_src = 0;
    const auto sources = read_sources(sources_obj, n_src, "_columns_to_row_matrix: sources");
    const auto valid = read_validity(valid_obj, sources, "_columns_to_row_matrix: valid");
    if (sources.empty() || height == 0) return;
    float* base = static_cast<float*>(out.mutable_data());
    // The range is always the whole height here, so row positions, when given, need at least one
    // entry per result row.
    with_rows(rows_obj, 0, height, n_src, "_columns_to_row_matrix: rows", [&](auto* rows) {
        using I = std::remove_const_t<std::remove_pointer_t<decltype(rows)>>;
        const auto groups = row_groups<I>(sources, "_columns_to_row_matrix: sources");
        const auto ptrs = data_pointers(sources);
        const bool covers_all = covers_width(positions, width);
        py::gil_scoped_release release;
        matrix::fill_rows_all<I>(base, height, width, ptrs, positions, groups, valid, rows, covers_all);
    });
}

void columns_to_cols(py::array out, py::object positions_obj, py::list sources_obj, py::object rows_obj,
                     py::object valid_obj) {
    require_float32_matrix(out, "_columns_to_cols: out");
    // The kernel gets only base and height, with no stride, so the columns must lie one after
    // another without gaps.
    if (!is_f(out)) throw py::value_error("_columns_to_cols: out: result must be Fortran-contiguous");
    const int64_t height = out.shape(0), width = out.shape(1);
    const auto positions = read_positions(positions_obj, sources_obj.size(), width, "_columns_to_cols: positions");
    int64_t n_src = 0;
    const auto sources = read_sources(sources_obj, n_src, "_columns_to_cols: sources");
    const auto valid = read_validity(valid_obj, sources, "_columns_to_cols: valid");
    if (sources.empty() || height == 0) return;
    float* base = static_cast<float*>(out.mutable_data());
    with_rows(rows_obj, 0, height, n_src, "_columns_to_cols: rows", [&](auto* rows) {
        using I = std::remove_const_t<std::remove_pointer_t<decltype(rows)>>;
        // Each source gets its own copy function, with no grouping by dtype, so fns, ptrs,
        // positions and a non-empty valid share one index.
        std::vector<matrix::StretchFn<I>> fns;
        const auto ptrs = data_pointers(sources);
        for (const auto& s : sources) {
            fns.push_back(dispatch_numeric(s.dtype(), [](auto tag) -> matrix::StretchFn<I> {
                return &matrix::copy_stretch<decltype(tag), I>;
            }, "_columns_to_cols: sources"));
        }
        py::gil_scoped_release release;
        matrix::fill_cols<I>(base, height, ptrs, positions, fns, valid, rows);
    });
}

// An uninitialised float32 matrix; a large one in a recycled block (see result_buffer.hpp).
py::array result_matrix(int64_t n_rows, int64_t n_cols, bool fortran) {
    if (n_rows < 0 || n_cols < 0) throw py::value_error("_result_matrix: n_rows, n_cols: negative shape");
    const auto item = static_cast<py::ssize_t>(sizeof(float));
    const std::vector<py::ssize_t> shape{n_rows, n_cols};
    // Strides are in bytes. For 3 rows and 2 columns, Fortran order gives {4, 12} and C order
    // gives {8, 4}.
    const std::vector<py::ssize_t> strides = fortran ? std::vector<py::ssize_t>{item, item * n_rows}
                                                     : std::vector<py::ssize_t>{item * n_cols, item};
    const auto bytes = static_cast<std::size_t>(n_rows) * static_cast<std::size_t>(n_cols) * sizeof(float);
    // Below the threshold numpy allocates and owns the memory itself.
    if (bytes < kRecycledMinBytes) return py::array_t<float>(shape, strides);
    void* p = acquire_block(bytes);
    // The capsule becomes the array's base, so the block is released when the last array or view
    // that refers to it is gone. Without a base, pybind11 would copy the data instead of wrapping
    // the block.
    py::capsule owner(p, [](void* q) { release_block(q); });
    return py::array_t<float>(shape, strides, static_cast<float*>(p), owner);
}

}  // namespace

void bind_matrix(py::module_& m) {
    // rows has no default and must be passed, as None when the sources are read in order.
    m.def("_columns_to_rows", &columns_to_rows, py::arg("out"), py::arg("positions"), py::arg("sources"),
          py::arg("rows"), py::arg("p1"), py::arg("p2"),
          "out[r, positions[c]] = sources[c][rows[r] if rows is not None else r] for r in [p1, p2), as float32.");
    m.def("_columns_to_row_matrix", &columns_to_row_matrix, py::arg("out"), py::arg("positions"),
          py::arg("sources"), py::arg("rows"), py::arg("valid") = py::none(),
          "Row-major out[:, positions[c]] = sources[c][rows if rows is not None else :], as float32, over every "
          "row of out on the kernel threads; valid: None or, per source, None or (uint8 bitmap, bit offset) "
          "whose clear bits make NaN.");
    m.def("_columns_to_cols", &columns_to_cols, py::arg("out"), py::arg("positions"), py::arg("sources"),
          py::arg("rows"), py::arg("valid") = py::none(),
          "Column-major out[:, positions[c]] = sources[c][rows if rows is not None else :], as float32, "
          "on the kernel threads; valid: None or, per source, None or (uint8 bitmap, bit offset) whose "
          "clear bits make NaN.");
    m.def("_result_matrix", &result_matrix, py::arg("n_rows"), py::arg("n_cols"), py::arg("fortran"),
          "An uninitialised float32 matrix, in C or Fortran order.");
}

}  // namespace kestrova
