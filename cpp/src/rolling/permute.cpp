// Moving the rows of a column to the slots of another layout and values back, in
// blocks that fit a core's cache (see permute.hpp).
#include "kestrova/permute.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "kestrova/partition.hpp"
#include "kestrova/pool.hpp"
#include "kestrova/result_buffer.hpp"

namespace kestrova {

namespace {

// Slots of a block: a block of float64 (256 KiB) with the values streaming through stays
// in a core's second-level cache, and a place within it fits 2 bytes.
constexpr int kBlockShift = 15;
// Rows of a chunk: enough that the per-chunk starts cost little, but at most kMaxChunks
// chunks, so that the chunk-by-bucket table stays a small fraction of the plan.
constexpr int64_t kChunkRows = int64_t(1) << 16;
constexpr int64_t kMaxChunks = 256;

constexpr int64_t kLineBytes = 64;
constexpr uint32_t kNoBucket = 0xFFFF;  // RowMoves::kNone

template <class E>
E* aligned_line(E* p) {
    return reinterpret_cast<E*>((reinterpret_cast<uintptr_t>(p) + kLineBytes - 1) & ~uintptr_t(kLineBytes - 1));
}

// Copies n elements to dst, the whole cache lines of dst past the caches (write_line)
// where src lies as far past a line boundary as dst: the lines are written whole, so
// their old contents need not be read first.
template <class E>
void stream_copy(E* dst, const E* src, int64_t n) {
    char* d = reinterpret_cast<char*>(dst);
    const char* s = reinterpret_cast<const char*>(src);
    int64_t bytes = n * static_cast<int64_t>(sizeof(E));
    const int64_t skew = static_cast<int64_t>(reinterpret_cast<uintptr_t>(d) & (kLineBytes - 1));
    if (skew == static_cast<int64_t>(reinterpret_cast<uintptr_t>(s) & (kLineBytes - 1))) {
        const int64_t head = std::min(bytes, (kLineBytes - skew) & (kLineBytes - 1));
        std::memcpy(d, s, head);
        d += head;
        s += head;
        bytes -= head;
        for (; bytes >= kLineBytes; bytes -= kLineBytes, d += kLineBytes, s += kLineBytes)
            detail::write_line(reinterpret_cast<int32_t*>(d), reinterpret_cast<const int32_t*>(s));
    }
    std::memcpy(d, s, bytes);
}

// Bytes of the write buffers of one pass, all buckets together: with a single line per
// bucket the lines go out one at a time to as many places as there are buckets, and the
// core waits on them (writing 16 lines at a time halved pass 1); the buffers stay within
// the second-level cache.
constexpr int64_t kBufferBytes = int64_t(1) << 19;
constexpr int kMaxBufferLines = 16;

// The write buffers of the buckets of one pass: a few cache lines per bucket, which go
// to the bucket whole (past the caches, so their old contents are never read) once full.
template <class E>
class LineBuffers {
public:
    explicit LineBuffers(int64_t n_buckets) : lines_per_buffer_(buffer_lines(n_buckets)) {
        per_ = lines_per_buffer_ * static_cast<int>(kLineBytes / sizeof(E));
        raw_.resize(n_buckets * per_ * sizeof(E) + kLineBytes);
        fill_.resize(n_buckets);
        from_.resize(n_buckets);
        at_.resize(n_buckets);
        const uintptr_t p = reinterpret_cast<uintptr_t>(raw_.data());
        lines_ = reinterpret_cast<E*>((p + kLineBytes - 1) & ~uintptr_t(kLineBytes - 1));
    }

    // Starts the buckets' pieces at the entries next[b] of to (aligned to the buffers).
    void start(const int64_t* next, int64_t n_buckets) {
        for (int64_t b = 0; b < n_buckets; ++b) {
            at_[b] = next[b] & ~int64_t(per_ - 1);
            from_[b] = fill_[b] = static_cast<uint32_t>(next[b] & (per_ - 1));
        }
    }

    // Appends value(r) to the bucket bucket[r] of every row r of [r0, r1) that has one.
    template <class V>
    void push_rows(E* to, const uint16_t* bucket, int64_t r0, int64_t r1, V&& value) {
        E* const lines = lines_;
        uint32_t* const fill = fill_.data();
        const uint32_t per = static_cast<uint32_t>(per_);
        for (int64_t r = r0; r < r1; ++r) {
            const uint32_t b = bucket[r];
            if (b == kNoBucket) continue;
            E* line = lines + b * per;
            const uint32_t f = fill[b];
            line[f] = value(r);
            fill[b] = (f + 1) & (per - 1);
            if (f + 1 == per) {
                flush(to, b, line, per);
                at_[b] += per;
                from_[b] = 0;
            }
        }
    }

