#pragma once
// Row assembly: pulls the bytes of each strip from a strip source in step with the rows and
// turns them into 16-bit samples: whole-byte paths, the bit reader for both FillOrders, the
// byte exchange of little-endian 16-bit files and horizontal differencing.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "sources/strip_source.h"

struct RowLayout {
  int32_t width = 0;            // samples per row, at least 1
  int32_t height = 0;           // rows, at least 1
  int32_t bits_per_sample = 0;  // 0 to 16
  uint16_t fill_order = 1;      // 1: high bit first, 2: low bit first
  bool little_endian = false;   // file byte order
  uint16_t predictor_mask = 0;  // 0: no differencing, else 2^bits - 1
  uint32_t rows_per_strip = 1;  // at least 1, may exceed height
};

namespace row_assembly_detail {

// Stored bytes of a row of count samples: rows start and end on whole bytes.
inline uint64_t row_bytes(uint64_t count, int32_t bits) { return (count * static_cast<uint64_t>(bits) + 7) / 8; }

inline constexpr std::array<uint8_t, 256> make_reversed_bits() {
  std::array<uint8_t, 256> table{};
  for (std::size_t value = 0; value < 256; ++value) {
    unsigned reversed = 0;
    for (unsigned bit = 0; bit < 8; ++bit)
      if (value & (1u << bit)) reversed |= 0x80u >> bit;
    table[value] = static_cast<uint8_t>(reversed);
  }
  return table;
}

inline constexpr std::array<uint8_t, 256> reversed_bits = make_reversed_bits();

using FillRow = void (*)(SourceStream& stream, uint16_t* row, int32_t width, int32_t bits);

// Bytes taken per call from sources that deliver runs into a buffer of row assembly's own.
inline constexpr std::size_t bulk_chunk = 4096;

// The low 16 bits of the source's result: a -1 from a test source becomes 0xFFFF. Bytes that
// need no check are taken in runs.
template <StripSource Source>
void fill_row_8(SourceStream& stream, uint16_t* row, int32_t width, int32_t) {
  int32_t c = 0;
  if constexpr (BulkStripSource<Source>) {
    uint8_t chunk[bulk_chunk];
    while (c < width) {
      const std::size_t run = std::min<std::size_t>(static_cast<std::size_t>(width - c), bulk_chunk);
      Source::next_bytes(stream, chunk, run);
      for (std::size_t i = 0; i < run; ++i) row[c + static_cast<int32_t>(i)] = chunk[i];
      c += static_cast<int32_t>(run);
    }
  }
  for (; c < width; ++c) row[c] = static_cast<uint16_t>(Source::next_byte(stream));
}

// One sample from two requests, first byte high; computed on signed values so that -1 reads as
// all ones.
template <StripSource Source, bool exchange>
uint16_t next_sample_16(SourceStream& stream) {
  int32_t high = Source::next_byte(stream);
  int32_t low = Source::next_byte(stream);
  uint16_t sample = static_cast<uint16_t>(high * 256 | low);
  if constexpr (exchange) sample = static_cast<uint16_t>((sample << 8) | (sample >> 8));
  return sample;
}

template <StripSource Source, bool exchange>
void fill_row_16(SourceStream& stream, uint16_t* row, int32_t width, int32_t) {
  int32_t c = 0;
  if constexpr (BulkStripSource<Source>) {
    // The stored bytes land where their samples go; each is then read in the right order.
    Source::next_bytes(stream, reinterpret_cast<uint8_t*>(row), 2 * static_cast<std::size_t>(width));
    constexpr bool swap = exchange != (std::endian::native == std::endian::little);
    if constexpr (swap)
      for (int32_t i = 0; i < width; ++i) row[i] = static_cast<uint16_t>((row[i] << 8) | (row[i] >> 8));
    c = width;
  }
  for (; c < width; ++c) row[c] = next_sample_16<Source, exchange>(stream);
}

// The stored bytes of a row, taken one at a time: from the source itself, or for sources that
// deliver runs, from runs of exactly the row's bytes (its byte count is known, the row starting
// and ending on whole bytes), which takes the same bytes in the same order.
template <StripSource Source>
struct RowBytes {
  uint8_t run[BulkStripSource<Source> ? bulk_chunk : 1];
  std::size_t at = 0, got = 0;
  uint64_t left = 0;  // bytes of the row not yet asked of the source

  RowBytes(int32_t width, int32_t bits) : left(row_bytes(static_cast<uint64_t>(width), bits)) {}

