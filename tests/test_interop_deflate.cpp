// Deflate sources (Compression 8, and 32946, the code older writers use) as tiffcp, tifffile,
// ImageMagick and GDAL write them, and strips made here where no writer goes: Predictor 2 at the
// depths libtiff refuses it, FillOrder 2, and streams that end early, run on or are damaged. Each writer's fixtures
// are checked with libtiff first (layout and samples), so that a writer that changed its ways shows
// up as such and not as a reader fault; then the built program converts them and every output byte
// is compared with the window applied to the values written.
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <list>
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
  if (is_signed) {
    const int32_t half = 1 << (bits - 1), inner = bits > 8 ? 1000 : 100;
    return {{-half, half - 1, false}, {-inner, inner, true}};
  }
  return {{0, top, false}, {top / 4, top - top / 4, true}};
}

// The first row starts with the values where a window or a wrong reading shows; every row is a
// smooth ramp with noise on top. The rows repeat with a period of about 32400 stored bytes, so
// that a whole-image strip holds matches from nearly the farthest distance Deflate allows.

Image sample_image(int32_t width, int32_t height, int32_t bits, bool is_signed, uint32_t seed) {
  Image image{width, height, bits, is_signed, {}};
  const int32_t min = is_signed ? -(1 << (bits - 1)) : 0, max = min + (1 << bits) - 1;
  std::vector<int32_t> edges = telling_values(bits, is_signed, windows_for(bits, is_signed));
  const int32_t row_bytes = (width * bits + 7) / 8, period = std::max(1, 32400 / row_bytes);
  for (int32_t r = 0; r < height; ++r) {
    const int32_t key = r % period;
    uint32_t noise = seed + uint32_t(key) * 7919u;
    for (int32_t c = 0; c < width; ++c) {
      noise = noise * 1664525u + 1013904223u;
      const double ramp = 0.2 + 0.5 * double(c) / width + 0.25 * double(key) / period;
      const double jitter = (double(noise >> 16) / 65536.0 - 0.5) / 32.0;
      const int32_t v = min + int32_t((ramp + jitter) * (max - min));
      const bool edge = key == 0 && size_t(c) < edges.size();
      image.values.push_back(edge ? edges[size_t(c)] : std::clamp(v, min, max));
    }
  }
  return image;
}

Bytes window_bytes(const Image& image, const Window& w) {
  Bytes out;
  for (int32_t v : image.values) out.push_back(window_byte(v, w));
  return out;
}

// A classic TIFF's first directory, read and patched without libtiff, so that a patch lands
// exactly where the test means it to.
struct RawTiff {
  Bytes bytes;
  bool little = true;

  explicit RawTiff(Bytes file) : bytes(std::move(file)), little(bytes.at(0) == 'I') {}

  uint32_t get(size_t at, int size) const {
    uint32_t v = 0;
    for (int i = 0; i < size; ++i) {
      const uint32_t byte = bytes.at(at + size_t(little ? size - 1 - i : i));
      v = (v << 8) | byte;
    }
    return v;
  }
  void put(size_t at, int size, uint32_t v) {
    for (int i = 0; i < size; ++i) {
      const int shift = 8 * (little ? i : size - 1 - i);
      bytes.at(at + size_t(i)) = uint8_t(v >> shift);
    }
  }
  size_t directory() const { return get(4, 4); }
  size_t entries() const { return get(directory(), 2); }
  size_t entry_at(size_t i) const { return directory() + 2 + 12 * i; }
  static int type_size(uint32_t type) { return type == 3 ? 2 : type == 4 ? 4 : 1; }

  // Where the values of the entry for tag start; 0 when the tag is absent.
  size_t values_at(uint16_t tag, int& size, uint32_t& count) const {
    for (size_t i = 0; i < entries(); ++i) {
      const size_t at = entry_at(i);
      if (get(at, 2) != tag) continue;
      size = type_size(get(at + 2, 2));
      count = get(at + 4, 4);
      return uint64_t(size) * count <= 4 ? at + 8 : get(at + 8, 4);
    }
    return 0;
  }
  std::vector<uint32_t> values(uint16_t tag) const {
    int size = 0;
    uint32_t count = 0;
    const size_t at = values_at(tag, size, count);
    std::vector<uint32_t> out;
    for (uint32_t i = 0; at && i < count; ++i) out.push_back(get(at + size_t(size) * i, size));
    return out;
  }
  void set_value(uint16_t tag, size_t index, uint32_t v) {
    int size = 0;
    uint32_t count = 0;
    const size_t at = values_at(tag, size, count);
    ASSERT_TRUE(at && index < count) << "tag " << tag;
    put(at + size_t(size) * index, size, v);
  }
  // The first byte after the directory and every value array it points to.
  size_t directory_end() const {
    size_t end = entry_at(entries()) + 4;
    for (size_t i = 0; i < entries(); ++i) {
      const size_t at = entry_at(i);
      const uint64_t length = uint64_t(type_size(get(at + 2, 2))) * get(at + 4, 4);
      if (length > 4) end = std::max(end, size_t(get(at + 8, 4) + length));
    }
    return end;
  }
};

