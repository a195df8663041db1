// The column digest: eight 64-bit accumulators take a stripe of eight words at a time.
// Each word, mixed with a key of its place in the block, adds the product of its two
// halves to its own accumulator and itself to its neighbour's, so that no change to a
// word can vanish; every 16 stripes the accumulators are scrambled (a bijection), which
// makes the order of the blocks count. That is a few vector instructions per stripe, built
// once more for AVX-512 and AVX2 (the same integer arithmetic, the same result). Blocks of
// 1 MiB are digested apart and their digests chained in order.
#include "kestrova/digest.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "kestrova/mix.hpp"
#include "kestrova/pool.hpp"

namespace kestrova {
namespace {

constexpr int kLanes = 8;
constexpr int kStripes = 16;  // stripes between scrambles
constexpr int64_t kStripeBytes = 8 * kLanes;
constexpr int64_t kChunk = int64_t(1) << 20;  // bytes digested apart (a multiple of the stripes)

struct Keys {
    uint64_t stripe[kStripes][kLanes];
    uint64_t scramble[kLanes];
    Keys() {
        uint64_t s = 0x243f6a8885a308d3ULL;
        for (auto& row : stripe)
            for (uint64_t& k : row) k = mix64(s += 0x9e3779b97f4a7c15ULL);
        for (uint64_t& k : scramble) k = mix64(s += 0x9e3779b97f4a7c15ULL);
    }
};
const Keys keys;

inline __attribute__((always_inline)) void stripe(uint64_t* acc, const unsigned char* p, const uint64_t* key) {
    uint64_t w[kLanes];
    std::memcpy(w, p, sizeof w);
    for (int l = 0; l < kLanes; ++l) {
        const uint64_t k = w[l] ^ key[l];
        acc[l] += (k & 0xffffffffULL) * (k >> 32) + w[l ^ 1];
    }
}

inline __attribute__((always_inline)) void scramble(uint64_t* acc) {
    for (int l = 0; l < kLanes; ++l) acc[l] = (acc[l] ^ (acc[l] >> 47) ^ keys.scramble[l]) * 0x9e3779b1ULL;
}

#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
uint64_t digest_chunk(const unsigned char* p, int64_t nbytes) {
    uint64_t acc[kLanes];
    for (int l = 0; l < kLanes; ++l) acc[l] = keys.scramble[l];
    const int64_t n_stripes = nbytes / kStripeBytes;
    int64_t s = 0;
    for (; s + kStripes <= n_stripes; s += kStripes) {
        for (int j = 0; j < kStripes; ++j) stripe(acc, p + (s + j) * kStripeBytes, keys.stripe[j]);
        scramble(acc);
    }
    for (int j = 0; s < n_stripes; ++s, ++j) stripe(acc, p + s * kStripeBytes, keys.stripe[j]);
    const int64_t tail = nbytes - n_stripes * kStripeBytes;
    if (tail > 0) {  // zero-padded; the byte count is mixed in below
        unsigned char last[kStripeBytes] = {0};
        std::memcpy(last, p + n_stripes * kStripeBytes, static_cast<size_t>(tail));
        stripe(acc, last, keys.stripe[kStripes - 1]);
    }
    scramble(acc);
    uint64_t d = mix64(static_cast<uint64_t>(nbytes));
    for (int l = 0; l < kLanes; ++l) d = mix64(d ^ acc[l]);
    return d;
}

}  // namespace

uint64_t digest_bytes(const void* data, int64_t nbytes) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    const int64_t n_chunks = (nbytes + kChunk - 1) / kChunk;
    std::vector<uint64_t> digests(n_chunks);
    parallel_for(
        0, n_chunks,
        [&](int64_t c0, int64_t c1) {
            for (int64_t c = c0; c < c1; ++c) {
                const int64_t lo = c * kChunk;
                digests[c] = digest_chunk(bytes + lo, std::min(kChunk, nbytes - lo));
            }
        },
        1);
    uint64_t d = mix64(static_cast<uint64_t>(nbytes) ^ 0x6a09e667f3bcc908ULL);
    for (int64_t c = 0; c < n_chunks; ++c) d = mix64(d ^ digests[c]) + static_cast<uint64_t>(c);
    return d;
}

}  // namespace kestrova
