// Hashed group ids of key rows: MD5 of the tuple text, integer keys de-duplicated in
// parallel, and collision resolution over the distinct rows of one call.
#include "kestrova/md5.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "kestrova/pool.hpp"

namespace kestrova {
namespace {

// ---- MD5 (one message at a time; the texts here are short, mostly one block) ----

struct Md5Constants {
    uint32_t k[64];
    Md5Constants() {
        // The additive constants are the integer parts of |sin(i + 1)| * 2^32.
        for (int i = 0; i < 64; ++i)
            k[i] = static_cast<uint32_t>(std::floor(std::fabs(std::sin(static_cast<double>(i + 1))) * 4294967296.0));
    }
};

const uint32_t* md5_k() {
    static const Md5Constants constants;
    return constants.k;
}

constexpr int kMd5Shift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                               5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                               4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                               6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

inline uint32_t rotl32(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

void md5_block(uint32_t state[4], const unsigned char* p, const uint32_t* k) {
    uint32_t m[16];
    for (int j = 0; j < 16; ++j)
        m[j] = static_cast<uint32_t>(p[4 * j]) | (static_cast<uint32_t>(p[4 * j + 1]) << 8) |
               (static_cast<uint32_t>(p[4 * j + 2]) << 16) | (static_cast<uint32_t>(p[4 * j + 3]) << 24);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) & 15;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) & 15;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) & 15;
        }
        f = f + a + k[i] + m[g];
        a = d;
        d = c;
        c = b;
        b = b + rotl32(f, kMd5Shift[i]);
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

// ---- tuple texts of integer key rows ----

inline char* write_decimal(uint64_t v, char* out) {
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) *out++ = digits[--n];
    return out;
}

inline bool is_null(const IntKeyColumn& col, int64_t row) { return col.nulls != nullptr && col.nulls[row] != 0; }

// ---- de-duplication of integer key rows ----

