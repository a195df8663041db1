// Dense codes of a text key column read in place from its view array: the rank of each
// row's text among the column's sorted distinct texts (byte order), nulls last.
//
// A view is 16 bytes: the length (int32), then a text of at most 12 bytes inline
// (zero-padded), or else the text's first 4 bytes, the index of its data buffer and its
// offset there. A panel stored item by item repeats each key over a long run of rows
// that share one view, so a row whose view equals the row before it takes that row's
// code without its text being read. Each block of rows numbers its own distinct texts;
// the blocks' texts are merged into one table, only those distinct texts are sorted,
// and each block's codes go through its table from its numbers to the ranks; a block
// whose rows come in few runs keeps the runs and writes its codes once, run by run.
#include "kestrova/text_codes.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kestrova/mix.hpp"
#include "kestrova/partition.hpp"
#include "kestrova/pool.hpp"

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "text views are read as little-endian words"
#endif

namespace kestrova {
namespace {

// An inline text also keeps its view's words (the padding cleared), so that comparing
// it reads no other row's view.
struct Text {
    uint64_t hash;
    const char* bytes;
    int64_t len;
    uint64_t inline_words[2];
};

inline bool same_text(const Text& a, const Text& b) {
    if (a.hash != b.hash || a.len != b.len) return false;
    if (a.len <= 12) return a.inline_words[0] == b.inline_words[0] && a.inline_words[1] == b.inline_words[1];
    return std::memcmp(a.bytes, b.bytes, static_cast<size_t>(a.len)) == 0;
}

inline uint64_t load_word(const char* p, int64_t len) {
    uint64_t w = 0;
    std::memcpy(&w, p, static_cast<size_t>(len < 8 ? len : 8));
    return w;
}

// Inline texts are hashed by their view's words, longer ones by their bytes: a text of
// up to 12 bytes is always inline, so no text is met in both forms.
inline uint64_t text_hash(const char* p, int64_t len) { return hash_bytes(p, len, 0x9e3779b97f4a7c15ULL); }

// Open-addressing table numbering distinct texts 0, 1, ... in order of first insertion.
class TextTable {
public:
    TextTable() { reset(1024); }

    int32_t find_or_insert(const Text& t) {
        size_t s = t.hash & mask_;
        for (;;) {
            const int32_t number = slots_[s];
            if (number < 0) break;
            if (same_text(texts_[number], t)) return number;
            s = (s + 1) & mask_;
        }
        const int32_t number = static_cast<int32_t>(texts_.size());
        slots_[s] = number;
        texts_.push_back(t);
        if (texts_.size() * 2 > slots_.size()) grow();
        return number;
    }

    const std::vector<Text>& texts() const { return texts_; }
    void release() {
        std::vector<int32_t>().swap(slots_);
        std::vector<Text>().swap(texts_);
    }

private:
    void reset(size_t cap) {
        slots_.assign(cap, -1);
        mask_ = cap - 1;
    }
    void grow() {
        reset(slots_.size() * 2);
        for (size_t j = 0; j < texts_.size(); ++j) {
            size_t s = texts_[j].hash & mask_;
            while (slots_[s] >= 0) s = (s + 1) & mask_;
            slots_[s] = static_cast<int32_t>(j);
        }
    }

