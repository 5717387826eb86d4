// Tiled sources and BigTIFF sources as tiffcp, tifffile, ImageMagick and GDAL write them: the
// compressions each offers on tiles, Predictor 2, both byte orders, 8, 12 and 16 bits, images whose
// edge tiles are partly padding and a tile larger than the whole image; BigTIFF with tiles and
// with strips, and with its byte counts as LONG8. Each fixture's layout and samples are
// checked with libtiff first, so that a writer that changed its ways shows up as such and not as a
// reader fault; then the built program converts them and every output byte is compared with the
// window applied to the values written. A copy of one file per writer ends inside its last tile.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/raw_tiff.h"
#include "tests/support.h"
#include "tests/writer_tools.h"

namespace {

using namespace writer_tools;

// A ramp across the whole image, rising to the right and downwards, with noise on top: a tile
// put in another's place, a row taken from the padding or a predictor carried over from the tile
// to the left all change the output. The values where a window or a wrong reading shows stand at
// the start of the first row and at the end of the last, inside the bottom right tile, next to its
// padding.
Image tile_image(int32_t width, int32_t height, int32_t bits, bool is_signed, uint32_t seed) {
  Image image{width, height, bits, is_signed, {}};
  const int32_t min = is_signed ? -(1 << (bits - 1)) : 0, max = min + (1 << bits) - 1;
  std::vector<int32_t> edges = telling_values(bits, is_signed, windows_for(bits, is_signed));
  const size_t last = size_t(width) * size_t(height) - edges.size();
  uint32_t noise = seed;
  for (int32_t r = 0; r < height; ++r)
    for (int32_t c = 0; c < width; ++c) {
      noise = noise * 1664525u + 1013904223u;
      const double ramp = 0.1 + 0.45 * double(c) / width + 0.35 * double(r) / height;
      const double jitter = (double(noise >> 16) / 65536.0 - 0.5) / 16.0;
      image.values.push_back(std::clamp(min + int32_t((ramp + jitter) * (max - min)), min, max));
    }
  std::copy(edges.begin(), edges.end(), image.values.begin());
  std::copy(edges.begin(), edges.end(), image.values.begin() + long(last));
  return image;
}

// The directory facts a fixture stands for, read back with libtiff: tiles or strips, BigTIFF or
// classic, as well as the depth, compression and predictor.
std::string tile_layout_of(const std::string& path) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return "unreadable";
  std::string text = std::string(TIFFIsBigEndian(tif) ? "MM " : "II ") +
                     (TIFFIsBigTIFF(tif) ? "BigTIFF, " : "classic, ") + coding_of(tif) + ", ";
  if (TIFFIsTiled(tif)) {
    uint32_t tile_width = 0, tile_length = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_width);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &tile_length);
    text += "tiles " + std::to_string(tile_width) + " x " + std::to_string(tile_length) + ", " +
            std::to_string(TIFFNumberOfTiles(tif)) + " tiles";
  } else {
    uint32_t rows_per_strip = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    text +=
        "rows per strip " + std::to_string(rows_per_strip) + ", " + std::to_string(TIFFNumberOfStrips(tif)) + " strips";
  }
  TIFFClose(tif);
  return text;
}

