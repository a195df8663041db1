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

// What the values of a key column are, and so how a tuple prints them: integers as
// numbers, bool as True/False, floats as the interpreter's repr of a float, text as the
// repr of a str, and the temporal kinds as the reprs of the datetime objects the frame
// library hands out for them (dates, datetimes and times truncated to microseconds as
// it truncates them).
enum class KeyKind : uint8_t { Int, Bool, Float, Text, Date, Datetime, Duration, Time };

// Whether a code point prints as itself inside a repr (the interpreter's own rule).
using IsPrintable = int (*)(uint32_t);

// One key column of 1, 2, 4 or 8 bytes per value; `nulls` (one byte per row,
// nonzero = null) may be nullptr when the column has no nulls. The values are the
// column's integer image, on which rows are told apart: the integers themselves,
// 0/1 for bool, a float's bits (0.0 for both zeros, one NaN), the physical value of a
// temporal column, and a 64-bit hash of a text (whose bytes then decide equality).
struct KeyColumn {
    const void* data;
    int width;
    bool is_signed;
    const uint8_t* nulls;
    KeyKind kind = KeyKind::Int;
    // Datetime, Duration: the physical value v in microseconds is v / per_us * us_per
    // (one of them 1): ns (1000, 1), us (1, 1), ms (1, 1000). Time counts nanoseconds.
    int64_t per_us = 1, us_per = 1;
    // Text: the bytes of row i are chars[offsets[i], offsets[i + 1]); the longest is
    // max_len bytes.
    const int64_t* offsets = nullptr;
    const char* chars = nullptr;
    int64_t max_len = 0;
    IsPrintable is_printable = nullptr;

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

// The integer images of a text column: a 64-bit hash of each row's bytes into out[i]
// (threaded); the longest text's length is returned.
int64_t text_key_images(const int64_t* offsets, const char* chars, int64_t n_rows, uint64_t* out);

// Whether every value of a temporal column has a datetime object to print (years 1 to
// 9999, durations the interpreter can hold); null rows are not looked at.
bool temporal_values_printable(const KeyColumn& col, int64_t n_rows);

// The text of one value (not null) of a key column, as the interpreter prints it inside
// a tuple, written to out; returns the end. key_value_capacity bounds its length.
char* write_key_value(const KeyColumn& col, int64_t row, char* out);
size_t key_value_capacity(const KeyColumn& col);

// Longest tuple text of a row of these columns.
size_t key_tuple_text_capacity(const std::vector<KeyColumn>& cols);

// Writes the text that the interpreter prints for the row's tuple into `out` (at least
// key_tuple_text_capacity bytes) and returns its length.
size_t key_tuple_text(const std::vector<KeyColumn>& cols, int64_t row, char* out);

// Gives the texts of the distinct key rows at the given positions, in that order.
using TextsOf = std::function<std::vector<std::string>(const std::vector<int64_t>&)>;

// `ids` holds one id per distinct key row. Where several rows share an id, the row
// whose text sorts first keeps it (texts_of gives sort keys: the tuple text, then
// whatever orders rows of one text) and each next one takes the next id that no row of
// the call holds, counting upwards and wrapping below kGroupIdLimit. Returns how many
// rows received a new id; ids without a collision never change. `scratch`, when
// given, holds n items and spares an allocation.
int64_t resolve_id_collisions(int32_t* ids, int64_t n, const TextsOf& texts_of, uint64_t* scratch = nullptr);

// Scratch arrays of the hashed path, each of n_rows items, owned by the caller.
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
bool narrow_int_key_group_ids(const std::vector<KeyColumn>& cols, int64_t n_rows, int32_t* ids_out,
                              int64_t& moved);

// Group id of every row of the key columns (all of n_rows rows), written to
// ids_out. Each distinct key row is hashed once; colliding ids are resolved as above.
// Returns the count of resolve_id_collisions.
int64_t int_key_group_ids(const std::vector<KeyColumn>& cols, int64_t n_rows,
                          int32_t* ids_out, const IntKeyScratch& scratch);

}  // namespace kestrova
