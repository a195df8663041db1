// Hashed group ids: the first 28 bits of the MD5 digest of a key row's tuple text
// ("(3, 17)", "(3,)", "(None, 5)"), and the resolution of ids that two distinct key
// rows of one call share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kestrova {

// Ids live in [0, kGroupIdLimit): the value of the first 7 hexadecimal digits.
constexpr uint32_t kGroupIdLimit = 1u << 28;

// The first 7 hexadecimal digits of the MD5 digest of `len` bytes, read as a number.
uint32_t md5_prefix28(const unsigned char* data, size_t len);

// Texts of at most this many bytes fit one MD5 block once padded.
constexpr size_t kOneBlockText = 55;

// Pads a text of at most kOneBlockText bytes into one MD5 block (16 words); false,
// writing nothing, for a longer text.
bool pad_one_block(const unsigned char* data, size_t len, uint32_t block[16]);

// md5_prefix28 of n padded one-block messages (16 words each), several per vector.
void md5_prefix28_blocks(const uint32_t* blocks, size_t n, uint32_t* out);

// The same with a chosen vector width (4, 8 or 16 messages at a time), so that every
// width can be checked on one machine; false when that width is not in use here
// (not built for this processor, or turned off: cpu_features.hpp).
bool md5_prefix28_blocks_lanes(const uint32_t* blocks, size_t n, uint32_t* out, int lanes);

// md5_prefix28 of each of n texts: text i is data[offsets[i], offsets[i + 1]).
void md5_prefix28_texts(const char* data, const uint64_t* offsets, int64_t n, int32_t* out);

// One integer key column of 1, 2, 4 or 8 bytes per value; `nulls` (one byte per row,
// nonzero = null) may be nullptr when the column has no nulls.
struct IntKeyColumn {
    const void* data;
    int width;
    bool is_signed;
    const uint8_t* nulls;

    // The value in 64 bits, sign-extended for signed types.
    uint64_t bits(int64_t row) const {
        switch (width) {
            case 1:
                return is_signed ? static_cast<uint64_t>(static_cast<const int8_t*>(data)[row])
                                 : static_cast<const uint8_t*>(data)[row];
            case 2:
                return is_signed ? static_cast<uint64_t>(static_cast<const int16_t*>(data)[row])
                                 : static_cast<const uint16_t*>(data)[row];
            case 4:
                return is_signed ? static_cast<uint64_t>(static_cast<const int32_t*>(data)[row])
                                 : static_cast<const uint32_t*>(data)[row];
            default:
                return static_cast<const uint64_t*>(data)[row];
        }
    }
};

// Longest tuple text of a row of `n_cols` integer keys.
size_t int_tuple_text_capacity(size_t n_cols);

// Writes the text that the interpreter prints for the row's tuple of ints into `out`
// (at least int_tuple_text_capacity bytes) and returns its length.
size_t int_tuple_text(const std::vector<IntKeyColumn>& cols, int64_t row, char* out);

// Gives the texts of the distinct key rows at the given positions, in that order.
using TextsOf = std::function<std::vector<std::string>(const std::vector<int64_t>&)>;

// `ids` holds one id per distinct key row. Where several rows share an id, the row
// whose text sorts first keeps it and each next one takes the next id that no row of
// the call holds, counting upwards and wrapping below kGroupIdLimit. Returns how many
// rows received a new id; ids without a collision never change. `scratch`, when
// given, holds n items and spares an allocation.
int64_t resolve_id_collisions(int32_t* ids, int64_t n, const TextsOf& texts_of, uint64_t* scratch = nullptr);

// Scratch arrays of the integer path, each of n_rows items, owned by the caller.
struct IntKeyScratch {
    uint64_t* hashes;
    uint32_t* part_rows;
    uint32_t* spare;
};

// Key columns whose value ranges, multiplied, span few slots (a panel's date and item
// numbers): every key row has its slot in one table, so the rows need no scratch of
// their own. Returns false, writing nothing, when the ranges span too many slots;
// else true with the ids (ids_out) and the count of moved rows (moved) of
// int_key_group_ids below.
bool narrow_int_key_group_ids(const std::vector<IntKeyColumn>& cols, int64_t n_rows, int32_t* ids_out,
                              int64_t& moved);
// int_key_rows below (keys numbered in the order of their slots) over narrow ranges:
// -1, writing nothing, when the ranges span too many slots, else n_keys with
// first_rows holding the first row of each key.
int64_t narrow_int_key_rows(const std::vector<IntKeyColumn>& cols, int64_t n_rows, int32_t* key_of_row,
                            std::vector<int32_t>& first_rows);

// Group id of every row of the integer key columns (all of n_rows rows), written to
// ids_out. Each distinct key row is hashed once; colliding ids are resolved as above.
// Returns the count of resolve_id_collisions.
int64_t int_key_group_ids(const std::vector<IntKeyColumn>& cols, int64_t n_rows,
                          int32_t* ids_out, const IntKeyScratch& scratch);

// The distinct rows of integer key columns: key_of_row[row] takes the number of the
// row's key, scratch.part_rows[0 .. n_keys) the first row (in row order) of each key.
// Returns n_keys.
int64_t int_key_rows(const std::vector<IntKeyColumn>& cols, int64_t n_rows, int32_t* key_of_row,
                     const IntKeyScratch& scratch);

}  // namespace kestrova