inline uint64_t mix64(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

inline uint64_t row_hash(const std::vector<IntKeyColumn>& cols, int64_t row) {
    uint64_t h = 0x243f6a8885a308d3ULL;
    for (const auto& col : cols) {
        // Nulls hash to a marker; a value equal to it is told apart by rows_equal.
        const uint64_t v = is_null(col, row) ? 0x9e3779b97f4a7c15ULL : col.bits[row];
        h = mix64(h ^ v);
    }
    return h;
}

inline bool rows_equal(const std::vector<IntKeyColumn>& cols, int64_t a, int64_t b) {
    for (const auto& col : cols) {
        const bool na = is_null(col, a), nb = is_null(col, b);
        if (na != nb) return false;
        if (!na && col.bits[a] != col.bits[b]) return false;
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

// ---- bitmaps over the id space, shared by the calls and cleared after each one ----

struct IdBitmaps {
    std::mutex in_use;
    std::vector<uint64_t> taken;   // ids held by some distinct row of the call
    std::vector<uint64_t> shared;  // ids held by more than one
};

IdBitmaps& id_bitmaps() {
    static IdBitmaps* bitmaps = new IdBitmaps();  // leaked: lives until the process ends
    return *bitmaps;
}

inline bool test_bit(const uint64_t* words, uint32_t v) { return (words[v >> 6] >> (v & 63)) & 1u; }
inline void set_bit(uint64_t* words, uint32_t v) { words[v >> 6] |= uint64_t{1} << (v & 63); }

void clear_bits(uint64_t* words, const int32_t* ids, int64_t n) {
    parallel_for(0, n, [&](int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi; ++i) {
            const uint32_t v = static_cast<uint32_t>(ids[i]);
            if (v < kGroupIdLimit) __atomic_fetch_and(&words[v >> 6], ~(uint64_t{1} << (v & 63)), __ATOMIC_RELAXED);
        }
    });
}

}  // namespace

uint32_t md5_prefix28(const unsigned char* data, size_t len) {
    const uint32_t* k = md5_k();
    uint32_t state[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
    const size_t n_full = len / 64;
    for (size_t b = 0; b < n_full; ++b) md5_block(state, data + 64 * b, k);
    unsigned char tail[128];
    const size_t rest = len - 64 * n_full;
    std::memcpy(tail, data + 64 * n_full, rest);
    tail[rest] = 0x80;
    const size_t tail_len = rest < 56 ? 64 : 128;
    std::memset(tail + rest + 1, 0, tail_len - rest - 1 - 8);
    const uint64_t n_bits = static_cast<uint64_t>(len) * 8;
    for (int i = 0; i < 8; ++i) tail[tail_len - 8 + i] = static_cast<unsigned char>(n_bits >> (8 * i));
    md5_block(state, tail, k);
    if (tail_len == 128) md5_block(state, tail + 64, k);
    // The digest starts with state[0] in little-endian byte order; 7 hex digits are
    // its first three bytes and the high nibble of the fourth.
    const uint32_t a = state[0];
    return ((a & 0xffu) << 20) | (((a >> 8) & 0xffu) << 12) | (((a >> 16) & 0xffu) << 4) | (a >> 28);
}

size_t int_tuple_text_capacity(size_t n_cols) { return 3 + 22 * n_cols; }

size_t int_tuple_text(const std::vector<IntKeyColumn>& cols, int64_t row, char* out) {
    char* p = out;
    *p++ = '(';
    for (size_t c = 0; c < cols.size(); ++c) {
        if (c > 0) {
            *p++ = ',';
            *p++ = ' ';
        }
        const IntKeyColumn& col = cols[c];
        if (is_null(col, row)) {
            std::memcpy(p, "None", 4);
            p += 4;
            continue;
        }
        uint64_t v = col.bits[row];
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

int64_t resolve_id_collisions(int32_t* ids, int64_t n, const TextsOf& texts_of) {
    if (n < 2) return 0;
    IdBitmaps& bm = id_bitmaps();
    std::lock_guard<std::mutex> in_use(bm.in_use);
    if (bm.taken.empty()) {
        bm.taken.assign(kGroupIdLimit / 64, 0);
        bm.shared.assign(kGroupIdLimit / 64, 0);
    }
    uint64_t* taken = bm.taken.data();
    uint64_t* shared = bm.shared.data();

    std::mutex found_mutex;
    std::vector<int32_t> shared_ids;
    bool out_of_range = false;
    parallel_for(0, n, [&](int64_t lo, int64_t hi) {
        std::vector<int32_t> found;
        bool bad = false;
        for (int64_t i = lo; i < hi; ++i) {
            const uint32_t v = static_cast<uint32_t>(ids[i]);
            if (v >= kGroupIdLimit) {
                bad = true;
                continue;
            }
            const uint64_t bit = uint64_t{1} << (v & 63);
            if (__atomic_fetch_or(&taken[v >> 6], bit, __ATOMIC_RELAXED) & bit) found.push_back(ids[i]);
        }
        if (bad || !found.empty()) {
            std::lock_guard<std::mutex> lk(found_mutex);
            out_of_range = out_of_range || bad;
            shared_ids.insert(shared_ids.end(), found.begin(), found.end());
        }
    });
    std::sort(shared_ids.begin(), shared_ids.end());
    shared_ids.erase(std::unique(shared_ids.begin(), shared_ids.end()), shared_ids.end());
    for (int32_t v : shared_ids) set_bit(shared, static_cast<uint32_t>(v));

    // Whatever happens below, the bitmaps leave this call empty again; `ids` then
    // holds every id that was marked, the newly given ones included.
    struct Cleanup {
        uint64_t* taken;
        uint64_t* shared;
        const int32_t* ids;
        int64_t n;
        const std::vector<int32_t>& shared_ids;
        ~Cleanup() {
            clear_bits(taken, ids, n);
            for (int32_t v : shared_ids) shared[static_cast<uint32_t>(v) >> 6] = 0;
        }
    } cleanup{taken, shared, ids, n, shared_ids};

    if (out_of_range) throw std::invalid_argument("group ids must lie in [0, 2**28)");
    if (shared_ids.empty()) return 0;

    // Every row holding a shared id, ordered by id so that the free ids are handed out
    // in the same order in every run.
    std::vector<std::pair<int32_t, int64_t>> members;
    parallel_for(0, n, [&](int64_t lo, int64_t hi) {
        std::vector<std::pair<int32_t, int64_t>> found;
        for (int64_t i = lo; i < hi; ++i)
            if (test_bit(shared, static_cast<uint32_t>(ids[i]))) found.emplace_back(ids[i], i);
        if (!found.empty()) {
            std::lock_guard<std::mutex> lk(found_mutex);
            members.insert(members.end(), found.begin(), found.end());
        }
    });
    std::sort(members.begin(), members.end());
    std::vector<int64_t> positions(members.size());
    for (size_t j = 0; j < members.size(); ++j) positions[j] = members[j].second;
    const std::vector<std::string> texts = texts_of(positions);
    if (texts.size() != positions.size()) throw std::runtime_error("texts of the colliding key rows are missing");

    int64_t moved = 0;
    std::vector<size_t> order;
    for (size_t start = 0; start < members.size();) {
        size_t end = start;
        while (end < members.size() && members[end].first == members[start].first) ++end;
        order.resize(end - start);
        for (size_t j = 0; j < order.size(); ++j) order[j] = start + j;
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return texts[a] < texts[b]; });
        uint32_t candidate = static_cast<uint32_t>(members[start].first);
        for (size_t j = 1; j < order.size(); ++j) {
            uint32_t probes = 0;
            do {
                candidate = (candidate + 1) & (kGroupIdLimit - 1);
                if (++probes >= kGroupIdLimit) throw std::runtime_error("no free group id is left");
            } while (test_bit(taken, candidate));
            set_bit(taken, candidate);
            ids[members[order[j]].second] = static_cast<int32_t>(candidate);
            ++moved;
        }
        start = end;
    }
    return moved;
}

int64_t int_key_group_ids(const std::vector<IntKeyColumn>& cols, int64_t n_rows, int32_t* ids_out,
                          const IntKeyScratch& scratch) {
    if (n_rows <= 0) return 0;
    if (n_rows > 0x7fffffff) throw std::length_error("group ids of at most 2**31 - 1 rows per call");
    uint64_t* row_hashes = scratch.row_hash;
    uint32_t* part_rows = scratch.part_rows;
    uint32_t* spare = scratch.spare;

    // Partitions by the top bits of the row hash, about 32K rows each, so that each
    // partition's table stays in cache and the partitions de-duplicate in parallel.
    int log2_parts = 0;
    while (log2_parts < 12 && (int64_t{1} << log2_parts) * 32768 < n_rows) ++log2_parts;
    const int64_t n_parts = int64_t{1} << log2_parts;
    auto part_of = [log2_parts](uint64_t h) -> int64_t {
        return log2_parts == 0 ? 0 : static_cast<int64_t>(h >> (64 - log2_parts));
    };
    const int64_t n_chunks = std::min<int64_t>(256, (n_rows + 65535) / 65536);
    auto chunk_lo = [&](int64_t c) { return n_rows * c / n_chunks; };

    // Row hashes and per-chunk partition counts, then a stable scatter of the row
    // positions into their partitions (ascending rows within each partition).
    std::vector<uint32_t> cursor(static_cast<size_t>(n_chunks * n_parts), 0);
    parallel_for(0, n_chunks, [&](int64_t c0, int64_t c1) {
        for (int64_t c = c0; c < c1; ++c) {
            uint32_t* counts = cursor.data() + c * n_parts;
            for (int64_t i = chunk_lo(c); i < chunk_lo(c + 1); ++i) {
                const uint64_t h = row_hash(cols, i);
                row_hashes[i] = h;
                ++counts[part_of(h)];
            }
        }
    }, 1);
    std::vector<uint32_t> part_start(static_cast<size_t>(n_parts + 1));
    uint32_t running = 0;
    for (int64_t p = 0; p < n_parts; ++p) {
        part_start[p] = running;
        for (int64_t c = 0; c < n_chunks; ++c) {
            const uint32_t count = cursor[c * n_parts + p];
            cursor[c * n_parts + p] = running;
            running += count;
        }
    }
    part_start[n_parts] = running;
    parallel_for(0, n_chunks, [&](int64_t c0, int64_t c1) {
        for (int64_t c = c0; c < c1; ++c) {
            uint32_t* next = cursor.data() + c * n_parts;
            for (int64_t i = chunk_lo(c); i < chunk_lo(c + 1); ++i)
                part_rows[next[part_of(row_hashes[i])]++] = static_cast<uint32_t>(i);
        }
    }, 1);

    // Each partition numbers its distinct rows 0, 1, ... in order of first appearance;
    // ids_out holds that local number until the last pass, and spare (at the
    // partition's start) the first row of each distinct key row.
    std::vector<uint32_t> n_distinct(static_cast<size_t>(n_parts), 0);
    parallel_for(0, n_parts, [&](int64_t p0, int64_t p1) {
        thread_local DedupTable table;
        for (int64_t p = p0; p < p1; ++p) {
            const uint32_t s0 = part_start[p], m = part_start[p + 1] - s0;
            if (m == 0) continue;
            table.reset(pow2_at_least(std::min<size_t>(2 * size_t{m}, 4096)));
            uint32_t count = 0;
            for (uint32_t j = s0; j < s0 + m; ++j) {
                const uint32_t row = part_rows[j];
                const uint64_t h = row_hashes[row];
                uint64_t slot = h & table.mask;
                for (;;) {
                    const uint32_t local = table.slots[slot];
                    if (local == DedupTable::kEmpty) {
                        spare[s0 + count] = row;
                        table.slots[slot] = count;
                        table.hashes[slot] = h;
                        ids_out[row] = static_cast<int32_t>(count);
                        if (2 * size_t{++count} > table.slots.size()) table.grow();
                        break;
                    }
                    if (table.hashes[slot] == h && rows_equal(cols, spare[s0 + local], row)) {
                        ids_out[row] = static_cast<int32_t>(local);
                        break;
                    }
                    slot = (slot + 1) & table.mask;
                }
            }
            n_distinct[p] = count;
        }
    }, 1);

    std::vector<uint32_t> base(static_cast<size_t>(n_parts + 1), 0);
    for (int64_t p = 0; p < n_parts; ++p) base[p + 1] = base[p] + n_distinct[p];
    const int64_t n_keys = base[n_parts];
    // The distinct rows, packed into part_rows (no longer needed); spare then holds ids.
    uint32_t* key_rows = part_rows;
    parallel_for(0, n_parts, [&](int64_t p0, int64_t p1) {
        for (int64_t p = p0; p < p1; ++p)
            for (uint32_t l = 0; l < n_distinct[p]; ++l) key_rows[base[p] + l] = spare[part_start[p] + l];
    }, 1);
    int32_t* key_ids = reinterpret_cast<int32_t*>(spare);

    const size_t capacity = int_tuple_text_capacity(cols.size());
    parallel_for(0, n_keys, [&](int64_t lo, int64_t hi) {
        std::unique_ptr<char[]> text(new char[capacity]);
        for (int64_t j = lo; j < hi; ++j) {
            const size_t len = int_tuple_text(cols, key_rows[j], text.get());
            key_ids[j] = static_cast<int32_t>(md5_prefix28(reinterpret_cast<const unsigned char*>(text.get()), len));
        }
    }, 2048);

    const int64_t moved = resolve_id_collisions(key_ids, n_keys, [&](const std::vector<int64_t>& positions) {
        std::vector<std::string> texts;
        texts.reserve(positions.size());
        std::unique_ptr<char[]> text(new char[capacity]);
        for (int64_t j : positions) texts.emplace_back(text.get(), int_tuple_text(cols, key_rows[j], text.get()));
        return texts;
    });

    parallel_for(0, n_rows, [&](int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi; ++i) ids_out[i] = key_ids[base[part_of(row_hashes[i])] + ids_out[i]];
    });
    return moved;
}

}  // namespace kestrova
