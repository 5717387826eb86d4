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
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support.h"
#include "tests/writer_tools.h"

namespace {

using namespace writer_tools;

bool on_path(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

// The whole range, and a narrower inverted one whose edges fall inside it.
std::vector<Window> windows_for(int32_t bits, bool is_signed) {
  const int32_t top = (1 << bits) - 1;
  if (is_signed) return {{-(1 << (bits - 1)), (1 << (bits - 1)) - 1, false}, {-1000, 1000, true}};
  return {{0, top, false}, {top / 4, top - top / 4, true}};
}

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

Bytes window_bytes(const Image& image, const Window& w) {
  Bytes out;
  for (int32_t v : image.values) out.push_back(window_byte(v, w));
  return out;
}

// The directory facts a fixture stands for, read back with libtiff: tiles or strips, BigTIFF or
// classic, as well as the depth, compression and predictor.
std::string tile_layout_of(const std::string& path) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return "unreadable";
  uint16_t bits = 1, format = 1, compression = 1, predictor = 1;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetField(tif, TIFFTAG_PREDICTOR, &predictor);
  std::string text = std::string(TIFFIsBigEndian(tif) ? "MM " : "II ") +
                     (TIFFIsBigTIFF(tif) ? "BigTIFF, " : "classic, ") + std::to_string(bits) + " bits, format " +
                     std::to_string(format) + ", compression " + std::to_string(compression) + ", predictor " +
                     std::to_string(predictor) + ", ";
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

// A classic or BigTIFF file's first directory, read and patched without libtiff, so that a patch
// lands exactly where the test means it to.
struct RawTiff {
  Bytes bytes;
  bool little = true, big = false;

  explicit RawTiff(Bytes file) : bytes(std::move(file)), little(bytes.at(0) == 'I'), big(get(2, 2) == 43) {}

  uint64_t get(size_t at, size_t size) const {
    uint64_t v = 0;
    for (size_t i = 0; i < size; ++i) v = (v << 8) | bytes.at(at + (little ? size - 1 - i : i));
    return v;
  }
  void put(size_t at, size_t size, uint64_t v) {
    for (size_t i = 0; i < size; ++i) bytes.at(at + i) = uint8_t(v >> (8 * (little ? i : size - 1 - i)));
  }
  // Offsets, counts and value fields are 4 bytes wide in classic files, 8 in BigTIFF.
  size_t word() const { return big ? 8 : 4; }
  size_t directory() const { return size_t(get(word(), word())); }
  size_t entries() const { return size_t(get(directory(), big ? 8 : 2)); }
  size_t entry_at(size_t i) const { return directory() + (big ? 8 : 2) + (big ? 20 : 12) * i; }
  size_t entry(uint16_t tag) const {
    for (size_t i = 0; i < entries(); ++i)
      if (get(entry_at(i), 2) == tag) return entry_at(i);
    return 0;
  }
  static size_t type_size(uint64_t type) {
    switch (type) {
      case 3:
      case 8:
        return 2;
      case 4:
      case 9:
      case 11:
      case 13:
        return 4;
      case 5:
      case 10:
      case 12:
      case 16:
      case 17:
      case 18:
        return 8;
      default:
        return 1;
    }
  }
  size_t type_size_at(size_t at) const { return type_size(get(at + 2, 2)); }
  size_t count_at(size_t at) const { return size_t(get(at + 4, word())); }
  size_t values_at(size_t at) const {
    const size_t field = at + 4 + word();
    return type_size_at(at) * count_at(at) <= word() ? field : size_t(get(field, word()));
  }
  std::vector<uint64_t> values(uint16_t tag) const {
    std::vector<uint64_t> out;
    const size_t at = entry(tag);
    for (size_t i = 0; at && i < count_at(at); ++i)
      out.push_back(get(values_at(at) + type_size_at(at) * i, type_size_at(at)));
    return out;
  }
  void set_value(uint16_t tag, size_t index, uint64_t v) {
    const size_t at = entry(tag);
    ASSERT_TRUE(at && index < count_at(at)) << "tag " << tag;
    put(values_at(at) + type_size_at(at) * index, type_size_at(at), v);
  }
  // The first byte after the directory and every value array it points to.
  size_t directory_end() const {
    size_t end = entry_at(entries()) + word();
    for (size_t i = 0; i < entries(); ++i) {
      const size_t at = entry_at(i);
      if (values_at(at) != at + 4 + word()) end = std::max(end, values_at(at) + type_size_at(at) * count_at(at));
    }
    return end;
  }
  // The entry for tag as LONG8, its values moved to the end of the file (or into the entry when
  // there is one).
  void widen(uint16_t tag) {
    const std::vector<uint64_t> old = values(tag);
    const size_t at = entry(tag);
    ASSERT_TRUE(big && at) << "tag " << tag;
    put(at + 2, 2, 16);
    if (old.size() == 1) {
      put(at + 12, 8, old[0]);
      return;
    }
    put(at + 12, 8, bytes.size());
    for (uint64_t v : old) {
      bytes.resize(bytes.size() + 8);
      put(bytes.size() - 8, 8, v);
    }
  }
};

struct Fixture {
  std::string name;
  const Image* image;
  std::string layout;
};

// Each fixture's layout and libtiff's samples first; then one run per window over the fixtures
// of each depth and signedness, every output against the window applied to the values.
void expect_conversions(const TempDir& dir, const std::vector<Fixture>& fixtures) {
  std::map<std::pair<int32_t, bool>, std::vector<const Fixture*>> groups;
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(tile_layout_of(dir / f.name), f.layout);
    EXPECT_EQ(first_difference(libtiff_tiled_samples(dir / f.name), patterns(*f.image)), "");
    groups[{f.image->bits, f.image->is_signed}].push_back(&f);
  }
  for (const auto& [kind, group] : groups) {
    std::vector<std::string> names;
    for (const Fixture* f : group) names.push_back(f->name);
    for (const Window& w : windows_for(kind.first, kind.second)) {
      SCOPED_TRACE("window " + describe(w));
      ProgramResult r = run_vandrel(dir, names, w);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, progress(names));
      EXPECT_EQ(r.err, "");
      for (const Fixture* f : group) {
        const OutputTiff out = read_output(dir / ("o-" + f->name));
        EXPECT_EQ(out.width, uint32_t(f->image->width)) << f->name;
        EXPECT_EQ(out.height, uint32_t(f->image->height)) << f->name;
        EXPECT_EQ(first_difference(out.pixels, window_bytes(*f->image, w)), "") << f->name;
      }
    }
  }
}