// Samples decoded by libtiff tile by tile, the padding dropped; strips as libtiff_samples reads them.
std::vector<std::vector<uint16_t>> libtiff_tiled_samples(const std::string& path) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return {};
  if (!TIFFIsTiled(tif)) {
    TIFFClose(tif);
    return libtiff_samples(path);
  }
  uint32_t width = 0, height = 0, tile_width = 0, tile_length = 0;
  uint16_t bits = 1;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_width);
  TIFFGetField(tif, TIFFTAG_TILELENGTH, &tile_length);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  std::vector<std::vector<uint16_t>> rows(height, std::vector<uint16_t>(width));
  Bytes tile(size_t(TIFFTileSize(tif)));
  const size_t row_bytes = size_t(TIFFTileRowSize(tif));
  for (uint32_t y = 0; y < height; y += tile_length)
    for (uint32_t x = 0; x < width; x += tile_width) {
      if (TIFFReadTile(tif, tile.data(), x, y, 0, 0) < 0) {
        TIFFClose(tif);
        return {};
      }
      for (uint32_t r = 0; r < tile_length && y + r < height; ++r) {
        const uint8_t* line = tile.data() + r * row_bytes;
        for (uint32_t c = 0; c < tile_width && x + c < width; ++c) {
          uint16_t v = 0;
          if (bits == 16) {
            std::memcpy(&v, line + 2 * c, 2);  // libtiff hands out native order
          } else {
            for (uint64_t bit = uint64_t(c) * bits; bit < uint64_t(c + 1) * bits; ++bit)
              v = uint16_t((v << 1) | ((line[bit / 8] >> (7 - bit % 8)) & 1));
          }
          rows[y + r][x + c] = v;
        }
      }
    }
  TIFFClose(tif);
  return rows;
}

// Tiles read as such, strips as ever.
const Readback tiled_readback{tile_layout_of, libtiff_tiled_samples};

// The layout text of a fixture, as tile_layout_of writes it.
std::string tiled(const char* order_and_kind, int32_t bits, int format, int compression, int predictor,
                  uint32_t tile_width, uint32_t tile_length, uint32_t tiles) {
  return std::string(order_and_kind) + ", " + std::to_string(bits) + " bits, format " + std::to_string(format) +
         ", compression " + std::to_string(compression) + ", predictor " + std::to_string(predictor) + ", tiles " +
         std::to_string(tile_width) + " x " + std::to_string(tile_length) + ", " + std::to_string(tiles) + " tiles";
}

std::string stripped(const char* order_and_kind, int32_t bits, int format, int compression, int predictor,
                     uint32_t rows_per_strip, uint32_t strips) {
  return std::string(order_and_kind) + ", " + std::to_string(bits) + " bits, format " + std::to_string(format) +
         ", compression " + std::to_string(compression) + ", predictor " + std::to_string(predictor) +
         ", rows per strip " + std::to_string(rows_per_strip) + ", " + std::to_string(strips) + " strips";
}

}  // namespace

