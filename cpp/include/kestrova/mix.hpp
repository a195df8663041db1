// A 64-bit finaliser that spreads key bits over the whole word, for the hash tables
// of the grouping and group-id kernels.
#pragma once

#include <cstdint>

namespace kestrova {

inline uint64_t mix64(uint64_t z) {
    z ^= z >> 30;
    z *= 0xbf58476d1ce4e5b9ULL;
    z ^= z >> 27;
    z *= 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return z;
}

}  // namespace kestrova
