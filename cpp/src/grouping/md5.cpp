// Hashed group ids of key rows: MD5 of the tuple text, integer keys de-duplicated in
// parallel, and collision resolution over the distinct rows of one call.
#include "kestrova/md5.hpp"
#include "kestrova/mix.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include "kestrova/cpu_features.hpp"
#include "kestrova/partition.hpp"
#include "kestrova/pool.hpp"

namespace kestrova {
namespace {

// ---- MD5 (one message at a time; the texts here are short, mostly one block) ----

// The additive constants: the integer parts of |sin(i + 1)| * 2^32.
constexpr uint32_t kMd5K[64] = {
    0xd76aa478u, 0xe8c7b756u, 0x242070dbu, 0xc1bdceeeu, 0xf57c0fafu, 0x4787c62au, 0xa8304613u, 0xfd469501u,
    0x698098d8u, 0x8b44f7afu, 0xffff5bb1u, 0x895cd7beu, 0x6b901122u, 0xfd987193u, 0xa679438eu, 0x49b40821u,
    0xf61e2562u, 0xc040b340u, 0x265e5a51u, 0xe9b6c7aau, 0xd62f105du, 0x02441453u, 0xd8a1e681u, 0xe7d3fbc8u,
    0x21e1cde6u, 0xc33707d6u, 0xf4d50d87u, 0x455a14edu, 0xa9e3e905u, 0xfcefa3f8u, 0x676f02d9u, 0x8d2a4c8au,
    0xfffa3942u, 0x8771f681u, 0x6d9d6122u, 0xfde5380cu, 0xa4beea44u, 0x4bdecfa9u, 0xf6bb4b60u, 0xbebfbc70u,
    0x289b7ec6u, 0xeaa127fau, 0xd4ef3085u, 0x04881d05u, 0xd9d4d039u, 0xe6db99e5u, 0x1fa27cf8u, 0xc4ac5665u,
    0xf4292244u, 0x432aff97u, 0xab9423a7u, 0xfc93a039u, 0x655b59c3u, 0x8f0ccc92u, 0xffeff47du, 0x85845dd1u,
    0x6fa87e4fu, 0xfe2ce6e0u, 0xa3014314u, 0x4e0811a1u, 0xf7537e82u, 0xbd3af235u, 0x2ad7d2bbu, 0xeb86d391u,
};

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "MD5 words are read in this machine's byte order");

inline uint32_t rotl32(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

// One step of round R (0..3) on the I-th of the 64 steps; the caller rotates the
// roles of a, b, c, d from step to step.
template <int I>
inline void md5_step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, const uint32_t* m) {
    constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
    constexpr int round = I / 16;
    constexpr int g = round == 0 ? I : round == 1 ? (5 * I + 1) & 15 : round == 2 ? (3 * I + 5) & 15 : (7 * I) & 15;
    uint32_t f;
    if (round == 0) f = d ^ (b & (c ^ d));
    else if (round == 1) f = c ^ (d & (b ^ c));
    else if (round == 2) f = b ^ c ^ d;
    else f = c ^ (b | ~d);
    a = b + rotl32(a + f + kMd5K[I] + m[g], kShift[round][I & 3]);
}

template <int I>
inline void md5_four_steps(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, const uint32_t* m) {
    md5_step<I>(a, b, c, d, m);
    md5_step<I + 1>(d, a, b, c, m);
    md5_step<I + 2>(c, d, a, b, m);
    md5_step<I + 3>(b, c, d, a, m);
}

void md5_block(uint32_t state[4], const unsigned char* p) {
    uint32_t m[16];
    std::memcpy(m, p, 64);  // the words are little-endian, as is this machine
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    md5_four_steps<0>(a, b, c, d, m);
    md5_four_steps<4>(a, b, c, d, m);
    md5_four_steps<8>(a, b, c, d, m);
    md5_four_steps<12>(a, b, c, d, m);
    md5_four_steps<16>(a, b, c, d, m);
    md5_four_steps<20>(a, b, c, d, m);
    md5_four_steps<24>(a, b, c, d, m);
    md5_four_steps<28>(a, b, c, d, m);
    md5_four_steps<32>(a, b, c, d, m);
    md5_four_steps<36>(a, b, c, d, m);
    md5_four_steps<40>(a, b, c, d, m);
    md5_four_steps<44>(a, b, c, d, m);
    md5_four_steps<48>(a, b, c, d, m);
    md5_four_steps<52>(a, b, c, d, m);
    md5_four_steps<56>(a, b, c, d, m);
    md5_four_steps<60>(a, b, c, d, m);
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

// ---- MD5 of many one-block messages at once: one message per vector lane ----

template <class V>
__attribute__((always_inline)) inline V rotl_lanes(V x, int c) {
    return (x << c) | (x >> (32 - c));
}

// Steps I .. I + 3 of one round over W messages; the roles of a, b, c, d rotate as in
// md5_four_steps.
template <int I, class V>
__attribute__((always_inline)) inline void md5_lane_step(V& a, const V& b, const V& c, const V& d, const V* m) {
    constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
    constexpr int round = I / 16;
    constexpr int g = round == 0 ? I : round == 1 ? (5 * I + 1) & 15 : round == 2 ? (3 * I + 5) & 15 : (7 * I) & 15;
    V f;
    if (round == 0) f = d ^ (b & (c ^ d));
    else if (round == 1) f = c ^ (d & (b ^ c));
    else if (round == 2) f = b ^ c ^ d;
    else f = c ^ (b | ~d);
    a = b + rotl_lanes(a + f + kMd5K[I] + m[g], kShift[round][I & 3]);
}

template <int I, class V>
__attribute__((always_inline)) inline void md5_lane_four(V& a, V& b, V& c, V& d, const V* m) {
    md5_lane_step<I>(a, b, c, d, m);
    md5_lane_step<I + 1>(d, a, b, c, m);
    md5_lane_step<I + 2>(c, d, a, b, m);
    md5_lane_step<I + 3>(b, c, d, a, m);
}

inline uint32_t prefix28_of(uint32_t a) {
    return ((a & 0xffu) << 20) | (((a >> 8) & 0xffu) << 12) | (((a >> 16) & 0xffu) << 4) | (a >> 28);
}

// W padded one-block messages (16 words each, one after the other) -> W prefixes.
template <class V, int W>
__attribute__((always_inline)) inline void md5_lanes(const uint32_t* blocks, uint32_t* out) {
    V m[16];
    for (int g = 0; g < 16; ++g)
        for (int l = 0; l < W; ++l) m[g][l] = blocks[16 * l + g];
    const V a0 = V{} + 0x67452301u, b0 = V{} + 0xefcdab89u, c0 = V{} + 0x98badcfeu, d0 = V{} + 0x10325476u;
    V a = a0, b = b0, c = c0, d = d0;
    md5_lane_four<0>(a, b, c, d, m);
    md5_lane_four<4>(a, b, c, d, m);
    md5_lane_four<8>(a, b, c, d, m);
    md5_lane_four<12>(a, b, c, d, m);
    md5_lane_four<16>(a, b, c, d, m);
    md5_lane_four<20>(a, b, c, d, m);
    md5_lane_four<24>(a, b, c, d, m);
    md5_lane_four<28>(a, b, c, d, m);
    md5_lane_four<32>(a, b, c, d, m);
    md5_lane_four<36>(a, b, c, d, m);
    md5_lane_four<40>(a, b, c, d, m);
    md5_lane_four<44>(a, b, c, d, m);
    md5_lane_four<48>(a, b, c, d, m);
    md5_lane_four<52>(a, b, c, d, m);
    md5_lane_four<56>(a, b, c, d, m);
    md5_lane_four<60>(a, b, c, d, m);
    a += a0;  // only the first word of the digest is read
    for (int l = 0; l < W; ++l) out[l] = prefix28_of(a[l]);
}

typedef uint32_t LanesX4 __attribute__((vector_size(16)));
typedef uint32_t LanesX8 __attribute__((vector_size(32)));
typedef uint32_t LanesX16 __attribute__((vector_size(64)));

template <class V, int W>
__attribute__((always_inline)) inline void md5_blocks_in_lanes(const uint32_t* blocks, size_t n, uint32_t* out) {
    size_t i = 0;
    for (; i + W <= n; i += W) md5_lanes<V, W>(blocks + 16 * i, out + i);
    if (i == n) return;
    uint32_t rest[16 * W] = {0}, rest_out[W];
    std::memcpy(rest, blocks + 16 * i, (n - i) * 64);
    md5_lanes<V, W>(rest, rest_out);
    std::memcpy(out + i, rest_out, (n - i) * sizeof(uint32_t));
}

#ifdef KESTROVA_X86_LEVELS
KS_TARGET_AVX512F void md5_blocks_x16(const uint32_t* blocks, size_t n, uint32_t* out) {
    md5_blocks_in_lanes<LanesX16, 16>(blocks, n, out);
}
KS_TARGET_AVX2 void md5_blocks_x8(const uint32_t* blocks, size_t n, uint32_t* out) {
    md5_blocks_in_lanes<LanesX8, 8>(blocks, n, out);
}
#endif
void md5_blocks_x4(const uint32_t* blocks, size_t n, uint32_t* out) {
    md5_blocks_in_lanes<LanesX4, 4>(blocks, n, out);
}

// ---- tuple texts of integer key rows ----

// "00" .. "99": two digits per division.
constexpr char kDigitPairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline char* write_decimal(uint64_t v, char* out) {
    static constexpr uint64_t kPow10[20] = {1ULL,
                                            10ULL,
                                            100ULL,
                                            1000ULL,
                                            10000ULL,
                                            100000ULL,
                                            1000000ULL,
                                            10000000ULL,
                                            100000000ULL,
                                            1000000000ULL,
                                            10000000000ULL,
                                            100000000000ULL,
                                            1000000000000ULL,
                                            10000000000000ULL,
                                            100000000000000ULL,
                                            1000000000000000ULL,
                                            10000000000000000ULL,
                                            100000000000000000ULL,
                                            1000000000000000000ULL,
                                            10000000000000000000ULL};
    int len = 1;
    while (len < 20 && v >= kPow10[len]) ++len;
    char* p = out + len;  // the digits are written from the last one back
    while (v >= 100) {
        p -= 2;
        std::memcpy(p, kDigitPairs + 2 * (v % 100), 2);
        v /= 100;
    }
    if (v >= 10) {
        p -= 2;
        std::memcpy(p, kDigitPairs + 2 * v, 2);
    } else {
        *--p = static_cast<char>('0' + v);
    }
    return out + len;
}

inline bool is_null(const KeyColumn& col, int64_t row) { return col.nulls != nullptr && col.nulls[row] != 0; }

// ---- de-duplication of integer key rows ----


inline uint64_t row_hash(const std::vector<KeyColumn>& cols, int64_t row) {
    uint64_t h = 0x243f6a8885a308d3ULL;
    for (const auto& col : cols) {
        // Nulls hash to a marker; a value equal to it is told apart by rows_equal.
        const uint64_t v = is_null(col, row) ? 0x9e3779b97f4a7c15ULL : col.bits(row);
        h = mix64(h ^ v);
    }
    return h;
}

inline bool texts_equal(const KeyColumn& col, int64_t a, int64_t b) {
    const int64_t len = col.offsets[a + 1] - col.offsets[a];
    if (len != col.offsets[b + 1] - col.offsets[b]) return false;
    const char* pa = col.chars + col.offsets[a];
    return len == 0 || std::memcmp(pa, col.chars + col.offsets[b], static_cast<size_t>(len)) == 0;
}

// Equal key rows: equal images, and for texts (whose images are hashes) equal bytes.
inline bool rows_equal(const std::vector<KeyColumn>& cols, int64_t a, int64_t b) {
    for (const auto& col : cols) {
        const bool na = is_null(col, a), nb = is_null(col, b);
        if (na != nb) return false;
        if (!na && (col.bits(a) != col.bits(b) || (col.kind == KeyKind::Text && !texts_equal(col, a, b))))
            return false;
    }
    return true;
}

// Open-addressing table of one partition's distinct rows, kept per thread between
// partitions and calls. Slots hold the local distinct index; the row hash beside it
// spares most key comparisons.
struct DedupTable {
    static constexpr uint32_t kEmpty = 0xffffffffu;
    std::vector<uint64_t> hashes;
    std::vector<uint32_t> slots;
    uint64_t mask = 0;

    void reset(size_t capacity) {
        hashes.assign(capacity, 0);
        slots.assign(capacity, kEmpty);
        mask = capacity - 1;
    }

    void place(uint64_t h, uint32_t local) {
        uint64_t i = h & mask;
        while (slots[i] != kEmpty) i = (i + 1) & mask;
        slots[i] = local;
        hashes[i] = h;
    }

    void grow() {
        std::vector<uint64_t> old_hashes;
        std::vector<uint32_t> old_slots;
        old_hashes.swap(hashes);
        old_slots.swap(slots);
        reset(old_slots.size() * 2);
        for (size_t i = 0; i < old_slots.size(); ++i)
            if (old_slots[i] != kEmpty) place(old_hashes[i], old_slots[i]);
    }
};

size_t pow2_at_least(size_t n) {
    size_t p = 16;
    while (p < n) p <<= 1;
    return p;
}

// Stable counting scatter of the items 0 .. n-1 into 2^log2_parts partitions by the
// top bits of a key of `key_bits` bits: emit(j, i, key) puts item i at position j, the
// items of each partition in ascending order. Returns the n_parts + 1 partition starts.
template <class KeyOf, class Emit>
std::vector<uint32_t> scatter_by_top_bits(int64_t n, int key_bits, int log2_parts, KeyOf&& key_of, Emit&& emit) {
    const int64_t n_parts = int64_t{1} << log2_parts;
    auto part_of = [=](uint64_t key) -> int64_t {
        return log2_parts == 0 ? 0 : static_cast<int64_t>(key >> (key_bits - log2_parts));
    };
    const int64_t n_blocks = std::max<int64_t>(1, std::min<int64_t>(256, (n + 65535) / 65536));
    std::vector<int64_t> starts;
    stable_scatter(
        n, n_parts, n_blocks, key_of, part_of,
        [&emit](int64_t j, int64_t i, uint64_t key) { emit(static_cast<uint32_t>(j), i, key); }, starts);
    return std::vector<uint32_t>(starts.begin(), starts.end());
}

// Partitions of about `per_part` items, at most 2^max_log2.
int log2_parts_for(int64_t n, int64_t per_part, int max_log2) {
    int log2_parts = 0;
    while (log2_parts < max_log2 && (int64_t{1} << log2_parts) * per_part < n) ++log2_parts;
    return log2_parts;
}

// Ids handed out while resolving: a small open-addressing set sized for its most.
class IdSet {
public:
    explicit IdSet(size_t most) : slots_(pow2_at_least(2 * most + 1), kEmpty), mask_(slots_.size() - 1) {}
    bool contains(uint32_t id) const {
        for (size_t i = slot_of(id);; i = (i + 1) & mask_) {
            if (slots_[i] == id) return true;
            if (slots_[i] == kEmpty) return false;
        }
    }
    void insert(uint32_t id) {
        size_t i = slot_of(id);
        while (slots_[i] != kEmpty && slots_[i] != id) i = (i + 1) & mask_;
        slots_[i] = id;
    }

private:
    static constexpr uint32_t kEmpty = 0xffffffffu;
    size_t slot_of(uint32_t id) const { return static_cast<size_t>(mix64(id)) & mask_; }
    std::vector<uint32_t> slots_;
    size_t mask_;
};

// Sorts (id << 32 | position) entries whose ids share their bits from `id_bits` up:
// stable counting passes over the lower id bits, so equal ids keep their positions'
// order (ascending, as the scatter left them), as a sort of the whole entries would.
void sort_by_low_id_bits(uint64_t* lo, uint64_t* hi, int id_bits) {
    const size_t m = static_cast<size_t>(hi - lo);
    if (m < 64) {
        std::sort(lo, hi);
        return;
    }
    thread_local std::vector<uint64_t> tmp;
    tmp.resize(m);
    uint64_t* src = lo;
    uint64_t* dst = tmp.data();
    for (int shift = 0; shift < id_bits; shift += 8) {
        size_t count[257] = {0};
        for (size_t j = 0; j < m; ++j) ++count[((src[j] >> (32 + shift)) & 0xff) + 1];
        for (int d = 0; d < 256; ++d) count[d + 1] += count[d];
        for (size_t j = 0; j < m; ++j) dst[count[(src[j] >> (32 + shift)) & 0xff]++] = src[j];
        std::swap(src, dst);
    }
    if (src != lo) std::memcpy(lo, src, m * sizeof(uint64_t));
}

constexpr uint32_t kFirstOfKey = 0x80000000u;  // flag on a row's key number: its key's first row

}  // namespace

uint32_t md5_prefix28(const unsigned char* data, size_t len) {
    uint32_t state[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
    const size_t n_full = len / 64;
    for (size_t b = 0; b < n_full; ++b) md5_block(state, data + 64 * b);
    unsigned char tail[128];
    const size_t rest = len - 64 * n_full;
    std::memcpy(tail, data + 64 * n_full, rest);
    tail[rest] = 0x80;
    const size_t tail_len = rest < 56 ? 64 : 128;
    std::memset(tail + rest + 1, 0, tail_len - rest - 1 - 8);
    const uint64_t n_bits = static_cast<uint64_t>(len) * 8;
    for (int i = 0; i < 8; ++i) tail[tail_len - 8 + i] = static_cast<unsigned char>(n_bits >> (8 * i));
    md5_block(state, tail);
    if (tail_len == 128) md5_block(state, tail + 64);
    // The digest starts with state[0] in little-endian byte order; 7 hex digits are
    // its first three bytes and the high nibble of the fourth.
    const uint32_t a = state[0];
    return ((a & 0xffu) << 20) | (((a >> 8) & 0xffu) << 12) | (((a >> 16) & 0xffu) << 4) | (a >> 28);
}

bool pad_one_block(const unsigned char* data, size_t len, uint32_t block[16]) {
    if (len > kOneBlockText) return false;
    unsigned char* bytes = reinterpret_cast<unsigned char*>(block);
    std::memcpy(bytes, data, len);
    bytes[len] = 0x80;
    std::memset(bytes + len + 1, 0, 56 - len - 1);
    const uint64_t n_bits = static_cast<uint64_t>(len) * 8;
    for (int i = 0; i < 8; ++i) bytes[56 + i] = static_cast<unsigned char>(n_bits >> (8 * i));
    return true;
}

void md5_prefix28_blocks(const uint32_t* blocks, size_t n, uint32_t* out) {
    md5_prefix28_blocks_lanes(blocks, n, out, cpu::has(cpu::kAvx512F) ? 16 : cpu::has(cpu::kAvx2) ? 8 : 4);
}

bool md5_prefix28_blocks_lanes(const uint32_t* blocks, size_t n, uint32_t* out, int lanes) {
    switch (lanes) {
#ifdef KESTROVA_X86_LEVELS
        case 16:
            if (!cpu::has(cpu::kAvx512F)) return false;
            md5_blocks_x16(blocks, n, out);
            return true;
        case 8:
            if (!cpu::has(cpu::kAvx2)) return false;
            md5_blocks_x8(blocks, n, out);
            return true;
#endif
        case 4:
            md5_blocks_x4(blocks, n, out);
            return true;
        default:
            return false;
    }
}

void md5_prefix28_texts(const char* data, const uint64_t* offsets, int64_t n, int32_t* out) {
    parallel_for(0, n, [&](int64_t lo, int64_t hi) {
        constexpr int64_t kBatch = 64;
        std::unique_ptr<uint32_t[]> blocks(new uint32_t[kBatch * 16]);
        uint32_t prefixes[kBatch];
        int64_t batch_rows[kBatch];
        int64_t k = 0;
        auto flush = [&] {
            md5_prefix28_blocks(blocks.get(), static_cast<size_t>(k), prefixes);
            for (int64_t j = 0; j < k; ++j) out[batch_rows[j]] = static_cast<int32_t>(prefixes[j]);
            k = 0;
        };
        for (int64_t i = lo; i < hi; ++i) {
            const auto* text = reinterpret_cast<const unsigned char*>(data + offsets[i]);
            const size_t len = static_cast<size_t>(offsets[i + 1] - offsets[i]);
            if (!pad_one_block(text, len, blocks.get() + 16 * k)) {
                out[i] = static_cast<int32_t>(md5_prefix28(text, len));
                continue;
            }
            batch_rows[k++] = i;
            if (k == kBatch) flush();
        }
        if (k > 0) flush();
    }, 4096);
}

size_t key_tuple_text_capacity(const std::vector<KeyColumn>& cols) {
    size_t n = 3;
    for (const auto& col : cols) n += key_value_capacity(col) + 2;
    return n;
}

size_t key_tuple_text(const std::vector<KeyColumn>& cols, int64_t row, char* out) {
    char* p = out;
    *p++ = '(';
    for (size_t c = 0; c < cols.size(); ++c) {
        if (c > 0) {
            *p++ = ',';
            *p++ = ' ';
        }
        const KeyColumn& col = cols[c];
        if (is_null(col, row)) {
            std::memcpy(p, "None", 4);
            p += 4;
            continue;
        }
        if (col.kind != KeyKind::Int) {
            p = write_key_value(col, row, p);
            continue;
        }
        uint64_t v = col.bits(row);
        if (col.is_signed && static_cast<int64_t>(v) < 0) {
            *p++ = '-';
            v = uint64_t{0} - v;  // the magnitude, also of the most negative value
        }
        p = write_decimal(v, p);
    }
    if (cols.size() == 1) *p++ = ',';
    *p++ = ')';
    return static_cast<size_t>(p - out);
}

int64_t resolve_id_collisions(int32_t* ids, int64_t n, const TextsOf& texts_of, uint64_t* scratch) {
    if (n < 2) return 0;
    if (n > 0x7fffffff) throw std::length_error("at most 2**31 - 1 group ids per call");
    for (int64_t i = 0; i < n; ++i)
        if (static_cast<uint32_t>(ids[i]) >= kGroupIdLimit) throw std::invalid_argument("group ids must lie in [0, 2**28)");

    // (id, position) pairs bucketed by the top bits of the id and sorted within each
    // bucket: runs of one id are the collisions, and a binary search answers whether
    // an id is held.
    const int log2_buckets = log2_parts_for(n, 8192, 16);
    std::unique_ptr<uint64_t[]> own_scratch;
    if (scratch == nullptr) {
        own_scratch.reset(new uint64_t[static_cast<size_t>(n)]);
        scratch = own_scratch.get();
    }
    uint64_t* entries = scratch;
    const std::vector<uint32_t> bucket_start = scatter_by_top_bits(
        n, 28, log2_buckets, [ids](int64_t i) { return static_cast<uint64_t>(static_cast<uint32_t>(ids[i])); },
        [entries](uint32_t j, int64_t i, uint64_t id) { entries[j] = (id << 32) | static_cast<uint64_t>(i); });
    const int64_t n_buckets = int64_t{1} << log2_buckets;
    std::vector<std::vector<uint64_t>> shared_by_bucket(static_cast<size_t>(n_buckets));
    parallel_for(0, n_buckets, [&](int64_t b0, int64_t b1) {
        for (int64_t b = b0; b < b1; ++b) {
            uint64_t* lo = entries + bucket_start[b];
            uint64_t* hi = entries + bucket_start[b + 1];
            sort_by_low_id_bits(lo, hi, 28 - log2_buckets);
            for (uint64_t* run = lo; run < hi;) {
                uint64_t* end = run + 1;
                while (end < hi && (*end >> 32) == (*run >> 32)) ++end;
                if (end - run > 1) shared_by_bucket[b].insert(shared_by_bucket[b].end(), run, end);
                run = end;
            }
        }
    }, 1);
    std::vector<uint64_t> members;  // ascending id, then position
    for (const auto& found : shared_by_bucket) members.insert(members.end(), found.begin(), found.end());
    if (members.empty()) return 0;

    std::vector<int64_t> positions(members.size());
    for (size_t j = 0; j < members.size(); ++j) positions[j] = static_cast<int64_t>(members[j] & 0xffffffffu);
    const std::vector<std::string> texts = texts_of(positions);
    if (texts.size() != positions.size()) throw std::runtime_error("texts of the colliding key rows are missing");

    IdSet given(members.size());
    auto is_held = [&](uint32_t id) {
        const int64_t b = id >> (28 - log2_buckets);
        const uint64_t* at = std::lower_bound(entries + bucket_start[b], entries + bucket_start[b + 1],
                                              static_cast<uint64_t>(id) << 32);
        return (at != entries + bucket_start[b + 1] && (*at >> 32) == id) || given.contains(id);
    };
    // Groups in ascending id order, so that the free ids are handed out alike in every
    // run; within a group by text (then position, should two texts be equal).
    int64_t moved = 0;
    std::vector<size_t> order;
    for (size_t start = 0; start < members.size();) {
        const uint32_t id = static_cast<uint32_t>(members[start] >> 32);
        size_t end = start;
        while (end < members.size() && (members[end] >> 32) == id) ++end;
        order.resize(end - start);
        for (size_t j = 0; j < order.size(); ++j) order[j] = start + j;
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            const int cmp = texts[a].compare(texts[b]);
            return cmp < 0 || (cmp == 0 && a < b);
        });
        uint32_t candidate = id;
        for (size_t j = 1; j < order.size(); ++j) {
            uint32_t probes = 0;
            do {
                candidate = (candidate + 1) & (kGroupIdLimit - 1);
                if (++probes >= kGroupIdLimit) throw std::runtime_error("no free group id is left");
            } while (is_held(candidate));
            given.insert(candidate);
            ids[positions[order[j]]] = static_cast<int32_t>(candidate);
            ++moved;
        }
        start = end;
    }
    return moved;
}