TEST(InteropTiles, TiffcpTilesAndBigTiff) {
  if (on_path("tiffcp").empty()) GTEST_SKIP() << "tiffcp (libtiff-tools) is not on PATH";
  TempDir dir;
  // 300 x 200 leaves the right and bottom tiles partly padding at every tile size used here; 320 x
  // 192 is cut exactly by 64 x 64 tiles; 1000 x 700 is 4 x 3 tiles of 256, the last column and row
  // of them mostly padding.
  const Image image8 = tile_image(300, 200, 8, false, 8), image12 = tile_image(300, 200, 12, false, 12),
              image16 = tile_image(300, 200, 16, false, 16), exact8 = tile_image(320, 192, 8, false, 9),
              large16 = tile_image(1000, 700, 16, false, 17);
  struct Case {
    const Image* image;
    std::string source, options, name, layout;
  };
  // tiffcp rounds tile sizes up to multiples of 16 (-w 100 makes 112), so none other is made here.
  // libtiff's predictor takes 8 and 16 bits only. BigTIFF files (-8) get 8-byte offsets but keep
  // 4-byte byte counts where they fit.
  const std::vector<Case> cases = {
      {&image8, "s8.tif", "-L -t -w 256 -l 128", "8-le.tif", tiled("II classic", 8, 1, 1, 1, 256, 128, 4)},
      {&image8, "s8.tif", "-B -t -w 256 -l 128 -c lzw:2", "8-be-lzw-p.tif",
       tiled("MM classic", 8, 1, 5, 2, 256, 128, 4)},
      {&image8, "s8.tif", "-8 -L -t -w 48 -l 32 -c packbits", "8-big-packbits-48x32.tif",
       tiled("II BigTIFF", 8, 1, 32773, 1, 48, 32, 49)},
      {&image8, "s8.tif", "-8 -B -t -w 512 -l 512 -c zip:2", "8-big-be-zip-p-one-tile.tif",
       tiled("MM BigTIFF", 8, 1, 8, 2, 512, 512, 1)},
      {&image8, "s8.tif", "-8 -L -r 7", "8-big-strips.tif", stripped("II BigTIFF", 8, 1, 1, 1, 7, 29)},
      {&exact8, "e8.tif", "-B -t -w 64 -l 64 -c zip", "8-be-zip-exact.tif",
       tiled("MM classic", 8, 1, 8, 1, 64, 64, 15)},
      {&image12, "s12.tif", "-L -t -w 256 -l 128", "12-le.tif", tiled("II classic", 12, 1, 1, 1, 256, 128, 4)},
      {&image12, "s12.tif", "-B -t -w 256 -l 128 -c lzw", "12-be-lzw.tif",
       tiled("MM classic", 12, 1, 5, 1, 256, 128, 4)},
      {&image12, "s12.tif", "-8 -L -t -w 256 -l 128 -c zip", "12-big-zip.tif",
       tiled("II BigTIFF", 12, 1, 8, 1, 256, 128, 4)},
      {&image12, "s12.tif", "-8 -B -t -w 16 -l 48 -c packbits", "12-big-be-packbits-16x48.tif",
       tiled("MM BigTIFF", 12, 1, 32773, 1, 16, 48, 95)},
      {&image12, "s12.tif", "-8 -B -c lzw -r 9", "12-big-be-lzw-strips.tif",
       stripped("MM BigTIFF", 12, 1, 5, 1, 9, 23)},
      {&image16, "s16.tif", "-L -t -w 256 -l 128 -c zip:2", "16-le-zip-p.tif",
       tiled("II classic", 16, 1, 8, 2, 256, 128, 4)},
      {&image16, "s16.tif", "-B -t -w 256 -l 128 -c packbits", "16-be-packbits.tif",
       tiled("MM classic", 16, 1, 32773, 1, 256, 128, 4)},
      {&image16, "s16.tif", "-8 -B -t -w 256 -l 128 -c lzw:2", "16-big-be-lzw-p.tif",
       tiled("MM BigTIFF", 16, 1, 5, 2, 256, 128, 4)},
      {&image16, "s16.tif", "-8 -L -t -w 256 -l 128", "16-big.tif", tiled("II BigTIFF", 16, 1, 1, 1, 256, 128, 4)},
      {&image16, "s16.tif", "-L -t -w 512 -l 256 -c lzw", "16-lzw-one-tile.tif",
       tiled("II classic", 16, 1, 5, 1, 512, 256, 1)},
      {&image16, "s16.tif", "-8 -B -c zip:2 -r 1000", "16-big-be-zip-p-strip.tif",
       stripped("MM BigTIFF", 16, 1, 8, 2, 1000, 1)},
      {&large16, "l16.tif", "-8 -B -t -w 256 -l 256 -c zip:2", "l16-big-be-zip-p.tif",
       tiled("MM BigTIFF", 16, 1, 8, 2, 256, 256, 12)},
  };
  write_source(dir / "s8.tif", image8, true);
  write_source(dir / "e8.tif", exact8, false);
  write_source(dir / "s12.tif", image12, false);
  write_source(dir / "s16.tif", image16, true);
  write_source(dir / "l16.tif", large16, false);
  std::vector<Fixture> fixtures;
  for (const Case& c : cases) {
    ASSERT_TRUE(tiffcp(c.options, dir / c.source, dir / c.name)) << c.name;
    fixtures.push_back({c.name, c.image, c.layout});
  }
  // The same BigTIFF files with their byte counts as LONG8, which BigTIFF allows and no writer here
  // makes while the counts fit in LONG. Offsets as IFD8 are left out: libtiff refuses them in
  // TileOffsets and StripOffsets, so such a file could not be checked here first.
  for (const char* name : {"12-big-be-packbits-16x48.tif", "8-big-strips.tif"}) {
    RawTiff wide(read_file(dir / name));
    ASSERT_NO_FATAL_FAILURE(wide.widen(wide.entry(325) ? 325 : 279));
    write_file(dir / ("wide-" + std::string(name)), wide.bytes);
    const Fixture original =
        *std::find_if(fixtures.begin(), fixtures.end(), [&](const Fixture& f) { return f.name == name; });
    fixtures.push_back({"wide-" + std::string(name), original.image, original.layout});
  }
  expect_conversions(dir, fixtures, tiled_readback);
  expect_cut_short(dir, "12-be-lzw.tif");
  expect_cut_short(dir, "l16-big-be-zip-p.tif");
  expect_cut_short(dir, "12-big-be-lzw-strips.tif");
}