struct Fixture {
  std::string name;
  const Image* image;
  std::string layout;
  // A writer that rounds may store samples up to this much below the image's; the output then
  // follows what it stored, as libtiff decodes it.
  int32_t shortfall = 0;
};

// Each fixture's layout and libtiff's samples first; then one run per window over the fixtures
// of each depth and signedness, every output against the window applied to the values.
void expect_conversions(const TempDir& dir, const std::vector<Fixture>& fixtures) {
  std::map<std::pair<int32_t, bool>, std::vector<std::pair<std::string, const Image*>>> groups;
  std::list<Image> stored;  // what rounding writers stored
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(layout_of(dir / f.name), f.layout);
    const std::vector<std::vector<uint16_t>> samples = libtiff_samples(dir / f.name);
    const Image* reference = f.image;
    if (f.shortfall == 0) {
      EXPECT_EQ(first_difference(samples, patterns(*f.image)), "");
    } else {
      ASSERT_EQ(samples.size(), size_t(f.image->height));
      Image& s = stored.emplace_back(*f.image);
      for (size_t i = 0; i < s.values.size(); ++i) {
        s.values[i] = samples[i / size_t(s.width)][i % size_t(s.width)];
        EXPECT_LE(s.values[i], f.image->values[i]) << "sample " << i;
        EXPECT_GE(s.values[i], f.image->values[i] - f.shortfall) << "sample " << i;
      }
      reference = &s;
    }
    groups[{f.image->bits, f.image->is_signed}].push_back({f.name, reference});
  }
  for (const auto& [kind, group] : groups) {
    std::vector<std::string> names;
    for (const auto& [name, image] : group) names.push_back(name);
    for (const Window& w : windows_for(kind.first, kind.second)) {
      SCOPED_TRACE("window " + std::to_string(w.low) + " " + std::to_string(w.high) + (w.invert ? " inverted" : ""));
      ProgramResult r = run_vandrel(dir, names, w);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, progress(names));
      EXPECT_EQ(r.err, "");
      for (const auto& [name, image] : group) {
        const OutputTiff out = read_output(dir / ("o-" + name));
        EXPECT_EQ(out.width, uint32_t(image->width)) << name;
        EXPECT_EQ(first_difference(out.pixels, window_bytes(*image, w)), "") << name;
      }
    }
  }
}

// Two damaged copies of a writer's file: one that ends in the middle of its last strip, one
// whose middle strip has a wrong Adler-32 (its last stored byte changed).
void expect_faults(const TempDir& dir, const std::string& name) {
  const RawTiff file(read_file(dir / name));
  const std::vector<uint32_t> offsets = file.values(273), counts = file.values(279);
  ASSERT_FALSE(offsets.empty());
  ASSERT_EQ(offsets.size(), counts.size());
  const size_t middle_of_last = offsets.back() + counts.back() / 2;
  RawTiff cut = file;
  if (file.directory_end() <= middle_of_last) {
    cut.bytes.resize(middle_of_last);
  } else {
    // libtiff writes the directory after the strips, and a cut would take it along: the first
    // half of the last strip goes to the end of the file instead, and the strip points there.
    const uint32_t end = uint32_t(cut.bytes.size());
    cut.bytes.insert(cut.bytes.end(), file.bytes.begin() + long(offsets.back()),
                     file.bytes.begin() + long(middle_of_last));
    ASSERT_NO_FATAL_FAILURE(cut.set_value(273, offsets.size() - 1, end));
  }
  write_file(dir / ("cut-" + name), cut.bytes);
  expect_refused(dir, "cut-" + name, "unexpected end of file.");

  RawTiff adler = file;
  const size_t strip = offsets.size() / 2;
  adler.bytes.at(offsets[strip] + counts[strip] - 1) ^= 0x01;
  write_file(dir / ("adler-" + name), adler.bytes);
  expect_refused(dir, "adler-" + name, "ZIP data error.");
}

// Through libtiff's own Deflate encoder, under the Compression code given.
bool write_with_libtiff(const std::string& path, const Image& image, bool little, uint16_t compression,
                        uint16_t predictor, uint32_t rows_per_strip) {
  TIFF* tif = TIFFOpen(path.c_str(), little ? "wl" : "wb");
  if (!tif) return false;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(image.width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(image.height));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(image.bits));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_MINISBLACK));
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, uint16_t(image.is_signed ? 2 : 1));
  TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
  if (predictor != 1) TIFFSetField(tif, TIFFTAG_PREDICTOR, predictor);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
  bool ok = true;
  const std::vector<std::vector<uint16_t>> rows = patterns(image);
  for (size_t r = 0; r < rows.size() && ok; ++r) {
    // libtiff takes 16-bit samples in the machine's order and packed bits otherwise.
    Bytes line = pack_row(rows[r], image.bits, 1, std::endian::native == std::endian::little, 1);
    ok = TIFFWriteScanline(tif, line.data(), uint32_t(r), 0) == 1;
  }
  TIFFClose(tif);
  return ok;
}

}  // namespace

