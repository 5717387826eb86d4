// Deflate sources (Compression 8, and 32946, the code older writers use) as tiffcp, tifffile,
// ImageMagick and GDAL write them, and strips made here where no writer goes: Predictor 2 at the
// depths libtiff refuses it, FillOrder 2, and streams that end early, run on or are damaged. Each
// writer's fixtures are checked with libtiff first (layout and samples), so that a writer that
// changed its ways shows up as such and not as a reader fault; then the built program converts
// them and every output byte is compared with the window applied to the values written.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/raw_tiff.h"
#include "tests/support.h"
#include "tests/writer_tools.h"
#include "tests/zlib_streams.h"

namespace {

using namespace writer_tools;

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

// Two damaged copies of a writer's file: one that ends in the middle of its last strip, one
// whose middle strip has a wrong Adler-32 (its last stored byte changed).
void expect_faults(const TempDir& dir, const std::string& name) {
  expect_cut_short(dir, name);
  RawTiff adler(read_file(dir / name));
  const std::vector<uint64_t> offsets = adler.values(273), counts = adler.values(279);
  ASSERT_FALSE(offsets.empty());
  const size_t strip = offsets.size() / 2;
  adler.bytes.at(offsets[strip] + counts[strip] - 1) ^= 0x01;
  write_file(dir / ("adler-" + name), adler.bytes);
  expect_refused(dir, "adler-" + name, "ZIP data error.");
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
  if (tifffile_python().empty()) GTEST_SKIP() << no_tifffile;
  const Image u8 = sample_image(300, 120, 8, false, 80), u16 = sample_image(300, 120, 16, false, 160),
              i16 = sample_image(300, 120, 16, true, 161);
  ASSERT_NO_FATAL_FAILURE(
      run_tifffile(dir, tifffile_script, {{"u8", &u8}, {"u16", &u16}, {"i16", &i16}}, {"300", "120"}));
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
  if (imagemagick().empty()) GTEST_SKIP() << no_imagemagick;
  TempDir dir;
  const Image image8 = sample_image(300, 120, 8, false, 81), image12 = sample_image(300, 120, 12, false, 121),
              image16 = sample_image(300, 120, 16, false, 161);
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
    std::vector<std::string> options = {"-compress", "Zip"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    const ProgramResult written = run_imagemagick(dir, *c.image, options, c.name);
    ASSERT_EQ(written.status, 0) << c.name << ": " << written.err;
    fixtures.push_back({c.name, c.image, c.layout, c.image->bits == 12 ? 2 : 0});
  }
  expect_conversions(dir, fixtures);
  expect_faults(dir, "m16-be-p-r4.tif");
  expect_faults(dir, "m12-r7.tif");
}

TEST(InteropDeflate, GdalDeflate) {
  if (gdal_translate().empty()) GTEST_SKIP() << no_gdal;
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
       {"BLOCKYSIZE=1"},
       "g8-r1.tif",
       "II 8 bits, format 1, compression 8, predictor 1, planar 1, fill order 1, rows per strip 1, strips 120"},
      {"source8.tif",
       &image8,
       {"PREDICTOR=2", "ENDIANNESS=BIG", "BLOCKYSIZE=120"},
       "g8-be-p-whole.tif",
       "MM 8 bits, format 1, compression 8, predictor 2, planar 1, fill order 1, rows per strip 120, strips 1"},
      {"source12.tif",
       &image12,
       {"NBITS=12", "BLOCKYSIZE=8"},
       "g12-r8.tif",
       "II 12 bits, format 1, compression 8, predictor 1, planar 1, fill order 1, rows per strip 8, strips 15"},
      {"source16.tif",
       &image16,
       {},
       "g16.tif",
       "II 16 bits, format 1, compression 8, predictor 1, planar 1, fill order 1, rows per strip 13, strips 10"},
      {"source16.tif",
       &image16,
       {"PREDICTOR=2", "ENDIANNESS=BIG", "BLOCKYSIZE=7", "ZLEVEL=9"},
       "g16-be-p-r7.tif",
       "MM 16 bits, format 1, compression 8, predictor 2, planar 1, fill order 1, rows per strip 7, strips 18"},
      {"signed16.tif",
       &signed16,
       {"PREDICTOR=2", "BLOCKYSIZE=32"},
       "gi16-p-r32.tif",
       "II 16 bits, format 2, compression 8, predictor 2, planar 1, fill order 1, rows per strip 32, strips 4"},
  };
  std::vector<Fixture> fixtures;
  for (const Case& c : cases) {
    std::vector<std::string> options = {"COMPRESS=DEFLATE"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    const ProgramResult written = run_gdal_translate(dir, options, c.source, c.name);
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
    LibtiffFile file{c.image->bits, c.little, 1, COMPRESSION_ADOBE_DEFLATE, c.predictor, c.rows_per_strip};
    ASSERT_TRUE(write_scanlines(dir / adobe, patterns(*c.image), file));
    file.compression = COMPRESSION_DEFLATE;
    ASSERT_TRUE(write_scanlines(dir / written, patterns(*c.image), file));
    RawTiff copy(read_file(dir / adobe));
    ASSERT_EQ(copy.values(259), std::vector<uint64_t>{8});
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
      const std::vector<DeflateMatch> found = true_matches(data);
      matches += found.size();
      for (const DeflateMatch& m : found) {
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
