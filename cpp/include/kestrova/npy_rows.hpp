// The row kernels of the array-file module: the column-selective read of a row range
// and the flat-row gather through a mapping, each copying the selected items of a row
// either as bytes or converted to float32. Free of pybind11: the binding picks the
// item copier from the dtypes and turns the I/O errors into Python exceptions.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kestrova/npy_io.hpp"
#include "kestrova/pool.hpp"

namespace kestrova {
namespace npy_rows {

// Rows read per transfer by the range reader: big enough for sequential throughput,
// small enough that a scratch buffer per thread stays cheap.
constexpr int64_t kRangeChunkBytes = int64_t(4) << 20;
// Rows read ahead of the one being copied: random rows of a file in the page cache
// are bound by memory latency, so several must be in flight at once.
constexpr int64_t kRowPrefetch = 16;
// Cache lines of a row asked for ahead (longer rows stream on their own).
constexpr int64_t kPrefetchLines = 8;

inline std::vector<char>& scratch(std::size_t n) {
    thread_local std::vector<char> buf;
    if (buf.size() < n) buf.resize(n);
    return buf;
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

// f(copy) with the byte copier of items of itemsize bytes.
template <class F>
void with_byte_copy(int64_t itemsize, F&& f) {
    switch (itemsize) {
        case 1: f(FixedCopy<1>{}); return;
        case 2: f(FixedCopy<2>{}); return;
        case 4: f(FixedCopy<4>{}); return;
        case 8: f(FixedCopy<8>{}); return;
        default: f(ByteCopy{itemsize}); return;
    }
}

struct Selection {
    std::vector<int64_t> cols;  // positions within the row (all when none given)
    int64_t first = 0;          // smallest selected position
    int64_t span = 0;           // items from the smallest to the largest selected position
    bool run = false;           // the positions are first, first + 1, ... in order
};

// The selection of `cols` (every position of the row when all), each checked against
// the row's width: std::out_of_range naming `what` for a position outside it.
Selection make_selection(const std::vector<int64_t>& cols, bool all, int64_t row_items, const char* what);

// Where the selected items of each row go: row i of a call to out + i * stride, item j
// at + j * itemsize.
struct RowsOut {
    char* base;
    int64_t stride;
    int64_t itemsize;
};

// Flat rows [first_row, first_row + n_rows) of the file at `path`, rows of row_items
// items of isz bytes from data_offset, read in chunks; the selected items go to `out`.
// direct: the rows are copied whole into out as they are (same dtype, every column).
template <class Copy>
void read_rows(const std::string& path, int64_t data_offset, int64_t first_row, int64_t n_rows, int64_t row_items,
               int64_t isz, const Selection& sel, const RowsOut& out, bool direct, bool parallel, Copy copy) {
    const int64_t n_sel = static_cast<int64_t>(sel.cols.size());
    const int64_t row_bytes = row_items * isz;
    const int64_t rows_per_chunk = std::max<int64_t>(1, kRangeChunkBytes / std::max<int64_t>(row_bytes, 1));
    const int64_t n_chunks = (n_rows + rows_per_chunk - 1) / rows_per_chunk;
    FileDescriptor f(path, false);
    auto run = [&](int64_t c_lo, int64_t c_hi) {
        for (int64_t c = c_lo; c < c_hi; ++c) {
            const int64_t r0 = c * rows_per_chunk;
            const int64_t nr = std::min(rows_per_chunk, n_rows - r0);
            const int64_t offset = data_offset + (first_row + r0) * row_bytes;
            if (direct) {
                pread_full(f, out.base + r0 * out.stride, static_cast<std::size_t>(nr * row_bytes), offset);
                continue;
            }
            char* buf = scratch(static_cast<std::size_t>(nr * row_bytes)).data();
            pread_full(f, buf, static_cast<std::size_t>(nr * row_bytes), offset);
            for (int64_t r = 0; r < nr; ++r) {
                const char* src = buf + r * row_bytes;
                char* dst = out.base + (r0 + r) * out.stride;
                if (sel.run)
                    copy.run(dst, src + sel.first * isz, n_sel);
                else
                    for (int64_t j = 0; j < n_sel; ++j) copy(dst + j * out.itemsize, src + sel.cols[j] * isz);
            }
        }
    };
    if (parallel)
        parallel_for(0, n_chunks, run, 1);
    else
        run(0, n_chunks);
}

// f(lo, hi) over [0, n) through the mapping fm, in blocks of `grain` on the shared pool
// (one block on this thread when grain is 0); FileShrankError when the file was cut
// short under it. A BusErrorTrap must be alive around the call.
template <class F>
void guarded_for(const FileMap& fm, int64_t n, int64_t grain, F& f) {
    auto run = [&](int64_t lo, int64_t hi) {
        if (!guarded_run(fm.map_begin(), fm.map_end(), f, lo, hi)) throw FileShrankError{fm.path()};
    };
    if (grain > 0)
        parallel_for(0, n, run, grain);
    else
        run(0, n);
}

// Maps in, ahead of the copies, the pages of the file between the lowest and the highest
// of the n flat rows idx[0..n) when they lie densely enough: one kernel call then sets
// up the page tables of the whole span, where touching the rows one by one takes a page
// fault for every 64 KiB they reach (a fresh mapping has no page table at all). Rows
// spread thinner than one in kPopulateSpan bytes fault as before. Where the kernel
// cannot do it, nothing happens.
void populate_rows(const FileMap& fm, const char* first, int64_t row_bytes, int64_t n_flat, const int64_t* idx,
                   int64_t n);

// Flat rows idx[i] (0 <= idx[i] < n_flat; others are skipped, their selected items of
// out zeroed when rows is null) of the mapped file, to out row rows[i] (i when rows is
// null). The mapping must hold every row (checked by the caller); a file cut short
// while it is read throws FileShrankError.
template <class Copy>
void gather_rows(const FileMap& fm, int64_t data_offset, int64_t n_flat, int64_t row_items, int64_t isz,
                 const int64_t* idx, int64_t n, const int64_t* rows, const Selection& sel, const RowsOut& out,
                 bool parallel, Copy copy) {
    const int64_t n_sel = static_cast<int64_t>(sel.cols.size());
    const int64_t row_bytes = row_items * isz;
    const int64_t pf_bytes = std::min<int64_t>(sel.span * isz, kPrefetchLines * 64);
    std::vector<int64_t> rel(sel.cols.size());
    for (std::size_t j = 0; j < rel.size(); ++j) rel[j] = (sel.cols[j] - sel.first) * isz;
    const char* first = fm.data() + data_offset + sel.first * isz;
    BusErrorTrap trap;
    auto rows_of = [&](int64_t lo, int64_t hi) {
        populate_rows(fm, first, row_bytes, n_flat, idx + lo, hi - lo);
        for (int64_t i = lo; i < hi; ++i) {
            if (i + kRowPrefetch < hi) {
                const int64_t f = idx[i + kRowPrefetch];
                if (f >= 0 && f < n_flat) {
                    const char* q = first + f * row_bytes;
                    for (int64_t b = 0; b < pf_bytes; b += 64) __builtin_prefetch(q + b, 0, 0);
                }
            }
            const int64_t fr = idx[i];
            char* dst = out.base + (rows ? rows[i] : i) * out.stride;
            if (fr < 0 || fr >= n_flat) {
                if (!rows) std::memset(dst, 0, static_cast<std::size_t>(n_sel * out.itemsize));
                continue;
            }
            const char* src = first + fr * row_bytes;
            if (sel.run)
                copy.run(dst, src, n_sel);
            else
                for (int64_t j = 0; j < n_sel; ++j) copy(dst + j * out.itemsize, src + rel[j]);
        }
    };
    guarded_for(fm, n, parallel ? 1024 : 0, rows_of);
}

// Copies the n bytes at src to byte pos of a writable mapping (the range checked by the
// caller). Several threads may write disjoint parts of one mapping at the same time:
// their page faults run in parallel, where buffered writes to one file take turns.
void map_write(const FileMap& fm, int64_t pos, const char* src, int64_t n, bool parallel);

// out[pos[i], :] = values[i, :] (rows of width floats) for every pos[i] >= 0; positions
// must be distinct and below the rows of out (checked by the caller).
void scatter_rows(float* out, const int64_t* pos, const float* values, int64_t n, int64_t width);

// Index of the first entry whose position (>= 0) occurred before, or -1.
int64_t first_duplicate(const int64_t* pos, int64_t n, int64_t n_cells);

// codes[i] = the position of the first key equal to values[i], or -1.
void lookup_codes(const int64_t* values, int64_t n, const int64_t* keys, int64_t k, int64_t* codes);

}  // namespace npy_rows
}  // namespace kestrova