namespace {

// tifffile takes the samples from raw files of the patterns, so that the values live here only.
// Its tile is (length, width).
const char* const tifffile_script = R"(
import sys
import numpy, tifffile
def load(name, dtype, width, height):
    return numpy.fromfile(name + '.raw', dtype).reshape(int(height), int(width))
u8, u16, i16 = (load(n, t, *sys.argv[1:3]) for n, t in (('u8', 'u1'), ('u16', '<u2'), ('i16', '<i2')))
l16 = load('l16', '<u2', *sys.argv[3:5])
z = dict(compression='zlib')
zp = dict(compression='zlib', predictor=True)
tifffile.imwrite('t8.tif', u8, tile=(256, 256))
tifffile.imwrite('t8-big-be-z-p.tif', u8, tile=(128, 256), bigtiff=True, byteorder='>', **zp)
tifffile.imwrite('t16-z.tif', u16, tile=(256, 256), **z)
tifffile.imwrite('t16-big-z-p.tif', u16, tile=(256, 256), bigtiff=True, **zp)
tifffile.imwrite('t16-big-be-one-tile.tif', u16, tile=(512, 512), bigtiff=True, byteorder='>')
tifffile.imwrite('t16-big-be-z-p-strips.tif', u16, bigtiff=True, byteorder='>', rowsperstrip=16, **zp)
tifffile.imwrite('i16-big-z-p.tif', i16, tile=(64, 128), bigtiff=True, **zp)
tifffile.imwrite('i16-be-z.tif', i16, tile=(256, 256), byteorder='>', **z)
tifffile.imwrite('l16-big-z-p.tif', l16, tile=(256, 256), bigtiff=True, **zp)
)";

}  // namespace

TEST(InteropTiles, TifffileTilesBigTiffAndPredictor) {
  TempDir dir;
  if (tifffile_python().empty()) GTEST_SKIP() << no_tifffile;
  // tifffile packs no 12-bit samples without imagecodecs, and compresses with zlib alone.
  const Image u8 = tile_image(300, 200, 8, false, 80), u16 = tile_image(300, 200, 16, false, 160),
              i16 = tile_image(300, 200, 16, true, 161), l16 = tile_image(1000, 700, 16, false, 162);
  ASSERT_NO_FATAL_FAILURE(run_tifffile(dir, tifffile_script, {{"u8", &u8}, {"u16", &u16}, {"i16", &i16}, {"l16", &l16}},
                                       {"300", "200", "1000", "700"}));
  const std::vector<Fixture> fixtures = {
      {"t8.tif", &u8, tiled("II classic", 8, 1, 1, 1, 256, 256, 2)},
      {"t8-big-be-z-p.tif", &u8, tiled("MM BigTIFF", 8, 1, 8, 2, 256, 128, 4)},
      {"t16-z.tif", &u16, tiled("II classic", 16, 1, 8, 1, 256, 256, 2)},
      {"t16-big-z-p.tif", &u16, tiled("II BigTIFF", 16, 1, 8, 2, 256, 256, 2)},
      {"t16-big-be-one-tile.tif", &u16, tiled("MM BigTIFF", 16, 1, 1, 1, 512, 512, 1)},
      {"t16-big-be-z-p-strips.tif", &u16, stripped("MM BigTIFF", 16, 1, 8, 2, 16, 13)},
      {"i16-big-z-p.tif", &i16, tiled("II BigTIFF", 16, 2, 8, 2, 128, 64, 12)},
      {"i16-be-z.tif", &i16, tiled("MM classic", 16, 2, 8, 1, 256, 256, 2)},
      {"l16-big-z-p.tif", &l16, tiled("II BigTIFF", 16, 1, 8, 2, 256, 256, 12)},
  };
  expect_conversions(dir, fixtures, tiled_readback);
  expect_cut_short(dir, "i16-big-z-p.tif");
}