TEST(InteropDeflate, TiffcpDepthsByteOrdersStripsAndPredictor) {
  TempDir dir;
  const Image image8 = sample_image(300, 120, 8, false, 8), image12 = sample_image(300, 120, 12, false, 12),
              image16 = sample_image(300, 120, 16, false, 16);
  struct Case {
    const Image* image;
    std::string options, name, layout;
  };
  // libtiff's predictor takes 8 and 16 bits only. Without -r tiffcp keeps the source's 16 rows per
  // strip; -r 1000 leaves the whole image in one strip.
  const std::vector<Case> cases = {
      {&image8, "-B -c zip", "8-be.tif",
       "MM 8 bits, format 1, compression 8, predictor 1, planar 1, fill order 1, rows per strip 16, strips 8"},
      {&image8, "-L -c zip:2 -r 1", "8-le-p-r1.tif",
       "II 8 bits, format 1, compression 8, predictor 2, planar 1, fill order 1, rows per strip 1, strips 120"},
      {&image8, "-B -c zip:2:p9 -r 1000", "8-be-p-whole.tif",
       "MM 8 bits, format 1, compression 8, predictor 2, planar 1, fill order 1, rows per strip 1000, strips 1"},
      {&image12, "-B -c zip -r 7", "12-be-r7.tif",
       "MM 12 bits, format 1, compression 8, predictor 1, planar 1, fill order 1, rows per strip 7, strips 18"},
      {&image12, "-L -c zip:p9 -r 1", "12-le-r1.tif",
       "II 12 bits, format 1, compression 8, predictor 1, planar 1, fill order 1, rows per strip 1, strips 120"},
      {&image12, "-L -c zip -r 1000", "12-le-whole.tif",
       "II 12 bits, format 1, compression 8, predictor 1, planar 1, fill order 1, rows per strip 1000, strips 1"},
      {&image16, "-L -c zip", "16-le.tif",
       "II 16 bits, format 1, compression 8, predictor 1, planar 1, fill order 1, rows per strip 16, strips 8"},
      {&image16, "-B -c zip:2 -r 1", "16-be-p-r1.tif",
       "MM 16 bits, format 1, compression 8, predictor 2, planar 1, fill order 1, rows per strip 1, strips 120"},
      {&image16, "-L -c zip:2 -r 1000", "16-le-p-whole.tif",
       "II 16 bits, format 1, compression 8, predictor 2, planar 1, fill order 1, rows per strip 1000, strips 1"},
      {&image16, "-B -c zip:p9 -r 9", "16-be-r9.tif",
       "MM 16 bits, format 1, compression 8, predictor 1, planar 1, fill order 1, rows per strip 9, strips 14"},
      {&image16, "-L -c zip:2:p9 -r 11", "16-le-p-r11.tif",
       "II 16 bits, format 1, compression 8, predictor 2, planar 1, fill order 1, rows per strip 11, strips 11"},
  };
  for (const Image* image : {&image8, &image12, &image16})
    write_source(dir / ("source" + std::to_string(image->bits) + ".tif"), *image, false);
  std::vector<Fixture> fixtures;
  for (const Case& c : cases) {
    ASSERT_TRUE(tiffcp(c.options, dir / ("source" + std::to_string(c.image->bits) + ".tif"), dir / c.name)) << c.name;
    fixtures.push_back({c.name, c.image, c.layout});
  }
  expect_conversions(dir, fixtures);
  expect_faults(dir, "16-le-p-r11.tif");
  expect_faults(dir, "12-le-whole.tif");
}

TEST(InteropDeflate, LibtiffFillOrder2ReversesTheStreamItself) {
  // libtiff reverses the bits of the compressed bytes under FillOrder 2, while vandrel takes the
  // stored bytes as the stream and reverses the inflated ones: the zlib header of such a file reads
  // as another compression method, so the file is refused rather than misread.
  TempDir dir;
  const Image image = sample_image(40, 12, 16, false, 3);
  write_source(dir / "source.tif", image, true);
  ASSERT_TRUE(tiffcp("-f lsb2msb -c zip -r 5", dir / "source.tif", dir / "lsb.tif"));
  EXPECT_EQ(layout_of(dir / "lsb.tif"),
            "II 16 bits, format 1, compression 8, predictor 1, planar 1, fill order 2, rows per strip 5, strips 3");
  const RawTiff file(read_file(dir / "lsb.tif"));
  EXPECT_EQ(file.bytes.at(file.values(273).at(0)), 0x1E);  // 0x78 reversed
  expect_refused(dir, "lsb.tif", "ZIP data error.");
}

namespace {

// tifffile takes the samples from raw files of the patterns, so that the values live here only.
const char* const tifffile_script = R"(
import sys
import numpy, tifffile
width, height = int(sys.argv[1]), int(sys.argv[2])
def load(name, dtype):
    return numpy.fromfile(name + '.raw', dtype).reshape(height, width)
u8, u16, i16 = load('u8', 'u1'), load('u16', '<u2'), load('i16', '<i2')
z = dict(compression='zlib')
tifffile.imwrite('t8.tif', u8, **z)
tifffile.imwrite('t8-be-p-r1.tif', u8, byteorder='>', predictor=True, rowsperstrip=1, **z)
tifffile.imwrite('t16.tif', u16, **z)
tifffile.imwrite('t16-be-p-r7.tif', u16, byteorder='>', predictor=True, rowsperstrip=7, **z)
tifffile.imwrite('t16-le-p.tif', u16, byteorder='<', predictor=True, rowsperstrip=120, **z)
tifffile.imwrite('t16-be-r1.tif', u16, byteorder='>', rowsperstrip=1, **z)
tifffile.imwrite('i16-le-p-r5.tif', i16, byteorder='<', predictor=True, rowsperstrip=5, **z)
tifffile.imwrite('i16-be-p-whole.tif', i16, byteorder='>', predictor=True, rowsperstrip=120, **z)
tifffile.imwrite('i16-be.tif', i16, byteorder='>', **z)
tifffile.imwrite('i16-le-r13.tif', i16, byteorder='<', rowsperstrip=13, **z)
)";

}  // namespace