namespace {

// The MD5 of key rows' tuple texts, a batch at a time, one text per vector lane:
// add(row, key) hashes the text of `row` into key_ids[key]; flush() hashes what is left.
class KeyRowHasher {
public:
    KeyRowHasher(const std::vector<KeyColumn>& cols, int32_t* key_ids)
        : cols_(cols), key_ids_(key_ids), capacity_(key_tuple_text_capacity(cols)),
          in_block_(capacity_ <= kOneBlockText), blocks_(new uint32_t[kBatch * 16]), text_(new char[capacity_]) {}

    void add(int64_t row, uint32_t key) {
        uint32_t* block = blocks_.get() + 16 * k_;
        if (in_block_) {
            // Texts that always fit one block are written straight into it.
            std::memset(block, 0, 64);
            auto* b = reinterpret_cast<unsigned char*>(block);
            const size_t len = key_tuple_text(cols_, row, reinterpret_cast<char*>(b));
            b[len] = 0x80;
            const uint64_t n_bits = static_cast<uint64_t>(len) * 8;
            std::memcpy(b + 56, &n_bits, 8);  // little-endian, as MD5 wants
        } else {
            const auto* bytes = reinterpret_cast<const unsigned char*>(text_.get());
            const size_t len = key_tuple_text(cols_, row, text_.get());
            if (!pad_one_block(bytes, len, block)) {
                key_ids_[key] = static_cast<int32_t>(md5_prefix28(bytes, len));
                return;
            }
        }
        keys_[k_++] = key;
        if (k_ == kBatch) flush();
    }

