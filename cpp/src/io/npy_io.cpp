// Byte transfers between array files and numpy buffers (see npy_io.hpp and
// npy_rows.hpp): positioned reads and writes, shared mappings guarded against bus
// errors, and the row kernels of the array-file module.
#include "kestrova/npy_io.hpp"
#include "kestrova/npy_rows.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kestrova/pool.hpp"


namespace kestrova {

FileDescriptor::FileDescriptor(const std::string& path, bool writable, bool readable) : fd_(-1), path_(path) {
    const int flags = (writable ? (readable ? O_RDWR : O_WRONLY) : O_RDONLY) | O_CLOEXEC;
    do {
        fd_ = ::open(path.c_str(), flags);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) throw ErrnoError{errno, path};
}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

int64_t FileDescriptor::size() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) throw ErrnoError{errno, path_};
    return static_cast<int64_t>(st.st_size);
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
        if (r == 0) throw ShortFileError{offset, static_cast<int64_t>(n), static_cast<int64_t>(done)};
        done += static_cast<std::size_t>(r);
    }
}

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

int64_t checked_mul_add(int64_t a, int64_t b, int64_t c) {
    int64_t m, s;
    if (a < 0 || b < 0 || c < 0) return -1;
    if (__builtin_mul_overflow(a, b, &m) || __builtin_add_overflow(m, c, &s)) return -1;
    return s;
}

// ---------------------------------------------------------------------------- bus errors
// A file that another writer cuts short under a mapping makes every access past its new
// end raise SIGBUS. Guarded code registers the mapped range of its thread; the handler
// jumps back to the start of the guarded call when the faulting address lies in that
// range and hands every other bus error to the handler that was there before. The guard
// is read by the handler alone, in the middle of the guarded call: its pointer is an
// atomic, stored with signal fences around the call, or the compiler, which sees no read
// of it there, may drop the store (a build that inlined the copy into the call did, and
// the bus error of a file cut short then killed the process).
namespace {

struct Guard {
    sigjmp_buf env;
    const char* lo;
    const char* hi;
};

thread_local std::atomic<Guard*> t_guard{nullptr};
std::mutex g_trap_mu;
int g_trap_users = 0;
struct sigaction g_prev_action;

void on_bus_error(int sig, siginfo_t* info, void* uctx) {
    Guard* g = t_guard.load(std::memory_order_relaxed);
    const char* addr = static_cast<const char*>(info->si_addr);
    if (g != nullptr && addr >= g->lo && addr < g->hi) siglongjmp(g->env, 1);
    const struct sigaction prev = g_prev_action;
    if (prev.sa_flags & SA_SIGINFO) {
        if (prev.sa_sigaction != nullptr) prev.sa_sigaction(sig, info, uctx);
        return;
    }
    if (prev.sa_handler == SIG_DFL || prev.sa_handler == SIG_IGN) {
        // the faulting access runs again and meets the default action
        ::signal(SIGBUS, SIG_DFL);
        return;
    }
    prev.sa_handler(sig);
}

}  // namespace

BusErrorTrap::BusErrorTrap() {
    std::lock_guard<std::mutex> lock(g_trap_mu);
    if (g_trap_users++ == 0) {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof(sa));
        sa.sa_sigaction = on_bus_error;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGBUS, &sa, &g_prev_action);
    }
}

BusErrorTrap::~BusErrorTrap() {
    std::lock_guard<std::mutex> lock(g_trap_mu);
    if (--g_trap_users == 0) ::sigaction(SIGBUS, &g_prev_action, nullptr);
}

namespace detail {
bool guarded_call(const char* lo, const char* hi, void (*fn)(void*, int64_t, int64_t), void* ctx, int64_t a,
                  int64_t b) {
    Guard g;
    g.lo = lo;
    g.hi = hi;
    Guard* volatile outer = t_guard.load(std::memory_order_relaxed);
    if (sigsetjmp(g.env, 1) != 0) {
        t_guard.store(outer, std::memory_order_relaxed);
        return false;
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);  // g whole before the handler may see it
    t_guard.store(&g, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);  // and the call's accesses after
    fn(ctx, a, b);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_guard.store(outer, std::memory_order_relaxed);
    return true;
}
}  // namespace detail

