// Sources as other programs write them: signed samples from tifffile, ImageMagick and libtiff,
// separate planes from tiffcp and libtiff, a last strip stored whole by libtiff. Each fixture's
// directory is checked first, so that a writer that changed its ways shows up as such and not as
// a reader fault; then the built program converts it and every output byte is compared.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/lzw_encoder.h"
#include "tests/packbits_encoder.h"
#include "tests/support.h"
#include "tests/writer_tools.h"

namespace {

using namespace writer_tools;

// An image by its signed values, row by row. The first row holds the values where a window or a
// wrong reading shows (the ends of the range side by side, the window edges, zero), the others
// noise over the whole range, so that differences wrap under Predictor 2.
Image sample_image(int32_t width, int32_t height, int32_t bits, uint32_t seed) {
  Image image{width, height, bits, true, {}};
  const int32_t min = -(1 << (bits - 1)), max = (1 << (bits - 1)) - 1;
  std::vector<int32_t> edges;
  for (int32_t v : {min, max, min + 1, -1001, -1000, -999, -129, -128, -127, -101, -100, -99,     -2,  -1, 0,
                    1,   2,   99,      100,   101,   126,  127,  128,  999,  1000, 1001, max - 1, max, min})
    if (v >= min && v <= max) edges.push_back(v);
  for (int32_t r = 0; r < height; ++r)
    for (int32_t c = 0; c < width; ++c) {
      seed = seed * 1664525u + 1013904223u;
      const bool edge = r == 0 && size_t(c) < edges.size();
      image.values.push_back(edge ? edges[size_t(c)] : int32_t(seed >> (32 - bits)) + min);
    }
  return image;
}

// Windows across zero, the whole 8- and 16-bit ranges, a falling one, an empty one (NaN at its
// low end) and one whose width wraps.
const std::vector<Window> signed_windows = {
    {-1000, 1000, false},   {-1000, 1000, true}, {-128, 127, false},
    {-32768, 32767, false}, {0, 100, false},     {0, 100, true},
    {32767, -32768, false}, {0, 0, false},       {-2147483647 - 1, 2147483647, false}};

std::vector<uint64_t> strip_byte_counts(const std::string& path) {
  std::vector<uint64_t> counts;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return counts;
  uint64_t* table = nullptr;
  if (TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &table)) counts.assign(table, table + TIFFNumberOfStrips(tif));
  TIFFClose(tif);
  return counts;
}

// tifffile takes the samples from raw files of the patterns, so that the values live here only.
const char* const tifffile_script = R"(
import sys
import numpy, tifffile
width, height = int(sys.argv[1]), int(sys.argv[2])
for name, dtype in (('i8', 'i1'), ('i16', '<i2')):
    a = numpy.fromfile(name + '.raw', dtype).reshape(height, width)
    tifffile.imwrite(name + '-le.tif', a, byteorder='<')
    tifffile.imwrite(name + '-be.tif', a, byteorder='>')
    tifffile.imwrite(name + '-strips.tif', a, byteorder='>', rowsperstrip=4)
    tifffile.imwrite(name.replace('i', 'u') + '.tif', a.view(dtype.replace('i', 'u')))
tifffile.imwrite('f16.tif', numpy.fromfile('i16.raw', '<i2').reshape(height, width).astype(numpy.float16))
)";

// Writes i8-*.tif and i16-*.tif from image8 and image16 (of one size), u8.tif and u16.tif of
// their patterns as unsigned samples, and f16.tif from image16's values as half floats.
void write_with_tifffile(const TempDir& dir, const Image& image8, const Image& image16) {
  run_tifffile(dir, tifffile_script, {{"i8", &image8}, {"i16", &image16}},
               {std::to_string(image16.width), std::to_string(image16.height)});
}

}  // namespace