    // Writes what the buffers hold; every piece ends here.
    void finish(E* to, int64_t n_buckets) {
        for (int64_t b = 0; b < n_buckets; ++b) flush(to, b, lines_ + b * per_, fill_[b]);
    }

private:
    static int buffer_lines(int64_t n_buckets) {
        int lines = 1;
        while (lines < kMaxBufferLines && 2 * lines * kLineBytes * n_buckets <= kBufferBytes) lines *= 2;
        return lines;
    }

    // The entries [from, end) of a bucket's buffer: a whole buffer streamed, a part
    // (shared with the piece of another range of rows) copied.
    void flush(E* to, int64_t b, const E* line, uint32_t end) {
        E* dst = to + at_[b];
        const uint32_t from = from_[b];
        if (from == 0 && end == static_cast<uint32_t>(per_)) {
            constexpr int kPerLine = static_cast<int>(kLineBytes / sizeof(E));
            for (int k = 0; k < lines_per_buffer_; ++k)
                detail::write_line(reinterpret_cast<int32_t*>(dst + k * kPerLine),
                                   reinterpret_cast<const int32_t*>(line + k * kPerLine));
            return;
        }
        if (end > from) std::memcpy(dst + from, line + from, (end - from) * sizeof(E));
    }

    int lines_per_buffer_, per_ = 0;
    std::vector<unsigned char> raw_;
    E* lines_;
    std::vector<uint32_t> fill_, from_;
    std::vector<int64_t> at_;
};

}  // namespace

RowMoves::RowMoves(const uint32_t* slot_of_row, int64_t n_rows, int64_t n_slots)
    : n_rows_(n_rows), n_slots_(n_slots) {
    if (n_rows < 0 || n_slots < 0 || n_slots > n_rows || n_slots >= int64_t(kNoSlot))
        throw std::invalid_argument("row moves: expected 0 <= slots <= rows (and fewer than 2**32 - 1)");
    shift_ = kBlockShift;
    n_buckets_ = (n_slots + (int64_t(1) << shift_) - 1) >> shift_;
    while (n_buckets_ >= kNone) {  // larger blocks rather than a wider bucket index
        ++shift_;
        n_buckets_ = (n_slots + (int64_t(1) << shift_) - 1) >> shift_;
    }
    if (shift_ > 16) throw std::invalid_argument("row moves: too many slots");
    chunk_rows_ = std::max(kChunkRows, (n_rows + kMaxChunks - 1) / kMaxChunks);
    n_chunks_ = n_rows ? (n_rows + chunk_rows_ - 1) / chunk_rows_ : 0;
    bucket_ = entries(n_rows);
    place_ = entries(n_slots);
    start_.assign(n_buckets_ + 1, 0);
    chunk_at_.assign(n_chunks_ * n_buckets_, 0);
    const int64_t nb = n_buckets_;
    const int shift = shift_;
    const int64_t block_mask = (int64_t(1) << shift) - 1;
    bool bad = false;
    // Each chunk counts its rows by bucket (into its row of the table), then the counts
    // become starting places: bucket by bucket, chunk by chunk, so that the rows of every
    // bucket keep their order.
    on_pool(n_chunks_, [&](int64_t c0, int64_t c1) {
            bool out = false;
            for (int64_t c = c0; c < c1; ++c) {
                int64_t* count = chunk_at_.data() + c * nb;
                const int64_t r1 = std::min(n_rows, (c + 1) * chunk_rows_);
                for (int64_t r = c * chunk_rows_; r < r1; ++r) {
                    const int64_t s = slot_of_row[r];
                    if (s == kNoSlot) {
                        bucket_[r] = kNone;
                        continue;
                    }
                    out |= s >= n_slots;
                    const int64_t b = s >= n_slots ? 0 : s >> shift;
                    bucket_[r] = static_cast<uint16_t>(b);
                    ++count[b];
                }
            }
            if (out) bad = true;
        });
    if (bad) throw std::invalid_argument("row moves: a slot lies outside [0, slots)");
    int64_t at = 0;
    for (int64_t b = 0; b < nb; ++b) {
        start_[b] = at;
        for (int64_t c = 0; c < n_chunks_; ++c) {
            int64_t& v = chunk_at_[c * nb + b];
            const int64_t count = v;
            v = at;
            at += count;
        }
    }
    start_[nb] = at;
    if (at != n_slots) throw std::invalid_argument("row moves: the rows with a slot are not as many as the slots");
    // The places, as the values will go: the rows of each bucket in order.
    on_pool(n_chunks_, [&](int64_t c0, int64_t c1) {
            LineBuffers<uint16_t> buf(nb);
            buf.start(chunk_at_.data() + c0 * nb, nb);
            buf.push_rows(place_.get(), bucket_.get(), c0 * chunk_rows_, std::min(n_rows, c1 * chunk_rows_),
                          [&](int64_t r) { return static_cast<uint16_t>(slot_of_row[r] & block_mask); });
            buf.finish(place_.get(), nb);
        });
}

void RowMoves::Release::operator()(uint16_t* p) const {
    if (recycled)
        release_block(p);
    else
        delete[] p;
}

RowMoves::Entries RowMoves::entries(int64_t n) {
    const std::size_t bytes = static_cast<std::size_t>(std::max<int64_t>(1, n)) * sizeof(uint16_t);
    if (bytes < kRecycledMinBytes) return Entries(new uint16_t[bytes / sizeof(uint16_t)], Release{false});
    return Entries(static_cast<uint16_t*>(acquire_block(bytes)), Release{true});
}

template <class F>
void RowMoves::on_pool(int64_t n, F&& fn) const {
    parallel_for(0, n, [&](int64_t a, int64_t b) {
        fn(a, b);
        detail::end_line_writes();
    }, 1);
}

int64_t RowMoves::nbytes() const {
    return static_cast<int64_t>((n_rows_ + n_slots_) * sizeof(uint16_t) +
                                (start_.size() + chunk_at_.size()) * sizeof(int64_t));
}

namespace {

// Where to_slots puts a bucket's values: a block of the column in cache, written out whole.
template <class E>
struct OneColumn {
    using Record = E;
    E* dst;
    struct Block {
        std::vector<E> here;
        E* in_cache;
        E* dst;
        Block(const OneColumn& s, int64_t n) : here(n + 64), in_cache(aligned_line(here.data())), dst(s.dst) {}
        void put(uint16_t place, const E& e) { in_cache[place] = e; }
        void out(int64_t first, int64_t n) { stream_copy(dst + first, in_cache, n); }
    };
};

// The same for two columns that travel together.
template <class A, class B>
struct TwoColumns {
    using Record = RowMoves::MovedPair<A, B>;
    A* dst_a;
    B* dst_b;
    struct Block {
        typename OneColumn<A>::Block a;
        typename OneColumn<B>::Block b;
        Block(const TwoColumns& s, int64_t n) : a(OneColumn<A>{s.dst_a}, n), b(OneColumn<B>{s.dst_b}, n) {}
        void put(uint16_t place, const Record& e) {
            a.in_cache[place] = e.a;
            b.in_cache[place] = e.b;
        }
        void out(int64_t first, int64_t n) {
            a.out(first, n);
            b.out(first, n);
        }
    };
};

}  // namespace

template <class Sink, class Get>
void RowMoves::move_in(Get&& get, typename Sink::Record* scratch, const Sink& sink) const {
    using R = typename Sink::Record;
    const int64_t nb = n_buckets_;
    // Pass 1: the rows in order, each record appended to its bucket through a line buffer.
    // In every bucket the entries of a chunk come right after those of the one before, so
    // the buffers run on across a piece's chunks: only the piece's two ends share lines.
    on_pool(n_chunks_, [&](int64_t c0, int64_t c1) {
            LineBuffers<R> buf(nb);
            const uint16_t* bucket = bucket_.get();
            buf.start(chunk_at_.data() + c0 * nb, nb);
            buf.push_rows(scratch, bucket, c0 * chunk_rows_, std::min(n_rows_, c1 * chunk_rows_), get);
            buf.finish(scratch, nb);
        });
    // Pass 2: each bucket to its slots, inside a block in cache, which then goes out whole.
    const int64_t block = int64_t(1) << shift_;
    on_pool(n_buckets_, [&](int64_t b0, int64_t b1) {
            typename Sink::Block in_cache(sink, block);
            for (int64_t b = b0; b < b1; ++b) {
                const Bucket v = bucket(b);
                const R* from = scratch + v.at;
                for (int64_t i = 0; i < v.m; ++i) in_cache.put(v.place[i], from[i]);
                in_cache.out(v.first, std::min(block, n_slots_ - v.first));
            }
        });
}

template <class E>
void RowMoves::to_slots(const E* src, E* dst, E* scratch) const {
    move_in([src](int64_t r) { return src[r]; }, scratch, OneColumn<E>{dst});
}

template <class A, class B>
void RowMoves::to_slots(const A* a, const B* b, A* dst_a, B* dst_b, MovedPair<A, B>* scratch) const {
    move_in(
        [a, b](int64_t r) {
            MovedPair<A, B> e{};
            e.a = a[r];
            e.b = b[r];
            return e;
        },
        scratch, TwoColumns<A, B>{dst_a, dst_b});
}

template <class E>
void RowMoves::back(const E* src, E* dst, E* scratch) const {
    const int64_t nb = n_buckets_;
    // Pass 1: each block's values into its bucket, in the order of their rows.
    on_pool(n_buckets_, [&](int64_t b0, int64_t b1) {
            constexpr int64_t kRun = kLineBytes / sizeof(E) * 64;  // values gathered, then streamed
            std::vector<E> here(kRun + 2 * kLineBytes);
            E* line = aligned_line(here.data());
            for (int64_t b = b0; b < b1; ++b) {
                const Bucket v = bucket(b);
                const E* block = src + v.first;
                E* to = scratch + v.at;
                // as far past a line boundary as where it goes, so that it streams
                E* run = line + (reinterpret_cast<uintptr_t>(to) & (kLineBytes - 1)) / sizeof(E);
                for (int64_t i0 = 0; i0 < v.m; i0 += kRun) {
                    const int64_t i1 = std::min(v.m, i0 + kRun);
                    for (int64_t i = i0; i < i1; ++i) run[i - i0] = block[v.place[i]];
                    stream_copy(to + i0, run, i1 - i0);
                }
            }
        });
    // Pass 2: the rows in order, each taking the next value of its bucket (asked for a
    // few lines ahead: more buckets than the prefetchers follow), a line of rows at a time.
    constexpr int kPerLine = static_cast<int>(kLineBytes / sizeof(E));
    on_pool(n_chunks_, [&](int64_t c0, int64_t c1) {
            std::vector<int64_t> next(nb);
            E line_buf[2 * kPerLine];
            E* line = aligned_line(line_buf);
            auto take = [&](int64_t r) {
                const uint16_t b = bucket_[r];
                if (b == kNone) return dst[r];
                const int64_t at = next[b]++;
                __builtin_prefetch(scratch + at + 4 * kPerLine, 0, 3);
                return scratch[at];
            };
            for (int64_t c = c0; c < c1; ++c) {
                std::copy(chunk_at_.begin() + c * nb, chunk_at_.begin() + (c + 1) * nb, next.begin());
                int64_t r = c * chunk_rows_;
                const int64_t r1 = std::min(n_rows_, (c + 1) * chunk_rows_);
                // The rows before the first whole line of dst, one by one.
                for (; r < r1 && (reinterpret_cast<uintptr_t>(dst + r) & (kLineBytes - 1)); ++r) dst[r] = take(r);
                for (; r + kPerLine <= r1; r += kPerLine) {
                    for (int i = 0; i < kPerLine; ++i) line[i] = take(r + i);
                    detail::write_line(reinterpret_cast<int32_t*>(dst + r), reinterpret_cast<const int32_t*>(line));
                }
                for (; r < r1; ++r) dst[r] = take(r);
            }
        });
}

template void RowMoves::to_slots<float>(const float*, float*, float*) const;
template void RowMoves::to_slots<double>(const double*, double*, double*) const;
template void RowMoves::to_slots<uint8_t>(const uint8_t*, uint8_t*, uint8_t*) const;
template void RowMoves::to_slots<float, uint8_t>(const float*, const uint8_t*, float*, uint8_t*,
                                                   MovedPair<float, uint8_t>*) const;
template void RowMoves::to_slots<double, uint8_t>(const double*, const uint8_t*, double*, uint8_t*,
                                                    MovedPair<double, uint8_t>*) const;
template void RowMoves::to_slots<float, float>(const float*, const float*, float*, float*,
                                                 MovedPair<float, float>*) const;
template void RowMoves::to_slots<double, double>(const double*, const double*, double*, double*,
                                                   MovedPair<double, double>*) const;
template void RowMoves::back<float>(const float*, float*, float*) const;
template void RowMoves::back<double>(const double*, double*, double*) const;
template void RowMoves::back<uint8_t>(const uint8_t*, uint8_t*, uint8_t*) const;

}  // namespace kestrova