// ---------------------------------------------------------------------------- mappings
FileMap::FileMap(const std::string& path) : path_(path) {
    FileDescriptor f(path, false);
    const int64_t size = f.size();
    if (size > 0) {
        void* p = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, f.fd(), 0);
        if (p == MAP_FAILED) throw ErrnoError{errno, path};
        map_ = p;
        map_len_ = static_cast<std::size_t>(size);
        view_ = static_cast<char*>(p);
        view_len_ = size;
    }
    open_ = true;
}

FileMap::FileMap(const std::string& path, int64_t offset, int64_t length) : path_(path) {
    open_ = true;
    if (offset < 0 || length <= 0) return;
    FileDescriptor f(path, true, true);
    if (f.size() < offset + length) return;
    int rc;
    do {
        rc = ::fallocate(f.fd(), 0, static_cast<off_t>(offset), static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) return;
        throw ErrnoError{errno, path};
    }
    const int64_t page = ::sysconf(_SC_PAGESIZE);
    const int64_t base = offset / page * page;
    const std::size_t len = static_cast<std::size_t>(offset + length - base);
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd(), static_cast<off_t>(base));
    if (p == MAP_FAILED) return;
    // Large page-cache folios: one write fault then fills many pages.
    ::madvise(p, len, MADV_HUGEPAGE);
    map_ = p;
    map_len_ = len;
    view_ = static_cast<char*>(p) + (offset - base);
    view_len_ = length;
}

FileMap::~FileMap() { close(); }

void FileMap::close() {
    if (map_ != nullptr) {
        // Tearing down the page tables of a large mapping is most of what releasing it
        // costs; munmap does it on one thread, madvise on many.
        constexpr std::size_t piece = std::size_t(32) << 20;
        if (map_len_ >= 2 * piece && touched_.load(std::memory_order_relaxed) >= int64_t(2 * piece) &&
            get_n_jobs() > 1) {
            char* base = static_cast<char*>(map_);
            const int64_t n_pieces = static_cast<int64_t>((map_len_ + piece - 1) / piece);
            parallel_for(0, n_pieces, [&](int64_t lo, int64_t hi) {
                const std::size_t a = static_cast<std::size_t>(lo) * piece;
                const std::size_t e = std::min(map_len_, static_cast<std::size_t>(hi) * piece);
                ::madvise(base + a, e - a, MADV_DONTNEED);
            }, 1);
        }
        ::munmap(map_, map_len_);
    }
    map_ = nullptr;
    map_len_ = 0;
    view_ = nullptr;
    view_len_ = 0;
    open_ = false;
}