// A copy of a writer's file that ends in the middle of the tile (or strip) stored last. libtiff
// writes the directory after the data, and a cut would take it along: there the first half of that
// tile goes to the end of the file instead, and the tile points there.
void expect_truncated(const TempDir& dir, const std::string& name) {
  const RawTiff file(read_file(dir / name));
  const uint16_t offsets_tag = file.entry(324) ? 324 : 273;
  const std::vector<uint64_t> offsets = file.values(offsets_tag), counts = file.values(offsets_tag == 324 ? 325 : 279);
  ASSERT_FALSE(offsets.empty());
  ASSERT_EQ(offsets.size(), counts.size());
  const size_t last = size_t(std::max_element(offsets.begin(), offsets.end()) - offsets.begin());
  const size_t middle = size_t(offsets[last] + counts[last] / 2);
  RawTiff cut = file;
  if (file.directory_end() <= offsets[last]) {
    cut.bytes.resize(middle);
  } else {
    const size_t end = cut.bytes.size();
    cut.bytes.insert(cut.bytes.end(), file.bytes.begin() + long(offsets[last]), file.bytes.begin() + long(middle));
    ASSERT_NO_FATAL_FAILURE(cut.set_value(offsets_tag, last, end));
  }
  write_file(dir / ("cut-" + name), cut.bytes);
  expect_refused(dir, "cut-" + name, "unexpected end of file.");
}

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
  if (!on_path("tiffcp")) GTEST_SKIP() << "tiffcp (libtiff-tools) is not installed";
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
  expect_conversions(dir, fixtures);
  expect_truncated(dir, "12-be-lzw.tif");
  expect_truncated(dir, "l16-big-be-zip-p.tif");
  expect_truncated(dir, "12-big-be-lzw-strips.tif");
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
  if (!executable(python) || run_program({python, "-c", "import numpy, tifffile"}, dir.path).status != 0)
    GTEST_SKIP() << python << " with numpy and tifffile is not installed";
  // tifffile packs no 12-bit samples without imagecodecs, and compresses with zlib alone.
  const Image u8 = tile_image(300, 200, 8, false, 80), u16 = tile_image(300, 200, 16, false, 160),
              i16 = tile_image(300, 200, 16, true, 161), l16 = tile_image(1000, 700, 16, false, 162);
  write_file(dir / "u8.raw", raw_little(u8));
  write_file(dir / "u16.raw", raw_little(u16));
  write_file(dir / "i16.raw", raw_little(i16));
  write_file(dir / "l16.raw", raw_little(l16));
  ProgramResult written = run_program({python, "-c", tifffile_script, "300", "200", "1000", "700"}, dir.path);
  ASSERT_EQ(written.status, 0) << written.err;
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
  expect_conversions(dir, fixtures);
  expect_truncated(dir, "i16-big-z-p.tif");
}

