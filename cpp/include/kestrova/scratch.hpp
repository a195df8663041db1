// Scratch memory of the kernels: every buffer a call fills and drops again (moved values,
// partitions of rows, key images, lane blocks) comes from this one allocator. Blocks are
// mapped in whole huge pages and kept in a small pool between calls, since writing into
// fresh pages costs more than the work done in them (every new page is zeroed first).
// Memory handed to the caller (result_buffer.hpp) is another matter and kept apart.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kestrova {

// n_bytes of uninitialised scratch, taken from the pool or mapped afresh, aligned to a
// huge page. Returned to the pool when it goes out of scope; the pool keeps at most
// 512 MiB, until clear_scratch_pool gives it back to the system. Thread-safe; needs no
// GIL.
class ScratchBuffer {
public:
    explicit ScratchBuffer(int64_t n_bytes);
    ~ScratchBuffer();
    ScratchBuffer(const ScratchBuffer&) = delete;
    ScratchBuffer& operator=(const ScratchBuffer&) = delete;
    template <class X>
    X* as() const {
        return static_cast<X*>(data_);
    }
    double* doubles() { return as<double>(); }
    uint8_t* bytes() { return as<uint8_t>(); }

private:
    void* data_ = nullptr;
    std::size_t capacity_ = 0;
};

// Gives every block kept in the pool back to the system.
void clear_scratch_pool();

// Room for `count` values of X from the scratch pool, kept while it is large enough:
// what a batch fills afresh each time (its contents last only as long as its size).
template <class X>
struct ScratchArray {
    std::unique_ptr<ScratchBuffer> buf;
    int64_t cap = 0;
    X* reserve(int64_t count) {
        if (!buf || cap < count) {
            buf.reset();
            cap = std::max<int64_t>(count, 1);
            buf.reset(new ScratchBuffer(cap * static_cast<int64_t>(sizeof(X))));
        }
        return get();
    }
    X* get() const { return buf ? buf->as<X>() : nullptr; }
};

}  // namespace kestrova
