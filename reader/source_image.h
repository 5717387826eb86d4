#pragma once
// The source image reader: opens the first image of a TIFF file, checks it, plans its bands and
// hands out its rows as 16-bit samples a band at a time, top to bottom. Every fault is thrown as
// a SourceFault (sources/source_stream.h) with the reader's or a source's message.
//
//   SourceImage image;
//   BandReader reader;
//   open_source_image("a.tif", image, reader);              // header, checks, tables, band
//   int32_t rows = read_band(reader, image, band, ...);      // each band, on any thread
//
// or through a BandPipeline (reader/band_pipeline.h), which decodes bands ahead on workers.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "reader/block.h"
#include "reader/codecs.h"
#include "reader/row_assembly.h"
#include "sources/source_stream.h"

// Bytes of 16-bit samples in a band of rows; several rows of a narrow image make one band.
inline constexpr std::size_t band_target_bytes = std::size_t{256} << 10;
// Bytes of samples in a band of tiles: a row of tiles up to this is one band, a taller one takes
// several.
inline constexpr std::size_t tile_band_bytes = std::size_t{4} << 20;

// The image's rows cut into bands, the same for one thread and for many. A unit is what one
// reader decodes from its start: whole strips together up to the band target, or a single strip
// taller than the target, or a row of tiles. A unit is cut into bands of at most band_rows rows
// (a strip taller than the band target, or a row of tiles over tile_band_bytes, into several);
// its bands are decoded in order by one reader, while units are independent of one another.
struct BandPlan {
  int32_t band_rows = 0;       // rows of a full band, 1 to the height
  int32_t unit_rows = 0;       // rows of a full unit: whole strips, or a tile's rows in the image
  int32_t bands_per_unit = 1;  // bands of a full unit, 1 or more
  int32_t count = 0;           // bands in the image
  int32_t units = 0;           // units in the image
};

struct SourceImage {
  int32_t width = 0;                    // 1 to 2147483647
  int32_t height = 0;                   // 1 to 2147483647
  int32_t bits_per_sample = 0;          // 0 to 16
  bool signed_samples = false;          // SampleFormat 2: each sample is a two's complement bit pattern
  std::unique_ptr<char[]> description;  // ImageDescription and a NUL, or null when absent

  RowLayout layout;              // how the samples lie in the decoded bytes
  const Codec* codec = nullptr;  // the Compression's entry in the table of codecs
  bool tiled = false;            // TileWidth and TileLength present
  TileGrid tiles;                // the tiles, when tiled
  Block<uint64_t> offsets;       // one entry per strip or tile
  Block<uint64_t> byte_counts;   // one entry per strip or tile
  BandPlan plan;                 // the bands, when opened with its rows
  ByteStream file;               // the file the header was read through; streams open it again
};

// What one decoding thread holds: its stream of the file with the codec's state, for tiles a
// row for their padding, and on the thread that opened the image a band of rows.
struct BandReader {
  SourceStream stream;
  Block<uint16_t> scratch;            // tile_scratch_samples(width) samples, for a tiled image
  std::vector<TileInProgress> tiles;  // one per tile across, when a row of tiles takes several bands
  Block<uint16_t> rows;               // plan.band_rows rows of width samples, made by open_source_image (for
                                      // 0-bit samples only when a band is asked for)
};

// Opens path and checks its header and every attribute in order, reads the description, plans
// the bands, reserves the reader's band and codec state and reads the strip or tile tables, so
// that the rows can be read. An image of 0-bit samples has its strips' ends checked here: its
// rows are all zeros, and nothing is left to read that could fault.
void open_source_image(const char* path, SourceImage& image, BandReader& reader);

// Opens path and checks the header and the attributes only (and reads the description), without
// the tables; the file is closed again.
void probe_source_image(const char* path, SourceImage& image);

// Makes another thread's reader of an opened image: its own stream of the file (spans of
// map_size bytes; 0: the default), the codec's state and the tiles' padding row, but no band of
// its own. False when any cannot be had.
bool reserve_band_reader(BandReader& reader, const SourceImage& image, std::size_t map_size);

// Samples of one band.
std::size_t band_samples(const SourceImage& image);

// Rows of band `band` of the plan, and its first row.
int32_t band_row_count(const SourceImage& image, int32_t band);
int64_t band_first_row(const SourceImage& image, int32_t band);

// Decodes band `band` into rows (band_samples of them) and returns its rows. A unit's bands must
// come in order through one reader; a unit's first band may come to any reader. Faults are
// thrown; a source shortened under the reader's mapped span is "unexpected end of file.", whatever
// its zeros made.
int32_t read_band(BandReader& reader, const SourceImage& image, int32_t band, uint16_t* rows);
