#pragma once
// The source image reader: opens the first image of a TIFF file, checks it, and hands out its
// rows as 16-bit samples a band at a time, top to bottom. Every fault ends the run through
// fail_source with the reader's or a source's message.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "reader/block.h"
#include "reader/row_assembly.h"

// Row assembly instantiated for the image's source: count rows from first_row on, of strips;
using AssembleRows = void (*)(const RowLayout&, const uint64_t* strip_offsets, const uint64_t* strip_byte_counts,
                              uint32_t first_row, uint32_t count, uint16_t* rows);
// or a row of tiles.
using AssembleTileRow = void (*)(const RowLayout&, const TileGrid&, const uint64_t* tile_offsets,
                                 const uint64_t* tile_byte_counts, uint64_t tile_row, uint32_t rows, uint16_t* band,
                                 uint16_t* scratch);

struct SourceImage {
  int32_t width = 0;                    // 1 to 2147483647
  int32_t height = 0;                   // 1 to 2147483647
  int32_t bits_per_sample = 0;          // 0 to 16
  bool signed_samples = false;          // SampleFormat 2: each sample is a two's complement bit pattern
  std::unique_ptr<char[]> description;  // ImageDescription and a NUL, or null when absent

  // How the rows are read, set when the image is opened with its rows.
  RowLayout layout;
  AssembleRows assemble = nullptr;           // for strips
  AssembleTileRow assemble_tiles = nullptr;  // for tiles
  bool tiled = false;                        // TileWidth and TileLength present
  TileGrid tiles;                            // the tiles, when tiled
  Block<uint64_t> offsets;                   // one entry per strip or tile
  Block<uint64_t> byte_counts;               // one entry per strip or tile
  Block<uint16_t> band;                      // band_rows rows of width samples, reused
  Block<uint16_t> tile_scratch;              // kept samples and padding runs of edge tiles
  int32_t band_rows = 0;                     // rows of a full band: several strip rows, or a tile's
  int32_t next_row = 0;                      // rows handed out so far
  bool (*reserve_decoder)() = nullptr;       // makes the calling thread's decoder state, if any
  uint16_t compression = 1;                  // the Compression field: 1, 5, 8, 32773 or 32946
};

// Opens file_name and checks its header and every attribute in order; reads the description
// when asked. With rows, also reserves the band of samples and reads the strip tables, so that
// the rows can be read; without, it only probes the attributes and closes the file.
void open_source_image(const char* file_name, SourceImage& image, bool with_description, bool with_rows);

// Decodes the next band of rows: returns them (count rows of width samples, one after the
// other, right-aligned in machine byte order) and sets count, at most band_rows; 0 after the
// last row, when the file is closed.
const uint16_t* read_source_band(SourceImage& image, int32_t& count);

// Bytes of 16-bit samples in a band of rows; several rows of a narrow image make one band.
inline constexpr std::size_t band_target_bytes = std::size_t{256} << 10;

// Bands that each decode by themselves, on any thread: whole strips, at least one and together
// about band_target_bytes of samples, or one row of tiles.
struct IndependentBands {
  int32_t rows = 0;   // rows of a full band, 1 to the height
  int32_t count = 0;  // bands in the image; 1 when the image is a single stream
};

IndependentBands plan_independent_bands(const SourceImage& image);

// Decodes band `index` of the plan into rows (plan.rows rows of width samples at most) through
// the calling thread's source_file, which must have the image's file open; scratch holds
// tile_scratch_samples(width) samples for a tiled image. Returns the rows decoded; faults go
// through fail_source.
int32_t read_independent_band(const SourceImage& image, const IndependentBands& plan, int32_t index, uint16_t* rows,
                              uint16_t* scratch);