  int32_t next(SourceStream& stream) {
    if constexpr (BulkStripSource<Source>) {
      if (at == got) {
        got = static_cast<std::size_t>(std::min<uint64_t>(left, bulk_chunk));
        Source::next_bytes(stream, run, got);
        left -= got;
        at = 0;
      }
      return run[at++];
    } else {
      return Source::next_byte(stream);
    }
  }
};

// Takes samples of 1 to 16 bits, fetching a byte only when one of its bits is needed; under
// FillOrder 2 every byte is read with its bits reversed. The row's unused last bits are dropped.
template <StripSource Source, bool low_bit_first, bool exchange>
void fill_row_bits(SourceStream& stream, uint16_t* row, int32_t width, int32_t bits) {
  uint32_t buffer = 0;
  int32_t buffered = 0;
  const uint32_t mask = (1u << bits) - 1;
  RowBytes<Source> bytes(width, bits);
  for (int32_t c = 0; c < width; ++c) {
    while (buffered < bits) {
      uint8_t byte = static_cast<uint8_t>(bytes.next(stream));
      if constexpr (low_bit_first) byte = reversed_bits[byte];
      buffer = (buffer << 8) | byte;
      buffered += 8;
    }
    buffered -= bits;
    uint16_t sample = static_cast<uint16_t>((buffer >> buffered) & mask);
    if constexpr (exchange) sample = static_cast<uint16_t>((sample << 8) | (sample >> 8));
    row[c] = sample;
  }
}

inline void fill_row_zero(SourceStream&, uint16_t* row, int32_t width, int32_t) {
  for (int32_t c = 0; c < width; ++c) row[c] = 0;
}

template <StripSource Source>
FillRow choose_fill_row(const RowLayout& layout) {
  const bool exchange = layout.little_endian && layout.bits_per_sample == 16;
  if (layout.bits_per_sample == 0) return fill_row_zero;
  if (layout.fill_order == 1) {
    if (layout.bits_per_sample == 8) return fill_row_8<Source>;
    if (layout.bits_per_sample == 16) return exchange ? fill_row_16<Source, true> : fill_row_16<Source, false>;
    return fill_row_bits<Source, false, false>;
  }
  return exchange ? fill_row_bits<Source, true, true> : fill_row_bits<Source, true, false>;
}

// A running sum of the row modulo 2^bits. Sums modulo 2^16 masked at the end are the same, since
// 2^bits divides 2^16; so eight samples are summed at once in 16-bit lanes (three shifted adds),
// each block then raised by the running total of the ones before it.
inline void undo_differencing(uint16_t* row, int32_t width, uint16_t mask) {
  int32_t c = 0;
  uint16_t previous = 0;
#if defined(__SSE2__)
  __m128i carried = _mm_setzero_si128();  // the running total in every lane
  for (; c <= width - 8; c += 8) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c));
    x = _mm_add_epi16(x, _mm_slli_si128(x, 2));
    x = _mm_add_epi16(x, _mm_slli_si128(x, 4));
    x = _mm_add_epi16(x, _mm_slli_si128(x, 8));
    x = _mm_add_epi16(x, carried);
    carried = _mm_shufflehi_epi16(_mm_unpackhi_epi64(x, x), 0xFF);
    carried = _mm_unpackhi_epi64(carried, carried);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + c), _mm_and_si128(x, _mm_set1_epi16(static_cast<short>(mask))));
  }
  if (c > 0) previous = static_cast<uint16_t>(_mm_extract_epi16(carried, 0));
#endif
  for (; c < width; ++c) {
    previous = static_cast<uint16_t>(row[c] + previous);
    row[c] = static_cast<uint16_t>(previous & mask);
  }
}

// One row of samples from the source, its differencing undone.
inline void decode_row(SourceStream& stream, FillRow fill_row, const RowLayout& layout, uint16_t* row,
                       int32_t samples) {
  fill_row(stream, row, samples, layout.bits_per_sample);
  if (layout.predictor_mask != 0) undo_differencing(row, samples, layout.predictor_mask);
}

}  // namespace row_assembly_detail

// Fills count rows, from row first_row on, into rows (count times width samples, one row after
// the other) from the strips described by the two tables, starting each strip before its first
// row and finishing it right after its last. Calls come in row order, so a strip may be spread
// over several calls: the source keeps its state from one to the next.
template <StripSource Source>
void assemble_rows(SourceStream& stream, const RowLayout& layout, const uint64_t* strip_offsets,
                   const uint64_t* strip_byte_counts, uint32_t first_row, uint32_t count, uint16_t* rows) {
  using namespace row_assembly_detail;
  const FillRow fill_row = choose_fill_row<Source>(layout);
  const uint32_t per_strip = layout.rows_per_strip;
  const uint32_t last_row = static_cast<uint32_t>(layout.height) - 1;
  const std::size_t width = static_cast<std::size_t>(layout.width);
  const uint64_t bytes_per_row = row_bytes(width, layout.bits_per_sample);
  for (uint32_t r = first_row; r < first_row + count; ++r) {
    if (r % per_strip == 0) {
      const uint32_t strip = r / per_strip;
      const uint64_t rows_in_strip = std::min<uint64_t>(per_strip, last_row + uint64_t{1} - r);
      start_sized<Source>(stream, strip_offsets[strip], strip_byte_counts[strip], rows_in_strip * bytes_per_row);
    }
    decode_row(stream, fill_row, layout, rows + static_cast<std::size_t>(r - first_row) * width, layout.width);
    if (r == last_row || (r + 1) % per_strip == 0) Source::finish(stream);
  }
}

