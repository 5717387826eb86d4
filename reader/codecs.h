#pragma once
// The compressions the reader decodes, in one table: each code with the row assembly
// instantiated for its strip source (chosen once per image, so the per-byte calls inline), the
// state a stream needs for it, and whether decoding it costs enough for workers to pay.

#include <cstddef>
#include <cstdint>

#include "reader/row_assembly.h"
#include "sources/source_stream.h"

// Row assembly for the image's source: count rows from first_row on, of strips;
using AssembleStrips = void (*)(SourceStream& stream, const RowLayout& layout, const uint64_t* strip_offsets,
                                const uint64_t* strip_byte_counts, uint32_t first_row, uint32_t count, uint16_t* rows);
// or rows of a row of tiles.
using AssembleTileRow = void (*)(SourceStream& stream, const RowLayout& layout, const TileGrid& grid,
                                 const uint64_t* tile_offsets, const uint64_t* tile_byte_counts,
                                 const TileRows& tile_rows, uint16_t* band, uint16_t* scratch,
                                 TileInProgress* in_progress);

// Starts a strip or tile whose rows need no byte (0 bits per sample) and finishes it at once.
using CheckEmptyStrip = void (*)(SourceStream& stream, uint64_t offset, uint64_t byte_count);

struct Codec {
  uint16_t compression;                  // the Compression field's value
  AssembleStrips assemble_strips;        // rows of strips through the codec's source
  AssembleTileRow assemble_tile_row;     // a row of tiles through it
  CheckEmptyStrip check_empty_strip;     // the ends of a strip of 0-bit samples
  bool (*reserve_state)(SourceStream&);  // makes a stream's state for it; null: none needed
  std::size_t state_bytes;               // that state, at most, per stream
  bool worth_workers;                    // decoding costs more than mapping and writing
  bool whole_last_strip;                 // a last strip may be stored whole (uncompressed)
};

// The codec of a Compression value, or null when the reader does not decode it.
const Codec* find_codec(uint16_t compression);
