// A 64-bit finaliser that spreads key bits over the whole word, for the hash tables
// of the grouping and group-id kernels.
#pragma once

#include <cstdint>
#include <cstring>

namespace kestrova {

inline uint64_t mix64(uint64_t z) {
    z ^= z >> 30;
    z *= 0xbf58476d1ce4e5b9ULL;
    z ^= z >> 27;
    z *= 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return z;
}

// A hash of len bytes at p, a word at a time (the tail zero-padded, marked apart from
// a word of zeros).
inline uint64_t hash_bytes(const char* p, int64_t len, uint64_t seed) {
    uint64_t h = mix64(seed ^ static_cast<uint64_t>(len));
    int64_t j = 0;
    for (; j + 8 <= len; j += 8) {
        uint64_t w;
        std::memcpy(&w, p + j, 8);
        h = mix64(h ^ w);
    }
    if (j < len) {
        uint64_t w = 0;
        std::memcpy(&w, p + j, static_cast<size_t>(len - j));
        h = mix64(h ^ w ^ 0xff);
    }
    return h;
}

}  // namespace kestrova
