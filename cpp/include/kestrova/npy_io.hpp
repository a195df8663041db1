// Byte transfers between array files and numpy buffers: positioned reads and writes
// (64-bit offsets, interrupted and short transfers resumed), shared mappings of whole
// files whose bus errors (a file cut short while it is mapped) come back as errors
// instead of killing the process, and the row kernels of the array-file module built
// on them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace kestrova {

// An operating-system failure, carried out of GIL-free code and raised in Python as
// the OSError subclass that matches errno (FileNotFoundError, PermissionError, ...).
struct ErrnoError : std::runtime_error {
    int err;
    std::string path;
    ErrnoError(int err_, std::string path_)
        : std::runtime_error(path_ + ": " + std::strerror(err_)), err(err_), path(std::move(path_)) {}
};

// The end of the file came before the bytes asked for.
struct ShortFileError : std::runtime_error {
    int64_t offset;
    int64_t wanted;
    int64_t got;
    ShortFileError(int64_t offset_, int64_t wanted_, int64_t got_)
        : std::runtime_error("file too short"), offset(offset_), wanted(wanted_), got(got_) {}
};

// The file shrank while a mapping of it was read or written.
struct FileShrankError : std::runtime_error {
    std::string path;
    explicit FileShrankError(std::string path_)
        : std::runtime_error(path_ + ": cut short while mapped"), path(std::move(path_)) {}
};

// Owns one descriptor; closes it on every exit path.
class FileDescriptor {
public:
    // writable alone opens for writing only; readable as well for both.
    FileDescriptor(const std::string& path, bool writable, bool readable = false);
    ~FileDescriptor();
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // The file's current size in bytes.
    int64_t size() const;

private:
    int fd_;
    std::string path_;
};

// Reads exactly n bytes at offset; ShortFileError when the file ends first.
void pread_full(const FileDescriptor& f, void* buf, std::size_t n, int64_t offset);
// Writes all n bytes at offset.
void pwrite_full(const FileDescriptor& f, const void* buf, std::size_t n, int64_t offset);

// A shared mapping of a file: read-only over the whole file (none for an empty file),
// or writable over the byte range [offset, offset + length) of a file that already
// reaches that far. A writable range first reserves its file blocks, so a full disk
// fails here, before a byte is written, and never as a bus error in a write fault;
// where the file is too short or its file system reserves no blocks, nothing is
// mapped (data() is null) and the caller writes by positioned writes instead. Reads
// and writes through a mapping must run inside guarded_run.
class FileMap {
public:
    explicit FileMap(const std::string& path);
    FileMap(const std::string& path, int64_t offset, int64_t length);
    ~FileMap();
    FileMap(const FileMap&) = delete;
    FileMap& operator=(const FileMap&) = delete;
    // the first mapped byte of the file, or of the range; null when nothing is mapped
    char* data() const { return view_; }
    int64_t size() const { return view_len_; }
    // the whole mapping (page-aligned), for the bus-error guard
    const char* map_begin() const { return static_cast<const char*>(map_); }
    const char* map_end() const { return static_cast<const char*>(map_) + map_len_; }
    const std::string& path() const { return path_; }
    bool is_open() const { return open_; }
    // Records that about `bytes` of the mapping may have page tables now (rows read or
    // written through it): releasing a mapping costs in proportion to them, and only a
    // large share is worth spreading over the pool.
    void note_touched(int64_t bytes) const { touched_.fetch_add(bytes, std::memory_order_relaxed); }
    void close();

private:
    void* map_ = nullptr;
    std::size_t map_len_ = 0;
    char* view_ = nullptr;
    int64_t view_len_ = 0;
    bool open_ = false;
    std::string path_;
    mutable std::atomic<int64_t> touched_{0};
};

// While one is alive on any thread, bus errors inside a guarded_run are caught.
class BusErrorTrap {
public:
    BusErrorTrap();
    ~BusErrorTrap();
    BusErrorTrap(const BusErrorTrap&) = delete;
    BusErrorTrap& operator=(const BusErrorTrap&) = delete;
};

namespace detail {
bool guarded_call(const char* lo, const char* hi, void (*fn)(void*, int64_t, int64_t), void* ctx, int64_t a,
                  int64_t b);
}

// Runs f(a, b), which touches memory of [lo, hi); false when a bus error at an address
// of that range cut it short. f must hold nothing that needs a destructor: its frames
// are left without unwinding. A BusErrorTrap must be alive around the call.
template <class F>
bool guarded_run(const char* lo, const char* hi, F& f, int64_t a, int64_t b) {
    return detail::guarded_call(
        lo, hi, [](void* ctx, int64_t x, int64_t y) { (*static_cast<F*>(ctx))(x, y); }, &f, a, b);
}

// a * b + c for non-negative values, or -1 when it does not fit into int64.
int64_t checked_mul_add(int64_t a, int64_t b, int64_t c);

}  // namespace kestrova