// The tiles of a tiled image, all of tile_width x tile_length samples, edge tiles included.
struct TileGrid {
  uint32_t tile_width = 1;   // samples per tile row, 1 to 2^31 - 1
  uint32_t tile_length = 1;  // rows per tile, 1 to 2^31 - 1
  uint64_t across = 1;       // tiles in a row of tiles: the width divided by tile_width, rounded up
};

// Samples of a tile row beyond the image are decoded in runs of this many into a row of their
// own and dropped; a multiple of 8, so that every run ends on a whole byte whatever the depth.
inline constexpr uint32_t tile_padding_run = 4096;

// Samples of the row that must hold a tile row's kept samples and its padding runs.
inline uint64_t tile_scratch_samples(uint64_t width) { return std::max<uint64_t>(width + 8, tile_padding_run); }

// Which rows of a row of tiles to decode: rows [first, first + rows) of the tiles' own, those
// the image has there being [0, image_rows). The band that reaches image_rows also decodes the
// padding rows below the image and finishes each tile.
struct TileRows {
  uint64_t tile_row = 0;    // the row of tiles
  uint32_t first = 0;       // the first row of the tiles that the band holds
  uint32_t rows = 0;        // the rows of the band
  uint32_t image_rows = 0;  // rows of the tiles inside the image, 1 to tile_length
};

// Fills the band (tile_rows.rows rows of width samples) from a row of tiles: each tile, left to
// right, is one stream of tile_length rows of tile_width samples, started before its first row
// and finished after its last. Rows inside the image are decoded into their place; of a tile row
// that is partly or wholly padding, the kept samples (and up to 7 more, to end on a whole byte)
// go to scratch, the rest is decoded in runs and dropped, so memory follows the image's width,
// not the tile's. Predictor 2 restarts at every tile row; padding never changes the samples to
// its left. At 0 bits padding takes no byte and is not decoded at all.
//
// A band of a row of tiles taller than it (`in_progress` then holds one entry per tile across)
// leaves each tile part-way: its place and state are set aside, and taken up again by the band
// below, so no band grows with TileLength.
template <StripSource Source>
void assemble_tile_row(SourceStream& stream, const RowLayout& layout, const TileGrid& grid,
                       const uint64_t* tile_offsets, const uint64_t* tile_byte_counts, const TileRows& tile_rows,
                       uint16_t* band, uint16_t* scratch, TileInProgress* in_progress) {
  using namespace row_assembly_detail;
  const FillRow fill_row = choose_fill_row<Source>(layout);
  const auto width = static_cast<uint64_t>(layout.width);
  const int32_t bits = layout.bits_per_sample;
  const uint32_t band_end = tile_rows.first + tile_rows.rows;
  const bool last_band = band_end == tile_rows.image_rows;
  const uint32_t decoded_end = last_band && bits != 0 ? grid.tile_length : band_end;
  const uint64_t tile_bytes = row_bytes(grid.tile_width, bits) * grid.tile_length;
  for (uint64_t t = 0; t < grid.across; ++t) {
    const uint64_t tile = tile_rows.tile_row * grid.across + t;
    if (in_progress) take_up_tile(stream, in_progress[t]);
    // A tile left part-way keeps only its incremental state, so it is started without its size.
    if (tile_rows.first == 0 && in_progress) Source::start(stream, tile_offsets[tile], tile_byte_counts[tile]);
    if (tile_rows.first == 0 && !in_progress)
      start_sized<Source>(stream, tile_offsets[tile], tile_byte_counts[tile], tile_bytes);
    const uint64_t left = t * grid.tile_width;
    const uint64_t columns = std::min<uint64_t>(grid.tile_width, width - left);
    for (uint32_t r = tile_rows.first; r < decoded_end; ++r) {
      uint16_t* in_band = r < band_end ? band + static_cast<std::size_t>(r - tile_rows.first) * width + left : nullptr;
      if (in_band && columns == grid.tile_width) {
        decode_row(stream, fill_row, layout, in_band, static_cast<int32_t>(columns));
        continue;
      }
      const uint64_t kept = in_band ? columns : 0;
      const uint64_t head = std::min<uint64_t>(grid.tile_width, (kept + 7) / 8 * 8);
      if (head > 0) decode_row(stream, fill_row, layout, scratch, static_cast<int32_t>(head));
      if (kept > 0) std::copy(scratch, scratch + kept, in_band);
      if (bits == 0) continue;
      for (uint64_t done = head; done < grid.tile_width; done += tile_padding_run)
        fill_row(stream, scratch, static_cast<int32_t>(std::min<uint64_t>(tile_padding_run, grid.tile_width - done)),
                 bits);
    }
    if (last_band) Source::finish(stream);
    if (!in_progress) continue;
    let_go_of_input<Source>(stream);
    set_aside_tile(stream, in_progress[t]);
  }
}