TEST(InteropWriters, SignedSamplesFromTifffile) {
  TempDir dir;
  if (tifffile_python().empty()) GTEST_SKIP() << no_tifffile;
  const Image image8 = sample_image(32, 9, 8, 8), image16 = sample_image(32, 9, 16, 16);
  ASSERT_NO_FATAL_FAILURE(write_with_tifffile(dir, image8, image16));
  // tifffile writes Predictor 2 only with Deflate (LZW and PackBits need its codec package), so
  // tiffcp adds the predictor, the other compressions and separate planes (8 bits only: tiffcp
  // splits the planes of no other depth) to its files.
  struct Copy {
    std::string from, options, to;
  };
  const std::vector<Copy> copies = {{"i8-be.tif", "-B -c lzw:2", "i8-lzw2.tif"},
                                    {"i8-le.tif", "-L -p separate -c lzw:2 -r 2", "i8-separate.tif"},
                                    {"i16-le.tif", "-L -c lzw:2 -r 4", "i16-lzw2.tif"},
                                    {"i16-le.tif", "-B -c lzw:2", "i16-be-lzw2.tif"},
                                    {"i16-be.tif", "-B -c packbits -r 2", "i16-packbits.tif"}};
  for (const Copy& c : copies) ASSERT_TRUE(tiffcp(c.options, dir / c.from, dir / c.to)) << c.to;
  struct Case {
    std::string name;
    const Image* image;
    bool as_signed;
    std::string layout;
  };
  // One run converts them all, in this order: the depth and the signedness change from one image
  // to the next.
  const std::vector<Case> cases = {
      {"i8-le.tif", &image8, true,
       "II 8 bits, format 2, compression 1, predictor 1, planar 1, fill order 1, rows per strip 9, strips 1"},
      {"i16-le.tif", &image16, true,
       "II 16 bits, format 2, compression 1, predictor 1, planar 1, fill order 1, rows per strip 9, strips 1"},
      {"i8-be.tif", &image8, true,
       "MM 8 bits, format 2, compression 1, predictor 1, planar 1, fill order 1, rows per strip 9, strips 1"},
      {"u16.tif", &image16, false,
       "II 16 bits, format 1, compression 1, predictor 1, planar 1, fill order 1, rows per strip 9, strips 1"},
      {"i16-be.tif", &image16, true,
       "MM 16 bits, format 2, compression 1, predictor 1, planar 1, fill order 1, rows per strip 9, strips 1"},
      {"i8-strips.tif", &image8, true,
       "MM 8 bits, format 2, compression 1, predictor 1, planar 1, fill order 1, rows per strip 4, strips 3"},
      {"u8.tif", &image8, false,
       "II 8 bits, format 1, compression 1, predictor 1, planar 1, fill order 1, rows per strip 9, strips 1"},
      {"i16-strips.tif", &image16, true,
       "MM 16 bits, format 2, compression 1, predictor 1, planar 1, fill order 1, rows per strip 4, strips 3"},
      {"i8-lzw2.tif", &image8, true,
       "MM 8 bits, format 2, compression 5, predictor 2, planar 1, fill order 1, rows per strip 9, strips 1"},
      {"i16-lzw2.tif", &image16, true,
       "II 16 bits, format 2, compression 5, predictor 2, planar 1, fill order 1, rows per strip 4, strips 3"},
      {"i8-separate.tif", &image8, true,
       "II 8 bits, format 2, compression 5, predictor 2, planar 2, fill order 1, rows per strip 2, strips 5"},
      {"i16-be-lzw2.tif", &image16, true,
       "MM 16 bits, format 2, compression 5, predictor 2, planar 1, fill order 1, rows per strip 9, strips 1"},
      {"i16-packbits.tif", &image16, true,
       "MM 16 bits, format 2, compression 32773, predictor 1, planar 1, fill order 1, rows per strip 2, strips 5"},
  };
  std::vector<Source> sources;
  for (const Case& c : cases) {
    expect_read_back(dir, {c.name, c.image, c.layout});
    sources.push_back({c.name, c.image, c.as_signed});
  }
  expect_outputs(dir, sources, signed_windows);
}

