// Dense codes of a text key column, read in place from the Arrow view arrays (the
// layout the frame library keeps its texts in) of its chunks.
#pragma once

#include <cstdint>
#include <vector>

namespace kestrova {

// One chunk of a text column: n_rows views of 16 bytes from `views` (the chunk's first
// row), its validity bitmap (null: no nulls) from bit validity_offset, and the n_data
// data buffers that long texts point into, with their sizes in bytes.
struct TextViewChunk {
    const uint8_t* views;
    const uint8_t* validity;
    int64_t validity_offset;
    int64_t n_rows;
    const char* const* data;
    const int64_t* data_sizes;
    int64_t n_data;
};

// codes (one per row of the chunks, end to end): the rank of each row's text among the
// distinct texts in byte order (a text before every longer text it begins), null rows
// the number of distinct texts, which is returned. Runs on the shared pool; the codes
// do not depend on the thread count. std::invalid_argument for a view with a negative
// length or pointing outside its data buffers (nothing read out of range).
int64_t text_view_codes(const std::vector<TextViewChunk>& chunks, int32_t* codes);

}  // namespace kestrova
