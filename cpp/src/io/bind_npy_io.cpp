// Bindings of the array-file kernels (npy_io.hpp, npy_rows.hpp): positioned reads and
// writes straight into and out of numpy buffers, the column-selective row read, the
// flat-row gather (to the file's dtype or to float32) and the scatter of table rows
// into a dense grid. The I/O errors of the kernels become OSError or ValueError here.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kestrova/boundary.hpp"
#include "kestrova/npy_io.hpp"
#include "kestrova/npy_rows.hpp"

namespace kestrova {
namespace {

// A file name as Python text, undecodable bytes kept as the file system encoding does.
py::object fs_name(const std::string& path) {
    return py::reinterpret_steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
}

// Runs f without the GIL and turns the I/O failures into Python exceptions.
template <class F>
void io_call(F&& f) {
    try {
        py::gil_scoped_release nogil;
        f();
    } catch (const ErrnoError& e) {
        errno = e.err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, fs_name(e.path).ptr());
        throw py::error_already_set();
    } catch (const ShortFileError& e) {
        throw py::value_error("file too short: " + std::to_string(e.wanted) + " bytes wanted at offset " +
                              std::to_string(e.offset) + ", only " + std::to_string(e.got) + " available");
    } catch (const FileShrankError& e) {
        PyErr_Format(PyExc_ValueError, "file %R was cut short by another writer while it was read or written",
                     fs_name(e.path).ptr());
        throw py::error_already_set();
    }
}

void require_offset(int64_t offset, const char* what) {
    if (offset < 0) throw py::value_error(message(what, "negative file offset"));
}

using namespace npy_rows;

// Calls f(copy) with the copier from src_dtype to out's dtype.
template <class F>
void with_copier(const py::dtype& src, const py::array& out, F&& f) {
    if (out.dtype().equal(src)) return with_byte_copy(src.itemsize(), f);
    if (!has_dtype<float>(out))
        throw py::type_error("npy kernels: out: output must have the file's dtype or float32, got " +
                             dtype_name(out.dtype()));
    dispatch_numeric(src, [&](auto tag) { f(ToFloat32<decltype(tag)>{}); }, "npy kernels: src_dtype");
}

Selection selection_arg(const py::object& cols_obj, int64_t row_items, const char* what) {
    if (cols_obj.is_none()) return make_selection({}, true, row_items, what);
    return make_selection(positions_arg(cols_obj, what), false, row_items, what);
}

// out as the rows a kernel writes, after checking it holds them. Its byte order is the
// file's when the items are copied as bytes (with_copier checks the dtype).
RowsOut rows_out(py::array out, int64_t row0, int64_t n_rows, int64_t col0, int64_t n_cols, const char* what) {
    require_ndim(out, 2, what);
    require_c_contiguous(out, what);
    require_writeable(out, what);
    if (row0 < 0 || col0 < 0 || row0 + n_rows > out.shape(0) || col0 + n_cols > out.shape(1))
        throw py::value_error(message(what, "too small for the rows and columns written"));
    const int64_t isz = out.itemsize(), stride = out.shape(1) * isz;
    return RowsOut{static_cast<char*>(out.mutable_data()) + row0 * stride + col0 * isz, stride, isz};
}

// The byte count of the C-contiguous buffer `a` moved at `offset` of a file, after
// checking that the range fits into 64-bit file offsets.
std::size_t byte_range(int64_t offset, const py::array& a, const char* what_offset, const char* what_buffer) {
    require_offset(offset, what_offset);
    require_c_contiguous(a, what_buffer);
    const auto n = static_cast<int64_t>(a.nbytes());
    if (checked_mul_add(1, n, offset) < 0)
        throw py::value_error(message(what_offset, "the byte range overflows a 64-bit file offset"));
    return static_cast<std::size_t>(n);
}

// Reads the whole buffer `out` from `offset`.
void npy_pread(const std::string& path, int64_t offset, py::array out) {
    const std::size_t n = byte_range(offset, out, "npy_pread: offset", "npy_pread: out");
    require_writeable(out, "npy_pread: out");
    char* dst = static_cast<char*>(out.mutable_data());
    io_call([&] {
        FileDescriptor f(path, false);
        pread_full(f, dst, n, offset);
    });
}

// Writes the whole buffer `data` at `offset` of an existing file.
void npy_pwrite(const std::string& path, int64_t offset, py::array data) {
    const std::size_t n = byte_range(offset, data, "npy_pwrite: offset", "npy_pwrite: data");
    const char* src = static_cast<const char*>(data.data());
    io_call([&] {
        FileDescriptor f(path, true);
        pwrite_full(f, src, n, offset);
    });
}

// Copies `data` to byte `pos` of a writable FileMap range.
void npy_map_write(const FileMap& fm, int64_t pos, py::array data, bool parallel) {
    require_c_contiguous(data, "npy_map_write: data");
    const int64_t n = static_cast<int64_t>(data.nbytes());
    if (!fm.is_open() || fm.data() == nullptr) throw py::value_error("npy_map_write: fmap: nothing is mapped");
    if (pos < 0 || n > fm.size() || pos > fm.size() - n)
        throw py::value_error("npy_map_write: pos: bytes [" + std::to_string(pos) + ", " + std::to_string(pos + n) +
                              ") lie outside the mapped range of " + std::to_string(fm.size()) + " bytes");
    const char* src = static_cast<const char*>(data.data());
    io_call([&] { map_write(fm, pos, src, n, parallel); });
}

// data_offset + n_rows * row_bytes, checked; ValueError naming `what` on overflow.
int64_t data_end(int64_t data_offset, int64_t n_rows, int64_t row_items, int64_t itemsize, const char* what) {
    const int64_t row_bytes = checked_mul_add(row_items, itemsize, 0);
    const int64_t end = row_bytes < 0 ? -1 : checked_mul_add(n_rows, row_bytes, data_offset);
    if (end < 0)
        throw py::value_error(std::string(what) + ": " + std::to_string(n_rows) + " rows of " +
                              std::to_string(row_items) + " items overflow a 64-bit file offset");
    return end;
}

// Flat rows [first_row, first_row + n_rows) of a file whose rows hold row_items items
// of src_dtype, starting at data_offset; the selected items of row i go to
// out[out_row0 + i, out_col0 + j].
void npy_read_rows(const std::string& path, int64_t data_offset, int64_t first_row, int64_t n_rows,
                   int64_t row_items, py::dtype src_dtype, py::object cols_obj, py::array out,
                   int64_t out_row0, int64_t out_col0, bool parallel) {
    require_offset(data_offset, "npy_read_rows: data_offset");
    if (first_row < 0 || n_rows < 0 || row_items < 0) throw py::value_error("npy_read_rows: n_rows: negative row range");
    if (first_row > std::numeric_limits<int64_t>::max() - n_rows)
        throw py::value_error("npy_read_rows: n_rows: the row range overflows");
    data_end(data_offset, first_row + n_rows, row_items, src_dtype.itemsize(), "npy_read_rows");
    const Selection sel = selection_arg(cols_obj, row_items, "npy_read_rows: cols");
    const int64_t n_sel = static_cast<int64_t>(sel.cols.size());
    const RowsOut dst = rows_out(out, out_row0, n_rows, out_col0, n_sel, "npy_read_rows: out");
    if (n_rows == 0 || n_sel == 0) return;
    const bool direct = cols_obj.is_none() && out.dtype().equal(src_dtype) && out_col0 == 0 &&
                        out.shape(1) == row_items;
    with_copier(src_dtype, out, [&](auto copy) {
        io_call([&] {
            read_rows(path, data_offset, first_row, n_rows, row_items, src_dtype.itemsize(), sel, dst, direct,
                      parallel, copy);
        });
    });
}

// Gathers flat rows idx[i] (0 <= idx[i] < n_flat; others are skipped, their columns
// of out zeroed when out_rows is None, so out may come uninitialised) into out row
// out_rows[i] (i when out_rows is None), selected columns from out_col0 on, through
// the mapping of the whole file that every thread of a call shares. The file must hold
// every row the header promises (checked before any byte is read); a file cut short
// while it is read raises ValueError.
void npy_gather_rows(const FileMap& fm, int64_t data_offset, int64_t n_flat, int64_t row_items,
                     py::dtype src_dtype, const py::array& idx, py::object out_rows_obj, py::object cols_obj,
                     py::array out, int64_t out_col0, bool parallel) {
    require_offset(data_offset, "npy_gather_rows: data_offset");
    if (!fm.is_open()) throw py::value_error("npy_gather_rows: fmap: the file map is closed");
    if (n_flat < 0 || row_items < 0) throw py::value_error("npy_gather_rows: n_flat: negative row count or width");
    const int64_t end = data_end(data_offset, n_flat, row_items, src_dtype.itemsize(), "npy_gather_rows");
    if (end > fm.size())
        throw py::value_error("file too short: the header promises " + std::to_string(end) +
                              " bytes, the file holds " + std::to_string(fm.size()));
    const int64_t* ix = typed_vector<int64_t>(idx, "npy_gather_rows: idx");
    const int64_t n = idx.shape(0);
    const Selection sel = selection_arg(cols_obj, row_items, "npy_gather_rows: cols");
    const int64_t n_sel = static_cast<int64_t>(sel.cols.size());
    const bool has_rows = !out_rows_obj.is_none();
    const int64_t* rows = has_rows ? typed_vector<int64_t>(out_rows_obj, "npy_gather_rows: out_rows", n) : nullptr;
    const RowsOut dst = rows_out(out, 0, has_rows ? 0 : n, out_col0, n_sel, "npy_gather_rows: out");
    const int64_t n_out = out.shape(0);
    if (has_rows)
        for (int64_t i = 0; i < n; ++i)
            if (rows[i] < 0 || rows[i] >= n_out)
                throw py::index_error("npy_gather_rows: out_rows: out row " + std::to_string(rows[i]) +
                                      " out of range for " + std::to_string(n_out) + " rows");
    if (n == 0 || n_sel == 0) return;
    with_copier(src_dtype, out, [&](auto copy) {
        io_call([&] {
            gather_rows(fm, data_offset, n_flat, row_items, src_dtype.itemsize(), ix, n, rows, sel, dst, parallel,
                        copy);
        });
    });
}

// out[pos[i], :] = values[i, :] for every pos[i] >= 0. Positions must be distinct.
void npy_scatter_rows(py::array out, const py::array& pos, const py::array& values) {
    const char* what_out = "npy_scatter_rows: out";
    const char* what_values = "npy_scatter_rows: values";
    for (const auto& [a, what] : {std::pair<const py::array*, const char*>(&out, what_out),
                                  std::pair<const py::array*, const char*>(&values, what_values)}) {
        require_ndim(*a, 2, what);
        require_c_contiguous(*a, what);
        require_native(*a, what);
        require_dtype<float>(*a, what);
    }
    require_writeable(out, what_out);
    const int64_t* p = typed_vector<int64_t>(pos, "npy_scatter_rows: pos");
    const int64_t n = pos.shape(0), g = out.shape(0), w = out.shape(1);
    if (values.shape(0) != n || values.shape(1) != w)
        throw py::value_error("npy_scatter_rows: values: one row per position and out's width are needed");
    for (int64_t i = 0; i < n; ++i)
        if (p[i] >= g)
            throw py::index_error("npy_scatter_rows: pos: position " + std::to_string(p[i]) + " out of range for " +
                                  std::to_string(g) + " rows");
    float* dst = static_cast<float*>(out.mutable_data());
    const float* src = static_cast<const float*>(values.data());
    py::gil_scoped_release nogil;
    scatter_rows(dst, p, src, n, w);
}

// Index of the first entry whose position (>= 0) occurred before, or -1.
int64_t npy_first_duplicate(const py::array& pos, int64_t n_cells) {
    const int64_t* p = typed_vector<int64_t>(pos, "npy_first_duplicate: pos");
    if (n_cells < 0) throw py::value_error("npy_first_duplicate: n_cells: negative cell count");
    const int64_t n = pos.shape(0);
    for (int64_t i = 0; i < n; ++i)
        if (p[i] >= n_cells)
            throw py::index_error("npy_first_duplicate: pos: position " + std::to_string(p[i]) +
                                  " out of range for " + std::to_string(n_cells) + " cells");
    py::gil_scoped_release nogil;
    return first_duplicate(p, n, n_cells);
}

// For every value, the position of the first key equal to it, or -1.
py::array_t<int64_t> npy_lookup_codes(const py::array& values, const py::array& keys) {
    const int64_t* v = typed_vector<int64_t>(values, "npy_lookup_codes: values");
    const int64_t* key = typed_vector<int64_t>(keys, "npy_lookup_codes: keys");
    const int64_t n = values.shape(0), k = keys.shape(0);
    py::array_t<int64_t> out(n);
    int64_t* codes = out.mutable_data();
    {
        py::gil_scoped_release nogil;
        lookup_codes(v, n, key, k, codes);
    }
    return out;
}

}  // namespace