TEST(InteropDeflate, TifffileUnsignedAndSigned) {
  TempDir dir;
  if (!executable(python) || run_program({python, "-c", "import numpy, tifffile"}, dir.path).status != 0)
    GTEST_SKIP() << python << " with numpy and tifffile is not installed";
  const Image u8 = sample_image(300, 120, 8, false, 80), u16 = sample_image(300, 120, 16, false, 160),
              i16 = sample_image(300, 120, 16, true, 161);
  write_file(dir / "u8.raw", raw_little(u8));
  write_file(dir / "u16.raw", raw_little(u16));
  write_file(dir / "i16.raw", raw_little(i16));
  ProgramResult written = run_program({python, "-c", tifffile_script, "300", "120"}, dir.path);
  ASSERT_EQ(written.status, 0) << written.err;
  // tifffile cuts strips of about 64 KiB unless told otherwise: 109 rows of 600 bytes.
  const std::vector<Fixture> fixtures = {
      {"t8.tif", &u8,
       "II 8 bits, format 1, compression 8, predictor 1, planar 1, fill order 1, rows per strip 120, strips 1"},
      {"t8-be-p-r1.tif", &u8,
       "MM 8 bits, format 1, compression 8, predictor 2, planar 1, fill order 1, rows per strip 1, strips 120"},
      {"t16.tif", &u16,
       "II 16 bits, format 1, compression 8, predictor 1, planar 1, fill order 1, rows per strip 109, strips 2"},
      {"t16-be-p-r7.tif", &u16,
       "MM 16 bits, format 1, compression 8, predictor 2, planar 1, fill order 1, rows per strip 7, strips 18"},
      {"t16-le-p.tif", &u16,
       "II 16 bits, format 1, compression 8, predictor 2, planar 1, fill order 1, rows per strip 120, strips 1"},
      {"t16-be-r1.tif", &u16,
       "MM 16 bits, format 1, compression 8, predictor 1, planar 1, fill order 1, rows per strip 1, strips 120"},
      {"i16-le-p-r5.tif", &i16,
       "II 16 bits, format 2, compression 8, predictor 2, planar 1, fill order 1, rows per strip 5, strips 24"},
      {"i16-be-p-whole.tif", &i16,
       "MM 16 bits, format 2, compression 8, predictor 2, planar 1, fill order 1, rows per strip 120, strips 1"},
      {"i16-be.tif", &i16,
       "MM 16 bits, format 2, compression 8, predictor 1, planar 1, fill order 1, rows per strip 109, strips 2"},
      {"i16-le-r13.tif", &i16,
       "II 16 bits, format 2, compression 8, predictor 1, planar 1, fill order 1, rows per strip 13, strips 10"},
  };
  expect_conversions(dir, fixtures);
  expect_faults(dir, "t16-be-p-r7.tif");
  expect_faults(dir, "i16-be-p-whole.tif");
}

