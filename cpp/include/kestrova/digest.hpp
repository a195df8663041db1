// A 64-bit digest of a column's bytes at the speed of reading them, for telling whether
// a cached grouping or time order still belongs to its column: every byte and its place
// count, so a changed value or two values swapped give another digest (but for a chance
// of 2^-64). The result does not depend on the thread count or the processor.
#pragma once

#include <cstdint>

namespace kestrova {

// Digest of nbytes bytes; threaded over blocks on the shared pool; needs no GIL.
uint64_t digest_bytes(const void* data, int64_t nbytes);

}  // namespace kestrova