void bind_npy_io(py::module_& m) {
    m.def("npy_pread", &npy_pread, py::arg("path"), py::arg("offset"), py::arg("out"),
          "Reads the whole C-contiguous buffer out from byte offset of the file.");
    m.def("npy_pwrite", &npy_pwrite, py::arg("path"), py::arg("offset"), py::arg("data"),
          "Writes the whole C-contiguous buffer data at byte offset of an existing file.");
    py::class_<FileMap>(m, "NpyFileMap",
                        "shared mapping of a file: read-only over the whole file (for npy_gather_rows), or "
                        "writable over [offset, offset + length) (for npy_map_write; `mapped` false when the "
                        "file is too short or its file system reserves no blocks)")
        .def(py::init([](const std::string& path, int64_t offset, int64_t length) {
                 std::unique_ptr<FileMap> fm;
                 io_call([&] { fm.reset(length < 0 ? new FileMap(path) : new FileMap(path, offset, length)); });
                 return fm;
             }),
             py::arg("path"), py::arg("offset") = 0, py::arg("length") = -1,
             "Maps the whole file read-only (length < 0), or reserves and maps [offset, offset + length) "
             "for writing.")
        .def_property_readonly("size", &FileMap::size)
        .def_property_readonly("mapped", [](const FileMap& fm) { return fm.data() != nullptr; })
        .def("close", &FileMap::close, py::call_guard<py::gil_scoped_release>(), "Unmaps the file.");
    m.def("npy_map_write", &npy_map_write, py::arg("fmap"), py::arg("pos"), py::arg("data"),
          py::arg("parallel") = false,
          "Copies data to byte pos of a writable file mapping (disjoint parts may be written from several "
          "threads); a file cut short meanwhile raises ValueError.");
    m.def("npy_read_rows", &npy_read_rows, py::arg("path"), py::arg("data_offset"), py::arg("first_row"),
          py::arg("n_rows"), py::arg("row_items"), py::arg("src_dtype"), py::arg("cols"), py::arg("out"),
          py::arg("out_row0") = 0, py::arg("out_col0") = 0, py::arg("parallel") = false,
          "Flat rows [first_row, first_row + n_rows) of a file of rows of row_items items of src_dtype from "
          "data_offset: the selected items (cols, or all) of row i go to out[out_row0 + i, out_col0 + j].");
    m.def("npy_gather_rows", &npy_gather_rows, py::arg("fmap"), py::arg("data_offset"), py::arg("n_flat"),
          py::arg("row_items"), py::arg("src_dtype"), py::arg("idx"), py::arg("out_rows"), py::arg("cols"),
          py::arg("out"), py::arg("out_col0") = 0, py::arg("parallel") = false,
          "Gathers the flat rows idx of a mapped file into out (row i, or out_rows[i]); an index outside the "
          "file reads nothing (its row is zeroed when out_rows is None); a file cut short meanwhile raises "
          "ValueError.");
    m.def("npy_scatter_rows", &npy_scatter_rows, py::arg("out"), py::arg("pos"), py::arg("values"),
          "out[pos[i]] = values[i] for every non-negative position, in place.");
    m.def("npy_lookup_codes", &npy_lookup_codes, py::arg("values"), py::arg("keys"),
          "Position of each value among keys (the first when a key repeats), -1 where absent.");
    m.def("npy_first_duplicate", &npy_first_duplicate, py::arg("pos"), py::arg("n_cells"),
          "Index of the first non-negative position that repeats an earlier one, -1 when none does.");
}

}  // namespace kestrova