TEST(InteropDeflate, ImageMagickZip) {
  if (!executable(magick)) GTEST_SKIP() << magick << " (ImageMagick) is not installed";
  TempDir dir;
  const Image image8 = sample_image(300, 120, 8, false, 81), image12 = sample_image(300, 120, 12, false, 121),
              image16 = sample_image(300, 120, 16, false, 161);
  for (const Image* image : {&image8, &image12, &image16})
    write_graymap(dir / ("in" + std::to_string(image->bits) + ".pgm"), *image);
  struct Case {
    const Image* image;
    std::vector<std::string> options;
    std::string name, layout;
  };
  // ImageMagick adds Predictor 2 to Zip at 8 and 16 bits unless told otherwise, and fails at 12
  // bits when asked for it (libtiff's predictor refuses the depth). About half of its 12-bit
  // samples come out 1 or 2 below the graymap's: its 16-bit quantum does not map back exactly.
  const std::vector<Case> cases = {
      {&image8,
       {},
       "m8.tif",
       "II 8 bits, format 1, compression 8, predictor 2, planar 1, fill order 1, rows per strip 120, strips 1"},
      {&image8,
       {"-define", "tiff:predictor=1", "-define", "tiff:endian=msb", "-define", "tiff:rows-per-strip=1"},
       "m8-be-r1.tif",
       "MM 8 bits, format 1, compression 8, predictor 1, planar 1, fill order 1, rows per strip 1, strips 120"},
      {&image12,
       {"-define", "tiff:rows-per-strip=7"},
       "m12-r7.tif",
       "II 12 bits, format 1, compression 8, predictor 1, planar 1, fill order 1, rows per strip 7, strips 18"},
      {&image12,
       {"-define", "tiff:endian=msb"},
       "m12-be.tif",
       "MM 12 bits, format 1, compression 8, predictor 1, planar 1, fill order 1, rows per strip 120, strips 1"},
      {&image16,
       {"-define", "tiff:predictor=2", "-define", "tiff:endian=msb", "-define", "tiff:rows-per-strip=4"},
       "m16-be-p-r4.tif",
       "MM 16 bits, format 1, compression 8, predictor 2, planar 1, fill order 1, rows per strip 4, strips 30"},
      {&image16,
       {"-define", "tiff:predictor=1"},
       "m16.tif",
       "II 16 bits, format 1, compression 8, predictor 1, planar 1, fill order 1, rows per strip 120, strips 1"},
  };
  std::vector<Fixture> fixtures;
  for (const Case& c : cases) {
    const std::string depth = std::to_string(c.image->bits);
    std::vector<std::string> args = {magick, "in" + depth + ".pgm", "-depth", depth, "-compress", "Zip"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(c.name);
    ProgramResult written = run_program(args, dir.path);
    ASSERT_EQ(written.status, 0) << c.name << ": " << written.err;
    fixtures.push_back({c.name, c.image, c.layout, c.image->bits == 12 ? 2 : 0});
  }
  expect_conversions(dir, fixtures);
  expect_faults(dir, "m16-be-p-r4.tif");
  expect_faults(dir, "m12-r7.tif");
}

TEST(InteropDeflate, GdalDeflate) {
  if (!on_path("gdal_translate")) GTEST_SKIP() << "gdal_translate (GDAL) is not installed";
  TempDir dir;
  const Image image8 = sample_image(300, 120, 8, false, 82), image12 = sample_image(300, 120, 12, false, 122),
              image16 = sample_image(300, 120, 16, false, 162), signed16 = sample_image(300, 120, 16, true, 163);
  write_source(dir / "source8.tif", image8, true);
  write_source(dir / "source12.tif", image12, true);
  write_source(dir / "source16.tif", image16, false);
  write_source(dir / "signed16.tif", signed16, true);
  struct Case {
    std::string source;
    const Image* image;
    std::vector<std::string> options;
    std::string name, layout;
  };
  const std::vector<Case> cases = {
      {"source8.tif",
       &image8,
       {"-co", "BLOCKYSIZE=1"},
       "g8-r1.tif",
       "II 8 bits, format 1, compression 8, predictor 1, planar 1, fill order 1, rows per strip 1, strips 120"},
      {"source8.tif",
       &image8,
       {"-co", "PREDICTOR=2", "-co", "ENDIANNESS=BIG", "-co", "BLOCKYSIZE=120"},
       "g8-be-p-whole.tif",
       "MM 8 bits, format 1, compression 8, predictor 2, planar 1, fill order 1, rows per strip 120, strips 1"},
      {"source12.tif",
       &image12,
       {"-co", "NBITS=12", "-co", "BLOCKYSIZE=8"},
       "g12-r8.tif",
       "II 12 bits, format 1, compression 8, predictor 1, planar 1, fill order 1, rows per strip 8, strips 15"},
      {"source16.tif",
       &image16,
       {},
       "g16.tif",
       "II 16 bits, format 1, compression 8, predictor 1, planar 1, fill order 1, rows per strip 13, strips 10"},
      {"source16.tif",
       &image16,
       {"-co", "PREDICTOR=2", "-co", "ENDIANNESS=BIG", "-co", "BLOCKYSIZE=7", "-co", "ZLEVEL=9"},
       "g16-be-p-r7.tif",
       "MM 16 bits, format 1, compression 8, predictor 2, planar 1, fill order 1, rows per strip 7, strips 18"},
      {"signed16.tif",
       &signed16,
       {"-co", "PREDICTOR=2", "-co", "BLOCKYSIZE=32"},
       "gi16-p-r32.tif",
       "II 16 bits, format 2, compression 8, predictor 2, planar 1, fill order 1, rows per strip 32, strips 4"},
  };
  std::vector<Fixture> fixtures;
  for (const Case& c : cases) {
    std::vector<std::string> args = {
        "/bin/sh", "-c", "exec gdal_translate \"$@\"", "gdal_translate", "-q", "-co", "COMPRESS=DEFLATE"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {c.source, c.name});
    ProgramResult written = run_program(args, dir.path);
    ASSERT_EQ(written.status, 0) << c.name << ": " << written.err;
    fixtures.push_back({c.name, c.image, c.layout});
  }
  expect_conversions(dir, fixtures);
  expect_faults(dir, "g16-be-p-r7.tif");
  expect_faults(dir, "g8-r1.tif");
}

TEST(InteropDeflate, OldDeflateCodeConvertsLikeAdobeDeflate) {
  // Three files per layout, to convert alike: libtiff's usual Compression 8; libtiff asked for
  // 32946 (the same streams, with a warning that the code is a legacy one); and the first with its
  // Compression entry patched to 32946.
  TempDir dir;
  const Image image8 = sample_image(300, 120, 8, false, 9), image12 = sample_image(300, 120, 12, false, 13),
              image16 = sample_image(300, 120, 16, false, 17);
  struct Case {
    const Image* image;
    bool little;
    uint16_t predictor;
    uint32_t rows_per_strip;
    std::string name;
  };
  const std::vector<Case> cases = {
      {&image8, false, 2, 120, "8-be-p.tif"},
      {&image12, true, 1, 5, "12-le-r5.tif"},
      {&image16, true, 2, 9, "16-le-p-r9.tif"},
      {&image16, false, 1, 1, "16-be-r1.tif"},
  };
  std::vector<Fixture> fixtures;
  for (const Case& c : cases) {
    const std::string layout = std::string(c.little ? "II " : "MM ") + std::to_string(c.image->bits) +
                               " bits, format 1, compression %, predictor " + std::to_string(c.predictor) +
                               ", planar 1, fill order 1, rows per strip " + std::to_string(c.rows_per_strip) +
                               ", strips " + std::to_string((120 + c.rows_per_strip - 1) / c.rows_per_strip);
    auto with = [&](const char* code) {
      std::string text = layout;
      return text.replace(text.find('%'), 1, code);
    };
    const std::string adobe = "adobe-" + c.name, written = "old-" + c.name, patched = "patched-" + c.name;
    ASSERT_TRUE(
        write_with_libtiff(dir / adobe, *c.image, c.little, COMPRESSION_ADOBE_DEFLATE, c.predictor, c.rows_per_strip));
    ASSERT_TRUE(
        write_with_libtiff(dir / written, *c.image, c.little, COMPRESSION_DEFLATE, c.predictor, c.rows_per_strip));
    RawTiff copy(read_file(dir / adobe));
    ASSERT_EQ(copy.values(259), std::vector<uint32_t>{8});
    ASSERT_NO_FATAL_FAILURE(copy.set_value(259, 0, 32946));
    write_file(dir / patched, copy.bytes);
    fixtures.push_back({adobe, c.image, with("8")});
    fixtures.push_back({written, c.image, with("32946")});
    fixtures.push_back({patched, c.image, with("32946")});
  }
  expect_conversions(dir, fixtures);
  expect_faults(dir, "patched-16-le-p-r9.tif");
}

namespace {

// zlib streams made here: stored blocks cut anywhere, or one fixed-Huffman block whose matches
// are chosen by the test.
uint32_t adler32(const Bytes& data) {
  uint32_t a = 1, b = 0;
  for (uint8_t byte : data) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

void put_adler(Bytes& stream, uint32_t adler) {
  for (int shift : {24, 16, 8, 0}) stream.push_back(uint8_t(adler >> shift));
}

// Stored blocks of at most block bytes; data that ends on a block edge gets an empty final block.
Bytes stored_stream(const Bytes& data, size_t block) {
  Bytes out = {0x78, 0x01};
  for (size_t at = 0;;) {
    const size_t n = std::min(block, data.size() - at);
    const bool final = n < block || data.empty();
    const uint16_t len = uint16_t(n), nlen = uint16_t(~len);
    out.insert(out.end(), {uint8_t(final ? 1 : 0), uint8_t(len), uint8_t(len >> 8), uint8_t(nlen), uint8_t(nlen >> 8)});
    out.insert(out.end(), data.begin() + long(at), data.begin() + long(at + n));
    at += n;
    if (final) break;
  }
  put_adler(out, adler32(data));
  return out;
}

struct BitWriter {
  Bytes out;
  uint32_t acc = 0;
  int count = 0;
  void bits(uint32_t v, int n) {  // low bit first
    for (int i = 0; i < n; ++i) {
      acc |= ((v >> i) & 1u) << count;
      if (++count == 8) {
        out.push_back(uint8_t(acc));
        acc = 0;
        count = 0;
      }
    }
  }
  void code(uint32_t c, int n) {  // Huffman codes go high bit first
    for (int i = n - 1; i >= 0; --i) bits((c >> i) & 1u, 1);
  }
  void symbol(uint32_t s) {
    if (s < 144)
      code(0x30 + s, 8);
    else if (s < 256)
      code(0x190 + s - 144, 9);
    else if (s < 280)
      code(s - 256, 7);
    else
      code(0xC0 + s - 280, 8);
  }
};

// A match of 3 to 10 bytes (no extra length bits) from 1 to 32768 bytes back.
struct Match {
  size_t at;  // where in the data the match stands
  uint32_t length, distance;
};

// One fixed-Huffman block: the data as literals, except where a match stands (and the bytes it
// covers). Matches need not be true: a damaged stream is one of them reaching too far back.
Bytes fixed_stream(const Bytes& data, const std::vector<Match>& matches) {
  BitWriter w;
  w.out = {0x78, 0x01};
  w.bits(1, 1);
  w.bits(1, 2);
  for (size_t at = 0; at < data.size();) {
    const auto m = std::find_if(matches.begin(), matches.end(), [&](const Match& x) { return x.at == at; });
    if (m == matches.end()) {
      w.symbol(data[at++]);
      continue;
    }
    w.symbol(257 + m->length - 3);
    const uint32_t d = m->distance - 1;
    if (d < 4) {
      w.code(d, 5);
    } else {  // each pair of codes above 3 takes one extra bit more than the pair before
      const int extra = int(std::bit_width(d)) - 2;
      w.code(2 * uint32_t(extra) + 2 + ((d >> extra) & 1u), 5);
      w.bits(d & ((1u << extra) - 1), extra);
    }
    at += m->length;
  }
  w.symbol(256);
  if (w.count) w.bits(0, 8 - w.count);
  put_adler(w.out, adler32(data));
  return w.out;
}

// Greedy matches of 3 to 10 bytes from up to 64 bytes back, the longest and of those the
// farthest, so that matches reaching back to the strip's first byte are taken where they can be.
std::vector<Match> true_matches(const Bytes& data) {
  std::vector<Match> matches;
  for (size_t at = 0; at < data.size();) {
    Match best{at, 0, 0};
    for (uint32_t d = 1; d <= 64 && d <= at; ++d) {
      uint32_t n = 0;
      while (n < 10 && at + n < data.size() && data[at + n] == data[at + n - d]) ++n;
      if (n >= best.length) best = {at, n, d};
    }
    if (best.length >= 3) {
      matches.push_back(best);
      at += best.length;
    } else {
      ++at;
    }
  }
  return matches;
}

enum class Encoding { stored, fixed };

// A Deflate file by build_tiff, every strip encoded by encode(strip data, strip index).
template <class Encode>
void write_deflate_tiff(const std::string& path, const ImageSpec& made, Encode encode) {
  TiffSpec tiff = image_tiff(made);
  for (Field& f : tiff.fields)
    if (f.tag == 259) f.values = {8};
  for (size_t s = 0; s < tiff.strips.size(); ++s) tiff.strips[s] = encode(tiff.strips[s], s);
  write_file(path, build_tiff(tiff));
}

// Rows of a short period after a head that changes every second row, so that true matches
// (overlapping ones, and ones from a strip's second row back to its first) abound.
Image periodic_image(int32_t width, int32_t height, int32_t bits) {
  Image image{width, height, bits, false, {}};
  const int32_t top = (1 << bits) - 1;
  for (int32_t r = 0; r < height; ++r)
    for (int32_t c = 0; c < width; ++c)
      image.values.push_back(c < 3 ? (r / 2 * 5 + c * top) % (top + 1) : (c % 3) * top / 2);
  return image;
}

}  // namespace

TEST(InteropDeflate, MadeStripsAtEveryDepthFillOrderAndPredictor) {
  // What no writer makes: Predictor 2 at depths other than 8 and 16, FillOrder 2 (which applies to
  // the inflated bytes), stored blocks of 7 bytes that cross rows, fixed-Huffman blocks with
  // overlapping matches and matches reaching back to the strip's first byte.
  struct Case {
    int32_t bits;
    bool little;
    uint16_t fill_order, predictor;
    uint32_t rows_per_strip;
    Encoding encoding;
  };
  const std::vector<Case> cases = {
      {1, false, 1, 2, 3, Encoding::stored},  {2, true, 2, 2, 0, Encoding::fixed},
      {4, true, 1, 2, 3, Encoding::fixed},    {6, false, 2, 1, 2, Encoding::stored},
      {8, true, 2, 2, 1, Encoding::fixed},    {10, false, 1, 2, 4, Encoding::stored},
      {12, false, 1, 2, 5, Encoding::stored}, {12, true, 2, 2, 0, Encoding::fixed},
      {12, true, 1, 1, 1, Encoding::fixed},   {16, true, 2, 2, 4, Encoding::fixed},
      {16, false, 2, 1, 1, Encoding::stored}, {16, false, 1, 2, 0, Encoding::fixed},
      {16, true, 1, 2, 3, Encoding::stored},  {14, true, 2, 2, 2, Encoding::fixed},
  };
  size_t overlapping = 0, to_first_byte = 0;  // kinds of fixed-Huffman matches written
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, " + (c.little ? "II" : "MM") + ", fill order " +
                 std::to_string(c.fill_order) + ", predictor " + std::to_string(c.predictor) + ", rows per strip " +
                 std::to_string(c.rows_per_strip) + (c.encoding == Encoding::stored ? ", stored" : ", fixed"));
    TempDir dir;
    const Image image = c.encoding == Encoding::fixed ? periodic_image(23, 11, c.bits)
                                                      : sample_image(23, 11, c.bits, false, uint32_t(c.bits));
    ImageSpec made;
    made.width = image.width;
    made.height = image.height;
    made.bits = image.bits;
    made.little = c.little;
    made.fill_order = c.fill_order;
    made.predictor = c.predictor;
    made.rows_per_strip = c.rows_per_strip;
    made.rows = patterns(image);
    size_t matches = 0;
    write_deflate_tiff(dir / "a.tif", made, [&](const Bytes& data, size_t) {
      if (c.encoding == Encoding::stored) return stored_stream(data, 7);
      const std::vector<Match> found = true_matches(data);
      matches += found.size();
      for (const Match& m : found) {
        overlapping += m.length > m.distance;
        to_first_byte += m.distance == m.at;
      }
      return fixed_stream(data, found);
    });
    if (c.encoding == Encoding::fixed) {
      EXPECT_GT(matches, 0u);
    }
    // libtiff checks the streams where it can: it reverses the stored bytes under FillOrder 2 and
    // undoes Predictor 2 only at 8, 16 and 32 bits.
    if (c.fill_order == 1 && (c.predictor == 1 || c.bits % 8 == 0)) {
      EXPECT_EQ(first_difference(libtiff_samples(dir / "a.tif"), patterns(image)), "");
    }
    const Window window = windows_for(c.bits, false)[1];
    ProgramResult r = run_vandrel(dir, {"a.tif"}, window);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, progress({"a.tif"}));
    EXPECT_EQ(first_difference(read_output(dir / "o-a.tif").pixels, window_bytes(image, window)), "");
  }
  EXPECT_GT(overlapping, 0u);
  EXPECT_GT(to_first_byte, 0u);
}

