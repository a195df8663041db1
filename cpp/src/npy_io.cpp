/*
 * Opens files as owned descriptors and moves exact byte counts at explicit offsets, retrying
 * interrupted calls, so a normal return means the whole range was transferred.
 */
#include "kestrova/npy_io.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kestrova {

FileDescriptor::FileDescriptor(const std::string& path, bool writable) : fd_(-1), path_(path) {
    // Without O_CREAT or O_TRUNC, a writable open needs an existing file and keeps its contents;
    // the descriptor is then write-only, so pread_full fails on it.
    const int flags = (writable ? O_WRONLY : O_RDONLY) | O_CLOEXEC;
    do {
        fd_ = ::open(path.c_str(), flags);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) throw ErrnoError{errno, path};
}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

void pread_full(const FileDescriptor& f, void* buf, std::size_t n, int64_t offset) {
    char* p = static_cast<char*>(buf);
    std::size_t done = 0;
    while (done < n) {
        // One call moves at most about 2 GiB on Linux; the loop takes the rest.
        const ssize_t r = ::pread(f.fd(), p + done, n - done, static_cast<off_t>(offset + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            throw ErrnoError{errno, f.path()};
        }
        // Zero means end of file: 100 bytes wanted at offset 50 of a 120-byte file read 70, then
        // 0, and throw with 50, 100, 70.
        if (r == 0) throw ShortFileError{offset, static_cast<int64_t>(n), static_cast<int64_t>(done)};
        done += static_cast<std::size_t>(r);
    }
}

// A throw partway leaves the bytes already written in the file.
void pwrite_full(const FileDescriptor& f, const void* buf, std::size_t n, int64_t offset) {
    const char* p = static_cast<const char*>(buf);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r = ::pwrite(f.fd(), p + done, n - done, static_cast<off_t>(offset + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            throw ErrnoError{errno, f.path()};
        }
        if (r == 0) throw ErrnoError{EIO, f.path()};  // no progress: never spin
        done += static_cast<std::size_t>(r);
    }
}

}  // namespace kestrova
