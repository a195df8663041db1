// Moving the rows of a column to the slots of another layout, and values back, at close
// to the speed of streaming the column.
//
// Reading a column through a random order costs a cache miss (and a page walk) for
// nearly every row. A RowMoves plan splits the slots into blocks small enough for a
// core's second-level cache and makes each move two streaming passes: the first reads
// the rows in order and appends each value to the bucket of its block (one short write
// buffer per bucket in the first-level cache, flushed a cache line at a time); the
// second takes each bucket and writes its values to their slots inside the block, which
// stays in cache. Moving values back runs the same passes in reverse. Both passes run on
// the shared pool: the rows in fixed chunks, whose places in every bucket the plan keeps
// (so the result never depends on the thread count), the buckets one by one.
//
// The plan holds the bucket of every row (2 bytes) and the place in its block of every
// moved row (2 bytes), plus a chunk-by-bucket table of starting places.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace kestrova {

class RowMoves {
public:
    static constexpr uint32_t kNoSlot = 0xFFFFFFFFu;

    // Row r goes to slot slot_of_row[r] (kNoSlot: the row has none); the slots lie in
    // [0, n_slots), n_slots < kNoSlot, and are as many as the rows that have one, else
    // std::invalid_argument. That no two rows share a slot is the caller's to keep (a
    // slot no row takes then holds what the scratch held: the moves stay within their
    // arrays either way). Call it without the GIL.
    RowMoves(const uint32_t* slot_of_row, int64_t n_rows, int64_t n_slots);

    int64_t n_rows() const { return n_rows_; }
    int64_t n_slots() const { return n_slots_; }
    // Bytes the plan holds.
    int64_t nbytes() const;

    // to_slots: dst[slot of r] = src[r] for every row with a slot; back: dst[r] = src[slot
    // of r] for those rows (the other rows of dst are left as they are). scratch holds
    // n_slots elements. E: float, double or uint8_t. Call them without the GIL.
    template <class E>
    void to_slots(const E* src, E* dst, E* scratch) const;
    template <class E>
    void back(const E* src, E* dst, E* scratch) const;

    // Two columns of the rows in one move (each pass goes over the rows once, which costs
    // about as much for a byte as for a value): to_slots of a to dst_a and of b to dst_b.
    // scratch holds n_slots MovedPair<A, B>. A: float or double; B: A or uint8_t.
    template <class A, class B>
    struct alignas(sizeof(A) + sizeof(B) <= 8 ? 8 : 16) MovedPair {
        A a;
        B b;
    };
    template <class A, class B>
    void to_slots(const A* a, const B* b, A* dst_a, B* dst_b, MovedPair<A, B>* scratch) const;

private:
    static constexpr uint16_t kNone = 0xFFFF;
    // Bucket b: its block's first slot, the places of its m entries, which start at entry `at`.
    struct Bucket {
        int64_t first;
        const uint16_t* place;
        int64_t at, m;
    };
    // fn(a, b) over pieces of [0, n) (the chunks of rows, or the buckets) on the shared
    // pool; the lines a piece streams are in place for the pieces of the next pass.
    template <class F>
    void on_pool(int64_t n, F&& fn) const;
    // to_slots of the records get(r) of the rows through scratch, each bucket's records
    // put at their places in a block of the sink, which then writes the block out.
    template <class Sink, class Get>
    void move_in(Get&& get, typename Sink::Record* scratch, const Sink& sink) const;
    Bucket bucket(int64_t b) const { return {b << shift_, place_.get() + start_[b], start_[b], start_[b + 1] - start_[b]}; }

    int64_t n_rows_ = 0, n_slots_ = 0;
    int shift_ = 0;  // a slot's block: slot >> shift_
    int64_t n_buckets_ = 0, chunk_rows_ = 0, n_chunks_ = 0;
    // A per-row array of the plan: a large one in a recycled result block, whose pages are
    // mapped already (a plan lives as long as its layout, and faulting in fresh pages cost
    // about as much as filling them).
    struct Release {
        bool recycled;  // from acquire_block, else new[]
        void operator()(uint16_t* p) const;
    };
    using Entries = std::unique_ptr<uint16_t[], Release>;
    static Entries entries(int64_t n);
    // Left unset when made (every entry is written before it is read): zeroing them cost
    // a tenth of the plan's time.
    Entries bucket_;  // by row: its block, kNone without a slot
    Entries place_;   // by bucket entry: its slot within the block
    std::vector<int64_t> start_;    // n_buckets_ + 1: each bucket's first entry
    std::vector<int64_t> chunk_at_; // [chunk][bucket]: the first entry of the chunk's rows in the bucket
};

}  // namespace kestrova
