// Array-file kernels: positioned reads and writes straight into and out of numpy
// buffers, the column-selective row read, the flat-row gather (to the file's dtype or
// to float32) and the scatter of table rows into a dense grid.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kestrova/common.hpp"
#include "kestrova/npy_io.hpp"
#include "kestrova/pool.hpp"

namespace py = pybind11;

namespace kestrova {
namespace {

// Rows read per transfer by the range reader: big enough for sequential throughput,
// small enough that a scratch buffer per thread stays cheap.
constexpr int64_t kRangeChunkBytes = int64_t(4) << 20;

std::vector<char>& scratch(std::size_t n) {
    thread_local std::vector<char> buf;
    if (buf.size() < n) buf.resize(n);
    return buf;
}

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
    if (offset < 0) throw py::value_error(std::string(what) + ": negative file offset");
}

// How a selected item reaches the output: a byte copy (same dtype) or a conversion
// to float32 from the native numeric type T.
struct ByteCopy {
    int64_t itemsize;
    void operator()(char* dst, const char* src) const { std::memcpy(dst, src, itemsize); }
    // a run of n consecutive items
    void run(char* dst, const char* src, int64_t n) const { std::memcpy(dst, src, n * itemsize); }
};
template <std::size_t N>
struct FixedCopy {
    void operator()(char* dst, const char* src) const { std::memcpy(dst, src, N); }
    void run(char* dst, const char* src, int64_t n) const { std::memcpy(dst, src, n * N); }
};
template <class T>
struct ToFloat32 {
    void operator()(char* dst, const char* src) const {
        T v;
        std::memcpy(&v, src, sizeof(T));
        const float f = static_cast<float>(v);
        std::memcpy(dst, &f, sizeof(float));
    }
    void run(char* dst, const char* src, int64_t n) const {
        for (int64_t j = 0; j < n; ++j) (*this)(dst + j * int64_t(sizeof(float)), src + j * int64_t(sizeof(T)));
    }
};

// numpy lets bytes other than 0 and 1 into bool arrays (views, files): read the byte,
// never a C++ bool, and count any non-zero byte as true.
template <>
struct ToFloat32<bool> {
    void operator()(char* dst, const char* src) const {
        const float f = *src != 0 ? 1.0f : 0.0f;
        std::memcpy(dst, &f, sizeof(float));
    }
    void run(char* dst, const char* src, int64_t n) const {
        for (int64_t j = 0; j < n; ++j) (*this)(dst + j * int64_t(sizeof(float)), src + j);
    }
};

// Calls f(copy) with the copier from src_dtype to out's dtype.
template <class F>
void with_copier(const py::dtype& src, const py::array& out, F&& f) {
    if (out.dtype().equal(src)) {
        switch (src.itemsize()) {
            case 1: f(FixedCopy<1>{}); return;
            case 2: f(FixedCopy<2>{}); return;
            case 4: f(FixedCopy<4>{}); return;
            case 8: f(FixedCopy<8>{}); return;
            default: f(ByteCopy{static_cast<int64_t>(src.itemsize())}); return;
        }
    }
    if (!out.dtype().equal(py::dtype::of<float>()))
        throw py::type_error("npy kernels: output must have the file's dtype or float32");
    dispatch_numeric(src, [&](auto tag) { f(ToFloat32<decltype(tag)>{}); }, "npy kernels (file dtype)");
}

struct Selection {
    std::vector<int64_t> cols;  // positions within the row (all when none given)
    int64_t first = 0;          // smallest selected position
    int64_t span = 0;           // items from the smallest to the largest selected position
    bool run = false;           // the positions are first, first + 1, ... in order
};

Selection make_selection(const py::object& cols_obj, int64_t row_items) {
    Selection s;
    if (cols_obj.is_none()) {
        s.cols.resize(static_cast<std::size_t>(row_items));
        for (int64_t c = 0; c < row_items; ++c) s.cols[static_cast<std::size_t>(c)] = c;
    } else {
        auto cols = py::cast<py::array_t<int64_t, py::array::c_style | py::array::forcecast>>(cols_obj);
        if (cols.ndim() != 1) throw py::value_error("npy kernels: cols must be one-dimensional");
        auto c = cols.unchecked<1>();
        s.cols.resize(static_cast<std::size_t>(c.shape(0)));
        for (py::ssize_t j = 0; j < c.shape(0); ++j) {
            if (c(j) < 0 || c(j) >= row_items)
                throw py::index_error("npy kernels: column " + std::to_string(c(j)) + " out of range for " +
                                      std::to_string(row_items) + " columns");
            s.cols[static_cast<std::size_t>(j)] = c(j);
        }
    }
    if (!s.cols.empty()) {
        const auto mm = std::minmax_element(s.cols.begin(), s.cols.end());
        s.first = *mm.first;
        s.span = *mm.second - *mm.first + 1;
        s.run = true;
        for (std::size_t j = 0; j < s.cols.size(); ++j) s.run = s.run && s.cols[j] == s.first + int64_t(j);
    }
    return s;
}

void check_out(const py::array& out, int64_t row0, int64_t n_rows, int64_t col0, int64_t n_cols) {
    require_c_contiguous(out, "npy kernels (out)");
    require_writeable(out, "npy kernels (out)");
    if (out.ndim() != 2) throw py::value_error("npy kernels: out must be two-dimensional");
    if (row0 < 0 || col0 < 0 || row0 + n_rows > out.shape(0) || col0 + n_cols > out.shape(1))
        throw py::value_error("npy kernels: out is too small for the rows and columns written");
}

// Reads the whole buffer `out` from `offset`.
void npy_pread(const std::string& path, int64_t offset, py::array out) {
    require_offset(offset, "npy_pread");
    require_c_contiguous(out, "npy_pread");
    require_writeable(out, "npy_pread");
    char* dst = static_cast<char*>(out.mutable_data());
    const std::size_t n = static_cast<std::size_t>(out.nbytes());
    if (checked_mul_add(1, static_cast<int64_t>(n), offset) < 0)
        throw py::value_error("npy_pread: the byte range overflows a 64-bit file offset");
    io_call([&] {
        FileDescriptor f(path, false);
        pread_full(f, dst, n, offset);
    });
}

// Writes the whole buffer `data` at `offset` of an existing file.
void npy_pwrite(const std::string& path, int64_t offset, py::array data) {
    require_offset(offset, "npy_pwrite");
    require_c_contiguous(data, "npy_pwrite");
    const char* src = static_cast<const char*>(data.data());
    const std::size_t n = static_cast<std::size_t>(data.nbytes());
    if (checked_mul_add(1, static_cast<int64_t>(n), offset) < 0)
        throw py::value_error("npy_pwrite: the byte range overflows a 64-bit file offset");
    io_call([&] {
        FileDescriptor f(path, true);
        pwrite_full(f, src, n, offset);
    });
}

// Copies `data` to byte `pos` of a writable FileMap range. Several threads may write
// disjoint parts of one mapping at the same time: their page faults run in parallel,
// where buffered writes to one file take turns.
void npy_map_write(const FileMap& fm, int64_t pos, py::array data, bool parallel) {
    require_c_contiguous(data, "npy_map_write");
    const int64_t n = static_cast<int64_t>(data.nbytes());
    if (!fm.is_open() || fm.data() == nullptr) throw py::value_error("npy_map_write: nothing is mapped");
    if (pos < 0 || n > fm.size() || pos > fm.size() - n)
        throw py::value_error("npy_map_write: bytes [" + std::to_string(pos) + ", " + std::to_string(pos + n) +
                              ") lie outside the mapped range of " + std::to_string(fm.size()) + " bytes");
    const char* src = static_cast<const char*>(data.data());
    char* dst = fm.data() + pos;
    constexpr int64_t piece = int64_t(1) << 22;
    const int64_t n_pieces = (n + piece - 1) / piece;
    io_call([&] {
        BusErrorTrap trap;
        auto copy = [&](int64_t lo, int64_t hi) {
            const int64_t a = lo * piece, e = std::min(n, hi * piece);
            std::memcpy(dst + a, src + a, static_cast<std::size_t>(e - a));
        };
        auto run = [&](int64_t lo, int64_t hi) {
            if (!guarded_run(fm.map_begin(), fm.map_end(), copy, lo, hi)) throw FileShrankError{fm.path()};
        };
        if (parallel)
            parallel_for(0, n_pieces, run, 1);
        else
            run(0, n_pieces);
    });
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
    require_offset(data_offset, "npy_read_rows");
    if (first_row < 0 || n_rows < 0 || row_items < 0) throw py::value_error("npy_read_rows: negative row range");
    if (first_row > std::numeric_limits<int64_t>::max() - n_rows)
        throw py::value_error("npy_read_rows: the row range overflows");
    data_end(data_offset, first_row + n_rows, row_items, src_dtype.itemsize(), "npy_read_rows");
    const Selection sel = make_selection(cols_obj, row_items);
    const int64_t n_sel = static_cast<int64_t>(sel.cols.size());
    check_out(out, out_row0, n_rows, out_col0, n_sel);
    if (n_rows == 0 || n_sel == 0) return;
    const int64_t isz = src_dtype.itemsize();
    const int64_t row_bytes = row_items * isz;
    const int64_t out_isz = out.itemsize();
    const int64_t out_stride = out.shape(1) * out_isz;
    char* out_base = static_cast<char*>(out.mutable_data()) + out_row0 * out_stride + out_col0 * out_isz;
    const int64_t rows_per_chunk = std::max<int64_t>(1, kRangeChunkBytes / std::max<int64_t>(row_bytes, 1));
    const int64_t n_chunks = (n_rows + rows_per_chunk - 1) / rows_per_chunk;
    const bool direct = cols_obj.is_none() && out.dtype().equal(src_dtype) && out_col0 == 0 &&
                        out.shape(1) == row_items;
    with_copier(src_dtype, out, [&](auto copy) {
        io_call([&] {
            FileDescriptor f(path, false);
            auto run = [&](int64_t c_lo, int64_t c_hi) {
                for (int64_t c = c_lo; c < c_hi; ++c) {
                    const int64_t r0 = c * rows_per_chunk;
                    const int64_t nr = std::min(rows_per_chunk, n_rows - r0);
                    const int64_t offset = data_offset + (first_row + r0) * row_bytes;
                    if (direct) {
                        pread_full(f, out_base + r0 * out_stride, static_cast<std::size_t>(nr * row_bytes), offset);
                        continue;
                    }
                    char* buf = scratch(static_cast<std::size_t>(nr * row_bytes)).data();
                    pread_full(f, buf, static_cast<std::size_t>(nr * row_bytes), offset);
                    for (int64_t r = 0; r < nr; ++r) {
                        const char* src = buf + r * row_bytes;
                        char* dst = out_base + (r0 + r) * out_stride;
                        if (sel.run)
                            copy.run(dst, src + sel.first * isz, n_sel);
                        else
                            for (int64_t j = 0; j < n_sel; ++j) copy(dst + j * out_isz, src + sel.cols[j] * isz);
                    }
                }
            };
            if (parallel)
                parallel_for(0, n_chunks, run, 1);
            else
                run(0, n_chunks);
        });
    });
}

// Rows read ahead of the one being copied: random rows of a file in the page cache
// are bound by memory latency, so several must be in flight at once.
constexpr int64_t kRowPrefetch = 16;
// Cache lines of a row asked for ahead (longer rows stream on their own).
constexpr int64_t kPrefetchLines = 8;

// Gathers flat rows idx[i] (0 <= idx[i] < n_flat; others are skipped, their columns
// of out zeroed when out_rows is None, so out may come uninitialised) into out row
// out_rows[i] (i when out_rows is None), selected columns from out_col0 on, through
// the mapping of the whole file that every thread of a call shares. The file must hold
// every row the header promises (checked before any byte is read); a file cut short
// while it is read raises ValueError.
void npy_gather_rows(const FileMap& fm, int64_t data_offset, int64_t n_flat, int64_t row_items,
                     py::dtype src_dtype, py::array_t<int64_t, py::array::c_style | py::array::forcecast> idx,
                     py::object out_rows_obj, py::object cols_obj, py::array out, int64_t out_col0,
                     bool parallel) {
    require_offset(data_offset, "npy_gather_rows");
    if (!fm.is_open()) throw py::value_error("npy_gather_rows: the file map is closed");
    if (n_flat < 0 || row_items < 0) throw py::value_error("npy_gather_rows: negative row count or width");
    if (idx.ndim() != 1) throw py::value_error("npy_gather_rows: idx must be one-dimensional");
    const int64_t end = data_end(data_offset, n_flat, row_items, src_dtype.itemsize(), "npy_gather_rows");
    if (end > fm.size())
        throw py::value_error("file too short: the header promises " + std::to_string(end) +
                              " bytes, the file holds " + std::to_string(fm.size()));
    const Selection sel = make_selection(cols_obj, row_items);
    const int64_t n_sel = static_cast<int64_t>(sel.cols.size());
    const int64_t n = idx.shape(0);
    py::array_t<int64_t, py::array::c_style | py::array::forcecast> out_rows;
    const bool has_rows = !out_rows_obj.is_none();
    if (has_rows) {
        out_rows = py::cast<py::array_t<int64_t, py::array::c_style | py::array::forcecast>>(out_rows_obj);
        if (out_rows.ndim() != 1 || out_rows.shape(0) != n)
            throw py::value_error("npy_gather_rows: out_rows must match idx");
    }
    check_out(out, 0, has_rows ? 0 : n, out_col0, n_sel);
    const int64_t n_out = out.shape(0);
    const int64_t* rows = has_rows ? out_rows.data() : nullptr;
    if (has_rows)
        for (int64_t i = 0; i < n; ++i)
            if (rows[i] < 0 || rows[i] >= n_out) throw py::index_error("npy_gather_rows: out row out of range");
    if (n == 0 || n_sel == 0) return;
    const int64_t* ix = idx.data();
    const int64_t isz = src_dtype.itemsize();
    const int64_t row_bytes = row_items * isz;
    const int64_t out_isz = out.itemsize();
    const int64_t out_stride = out.shape(1) * out_isz;
    const int64_t pf_bytes = std::min<int64_t>(sel.span * isz, kPrefetchLines * 64);
    char* out_base = static_cast<char*>(out.mutable_data()) + out_col0 * out_isz;
    std::vector<int64_t> rel(sel.cols.size());
    for (std::size_t j = 0; j < rel.size(); ++j) rel[j] = (sel.cols[j] - sel.first) * isz;
    const char* file_data = fm.data();
    const char* first = file_data + data_offset + sel.first * isz;
    with_copier(src_dtype, out, [&](auto copy) {
        io_call([&] {
            BusErrorTrap trap;
            auto rows_of = [&](int64_t lo, int64_t hi) {
                for (int64_t i = lo; i < hi; ++i) {
                    if (i + kRowPrefetch < hi) {
                        const int64_t f = ix[i + kRowPrefetch];
                        if (f >= 0 && f < n_flat) {
                            const char* q = first + f * row_bytes;
                            for (int64_t b = 0; b < pf_bytes; b += 64) __builtin_prefetch(q + b, 0, 0);
                        }
                    }
                    const int64_t fr = ix[i];
                    char* dst = out_base + (has_rows ? rows[i] : i) * out_stride;
                    if (fr < 0 || fr >= n_flat) {
                        if (!has_rows) std::memset(dst, 0, static_cast<std::size_t>(n_sel * out_isz));
                        continue;
                    }
                    const char* src = first + fr * row_bytes;
                    if (sel.run)
                        copy.run(dst, src, n_sel);
                    else
                        for (int64_t j = 0; j < n_sel; ++j) copy(dst + j * out_isz, src + rel[j]);
                }
            };
            auto run = [&](int64_t lo, int64_t hi) {
                if (!guarded_run(fm.map_begin(), fm.map_end(), rows_of, lo, hi)) throw FileShrankError{fm.path()};
            };
            if (parallel)
                parallel_for(0, n, run, 1024);
            else
                run(0, n);
        });
    });
}

// out[pos[i], :] = values[i, :] for every pos[i] >= 0. Positions must be distinct.
void npy_scatter_rows(py::array_t<float, py::array::c_style> out,
                      py::array_t<int64_t, py::array::c_style | py::array::forcecast> pos,
                      py::array_t<float, py::array::c_style> values) {
    require_writeable(out, "npy_scatter_rows (out)");
    if (out.ndim() != 2 || values.ndim() != 2 || pos.ndim() != 1)
        throw py::value_error("npy_scatter_rows: out and values must be 2-D, pos 1-D");
    if (values.shape(0) != pos.shape(0) || values.shape(1) != out.shape(1))
        throw py::value_error("npy_scatter_rows: values must hold one row per position and out's width");
    const int64_t n = pos.shape(0), g = out.shape(0), w = out.shape(1);
    const int64_t* p = pos.data();
    for (int64_t i = 0; i < n; ++i)
        if (p[i] >= g) throw py::index_error("npy_scatter_rows: position out of range");
    float* dst = out.mutable_data();
    const float* src = values.data();
    py::gil_scoped_release nogil;
    parallel_for(0, n, [&](int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi; ++i)
            if (p[i] >= 0) std::memcpy(dst + p[i] * w, src + i * w, static_cast<std::size_t>(w) * sizeof(float));
    });
}