TEST(InteropTiles, ImageMagickTiles) {
  if (imagemagick().empty()) GTEST_SKIP() << no_imagemagick;
  TempDir dir;
  // 8 and 16 bits: ImageMagick 6.9 cuts each row's packed 12-bit samples into tiles as if every
  // sample took one byte, so its 12-bit tiles do not hold the image (the first tile of a row holds
  // two thirds of its samples and zeros, the next ones the bytes that follow, out of step).
  const Image image8 = tile_image(300, 200, 8, false, 81), image16 = tile_image(300, 200, 16, false, 161);
  struct Case {
    const Image* image;
    std::string compress, geometry;
    std::vector<std::string> options;
    std::string name, layout;
    bool bigtiff = false;
  };
  // ImageMagick adds Predictor 2 to Zip and LZW unless told otherwise, writes PackBits when asked
  // for RLE, and BigTIFF when the output is named TIFF64:NAME.
  const std::vector<Case> cases = {
      {&image8, "Zip", "256x256", {}, "m8-zip-p.tif", tiled("II classic", 8, 1, 8, 2, 256, 256, 2)},
      {&image8,
       "LZW",
       "128x64",
       {"-define", "tiff:endian=msb", "-define", "tiff:predictor=1"},
       "m8-be-lzw.tif",
       tiled("MM classic", 8, 1, 5, 1, 128, 64, 12)},
      {&image8, "Zip", "512x512", {}, "m8-zip-p-one-tile.tif", tiled("II classic", 8, 1, 8, 2, 512, 512, 1)},
      {&image16, "Zip", "256x256", {}, "m16-zip-p.tif", tiled("II classic", 16, 1, 8, 2, 256, 256, 2)},
      {&image16, "LZW", "256x256", {}, "m16-big-lzw-p.tif", tiled("II BigTIFF", 16, 1, 5, 2, 256, 256, 2), true},
      {&image16,
       "RLE",
       "256x256",
       {"-define", "tiff:endian=msb"},
       "m16-be-packbits.tif",
       tiled("MM classic", 16, 1, 32773, 1, 256, 256, 2)},
      {&image16,
       "Zip",
       "128x64",
       {"-define", "tiff:endian=msb"},
       "m16-big-be-zip-p.tif",
       tiled("MM BigTIFF", 16, 1, 8, 2, 128, 64, 12),
       true},
  };
  std::vector<Fixture> fixtures;
  for (const Case& c : cases) {
    std::vector<std::string> options = {"-compress", c.compress, "-define", "tiff:tile-geometry=" + c.geometry};
    options.insert(options.end(), c.options.begin(), c.options.end());
    const ProgramResult written = run_imagemagick(dir, *c.image, options, (c.bigtiff ? "TIFF64:" : "") + c.name);
    ASSERT_EQ(written.status, 0) << c.name << ": " << written.err;
    fixtures.push_back({c.name, c.image, c.layout});
  }
  expect_conversions(dir, fixtures, tiled_readback);
  expect_cut_short(dir, "m16-big-lzw-p.tif");
}

