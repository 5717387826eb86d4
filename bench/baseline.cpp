// The strongest simple alternative: a streaming converter written in an afternoon on libtiff.
// The source is read with read() rather than mapped ("rm"), one strip at a time into one buffer
// of TIFFStripSize bytes; each strip goes through a 65536-entry table into a buffer of the same
// rows in 8 bits as soon as it is decoded, and those rows are written at once, one
// TIFFWriteEncodedStrip per row. A tiled source is read one tile at a time into one buffer of
// TIFFTileSize bytes; each tile is mapped into a band of one row of tiles (TileLength rows of the
// image's width, the padding past the right and bottom edges left out), and the band's rows are
// written once its last tile is in. Nothing the size of the whole image is held, unless the
// source is one compressed strip (an uncompressed one libtiff reads as strips of about 8 KiB, as
// it does by default). Its outputs are byte for byte those of vandrel (same window arithmetic,
// fields and strips, classic TIFF unless the output could pass 4 GiB); it writes "b-NAME" where
// vandrel writes "o-NAME". 8- and 16-bit sources only.
//   baseline LIST LOW HIGH [INVERT]
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static uint8_t window(int32_t low, double scale, int32_t invert, uint16_t s) {
  double x = double(int32_t(uint32_t(s) - uint32_t(low))) * scale;
  if (invert) x = 255.0 - x;
  if (x > 255.0) x = 255.0;
  if (x < 0.0) x = 0.0;
  return x >= 0.0 ? uint8_t(x) : 0;
}

// A classic TIFF addresses 4 GiB - 1 bytes. An output that could pass that, counting its
// samples, its strip tables (two 4-byte entries a row), its description and 4 KiB for the header
// and the rest of the directory, is written as BigTIFF, by vandrel's own estimate; every other
// output stays classic, so that both programs' outputs stay identical at every size.
static bool needs_bigtiff(uint32_t width, uint32_t height, const char* description) {
  const uint64_t estimate = uint64_t(width) * height + 8 * uint64_t(height) + std::strlen(description) + 4096;
  return estimate > UINT32_MAX;
}