// Index of the first entry whose position (>= 0) occurred before, or -1. A grid much
// larger than the table (a sparse panel) is checked through a sorted copy of the
// positions, so memory follows the table's rows, not the grid's cells.
int64_t npy_first_duplicate(py::array_t<int64_t, py::array::c_style | py::array::forcecast> pos, int64_t n_cells) {
    if (pos.ndim() != 1) throw py::value_error("npy_first_duplicate: pos must be one-dimensional");
    if (n_cells < 0) throw py::value_error("npy_first_duplicate: negative cell count");
    const int64_t n = pos.shape(0);
    const int64_t* p = pos.data();
    for (int64_t i = 0; i < n; ++i)
        if (p[i] >= n_cells) throw py::index_error("npy_first_duplicate: position out of range");
    int64_t found = -1;
    py::gil_scoped_release nogil;
    if (n_cells <= 8 * n + (int64_t(1) << 20)) {
        std::vector<uint8_t> seen(static_cast<std::size_t>(n_cells), 0);
        for (int64_t i = 0; i < n; ++i) {
            if (p[i] < 0) continue;
            if (seen[static_cast<std::size_t>(p[i])]) return i;
            seen[static_cast<std::size_t>(p[i])] = 1;
        }
        return found;
    }
    std::vector<std::pair<int64_t, int64_t>> sorted;
    sorted.reserve(static_cast<std::size_t>(n));
    for (int64_t i = 0; i < n; ++i)
        if (p[i] >= 0) sorted.emplace_back(p[i], i);
    std::sort(sorted.begin(), sorted.end());
    // within a run of equal positions the second entry is that position's first repeat
    for (std::size_t j = 1; j < sorted.size(); ++j)
        if (sorted[j].first == sorted[j - 1].first && (j < 2 || sorted[j - 2].first != sorted[j].first))
            if (found < 0 || sorted[j].second < found) found = sorted[j].second;
    return found;
}

