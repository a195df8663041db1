// The column digest: eight 64-bit accumulators take a stripe of eight words at a time.
// Each word, mixed with a key of its place in the block, adds the product of its two
// halves to its own accumulator and itself to its neighbour's, so that no change to a
// word can vanish; every 16 stripes the accumulators are scrambled (a bijection), which
// makes the order of the blocks count. That is a few vector instructions per stripe:
// written out for AVX-512, built once more for AVX2 (the same integer arithmetic, the same
// result). Blocks of 1 MiB are digested apart and their digests chained in order.
#include "kestrova/digest.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "kestrova/cpu_features.hpp"
#include "kestrova/mix.hpp"
#include "kestrova/pool.hpp"

#ifdef KESTROVA_X86_LEVELS
#include <immintrin.h>
#endif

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

// How far ahead of the stripe being digested its block's lines are asked for: the
// prefetchers alone leave one core reading memory at about 10 GB/s, asked ahead it reads
// at about 20.
constexpr int64_t kAheadBytes = 2048;

#ifdef KESTROVA_X86_LEVELS
#define KESTROVA_WIDE_DIGEST 1
// The whole runs of kStripes stripes of p[0, nbytes) into acc, in AVX-512 registers: the
// arithmetic of stripe() and scramble() (the product of a word's halves is vpmuludq, the
// neighbour's word a swap of the two words of each 128 bits), which the compiler widens
// only into a full 64-bit product and a scalar lane. Returns the stripes it took.
__attribute__((target("avx512f,avx512dq"))) int64_t wide_runs(uint64_t* acc, const unsigned char* p,
                                                              int64_t n_stripes) {
    __m512i a = _mm512_loadu_si512(acc);
    const __m512i scramble_key = _mm512_loadu_si512(keys.scramble), golden = _mm512_set1_epi64(0x9e3779b1ULL);
    int64_t s = 0;
    for (; s + kStripes <= n_stripes; s += kStripes) {
        const unsigned char* run = p + s * kStripeBytes;
        for (int j = 0; j < kStripes; ++j) {
            _mm_prefetch(reinterpret_cast<const char*>(run + j * kStripeBytes + kAheadBytes), _MM_HINT_T0);
            const __m512i w = _mm512_loadu_si512(run + j * kStripeBytes);
            const __m512i k = _mm512_xor_si512(w, _mm512_loadu_si512(keys.stripe[j]));
            const __m512i product = _mm512_mul_epu32(k, _mm512_srli_epi64(k, 32));
            a = _mm512_add_epi64(a, _mm512_add_epi64(product, _mm512_shuffle_epi32(w, _MM_PERM_BADC)));
        }
        const __m512i mixed = _mm512_xor_si512(_mm512_xor_si512(a, _mm512_srli_epi64(a, 47)), scramble_key);
        a = _mm512_mullo_epi64(mixed, golden);
    }
    _mm512_storeu_si512(acc, a);
    return s;
}

#endif

KS_ALWAYS_INLINE inline int64_t runs_any(uint64_t* acc, const unsigned char* p, int64_t n_stripes) {
    int64_t s = 0;
    for (; s + kStripes <= n_stripes; s += kStripes) {
        for (int j = 0; j < kStripes; ++j) {
            __builtin_prefetch(p + (s + j) * kStripeBytes + kAheadBytes, 0, 3);
            stripe(acc, p + (s + j) * kStripeBytes, keys.stripe[j]);
        }
        scramble(acc);
    }
    return s;
}

// The whole runs in AVX-512 registers, or else built for AVX2 or the baseline.
int64_t runs(uint64_t* acc, const unsigned char* p, int64_t n_stripes) {
#ifdef KESTROVA_WIDE_DIGEST
    if (cpu::has(cpu::kAvx512Skx)) return wide_runs(acc, p, n_stripes);
    if (cpu::has(cpu::kAvx2)) return cpu::run_avx2([&]() KS_ALWAYS_INLINE { return runs_any(acc, p, n_stripes); });
#endif
    return runs_any(acc, p, n_stripes);
}

uint64_t digest_chunk(const unsigned char* p, int64_t nbytes) {
    uint64_t acc[kLanes];
    for (int l = 0; l < kLanes; ++l) acc[l] = keys.scramble[l];
    const int64_t n_stripes = nbytes / kStripeBytes;
    int64_t s = runs(acc, p, n_stripes);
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