TEST(InteropWriters, SignedSamplesFromImageMagick) {
  if (imagemagick().empty()) GTEST_SKIP() << no_imagemagick;
  TempDir dir;
  // A graymap of the patterns gives a TIFF of the signed values.
  const Image image8 = sample_image(32, 9, 8, 80), image16 = sample_image(32, 9, 16, 160);
  struct Case {
    std::string name;
    const Image* image;
    std::vector<std::string> options;
    std::string layout;
  };
  const std::vector<std::string> big = {"-define", "tiff:endian=msb"},
                                 lzw2 = {"-compress", "lzw", "-define", "tiff:predictor=2"};
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Case> cases = {
      {"m8-le.tif",
       &image8,
       {},
       "II 8 bits, format 2, compression 1, predictor 1, planar 1, fill order 1, rows per strip 9, strips 1"},
      {"m8-be-lzw2.tif", &image8, join(big, lzw2),
       "MM 8 bits, format 2, compression 5, predictor 2, planar 1, fill order 1, rows per strip 9, strips 1"},
      {"m8-packbits.tif",
       &image8,
       {"-compress", "rle"},
       "II 8 bits, format 2, compression 32773, predictor 1, planar 1, fill order 1, rows per strip 9, strips 1"},
      {"m16-le.tif",
       &image16,
       {},
       "II 16 bits, format 2, compression 1, predictor 1, planar 1, fill order 1, rows per strip 9, strips 1"},
      {"m16-be.tif", &image16, big,
       "MM 16 bits, format 2, compression 1, predictor 1, planar 1, fill order 1, rows per strip 9, strips 1"},
      {"m16-lzw2.tif", &image16, lzw2,
       "II 16 bits, format 2, compression 5, predictor 2, planar 1, fill order 1, rows per strip 9, strips 1"},
      {"m16-be-lzw2.tif", &image16, join(join(big, lzw2), {"-define", "tiff:rows-per-strip=4"}),
       "MM 16 bits, format 2, compression 5, predictor 2, planar 1, fill order 1, rows per strip 4, strips 3"},
      {"m16-packbits.tif",
       &image16,
       {"-compress", "rle"},
       "II 16 bits, format 2, compression 32773, predictor 1, planar 1, fill order 1, rows per strip 9, strips 1"},
  };
  std::vector<Source> sources;
  for (const Case& c : cases) {
    const ProgramResult written =
        run_imagemagick(dir, *c.image, join({"-define", "quantum:format=signed"}, c.options), c.name);
    ASSERT_EQ(written.status, 0) << c.name << ": " << written.err;
    expect_read_back(dir, {c.name, c.image, c.layout});
    sources.push_back({c.name, c.image});
  }
  expect_outputs(dir, sources, signed_windows);
}

TEST(InteropWriters, FloatSamplesFromTifffileEndTheRun) {
  TempDir dir;
  if (tifffile_python().empty()) GTEST_SKIP() << no_tifffile;
  const Image image8 = sample_image(32, 9, 8, 8), image16 = sample_image(32, 9, 16, 16);
  ASSERT_NO_FATAL_FAILURE(write_with_tifffile(dir, image8, image16));
  // Half floats: 16 bits, so that the sample format alone refuses the file.
  ASSERT_EQ(layout_of(dir / "f16.tif"),
            "II 16 bits, format 3, compression 1, predictor 1, planar 1, fill order 1, rows per strip 9, strips 1");
  const Window window{-1000, 1000, false};
  ProgramResult r = run_vandrel(dir, {"i16-le.tif", "f16.tif", "i8-le.tif"}, window);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, progress({"i16-le.tif"}));
  EXPECT_EQ(r.err, "f16.tif : bad sample format.\n");
  EXPECT_EQ(read_output(dir / "o-i16-le.tif").pixels, window_bytes(image16, window, true));
  EXPECT_FALSE(file_exists(dir / "o-f16.tif"));
  EXPECT_FALSE(file_exists(dir / "o-i8-le.tif"));
  EXPECT_TRUE(temporary_outputs(dir.path).empty());
}