    void flush() {
        if (k_ == 0) return;
        md5_prefix28_blocks(blocks_.get(), k_, prefixes_);
        for (size_t j = 0; j < k_; ++j) key_ids_[keys_[j]] = static_cast<int32_t>(prefixes_[j]);
        k_ = 0;
    }

private:
    static constexpr size_t kBatch = 64;
    const std::vector<KeyColumn>& cols_;
    int32_t* key_ids_;
    size_t capacity_;
    bool in_block_;
    std::unique_ptr<uint32_t[]> blocks_;
    std::unique_ptr<char[]> text_;
    uint32_t prefixes_[kBatch], keys_[kBatch];
    size_t k_ = 0;
};

// Whether two distinct keys of these columns can print alike: times finer than
// microseconds, which their text does not show.
bool keys_can_share_text(const std::vector<KeyColumn>& cols) {
    for (const auto& col : cols)
        if (col.kind == KeyKind::Time || ((col.kind == KeyKind::Datetime || col.kind == KeyKind::Duration) &&
                                          col.per_us > 1))
            return true;
    return false;
}

// The sort keys of the keys at the given positions, for resolve_id_collisions: key
// j's tuple text (that of its first row, key_rows[j]); where two keys can print alike,
// then a NUL, which no tuple text holds, and the key's own values in ascending order
// (signed values with the sign bit flipped, big-endian), so that keys of one text are
// ordered by their values, whatever the rows' order.
template <class Row>
TextsOf key_texts(const std::vector<KeyColumn>& cols, const Row* key_rows) {
    return [&cols, key_rows](const std::vector<int64_t>& positions) {
        const size_t capacity = key_tuple_text_capacity(cols);
        const bool by_value = keys_can_share_text(cols);
        std::vector<std::string> texts(positions.size());
        parallel_for(0, static_cast<int64_t>(positions.size()), [&](int64_t lo, int64_t hi) {
            std::unique_ptr<char[]> text(new char[capacity]);
            for (int64_t j = lo; j < hi; ++j) {
                const int64_t row = static_cast<int64_t>(key_rows[positions[j]]);
                std::string& key = texts[j];
                key.assign(text.get(), key_tuple_text(cols, row, text.get()));
                if (!by_value) continue;
                key.push_back('\0');
                for (const auto& col : cols) {
                    const uint64_t v = is_null(col, row) ? 0 : col.bits(row) ^ (col.is_signed ? 1ULL << 63 : 0);
                    for (int b = 7; b >= 0; --b) key.push_back(static_cast<char>(v >> (8 * b)));
                }
            }
        }, 4096);
        return texts;
    };
}

// ---- key columns of narrow ranges: one slot of a table per possible key row ----

// The most slots of a narrow table (int32 each, so it stays in the last-level cache);
// and never many more than the rows, whose pass over the table would cost more.
constexpr uint64_t kMaxNarrowSlots = uint64_t{1} << 24;

// A key column's place in the slots: value v takes (v - lo) * stride, a null
// n_values * stride.
struct NarrowColumn {
    uint64_t lo;
    uint64_t n_values;
    uint32_t stride;
};

// f(typed pointer) for the column's own integer type.
template <class F>
void with_typed_column(const KeyColumn& col, F&& f) {
    switch (col.width) {
        case 1:
            if (col.is_signed) f(static_cast<const int8_t*>(col.data));
            else f(static_cast<const uint8_t*>(col.data));
            break;
        case 2:
            if (col.is_signed) f(static_cast<const int16_t*>(col.data));
            else f(static_cast<const uint16_t*>(col.data));
            break;
        case 4:
            if (col.is_signed) f(static_cast<const int32_t*>(col.data));
            else f(static_cast<const uint32_t*>(col.data));
            break;
        default:
            if (col.is_signed) f(static_cast<const int64_t*>(col.data));
            else f(static_cast<const uint64_t*>(col.data));
    }
}

// The smallest value's bits (sign-extended) and the span up to the largest, over every
// row (a null row's filler value included: it only widens the range).
template <class T>
std::pair<uint64_t, uint64_t> value_range(const T* x, int64_t n) {
    const int64_t n_blocks = n_row_blocks(n);
    std::vector<T> lo(static_cast<size_t>(n_blocks)), hi(static_cast<size_t>(n_blocks));
    for_each_block(n, n_blocks, [&](int64_t b, int64_t i0, int64_t i1) {
        T mn = x[i0], mx = x[i0];
        for (int64_t i = i0; i < i1; ++i) {  // selects on values: the loop vectorises
            const T v = x[i];
            mn = v < mn ? v : mn;
            mx = v > mx ? v : mx;
        }
        lo[b] = mn;
        hi[b] = mx;
    });
    const T mn = *std::min_element(lo.begin(), lo.end()), mx = *std::max_element(hi.begin(), hi.end());
    // Modular differences of the 64-bit images are the distances of the values.
    return {static_cast<uint64_t>(mn), static_cast<uint64_t>(mx) - static_cast<uint64_t>(mn)};
}

// The columns' places in the slots, and the slot count; empty when the slots would be
// too many for n_rows.
std::vector<NarrowColumn> narrow_columns(const std::vector<KeyColumn>& cols, int64_t n_rows, uint64_t& n_slots) {
    const uint64_t most = std::min<uint64_t>(kMaxNarrowSlots, 2 * static_cast<uint64_t>(n_rows) + 65536);
    std::vector<NarrowColumn> out;
    n_slots = 1;
    // Images that are hashes or float bits are not values whose ranges tell anything.
    for (const auto& col : cols)
        if (col.kind == KeyKind::Text || col.kind == KeyKind::Float) return {};
    // The last column varies fastest, so that keys in row order of a panel stored
    // date-major take nearby slots.
    for (size_t c = cols.size(); c-- > 0;) {
        std::pair<uint64_t, uint64_t> range;
        with_typed_column(cols[c], [&](const auto* x) { range = value_range(x, n_rows); });
        if (range.second >= most) return {};
        const uint64_t n_values = range.second + 1;
        const uint64_t width = n_values + (cols[c].nulls != nullptr ? 1 : 0);
        if (width > most / n_slots) return {};
        out.push_back(NarrowColumn{range.first, n_values, static_cast<uint32_t>(n_slots)});
        n_slots *= width;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

// The slots of rows i0 .. i0 + m - 1 into slot[0 .. m).
void row_slots(const std::vector<KeyColumn>& cols, const std::vector<NarrowColumn>& places, int64_t i0, int64_t m,
               uint32_t* slot) {
    std::fill(slot, slot + m, 0u);
    for (size_t c = 0; c < cols.size(); ++c) {
        const NarrowColumn place = places[c];
        const uint8_t* nulls = cols[c].nulls;
        with_typed_column(cols[c], [&](const auto* x) {
            const auto* v = x + i0;
            const uint32_t stride = place.stride;
            if (nulls == nullptr) {
                for (int64_t j = 0; j < m; ++j)
                    slot[j] += static_cast<uint32_t>(static_cast<uint64_t>(v[j]) - place.lo) * stride;
            } else {
                const uint8_t* z = nulls + i0;
                const uint32_t null_value = static_cast<uint32_t>(place.n_values);
                for (int64_t j = 0; j < m; ++j) {
                    const uint32_t s = static_cast<uint32_t>(static_cast<uint64_t>(v[j]) - place.lo);
                    slot[j] += (z[j] ? null_value : s) * stride;
                }
            }
        });
    }
}

constexpr int64_t kSlotChunk = 2048;

// fn(i0, m, slot) over the rows in chunks whose slots are worked out, on the shared pool.
template <class F>
void for_each_slot_chunk(const std::vector<KeyColumn>& cols, const std::vector<NarrowColumn>& places,
                         int64_t n_rows, F&& fn) {
    parallel_for(0, n_rows, [&](int64_t lo, int64_t hi) {
        uint32_t slot[kSlotChunk];
        for (int64_t i0 = lo; i0 < hi; i0 += kSlotChunk) {
            const int64_t m = std::min(kSlotChunk, hi - i0);
            row_slots(cols, places, i0, m, slot);
            fn(i0, m, slot);
        }
    }, 1 << 15);
}

// The distinct key rows of narrow columns: table[s] becomes the number of the key in
// slot s (keys numbered in slot order), key_rows the first row of each key.
void narrow_keys(const std::vector<KeyColumn>& cols, const std::vector<NarrowColumn>& places, int64_t n_rows,
                 uint64_t n_slots, std::vector<uint32_t>& table, std::vector<int32_t>& key_rows) {
    constexpr uint32_t kNone = 0xffffffffu;
    table.assign(static_cast<size_t>(n_slots), kNone);
    uint32_t* first = table.data();
    // The first row of each slot: a smaller row replaces a larger one, whichever
    // thread comes first; a slot already holding a smaller row is only read.
    for_each_slot_chunk(cols, places, n_rows, [first](int64_t i0, int64_t m, const uint32_t* slot) {
        for (int64_t j = 0; j < m; ++j) {
            const uint32_t row = static_cast<uint32_t>(i0 + j);
            uint32_t* at = first + slot[j];
            uint32_t seen = __atomic_load_n(at, __ATOMIC_RELAXED);
            while (row < seen && !__atomic_compare_exchange_n(at, &seen, row, true, __ATOMIC_RELAXED,
                                                              __ATOMIC_RELAXED)) {
            }
        }
    });
    key_rows.clear();
    for (uint64_t s = 0; s < n_slots; ++s) {
        if (first[s] == kNone) continue;
        key_rows.push_back(static_cast<int32_t>(first[s]));
        first[s] = static_cast<uint32_t>(key_rows.size() - 1);
    }
}

}  // namespace

bool narrow_int_key_group_ids(const std::vector<KeyColumn>& cols, int64_t n_rows, int32_t* ids_out,
                              int64_t& moved) {
    moved = 0;
    if (n_rows <= 0) return true;
    if (n_rows > 0x7fffffff) throw std::length_error("group ids of at most 2**31 - 1 rows per call");
    uint64_t n_slots = 0;
    const std::vector<NarrowColumn> places = narrow_columns(cols, n_rows, n_slots);
    if (places.empty()) return false;
    std::vector<uint32_t> table;
    std::vector<int32_t> key_rows;
    narrow_keys(cols, places, n_rows, n_slots, table, key_rows);
    const int64_t n_keys = static_cast<int64_t>(key_rows.size());
    std::vector<int32_t> key_ids(static_cast<size_t>(n_keys));
    parallel_for(0, n_keys, [&](int64_t lo, int64_t hi) {
        KeyRowHasher hasher(cols, key_ids.data());
        for (int64_t k = lo; k < hi; ++k) hasher.add(key_rows[k], static_cast<uint32_t>(k));
        hasher.flush();
    }, 1024);
    moved = resolve_id_collisions(key_ids.data(), n_keys, key_texts(cols, key_rows.data()));
    // The slots take their keys' ids; then every row reads its slot's.
    uint32_t* tab = table.data();
    for (uint64_t s = 0; s < n_slots; ++s)
        if (tab[s] != 0xffffffffu) tab[s] = static_cast<uint32_t>(key_ids[tab[s]]);
    for_each_slot_chunk(cols, places, n_rows, [tab, ids_out](int64_t i0, int64_t m, const uint32_t* slot) {
        for (int64_t j = 0; j < m; ++j) ids_out[i0 + j] = static_cast<int32_t>(tab[slot[j]]);
    });
    return true;
}

namespace {

// De-duplicates the key rows: ids_out[row] takes the number of the row's key, flagged
// with kFirstOfKey on the key's first row, and scratch.part_rows[0 .. n_keys) the first
// row of each key. With `exact` false, rows count as equal when their 64-bit row hashes
// are (the caller checks). Returns the number of keys.
int64_t dedup_key_rows(const std::vector<KeyColumn>& cols, int64_t n_rows, int32_t* ids_out,
                       const IntKeyScratch& scratch, bool exact) {
    uint64_t* part_hash = scratch.hashes;
    uint32_t* part_rows = scratch.part_rows;
    uint32_t* spare = scratch.spare;

    // Partitions by the top bits of the row hash, about 32K rows each, so that each
    // partition's table stays in cache and the partitions de-duplicate in parallel;
    // the tables read (row hash, row) in sequence.
    const int log2_parts = log2_parts_for(n_rows, 32768, 12);
    const int64_t n_parts = int64_t{1} << log2_parts;
    const std::vector<uint32_t> part_start = scatter_by_top_bits(
        n_rows, 64, log2_parts, [&cols](int64_t i) { return row_hash(cols, i); },
        [&](uint32_t j, int64_t i, uint64_t h) {
            part_hash[j] = h;
            part_rows[j] = static_cast<uint32_t>(i);
        });

    // Each partition numbers its keys 0, 1, ... in order of first appearance;
    // part_hash[j] is overwritten with that number once read, and spare (from the
    // partition's start) takes the first row of each key.
    std::vector<uint32_t> n_keys_of(static_cast<size_t>(n_parts), 0);
    parallel_for(0, n_parts, [&](int64_t p0, int64_t p1) {
        thread_local DedupTable thread_table;
        DedupTable& table = thread_table;  // its address once, not per access
        for (int64_t p = p0; p < p1; ++p) {
            const uint32_t s0 = part_start[p], m = part_start[p + 1] - s0;
            if (m == 0) continue;
            table.reset(pow2_at_least(std::min<size_t>(2 * size_t{m}, 4096)));
            uint32_t count = 0;
            for (uint32_t j = s0; j < s0 + m; ++j) {
                const uint64_t h = part_hash[j];
                uint64_t slot = h & table.mask;
                for (;;) {
                    const uint32_t local = table.slots[slot];
                    if (local == DedupTable::kEmpty) {
                        spare[s0 + count] = part_rows[j];
                        table.slots[slot] = count;
                        table.hashes[slot] = h;
                        part_hash[j] = count;
                        if (2 * size_t{++count} > table.slots.size()) table.grow();
                        break;
                    }
                    if (table.hashes[slot] == h && (!exact || rows_equal(cols, spare[s0 + local], part_rows[j]))) {
                        part_hash[j] = local;
                        break;
                    }
                    slot = (slot + 1) & table.mask;
                }
            }
            n_keys_of[p] = count;
        }
    }, 1);

    std::vector<uint32_t> base(static_cast<size_t>(n_parts + 1), 0);
    for (int64_t p = 0; p < n_parts; ++p) base[p + 1] = base[p] + n_keys_of[p];
    const int64_t n_keys = base[n_parts];
    // ids_out takes each row's key number, flagged on the key's first row; then the
    // first rows are packed into part_rows, and spare holds the keys' ids.
    parallel_for(0, n_parts, [&](int64_t p0, int64_t p1) {
        for (int64_t p = p0; p < p1; ++p)
            for (uint32_t j = part_start[p]; j < part_start[p + 1]; ++j) {
                const uint32_t local = static_cast<uint32_t>(part_hash[j]);
                const uint32_t first = spare[part_start[p] + local] == part_rows[j] ? kFirstOfKey : 0;
                ids_out[part_rows[j]] = static_cast<int32_t>((base[p] + local) | first);
            }
    }, 1);
    uint32_t* key_rows = part_rows;
    parallel_for(0, n_parts, [&](int64_t p0, int64_t p1) {
        for (int64_t p = p0; p < p1; ++p)
            for (uint32_t l = 0; l < n_keys_of[p]; ++l) key_rows[base[p] + l] = spare[part_start[p] + l];
    }, 1);
    return n_keys;
}

// De-duplicates the key rows and gives each its hashed id. With `exact` false, rows
// count as equal when their 64-bit row hashes are, and the last pass checks every row
// against its key's first row; returns false when that check fails.
bool int_key_group_ids_pass(const std::vector<KeyColumn>& cols, int64_t n_rows, int32_t* ids_out,
                            const IntKeyScratch& scratch, bool exact, int64_t& moved) {
    const int64_t n_keys = dedup_key_rows(cols, n_rows, ids_out, scratch, exact);
    const uint32_t* key_rows = scratch.part_rows;
    uint64_t* part_hash = scratch.hashes;
    uint32_t* spare = scratch.spare;
    int32_t* key_ids = reinterpret_cast<int32_t*>(spare);

    // MD5 of each key at its first row, in row order: the key columns stream in.
    parallel_for(0, n_rows, [&](int64_t lo, int64_t hi) {
        KeyRowHasher hasher(cols, key_ids);
        for (int64_t i = lo; i < hi; ++i) {
            const uint32_t number = static_cast<uint32_t>(ids_out[i]);
            if (number & kFirstOfKey) hasher.add(i, number & ~kFirstOfKey);
        }
        hasher.flush();
    }, 4096);

    // part_hash is free again: the resolution sorts its (id, key) pairs there.
    moved = resolve_id_collisions(key_ids, n_keys, key_texts(cols, key_rows), part_hash);

    std::atomic<bool> all_equal{true};
    parallel_for(0, n_rows, [&](int64_t lo, int64_t hi) {
        bool equal = true;
        for (int64_t i = lo; i < hi; ++i) {
            const uint32_t number = static_cast<uint32_t>(ids_out[i]);
            const uint32_t key = number & ~kFirstOfKey;
            if (!exact && !(number & kFirstOfKey)) equal = equal && rows_equal(cols, i, key_rows[key]);
            ids_out[i] = key_ids[key];
        }
        if (!equal) all_equal = false;
    });
    return all_equal;
}

}  // namespace

int64_t int_key_group_ids(const std::vector<KeyColumn>& cols, int64_t n_rows, int32_t* ids_out,
                          const IntKeyScratch& scratch) {
    if (n_rows <= 0) return 0;
    if (n_rows > 0x7fffffff) throw std::length_error("group ids of at most 2**31 - 1 rows per call");
    int64_t moved = 0;
    // Two different key rows with one 64-bit row hash are rare enough to be worth a
    // second, exact pass instead of comparing keys in the tables.
    if (!int_key_group_ids_pass(cols, n_rows, ids_out, scratch, false, moved))
        int_key_group_ids_pass(cols, n_rows, ids_out, scratch, true, moved);
    return moved;
}

}  // namespace kestrova