TEST(InteropTiles, GdalTiles) {
  if (gdal_translate().empty()) GTEST_SKIP() << no_gdal;
  TempDir dir;
  const Image image8 = tile_image(300, 200, 8, false, 82), image12 = tile_image(300, 200, 12, false, 122),
              image16 = tile_image(300, 200, 16, false, 162), signed16 = tile_image(300, 200, 16, true, 163),
              large16 = tile_image(1000, 700, 16, false, 164);
  write_source(dir / "s8.tif", image8, true);
  write_source(dir / "s12.tif", image12, true);
  write_source(dir / "s16.tif", image16, false);
  write_source(dir / "i16.tif", signed16, true);
  write_source(dir / "l16.tif", large16, true);
  struct Case {
    std::string source;
    const Image* image;
    uint32_t tile_width, tile_length;  // 0: strips
    std::vector<std::string> options;
    std::string name, layout;
  };
  // GDAL writes the directory first and stores edge tiles whole even uncompressed.
  const std::vector<Case> cases = {
      {"s8.tif",
       &image8,
       256,
       256,
       {"COMPRESS=DEFLATE", "PREDICTOR=2"},
       "g8-zip-p.tif",
       tiled("II classic", 8, 1, 8, 2, 256, 256, 2)},
      {"s8.tif",
       &image8,
       512,
       512,
       {"COMPRESS=PACKBITS", "BIGTIFF=YES", "ENDIANNESS=BIG"},
       "g8-big-be-packbits-one-tile.tif",
       tiled("MM BigTIFF", 8, 1, 32773, 1, 512, 512, 1)},
      {"s12.tif",
       &image12,
       256,
       256,
       {"NBITS=12", "COMPRESS=LZW"},
       "g12-lzw.tif",
       tiled("II classic", 12, 1, 5, 1, 256, 256, 2)},
      {"s12.tif",
       &image12,
       128,
       64,
       {"NBITS=12", "COMPRESS=DEFLATE", "BIGTIFF=YES"},
       "g12-big-zip-128x64.tif",
       tiled("II BigTIFF", 12, 1, 8, 1, 128, 64, 12)},
      {"s16.tif", &image16, 256, 256, {}, "g16.tif", tiled("II classic", 16, 1, 1, 1, 256, 256, 2)},
      {"s16.tif",
       &image16,
       256,
       256,
       {"COMPRESS=LZW", "PREDICTOR=2", "BIGTIFF=YES", "ENDIANNESS=BIG"},
       "g16-big-be-lzw-p.tif",
       tiled("MM BigTIFF", 16, 1, 5, 2, 256, 256, 2)},
      {"s16.tif",
       &image16,
       0,
       0,
       {"COMPRESS=DEFLATE", "BIGTIFF=YES", "BLOCKYSIZE=16"},
       "g16-big-zip-strips.tif",
       stripped("II BigTIFF", 16, 1, 8, 1, 16, 13)},
      {"i16.tif",
       &signed16,
       256,
       256,
       {"COMPRESS=DEFLATE", "PREDICTOR=2", "ENDIANNESS=BIG"},
       "gi16-be-zip-p.tif",
       tiled("MM classic", 16, 2, 8, 2, 256, 256, 2)},
      {"l16.tif",
       &large16,
       256,
       256,
       {"COMPRESS=LZW", "PREDICTOR=2"},
       "gl16-lzw-p.tif",
       tiled("II classic", 16, 1, 5, 2, 256, 256, 12)},
  };
  std::vector<Fixture> fixtures;
  for (const Case& c : cases) {
    std::vector<std::string> options = c.options;
    if (c.tile_width != 0) {
      options.push_back("TILED=YES");
      options.push_back("BLOCKXSIZE=" + std::to_string(c.tile_width));
      options.push_back("BLOCKYSIZE=" + std::to_string(c.tile_length));
    }
    const ProgramResult written = run_gdal_translate(dir, options, c.source, c.name);
    ASSERT_EQ(written.status, 0) << c.name << ": " << written.err;
    fixtures.push_back({c.name, c.image, c.layout});
  }
  expect_conversions(dir, fixtures, tiled_readback);
  expect_cut_short(dir, "g16-big-be-lzw-p.tif");
  expect_cut_short(dir, "gl16-lzw-p.tif");
}