namespace {

enum class LastStrip { own_rows, whole_strip, whole_strip_and_a_byte, own_rows_and_a_byte, whole_strip_less_a_byte };

const char* describe(LastStrip last) {
  switch (last) {
    case LastStrip::own_rows:
      return "its own rows";
    case LastStrip::whole_strip:
      return "a whole strip";
    case LastStrip::whole_strip_and_a_byte:
      return "a whole strip and a byte";
    case LastStrip::own_rows_and_a_byte:
      return "its own rows and a byte";
    case LastStrip::whole_strip_less_a_byte:
      return "a whole strip less a byte";
  }
  return "";
}

uint64_t last_strip_bytes(LastStrip last, uint64_t own, uint64_t whole) {
  switch (last) {
    case LastStrip::own_rows:
      return own;
    case LastStrip::whole_strip:
      return whole;
    case LastStrip::whole_strip_and_a_byte:
      return whole + 1;
    case LastStrip::own_rows_and_a_byte:
      return own + 1;
    case LastStrip::whole_strip_less_a_byte:
      return whole - 1;
  }
  return own;
}

// Strips made here and stored as they are with TIFFWriteRawStrip, for what libtiff's encoders do
// not make: a last strip longer than its rows, Predictor 2 at 12 bits. Compressed strips are
// encoded after the predictor and the padding.
bool write_raw_strips(const std::string& path, const std::vector<std::vector<uint16_t>>& rows, const LibtiffFile& f,
                      LastStrip last) {
  const uint32_t height = uint32_t(rows.size()), per_strip = f.rows_per_strip ? f.rows_per_strip : height;
  TIFF* tif = open_for_writing(path, f, uint32_t(rows[0].size()), height);
  if (!tif) return false;
  bool ok = true;
  for (uint32_t first = 0, strip = 0; first < height && ok; first += per_strip, ++strip) {
    Bytes data;
    size_t row_bytes = 0;
    for (uint32_t r = first; r < height && r < first + per_strip; ++r) {
      Bytes row = pack_row(rows[r], f.bits, 1, f.little, f.predictor);
      row_bytes = row.size();
      data.insert(data.end(), row.begin(), row.end());
    }
    if (first + per_strip >= height) {
      // Padding bytes that differ from their neighbours, should a reader take them for samples.
      const uint64_t size = last_strip_bytes(last, data.size(), per_strip * row_bytes);
      for (size_t i = data.size(); i < size; ++i) data.push_back(uint8_t(0xA5 ^ i));
    }
    if (f.compression == 5) data = lzw_encode(data).bytes;
    if (f.compression == 32773) data = packbits_literals(data, row_bytes);
    ok = TIFFWriteRawStrip(tif, strip, data.data(), tmsize_t(data.size())) == tmsize_t(data.size());
  }
  TIFFClose(tif);
  return ok;
}

}  // namespace

TEST(InteropWriters, SampleFormatValuesFromLibtiff) {
  struct Case {
    LibtiffFile file;
    bool raw;          // strips made by write_raw_strips
    const char* line;  // the refusal, or null when converted
    int32_t width = 40, height = 7;
  };
  const std::vector<Case> cases = {
      // Unsigned and undefined samples keep their patterns' values.
      {{16, true, 1}, false, nullptr},
      {{16, false, 4}, false, nullptr},
      {{8, true, 4}, false, nullptr},
      // Signed at 4, 8, 12 and 16 bits; with libtiff's predictor, with separate planes, and with a
      // predictor at 12 bits, where the differences wrap at 4096 before bit 11 becomes the sign.
      {{16, false, 2, 5, 2, 3}, false, nullptr},
      {{8, true, 2, 5, 2}, false, nullptr},
      {{12, false, 2}, false, nullptr},
      {{12, true, 2, 5, 2, 4}, true, nullptr},
      {{16, false, 2, 5, 2, 3, 2}, false, nullptr},
      {{4, false, 2}, false, nullptr},
      // Large enough for its samples to be mapped from the file rather than assembled.
      {{16, true, 2}, false, nullptr, 1024, 520},
      // Floating-point and complex samples.
      {{16, true, 3}, false, "a.tif : bad sample format.\n"},
      {{8, false, 3}, false, "a.tif : bad sample format.\n"},
      {{16, false, 5}, false, "a.tif : bad sample format.\n"},
      {{16, true, 6}, false, "a.tif : bad sample format.\n"},
  };
  for (const Case& c : cases) {
    const LibtiffFile& f = c.file;
    SCOPED_TRACE(std::to_string(f.bits) + " bits, format " + std::to_string(f.format) + ", predictor " +
                 std::to_string(f.predictor) + ", planar " + std::to_string(f.planar) + (f.little ? ", II" : ", MM"));
    TempDir dir;
    const Image image = sample_image(c.width, c.height, f.bits, uint32_t(f.bits * 10 + f.format));
    ASSERT_TRUE(c.raw ? write_raw_strips(dir / "a.tif", patterns(image), f, LastStrip::own_rows)
                      : write_scanlines(dir / "a.tif", patterns(image), f));
    const std::string layout = layout_of(dir / "a.tif");
    ASSERT_TRUE(layout.starts_with(std::string(f.little ? "II " : "MM ") + std::to_string(f.bits) + " bits, format " +
                                   std::to_string(f.format) + ", compression " + std::to_string(f.compression) +
                                   ", predictor " + std::to_string(f.predictor) + ", planar " +
                                   std::to_string(f.planar) + ","))
        << layout;
    if (c.line) {
      ProgramResult r = run_vandrel(dir, {"a.tif"}, {0, 255, false});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.line);
      EXPECT_FALSE(file_exists(dir / "o-a.tif"));
      continue;
    }
    const int32_t half = 1 << (f.bits - 1);
    expect_outputs(dir, {{"a.tif", &image, f.format == 2}}, {{-half, half - 1, false}, {-100, 100, true}});
  }
}