// ---------------------------------------------------------------------------- row kernels
namespace npy_rows {

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif

// Bytes of the file per listed row above which a span is left to page faults. Setting
// up the page tables of a span costs about 5 ns per 4 KiB page of a file in the page
// cache; a fault costs about 200 ns and maps 64 KiB around the row it is taken for.
constexpr int64_t kPopulateSpan = int64_t(64) << 10;

void populate_rows(const FileMap& fm, const char* first, int64_t row_bytes, int64_t n_flat, const int64_t* idx,
                   int64_t n) {
    if (n <= 0 || row_bytes <= 0) return;
    int64_t lo = INT64_MAX, hi = -1;
    for (int64_t i = 0; i < n; ++i) {
        const int64_t f = idx[i];
        if (f < 0 || f >= n_flat) continue;
        lo = std::min(lo, f);
        hi = std::max(hi, f);
    }
    if (hi < lo) return;
    const int64_t span = (hi - lo + 1) * row_bytes;
    if (span > n * kPopulateSpan) {
        fm.note_touched(n * kPopulateSpan);  // what the faults of the rows map
        return;
    }
    static const int64_t page = ::sysconf(_SC_PAGESIZE);
    const uintptr_t a = reinterpret_cast<uintptr_t>(first + lo * row_bytes) / page * page;
    uintptr_t e = reinterpret_cast<uintptr_t>(first + hi * row_bytes + row_bytes);
    e = std::min<uintptr_t>((e + page - 1) / page * page, reinterpret_cast<uintptr_t>(fm.map_end()));
    if (e <= a) return;
    ::madvise(reinterpret_cast<void*>(a), e - a, MADV_POPULATE_READ);
    fm.note_touched(static_cast<int64_t>(e - a));
}

Selection make_selection(const std::vector<int64_t>& cols, bool all, int64_t row_items, const char* what) {
    Selection s;
    if (all) {
        s.cols.resize(static_cast<std::size_t>(row_items));
        for (int64_t c = 0; c < row_items; ++c) s.cols[static_cast<std::size_t>(c)] = c;
    } else {
        for (const int64_t c : cols)
            if (c < 0 || c >= row_items)
                throw std::out_of_range(std::string(what) + ": column " + std::to_string(c) + " out of range for " +
                                        std::to_string(row_items) + " columns");
        s.cols = cols;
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

void map_write(const FileMap& fm, int64_t pos, const char* src, int64_t n, bool parallel) {
    constexpr int64_t piece = int64_t(1) << 22;
    char* dst = fm.data() + pos;
    fm.note_touched(n);
    BusErrorTrap trap;
    auto copy = [&](int64_t lo, int64_t hi) {
        const int64_t a = lo * piece, e = std::min(n, hi * piece);
        std::memcpy(dst + a, src + a, static_cast<std::size_t>(e - a));
    };
    guarded_for(fm, (n + piece - 1) / piece, parallel ? 1 : 0, copy);
}

void scatter_rows(float* out, const int64_t* pos, const float* values, int64_t n, int64_t width) {
    parallel_for(0, n, [&](int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi; ++i)
            if (pos[i] >= 0)
                std::memcpy(out + pos[i] * width, values + i * width, static_cast<std::size_t>(width) * sizeof(float));
    });
}

// A grid much larger than the table (a sparse panel) is checked through a sorted copy
// of the positions, so memory follows the table's rows, not the grid's cells.
int64_t first_duplicate(const int64_t* p, int64_t n, int64_t n_cells) {
    if (n_cells <= 8 * n + (int64_t(1) << 20)) {
        std::vector<uint8_t> seen(static_cast<std::size_t>(n_cells), 0);
        for (int64_t i = 0; i < n; ++i) {
            if (p[i] < 0) continue;
            if (seen[static_cast<std::size_t>(p[i])]) return i;
            seen[static_cast<std::size_t>(p[i])] = 1;
        }
        return -1;
    }
    int64_t found = -1;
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

// Keys over a narrow range go through a direct table, others through a sorted copy.
void lookup_codes(const int64_t* v, int64_t n, const int64_t* key, int64_t k, int64_t* codes) {
    if (k == 0) {
        std::fill(codes, codes + n, int64_t(-1));
        return;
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
        return;
    }
    std::vector<std::pair<int64_t, int64_t>> sorted(static_cast<std::size_t>(k));
    for (int64_t j = 0; j < k; ++j) sorted[static_cast<std::size_t>(j)] = {key[j], j};
    std::sort(sorted.begin(), sorted.end());  // equal keys: the first position first
    parallel_for(0, n, [&](int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi; ++i) {
            auto it = std::lower_bound(sorted.begin(), sorted.end(),
                                       std::make_pair(v[i], std::numeric_limits<int64_t>::min()));
            codes[i] = (it != sorted.end() && it->first == v[i]) ? it->second : -1;
        }
    });
}

}  // namespace npy_rows
}  // namespace kestrova