static TIFF* open_output(const std::string& output, uint32_t width, uint32_t height, const char* description) {
  TIFF* o = TIFFOpen(output.c_str(), needs_bigtiff(width, height, description) ? "wl8" : "wl");
  if (!o) return nullptr;
  TIFFSetField(o, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(o, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(o, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(o, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(o, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(o, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(o, TIFFTAG_ROWSPERSTRIP, 1);
  TIFFSetField(o, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(o, TIFFTAG_IMAGEDESCRIPTION, description);
  TIFFSetField(o, TIFFTAG_ARTIST, "Mavren");
  return o;
}

// libtiff hands 16-bit samples over in this machine's byte order, predictor undone.
static void map(const uint8_t* from, uint16_t bits, size_t samples, const uint8_t* table, uint8_t* to) {
  if (bits == 16) {
    const uint16_t* wide = reinterpret_cast<const uint16_t*>(from);
    for (size_t i = 0; i < samples; ++i) to[i] = table[wide[i]];
  } else {
    for (size_t i = 0; i < samples; ++i) to[i] = table[from[i]];
  }
}

// Returns the number of rows written; fewer than the height means a strip failed or came short.
static uint32_t convert_strips(TIFF* in, TIFF* o, uint32_t width, uint32_t height, uint16_t bits,
                               const uint8_t* table) {
  uint32_t rows_per_strip = 0;
  TIFFGetFieldDefaulted(in, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  std::vector<uint8_t> strip(size_t(TIFFStripSize(in)));
  std::vector<uint8_t> rows(size_t(std::min(rows_per_strip, height)) * width);
  uint32_t row = 0;
  for (uint32_t s = 0; s < TIFFNumberOfStrips(in); ++s) {
    const tmsize_t got = TIFFReadEncodedStrip(in, s, strip.data(), tmsize_t(strip.size()));
    if (got < 0) break;
    const size_t samples = std::min(size_t(got) / (bits / 8u), rows.size());
    map(strip.data(), bits, samples, table, rows.data());
    for (size_t r = 0; r < samples / width && row < height; ++r, ++row)
      if (TIFFWriteEncodedStrip(o, row, rows.data() + r * width, tmsize_t(width)) < 0) return row;
  }
  return row;
}

// Returns the number of rows written. A band's rows go out only when all its tiles are in, so a
// tile that fails or comes short ends the conversion at the top of its band.
static uint32_t convert_tiles(TIFF* in, TIFF* o, uint32_t width, uint32_t height, uint16_t bits, const uint8_t* table) {
  uint32_t tile_width = 0, tile_length = 0;
  TIFFGetField(in, TIFFTAG_TILEWIDTH, &tile_width);
  TIFFGetField(in, TIFFTAG_TILELENGTH, &tile_length);
  const size_t bytes = bits / 8u;
  std::vector<uint8_t> tile(size_t(TIFFTileSize(in)));
  if (tile_width == 0 || tile_length == 0 || tile.size() < size_t(tile_width) * tile_length * bytes) return 0;
  std::vector<uint8_t> band(size_t(std::min(tile_length, height)) * width);
  uint32_t row = 0;
  // Steps of what is left rather than of the tile's size: no sum passes the image's edge.
  for (uint32_t rows = 0; row < height; row += rows) {
    rows = std::min(tile_length, height - row);
    for (uint32_t x = 0, columns = 0; x < width; x += columns) {
      columns = std::min(tile_width, width - x);
      const tmsize_t got =
          TIFFReadEncodedTile(in, TIFFComputeTile(in, x, row, 0, 0), tile.data(), tmsize_t(tile.size()));
      if (got != tmsize_t(tile.size())) return row;
      for (uint32_t r = 0; r < rows; ++r)
        map(tile.data() + size_t(r) * tile_width * bytes, bits, columns, table, band.data() + size_t(r) * width + x);
    }
    for (uint32_t r = 0; r < rows; ++r)
      if (TIFFWriteEncodedStrip(o, row + r, band.data() + size_t(r) * width, tmsize_t(width)) < 0) return row + r;
  }
  return row;
}

static bool convert(const char* name, const uint8_t* table) {
  TIFF* in = TIFFOpen(name, "rm");
  if (!in) return false;
  uint32_t width = 0, height = 0;
  uint16_t bits = 1;
  TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(in, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(in, TIFFTAG_BITSPERSAMPLE, &bits);
  char* text = nullptr;
  const char* description = TIFFGetField(in, TIFFTAG_IMAGEDESCRIPTION, &text) ? text : "convert image";
  if ((bits != 8 && bits != 16) || width == 0) {
    std::fprintf(stderr, "%s: %u bits per sample, only 8 and 16 are converted\n", name, unsigned(bits));
    TIFFClose(in);
    return false;
  }
  const std::string output = std::string("b-") + name;
  TIFF* o = open_output(output, width, height, description);
  if (!o) {
    TIFFClose(in);
    return false;
  }
  const uint32_t rows = TIFFIsTiled(in) ? convert_tiles(in, o, width, height, bits, table)
                                        : convert_strips(in, o, width, height, bits, table);
  TIFFClose(in);
  TIFFClose(o);
  // Rows left out are not a conversion.
  if (rows != height) return false;
  std::printf("%s -> %s \n", name, output.c_str());
  return true;
}

int main(int argc, char** argv) {
  if (argc < 4) return 1;
  const int32_t low = int32_t(std::strtol(argv[2], nullptr, 10)), high = int32_t(std::strtol(argv[3], nullptr, 10));
  const int32_t invert = argc == 5 ? int32_t(std::strtol(argv[4], nullptr, 10)) : 0;
  const double scale = 255.0 / double(int32_t(uint32_t(high) - uint32_t(low)));
  static uint8_t table[65536];
  for (uint32_t s = 0; s < 65536; ++s) table[s] = window(low, scale, invert, uint16_t(s));
  std::FILE* list = std::fopen(argv[1], "r");
  if (!list) return 246;
  char name[4096];
  while (std::fscanf(list, "%4095s", name) == 1)
    if (!convert(name, table)) return 1;
  return 0;
}