TEST(InteropWriters, SeparatePlanesFromTiffcpAndLibtiff) {
  // tiffcp splits the planes of 8-bit images only; other depths are written separate by libtiff
  // and then copied by tiffcp, which keeps the planes separate.
  struct Case {
    int32_t bits;
    std::string options;  // tiffcp's, or empty for the file libtiff wrote
    std::string layout;
  };
  const std::vector<Case> cases = {
      {8, "-p separate",
       "II 8 bits, format 1, compression 1, predictor 1, planar 2, fill order 1, rows per strip 5, strips 7"},
      {8, "-B -p separate -r 3",
       "MM 8 bits, format 1, compression 1, predictor 1, planar 2, fill order 1, rows per strip 3, strips 11"},
      {8, "-p separate -c packbits",
       "II 8 bits, format 1, compression 32773, predictor 1, planar 2, fill order 1, rows per strip 5, strips 7"},
      {8, "-B -p separate -c lzw:2",
       "MM 8 bits, format 1, compression 5, predictor 2, planar 2, fill order 1, rows per strip 5, strips 7"},
      {16, "", "II 16 bits, format 1, compression 1, predictor 1, planar 2, fill order 1, rows per strip 5, strips 7"},
      {16, "-B -r 4",
       "MM 16 bits, format 1, compression 1, predictor 1, planar 2, fill order 1, rows per strip 4, strips 9"},
      {16, "-L -c lzw:2",
       "II 16 bits, format 1, compression 5, predictor 2, planar 2, fill order 1, rows per strip 5, strips 7"},
      {16, "-B -c packbits",
       "MM 16 bits, format 1, compression 32773, predictor 1, planar 2, fill order 1, rows per strip 5, strips 7"},
      {12, "-B",
       "MM 12 bits, format 1, compression 1, predictor 1, planar 2, fill order 1, rows per strip 5, strips 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, tiffcp " + c.options);
    TempDir dir;
    const Image image = sample_image(37, 33, c.bits, uint32_t(c.bits));
    ImageSpec stored;
    stored.width = image.width;
    stored.height = image.height;
    stored.bits = c.bits;
    stored.rows_per_strip = 5;
    stored.rows = patterns(image);
    write_file(dir / "contiguous.tif", build_tiff(image_tiff(stored)));
    if (c.bits == 8) {
      ASSERT_TRUE(tiffcp(c.options, dir / "contiguous.tif", dir / "separate.tif"));
    } else {
      LibtiffFile file;
      file.bits = c.bits;
      file.rows_per_strip = 5;
      file.planar = 2;
      ASSERT_TRUE(write_scanlines(dir / (c.options.empty() ? "separate.tif" : "libtiff.tif"), stored.rows, file));
      if (!c.options.empty()) {
        ASSERT_TRUE(tiffcp(c.options, dir / "libtiff.tif", dir / "separate.tif"));
      }
    }
    EXPECT_EQ(layout_of(dir / "separate.tif"), c.layout);
    const Window window{0, (1 << c.bits) - 1, false};
    ProgramResult r = run_vandrel(dir, {"contiguous.tif", "separate.tif"}, window);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, progress({"contiguous.tif", "separate.tif"}));
    EXPECT_EQ(r.err, "");
    const Bytes contiguous = read_output(dir / "o-contiguous.tif").pixels;
    EXPECT_EQ(first_difference(contiguous, window_bytes(image, window, false)), "");
    EXPECT_EQ(first_difference(read_output(dir / "o-separate.tif").pixels, contiguous), "");
  }
}