TEST(InteropTiles, ImageMagickTiles) {
  if (!executable(magick)) GTEST_SKIP() << magick << " (ImageMagick) is not installed";
  TempDir dir;
  // 8 and 16 bits: ImageMagick 6.9 cuts each row's packed 12-bit samples into tiles as if every
  // sample took one byte, so its 12-bit tiles do not hold the image (the first tile of a row holds
  // two thirds of its samples and zeros, the next ones the bytes that follow, out of step).
  const Image image8 = tile_image(300, 200, 8, false, 81), image16 = tile_image(300, 200, 16, false, 161);
  for (const Image* image : {&image8, &image16})
    write_graymap(dir / ("in" + std::to_string(image->bits) + ".pgm"), *image);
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
    const std::string depth = std::to_string(c.image->bits);
    std::vector<std::string> args = {magick,      "in" + depth + ".pgm",
                                     "-depth",    depth,
                                     "-compress", c.compress,
                                     "-define",   "tiff:tile-geometry=" + c.geometry};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back((c.bigtiff ? "TIFF64:" : "") + c.name);
    ProgramResult written = run_program(args, dir.path);
    ASSERT_EQ(written.status, 0) << c.name << ": " << written.err;
    fixtures.push_back({c.name, c.image, c.layout});
  }
  expect_conversions(dir, fixtures);
  expect_truncated(dir, "m16-big-lzw-p.tif");
}

TEST(InteropTiles, GdalTiles) {
  if (!on_path("gdal_translate")) GTEST_SKIP() << "gdal_translate (GDAL) is not installed";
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
    std::vector<std::string> args = {"/bin/sh", "-c", "exec gdal_translate \"$@\"", "gdal_translate", "-q"};
    std::vector<std::string> options = c.options;
    if (c.tile_width != 0) {
      options.push_back("TILED=YES");
      options.push_back("BLOCKXSIZE=" + std::to_string(c.tile_width));
      options.push_back("BLOCKYSIZE=" + std::to_string(c.tile_length));
    }
    for (const std::string& option : options) args.insert(args.end(), {"-co", option});
    args.insert(args.end(), {c.source, c.name});
    ProgramResult written = run_program(args, dir.path);
    ASSERT_EQ(written.status, 0) << c.name << ": " << written.err;
    fixtures.push_back({c.name, c.image, c.layout});
  }
  expect_conversions(dir, fixtures);
  expect_truncated(dir, "g16-big-be-lzw-p.tif");
  expect_truncated(dir, "gl16-lzw-p.tif");
}
