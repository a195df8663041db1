// Byte transfers between array files and numpy buffers: positioned reads and writes
// (64-bit offsets, interrupted and short transfers resumed), and the row kernels of the
// array-file module built on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrova {

// An operating-system failure, carried out of GIL-free code and raised in Python as
// the OSError subclass that matches errno (FileNotFoundError, PermissionError, ...).
struct ErrnoError {
    int err;
    std::string path;
};

// The end of the file came before the bytes asked for.
struct ShortFileError {
    int64_t offset;
    int64_t wanted;
    int64_t got;
};

// Owns one descriptor; closes it on every exit path.
class FileDescriptor {
public:
    FileDescriptor(const std::string& path, bool writable);
    ~FileDescriptor();
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

private:
    int fd_;
    std::string path_;
};

// Reads exactly n bytes at offset; ShortFileError when the file ends first.
void pread_full(const FileDescriptor& f, void* buf, std::size_t n, int64_t offset);
// Writes all n bytes at offset.
void pwrite_full(const FileDescriptor& f, const void* buf, std::size_t n, int64_t offset);

}  // namespace kestrova