TEST(InteropWriters, WholeLastStripFromLibtiff) {
  struct Case {
    int32_t bits;
    bool little;
    int32_t width, height;
    uint32_t rows_per_strip;
    LastStrip last;
    const char* line = nullptr;  // the refusal, or null when converted like the file libtiff stored
    uint16_t compression = 1;
  };
  const char* const too_many = "padded.tif : too many codes.\n";
  const std::vector<Case> cases = {
      {8, true, 514, 515, 15, LastStrip::whole_strip},
      {8, false, 500, 500, 16, LastStrip::whole_strip},
      {12, false, 514, 515, 15, LastStrip::whole_strip},
      {16, true, 514, 515, 15, LastStrip::whole_strip},
      {16, false, 514, 515, 15, LastStrip::whole_strip},
      {16, true, 500, 500, 16, LastStrip::whole_strip},
      {16, false, 500, 500, 16, LastStrip::whole_strip},
      // Large enough for little-endian 16-bit strips that hold exactly their rows to be mapped
      // from the file as the rows: the padding must neither stop that nor be mapped with them.
      {16, true, 1024, 1025, 16, LastStrip::whole_strip},
      // The only strip, with fewer rows than RowsPerStrip.
      {16, true, 40, 10, 16, LastStrip::whole_strip},
      {16, true, 514, 515, 15, LastStrip::own_rows},
      // Any other length is still too long.
      {8, true, 514, 515, 15, LastStrip::whole_strip_and_a_byte, too_many},
      {16, true, 500, 500, 16, LastStrip::whole_strip_and_a_byte, too_many},
      {16, true, 1024, 1025, 16, LastStrip::whole_strip_and_a_byte, too_many},
      {16, false, 514, 515, 15, LastStrip::whole_strip_and_a_byte, too_many},
      {16, true, 514, 515, 15, LastStrip::own_rows_and_a_byte, too_many},
      {8, false, 500, 500, 16, LastStrip::whole_strip_less_a_byte, too_many},
      // Compressed strips decode to exactly their rows.
      {16, true, 514, 515, 15, LastStrip::whole_strip, "padded.tif : LZW missing end of codes.\n", 5},
      {8, false, 500, 500, 16, LastStrip::whole_strip, "padded.tif : MPB too many codes.\n", 32773},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, " + (c.little ? "II " : "MM ") + std::to_string(c.width) + " x " +
                 std::to_string(c.height) + ", " + std::to_string(c.rows_per_strip) + " rows per strip, compression " +
                 std::to_string(c.compression) + ", last strip holds " + describe(c.last));
    TempDir dir;
    const Image image = sample_image(c.width, c.height, c.bits, uint32_t(c.width + c.bits));
    const LibtiffFile file{c.bits, c.little, 1, c.compression, 1, c.rows_per_strip};
    ASSERT_TRUE(write_scanlines(dir / "stored.tif", patterns(image), file));
    ASSERT_TRUE(write_raw_strips(dir / "padded.tif", patterns(image), file, c.last));
    const uint64_t row_bytes = (uint64_t(c.width) * uint64_t(c.bits) + 7) / 8;
    const uint64_t own = row_bytes * (uint64_t(c.height - 1) % c.rows_per_strip + 1),
                   whole = row_bytes * c.rows_per_strip;
    const std::vector<uint64_t> stored = strip_byte_counts(dir / "stored.tif"),
                                padded = strip_byte_counts(dir / "padded.tif");
    ASSERT_EQ(stored.size(), (uint64_t(c.height) + c.rows_per_strip - 1) / c.rows_per_strip);
    ASSERT_EQ(padded.size(), stored.size());
    if (c.compression == 1) {
      EXPECT_EQ(stored.back(), own);
      EXPECT_EQ(padded.back(), last_strip_bytes(c.last, own, whole));
      EXPECT_TRUE(std::equal(stored.begin(), stored.end() - 1, padded.begin()));
    }
    // libtiff reads the padded file as the samples, padding ignored.
    EXPECT_EQ(first_difference(libtiff_samples(dir / "padded.tif"), patterns(image)), "");
    const Window window{0, (1 << c.bits) - 1, false};
    ProgramResult r = run_vandrel(dir, {"stored.tif", "padded.tif"}, window);
    const Bytes expected = window_bytes(image, window, false);
    EXPECT_EQ(first_difference(read_output(dir / "o-stored.tif").pixels, expected), "");
    if (c.line) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, progress({"stored.tif"}));
      EXPECT_EQ(r.err, c.line);
      EXPECT_FALSE(file_exists(dir / "o-padded.tif"));
    } else {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, progress({"stored.tif", "padded.tif"}));
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(first_difference(read_output(dir / "o-padded.tif").pixels, expected), "");
    }
  }
}