TEST(InteropDeflate, MadeStreamsEndExactlyAndDamageIsFound) {
  // Two strips of three 16-byte rows: a fault in the second strip is found after the rows of the
  // first have been written, and must still leave no output.
  const Image image = sample_image(16, 6, 8, false, 5);
  ImageSpec made;
  made.width = image.width;
  made.height = image.height;
  made.rows_per_strip = 3;
  made.rows = patterns(image);
  using Encoder = Bytes (*)(const Bytes&);
  struct Case {
    const char* what;
    Encoder second_strip;
    const char* message;  // null: converted
  };
  const std::vector<Case> cases = {
      {"stored blocks", [](const Bytes& d) { return stored_stream(d, 10); }, nullptr},
      {"an empty final stored block after the data", [](const Bytes& d) { return stored_stream(d, 48); }, nullptr},
      {"a stream one byte short", [](const Bytes& d) { return stored_stream(Bytes(d.begin(), d.end() - 1), 10); },
       "ZIP too few codes."},
      {"an empty stream", [](const Bytes&) { return stored_stream({}, 10); }, "ZIP too few codes."},
      {"a stream one byte too long",
       [](const Bytes& d) {
         Bytes more = d;
         more.push_back(7);
         return stored_stream(more, 10);
       },
       "ZIP too many codes."},
      {"a stored byte after the Adler-32",
       [](const Bytes& d) {
         Bytes s = stored_stream(d, 10);
         s.push_back(0);
         return s;
       },
       "ZIP too many codes."},
      {"a wrong Adler-32",
       [](const Bytes& d) {
         Bytes s = stored_stream(d, 10);
         s[s.size() - 4] ^= 0x80;
         return s;
       },
       "ZIP data error."},
      {"a header whose check bits fail",
       [](const Bytes& d) {
         Bytes s = stored_stream(d, 10);
         s[1] = 0x02;
         return s;
       },
       "ZIP data error."},
      {"a header of another method",
       [](const Bytes& d) {
         Bytes s = stored_stream(d, 10);
         s[0] = 0x77;  // method 7
         s[1] = 0x09;  // check bits right
         return s;
       },
       "ZIP data error."},
      {"a header asking for a window above 32 KiB",
       [](const Bytes& d) {
         Bytes s = stored_stream(d, 10);
         s[0] = 0x88;  // method 8, window 64 KiB
         s[1] = 0x1C;  // check bits right
         return s;
       },
       "ZIP data error."},
      {"a preset dictionary",
       [](const Bytes& d) {
         Bytes s = stored_stream(d, 10);
         // 0x78BB: the dictionary flag, check bits right; then the dictionary's Adler-32.
         Bytes out = {0x78, 0xBB, 0, 0, 0, 1};
         for (size_t i = 2; i < s.size(); ++i) out.push_back(s[i]);
         return out;
       },
       "ZIP data error."},
      {"a block of type 3",
       [](const Bytes& d) {
         Bytes s = stored_stream(d, 10);
         s[2] |= 0x06;
         return s;
       },
       "ZIP data error."},
      {"a stored block whose length check fails",
       [](const Bytes& d) {
         Bytes s = stored_stream(d, 10);
         s[5] ^= 0x01;
         return s;
       },
       "ZIP data error."},
      {"a fixed-Huffman block", [](const Bytes& d) { return fixed_stream(d, true_matches(d)); }, nullptr},
      {"a match one byte further back than the stream's start",
       [](const Bytes& d) {
         return fixed_stream(d, {{7, 3, 8}});
       },
       "ZIP data error."},
      {"a match as the stream's first symbol",
       [](const Bytes& d) {
         return fixed_stream(d, {{0, 3, 1}});
       },
       "ZIP data error."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_deflate_tiff(dir / "a.tif", made, [&](const Bytes& data, size_t strip) {
      return strip == 0 ? stored_stream(data, 65535) : c.second_strip(data);
    });
    if (c.message) {
      expect_refused(dir, "a.tif", c.message);
      continue;
    }
    EXPECT_EQ(first_difference(libtiff_samples(dir / "a.tif"), patterns(image)), "");
    ProgramResult r = run_vandrel(dir, {"a.tif"}, {0, 255, false});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(first_difference(read_output(dir / "o-a.tif").pixels, window_bytes(image, {0, 255, false})), "");
  }
}