    std::vector<int32_t> slots_;
    std::vector<Text> texts_;
    size_t mask_ = 0;
};

// One block of rows of one chunk: codes[lo + base .. hi + base) are its rows.
struct Block {
    int64_t chunk, lo, hi, base;
};

// The text of row i of a chunk, its view checked against the chunk's buffers.
inline Text view_text(const TextViewChunk& c, int64_t i) {
    const char* view = reinterpret_cast<const char*>(c.views) + 16 * i;
    int32_t len;
    std::memcpy(&len, view, 4);
    if (len < 0) throw std::invalid_argument("text_view_codes: a view holds a negative length");
    if (len <= 12) {
        // the bytes past the text are padding: left out of the hash
        uint64_t w0, w1;
        std::memcpy(&w0, view, 8);
        std::memcpy(&w1, view + 8, 8);
        w0 &= len >= 4 ? ~uint64_t{0} : (uint64_t{1} << (8 * (4 + len))) - 1;
        w1 &= len >= 12 ? ~uint64_t{0} : (uint64_t{1} << (8 * (len > 4 ? len - 4 : 0))) - 1;
        return Text{mix64(w0 ^ mix64(w1 ^ 0x2545f4914f6cdd1dULL)), view + 4, len, {w0, w1}};
    }
    int32_t buffer, offset;
    std::memcpy(&buffer, view + 8, 4);
    std::memcpy(&offset, view + 12, 4);
    if (buffer < 0 || buffer >= c.n_data || offset < 0 || offset + static_cast<int64_t>(len) > c.data_sizes[buffer])
        throw std::invalid_argument("text_view_codes: a view points outside its data buffers");
    const char* p = c.data[buffer] + offset;
    return Text{text_hash(p, len), p, len, {0, 0}};
}

inline bool row_valid(const TextViewChunk& c, int64_t i) {
    if (c.validity == nullptr) return true;
    const int64_t bit = c.validity_offset + i;
    return (c.validity[bit >> 3] >> (bit & 7)) & 1;
}

// What one block of rows found: its own numbers of its distinct texts and, while its
// rows come in few runs of one view (or of nulls), those runs (first row and number,
// -1 for nulls) in place of per-row codes; else (runs empty) the codes of its rows
// hold its numbers, -1 for nulls.
struct BlockTexts {
    TextTable table;
    std::vector<std::pair<int64_t, int32_t>> runs;
};

void number_block(const TextViewChunk& c, const Block& b, int32_t* codes, BlockTexts& found) {
    const uint8_t* views = c.views;
    int32_t* block_codes = codes + b.base;
    // Past one run in 16 rows, writing the codes costs less than keeping the runs.
    const size_t most_runs = static_cast<size_t>((b.hi - b.lo) / 16) + 1;
    bool as_runs = true;
    for (int64_t i = b.lo; i < b.hi;) {
        int32_t number = -1;
        int64_t j = i + 1;
        if (row_valid(c, i)) {
            number = found.table.find_or_insert(view_text(c, i));
            // rows with the very same view hold the same text
            while (j < b.hi && std::memcmp(views + 16 * j, views + 16 * i, 16) == 0 && row_valid(c, j)) ++j;
        } else {
            while (j < b.hi && !row_valid(c, j)) ++j;
        }
        if (as_runs) {
            found.runs.emplace_back(i, number);
            if (found.runs.size() > most_runs) {
                const auto& runs = found.runs;
                for (size_t r = 0; r < runs.size(); ++r)
                    std::fill(block_codes + runs[r].first, block_codes + (r + 1 < runs.size() ? runs[r + 1].first : j),
                              runs[r].second);
                std::vector<std::pair<int64_t, int32_t>>().swap(found.runs);
                as_runs = false;
            }
        } else {
            std::fill(block_codes + i, block_codes + j, number);
        }
        i = j;
    }
}

// Sort keys of the distinct texts: the first 8 bytes big-endian (zero-padded) decide
// most comparisons without reading the texts.
struct SortKey {
    uint64_t prefix;
    int32_t id;
};

inline uint64_t prefix_of(const Text& t) { return __builtin_bswap64(load_word(t.bytes, t.len)); }

// Byte order, a text before every longer text it begins.
struct TextLess {
    const Text* texts;
    bool operator()(const SortKey& a, const SortKey& b) const {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        // equal prefixes: the first min(len, 8) bytes agree and a shorter text's padding
        // matched zero bytes of the other
        const Text &x = texts[a.id], &y = texts[b.id];
        const int64_t common = std::min(x.len, y.len);
        if (common > 8) {
            const int c = std::memcmp(x.bytes + 8, y.bytes + 8, static_cast<size_t>(common - 8));
            if (c != 0) return c < 0;
        }
        return x.len < y.len;
    }
};

// Sorted in parts on the shared pool, then merged pairwise.
void sort_keys(std::vector<SortKey>& keys, const TextLess& less) {
    const int64_t n = static_cast<int64_t>(keys.size());
    int64_t parts = 1;
    while (parts * 2 <= n_row_blocks(n, 1 << 15) ) parts *= 2;
    for_each_block(n, parts, [&](int64_t, int64_t lo, int64_t hi) {
        std::sort(keys.begin() + lo, keys.begin() + hi, less);
    });
    if (parts == 1) return;
    std::vector<SortKey> merged(keys.size());
    for (int64_t width = 1; width < parts; width *= 2) {
        const int64_t pairs = (parts + 2 * width - 1) / (2 * width);
        parallel_for(0, pairs, [&](int64_t p0, int64_t p1) {
            for (int64_t p = p0; p < p1; ++p) {
                const int64_t lo = n * (2 * p * width) / parts;
                const int64_t mid = n * std::min(parts, (2 * p + 1) * width) / parts;
                const int64_t hi = n * std::min(parts, (2 * p + 2) * width) / parts;
                std::merge(keys.begin() + lo, keys.begin() + mid, keys.begin() + mid, keys.begin() + hi,
                           merged.begin() + lo, less);
            }
        }, 1);
        keys.swap(merged);
    }
}

// The blocks' distinct texts numbered once over the whole column: to_all[b][j] is the
// number of text j of block b, and the texts are returned in that numbering. Many
// texts are merged in parts by the top bits of their hashes, each part on its own
// thread (a text and its equals always fall in one part), a part's numbers following
// those of the parts before it.
std::vector<Text> merge_blocks(std::vector<BlockTexts>& found, std::vector<std::vector<int32_t>>& to_all) {
    const int64_t n_blocks = static_cast<int64_t>(found.size());
    int64_t total = 0;
    for (const auto& f : found) total += static_cast<int64_t>(f.table.texts().size());
    const int part_bits = total < (int64_t{1} << 16) ? 0 : 6;
    const int64_t n_parts = int64_t{1} << part_bits;
    auto part_of = [part_bits](const Text& t) {
        return part_bits == 0 ? int64_t{0} : static_cast<int64_t>(t.hash >> (64 - part_bits));
    };
    // each block's texts listed part by part
    std::vector<std::vector<int32_t>> by_part(n_blocks);
    std::vector<std::vector<int64_t>> part_starts(n_blocks);
    parallel_for(0, n_blocks, [&](int64_t b0, int64_t b1) {
        for (int64_t b = b0; b < b1; ++b) {
            const auto& texts = found[b].table.texts();
            auto& starts = part_starts[b];
            starts.assign(n_parts + 1, 0);
            for (const Text& t : texts) ++starts[part_of(t) + 1];
            for (int64_t p = 0; p < n_parts; ++p) starts[p + 1] += starts[p];
            std::vector<int64_t> next(starts.begin(), starts.end() - 1);
            by_part[b].resize(texts.size());
            for (size_t j = 0; j < texts.size(); ++j) by_part[b][next[part_of(texts[j])]++] = static_cast<int32_t>(j);
            to_all[b].resize(texts.size());
        }
    }, 1);
    std::vector<TextTable> parts(n_parts);
    parallel_for(0, n_parts, [&](int64_t p0, int64_t p1) {
        for (int64_t p = p0; p < p1; ++p)
            for (int64_t b = 0; b < n_blocks; ++b) {
                const auto& texts = found[b].table.texts();
                for (int64_t k = part_starts[b][p]; k < part_starts[b][p + 1]; ++k) {
                    const int32_t j = by_part[b][k];
                    to_all[b][j] = parts[p].find_or_insert(texts[j]);
                }
            }
    }, 1);
    std::vector<int64_t> first(n_parts + 1, 0);
    for (int64_t p = 0; p < n_parts; ++p) first[p + 1] = first[p] + static_cast<int64_t>(parts[p].texts().size());
    std::vector<Text> all(static_cast<size_t>(first[n_parts]));
    parallel_for(0, n_parts, [&](int64_t p0, int64_t p1) {
        for (int64_t p = p0; p < p1; ++p) {
            std::copy(parts[p].texts().begin(), parts[p].texts().end(), all.begin() + first[p]);
            parts[p].release();
        }
    }, 1);
    parallel_for(0, n_blocks, [&](int64_t b0, int64_t b1) {
        for (int64_t b = b0; b < b1; ++b) {
            const auto& texts = found[b].table.texts();
            for (size_t j = 0; j < texts.size(); ++j) to_all[b][j] += static_cast<int32_t>(first[part_of(texts[j])]);
            found[b].table.release();
        }
    }, 1);
    return all;
}

}  // namespace

int64_t text_view_codes(const std::vector<TextViewChunk>& chunks, int32_t* codes) {
    std::vector<Block> blocks;
    int64_t base = 0;
    for (int64_t k = 0; k < static_cast<int64_t>(chunks.size()); ++k) {
        const int64_t n = chunks[k].n_rows;
        const int64_t n_blocks = n_row_blocks(n);
        for (int64_t b = 0; b < n_blocks && n > 0; ++b)
            blocks.push_back(Block{k, n * b / n_blocks, n * (b + 1) / n_blocks, base});
        base += n;
    }
    const int64_t n_blocks = static_cast<int64_t>(blocks.size());
    std::vector<BlockTexts> found(n_blocks);
    parallel_for(0, n_blocks, [&](int64_t b0, int64_t b1) {
        for (int64_t b = b0; b < b1; ++b) number_block(chunks[blocks[b].chunk], blocks[b], codes, found[b]);
    }, 1);
    std::vector<std::vector<int32_t>> to_all(n_blocks);
    const std::vector<Text> texts = merge_blocks(found, to_all);
    const int64_t n_distinct = static_cast<int64_t>(texts.size());
    std::vector<SortKey> keys(texts.size());
    parallel_for(0, n_distinct, [&](int64_t lo, int64_t hi) {
        for (int64_t j = lo; j < hi; ++j) keys[j] = SortKey{prefix_of(texts[j]), static_cast<int32_t>(j)};
    });
    sort_keys(keys, TextLess{texts.data()});
    std::vector<int32_t> rank(texts.size());
    parallel_for(0, n_distinct, [&](int64_t lo, int64_t hi) {
        for (int64_t r = lo; r < hi; ++r) rank[keys[r].id] = static_cast<int32_t>(r);
    });
    const int32_t null_code = static_cast<int32_t>(n_distinct);
    parallel_for(0, n_blocks, [&](int64_t b0, int64_t b1) {
        for (int64_t b = b0; b < b1; ++b) {
            // each block's numbers to ranks, behind the null rows' -1
            std::vector<int32_t> rank_of(to_all[b].size() + 1);
            rank_of[0] = null_code;
            for (size_t j = 0; j < to_all[b].size(); ++j) rank_of[j + 1] = rank[to_all[b][j]];
            const int32_t* tab = rank_of.data() + 1;
            int32_t* out = codes + blocks[b].base;
            const auto& runs = found[b].runs;
            if (runs.empty()) {
                for (int64_t i = blocks[b].lo; i < blocks[b].hi; ++i) out[i] = tab[out[i]];
                continue;
            }
            for (size_t r = 0; r < runs.size(); ++r)
                std::fill(out + runs[r].first, out + (r + 1 < runs.size() ? runs[r + 1].first : blocks[b].hi),
                          tab[runs[r].second]);
        }
    }, 1);
    return n_distinct;
}

}  // namespace kestrova