// For every value, the position of the first key equal to it, or -1. Keys over a
// narrow range go through a direct table, others through a sorted copy.
py::array_t<int64_t> npy_lookup_codes(py::array_t<int64_t, py::array::c_style | py::array::forcecast> values,
                                      py::array_t<int64_t, py::array::c_style | py::array::forcecast> keys) {
    if (values.ndim() != 1 || keys.ndim() != 1) throw py::value_error("npy_lookup_codes: 1-D arrays expected");
    const int64_t n = values.shape(0), k = keys.shape(0);
    py::array_t<int64_t> out(n);
    int64_t* codes = out.mutable_data();
    const int64_t* v = values.data();
    const int64_t* key = keys.data();
    py::gil_scoped_release nogil;
    if (k == 0) {
        std::fill(codes, codes + n, int64_t(-1));
        return out;
    }
    const auto mm = std::minmax_element(key, key + k);
    const int64_t kmin = *mm.first, kmax = *mm.second;
    const uint64_t span = static_cast<uint64_t>(kmax) - static_cast<uint64_t>(kmin);
    const uint64_t table_limit = static_cast<uint64_t>(std::max(n, k)) * 2 + (uint64_t(1) << 16);
    if (span < table_limit) {
        std::vector<int64_t> table(static_cast<std::size_t>(span) + 1, -1);
        for (int64_t j = k - 1; j >= 0; --j) table[static_cast<uint64_t>(key[j]) - static_cast<uint64_t>(kmin)] = j;
        parallel_for(0, n, [&](int64_t lo, int64_t hi) {
            for (int64_t i = lo; i < hi; ++i)
                codes[i] = (v[i] < kmin || v[i] > kmax)
                               ? -1
                               : table[static_cast<uint64_t>(v[i]) - static_cast<uint64_t>(kmin)];
        });
        return out;
    }
    std::vector<std::pair<int64_t, int64_t>> sorted(static_cast<std::size_t>(k));
    for (int64_t j = 0; j < k; ++j) sorted[static_cast<std::size_t>(j)] = {key[j], j};
    std::sort(sorted.begin(), sorted.end());  // equal keys: the first position first
    parallel_for(0, n, [&](int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi; ++i) {
            auto it = std::lower_bound(sorted.begin(), sorted.end(), std::make_pair(v[i], std::numeric_limits<int64_t>::min()));
            codes[i] = (it != sorted.end() && it->first == v[i]) ? it->second : -1;
        }
    });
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
