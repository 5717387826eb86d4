// The built vandrel-window as a user runs it: windows of files written by other tools against
// numpy, its faults against vandrel's own lines, its options, the pipeline into vandrel and the
// plot.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support.h"
#include "tests/window_reference.h"
#include "tests/writer_tools.h"

using namespace writer_tools;

namespace {

ProgramResult window(const TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), VANDREL_WINDOW_BINARY);
  return run_program(args, dir.path);
}

void write_list(const TempDir& dir, const std::vector<std::string>& names, const std::string& list = "list.txt") {
  std::string text;
  for (const std::string& name : names) text += name + "\n";
  write_file(dir / list, Bytes(text.begin(), text.end()));
}

// Values spread over part of the depth's range, with a few far outliers at both ends and, when
// padding is given, a tenth and more of that value, as CT slices carry around the body.
Image spread_image(int32_t width, int32_t height, int32_t bits, bool is_signed, uint32_t seed,
                   std::optional<int32_t> padding = std::nullopt) {
  Image image{width, height, bits, is_signed, {}};
  const int32_t lowest = is_signed ? -(1 << (bits - 1)) : 0,
                highest = is_signed ? (1 << (bits - 1)) - 1 : (1 << bits) - 1;
  const int64_t span = int64_t{highest} - lowest;
  uint32_t state = seed * 2654435761u + 1;
  for (int32_t i = 0; i < width * height; ++i) {
    state = state * 1664525u + 1013904223u;
    const uint32_t r = state >> 8;
    int32_t v = static_cast<int32_t>(lowest + span / 4 + int64_t(r % uint32_t(span / 2 + 1)));
    if (r % 97 == 0) v = lowest + int32_t(r % 7);
    if (r % 89 == 0) v = highest - int32_t(r % 5);
    if (padding && r % 5 == 0) v = *padding;
    image.values.push_back(v);
  }
  return image;
}

// The values as little-endian 32-bit integers, for numpy.
void write_values(const TempDir& dir, const std::string& name, const Image& image) {
  Bytes bytes;
  for (const int32_t v : image.values)
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(uint8_t(uint32_t(v) >> shift));
  write_file(dir / (name + ".values"), bytes);
}

// The window by the rule, from numpy's sort of the values: the pooled one over every file, then
// one line per file. Arguments: LOW% HIGH% IGNORED (comma-separated) then VALUES:NODATA each.
const char* const numpy_reference = R"(
import sys
from fractions import Fraction
import numpy
lo, hi = Fraction(sys.argv[1]), Fraction(sys.argv[2])
ignored = [int(v) for v in sys.argv[3].split(',') if v]
def window(a):
    a = numpy.sort(a)
    n = len(a)
    return '%d %d' % (a[int(n * lo / 100)], a[n - 1 - int(n * (100 - hi) / 100)])
parts = []
for item in sys.argv[4:]:
    name, nodata = item.split(":")
    a = numpy.fromfile(name, '<i4')
    parts.append(a[~numpy.isin(a, ignored + ([int(nodata)] if nodata else []))])
print(window(numpy.concatenate(parts)))
for a in parts:
    print(window(a))
)";

struct Counted {
  std::string file;               // the TIFF file in the list
  std::string values;             // its values, for numpy
  std::optional<int32_t> nodata;  // left out by numpy too
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// numpy's pooled window and each file's.
std::vector<std::string> numpy_windows(const TempDir& dir, const std::vector<Counted>& files, const std::string& low_p,
                                       const std::string& high_p, const std::string& ignored) {
  std::vector<std::string> command = {tifffile_python(), "-c", numpy_reference, low_p, high_p, ignored};
  for (const Counted& f : files) command.push_back(f.values + ".values:" + (f.nodata ? std::to_string(*f.nodata) : ""));
  const ProgramResult r = run_program(command, dir.path);
  EXPECT_EQ(r.status, 0) << r.err;
  return lines_of(r.out);
}

// tifffile writes the 8- and 16-bit files from the patterns, so that the values live here only.
const char* const tifffile_script = R"(
import sys
import numpy, tifffile
w, h = int(sys.argv[1]), int(sys.argv[2])
def load(name, dtype):
    return numpy.fromfile(name + '.raw', dtype).reshape(h, w)
tifffile.imwrite('u8.tif', load('u8', 'u1'))
tifffile.imwrite('i8.tif', load('i8', 'i1'))
tifffile.imwrite('i16-be.tif', load('i16', '<i2'), byteorder='>')
tifffile.imwrite('u16-deflate.tif', load('u16', '<u2'), compression='zlib', rowsperstrip=8)
tifffile.imwrite('i16-tiles.tif', load('ct', '<i2'), tile=(16, 16))
)";

}  // namespace

class WindowAgainstNumpy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (tifffile_python().empty()) GTEST_SKIP() << no_tifffile;
    if (imagemagick().empty()) GTEST_SKIP() << no_imagemagick;
    if (gdal_translate().empty()) GTEST_SKIP() << no_gdal;
    u8 = spread_image(40, 24, 8, false, 1);
    i8 = spread_image(40, 24, 8, true, 2);
    u16 = spread_image(40, 24, 16, false, 3);
    i16 = spread_image(40, 24, 16, true, 4);
    ct = spread_image(40, 24, 16, true, 5, -2000);  // padding, stored as GDAL's nodata below
    u12 = spread_image(40, 24, 12, false, 6);
    m16 = spread_image(40, 24, 16, true, 7, -1024);
    ASSERT_NO_FATAL_FAILURE(run_tifffile(
        dir, tifffile_script, {{"u8", &u8}, {"i8", &i8}, {"i16", &i16}, {"u16", &u16}, {"ct", &ct}}, {"40", "24"}));
    ASSERT_EQ(run_imagemagick(dir, u12, {"-compress", "LZW"}, "u12-lzw.tif").status, 0);
    // ImageMagick may store a 12-bit value a little below the one it was given: numpy counts what
    // it stored, as libtiff reads it.
    u12 = expect_read_back(dir,
                           {"u12-lzw.tif", &u12,
                            "II 12 bits, format 1, compression 5, predictor 1, planar 1, fill order 1, rows per strip "
                            "24, strips 1",
                            16});
    ASSERT_EQ(
        run_imagemagick(dir, m16, {"-define", "quantum:format=signed", "-define", "tiff:endian=msb"}, "m16-be.tif")
            .status,
        0);
    const ProgramResult gdal =
        run_program({gdal_translate(), "-q", "-a_nodata", "-2000", "-co", "TILED=YES", "-co", "BLOCKXSIZE=16", "-co",
                     "BLOCKYSIZE=16", "-co", "COMPRESS=DEFLATE", "i16-tiles.tif", "gdal-nodata.tif"},
                    dir.path);
    ASSERT_EQ(gdal.status, 0) << gdal.err;
    for (const auto& [name, image] : std::vector<std::pair<std::string, const Image*>>{
             {"u8", &u8}, {"i8", &i8}, {"i16", &i16}, {"u16", &u16}, {"ct", &ct}, {"u12", &u12}, {"m16", &m16}})
      write_values(dir, name, *image);
  }

  // The fixtures are what they stand for, as libtiff reads their directories.
  void expect_layouts() {
    const std::vector<std::pair<std::string, std::string>> layouts = {
        {"m16-be.tif", "MM 16 bits, format 2"},
        {"i16-be.tif", "MM 16 bits, format 2"},
        {"u16-deflate.tif", "16 bits, format 1, compression 8"},
        {"gdal-nodata.tif", "16 bits, format 2, compression 8"},
        {"i8.tif", "8 bits, format 2"}};
    for (const auto& [file, facts] : layouts)
      EXPECT_NE(layout_of(dir / file).find(facts), std::string::npos) << file << ": " << layout_of(dir / file);
  }

  TempDir dir;
  Image u8, i8, u16, i16, ct, u12, m16;
};

// Every writer's files in one list, the several kinds of one depth and sign pooled: the window
// and each file's own match numpy's sort, with the default percentiles and others, values left
// out, the GDAL_NODATA value left out or kept.
TEST_F(WindowAgainstNumpy, PooledAndPerImageWindows) {
  expect_layouts();
  const std::vector<Counted> signed16 = {{"i16-be.tif", "i16", {}},
                                         {"m16-be.tif", "m16", {}},
                                         {"gdal-nodata.tif", "ct", -2000},
                                         {"i16-tiles.tif", "ct", {}}};
  const std::vector<Counted> unsigned_files = {
      {"u8.tif", "u8", {}}, {"u12-lzw.tif", "u12", {}}, {"u16-deflate.tif", "u16", {}}};
  const std::vector<Counted> signed8 = {{"i8.tif", "i8", {}}};
  struct Case {
    const std::vector<Counted>* files;
    std::vector<std::string> options;
    std::string low_p, high_p, ignored;
  };
  const std::vector<Case> cases = {
      {&signed16, {}, "0.175", "99.825", ""},
      {&signed16, {"-p", "2", "98", "-i", "-1024"}, "2", "98", "-1024"},
      {&signed16, {"-p", "0", "100", "-i", "-1024", "-i", "32767"}, "0", "100", "-1024,32767"},
      {&unsigned_files, {}, "0.175", "99.825", ""},
      {&unsigned_files, {"-p", "10", "90.5"}, "10", "90.5", ""},
      {&signed8, {"-p", "0.01", "99.99"}, "0.01", "99.99", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    for (const Counted& f : *c.files) names.push_back(f.file);
    write_list(dir, names);
    const std::vector<std::string> expected = numpy_windows(dir, *c.files, c.low_p, c.high_p, c.ignored);
    ASSERT_EQ(expected.size(), c.files->size() + 1);
    std::vector<std::string> args = c.options;
    args.push_back("list.txt");
    const ProgramResult pooled = window(dir, args);
    EXPECT_EQ(pooled.status, 0) << pooled.err;
    EXPECT_EQ(pooled.out, expected[0] + "\n") << names[0] << " ... " << pooled.err;
    args.insert(args.begin(), "--per-image");
    const ProgramResult per_image = window(dir, args);
    std::string lines;
    for (std::size_t i = 0; i < names.size(); ++i) lines += names[i] + " " + expected[i + 1] + "\n";
    EXPECT_EQ(per_image.out, lines) << per_image.err;
    EXPECT_NE(per_image.err.find("pooled window " + expected[0]), std::string::npos) << per_image.err;
  }
}

TEST_F(WindowAgainstNumpy, NodataKeptOnRequest) {
  write_list(dir, {"gdal-nodata.tif"});
  const std::vector<std::string> kept = numpy_windows(dir, {{"gdal-nodata.tif", "ct", {}}}, "0", "100", "");
  const ProgramResult r = window(dir, {"--keep-nodata", "-p", "0", "100", "list.txt"});
  EXPECT_EQ(r.out, kept.at(0) + "\n");
  // The padding holds a fifth of the samples: the summary names it and the option that leaves it out.
  EXPECT_NE(r.err.find("value -2000 holds"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("-i -2000 leaves it out"), std::string::npos) << r.err;
  const ProgramResult left_out = window(dir, {"list.txt"});
  EXPECT_EQ(left_out.err.find("value -2000 holds"), std::string::npos) << left_out.err;
}

namespace {

ProgramResult vandrel(const TempDir& dir, const std::vector<std::string>& args) {
  std::vector<std::string> command = {vandrel_binary()};
  command.insert(command.end(), args.begin(), args.end());
  return run_program(command, dir.path);
}

ImageSpec ramp(int32_t width, int32_t height, int32_t bits) {
  ImageSpec image;
  image.width = width;
  image.height = height;
  image.bits = bits;
  image.rows_per_strip = 3;
  for (int32_t r = 0; r < height; ++r) {
    std::vector<uint16_t> row;
    for (int32_t c = 0; c < width; ++c) row.push_back(uint16_t((r * width + c) % (1 << bits)));
    image.rows.push_back(row);
  }
  return image;
}

void write_image(const TempDir& dir, const std::string& name, const ImageSpec& image,
                 const std::vector<Field>& extra = {}) {
  TiffSpec tiff = image_tiff(image);
  tiff.fields.insert(tiff.fields.end(), extra.begin(), extra.end());
  write_file(dir / name, build_tiff(tiff));
}

std::string source_dir() { return VANDREL_SOURCE_DIR; }

}  // namespace

// Every file of the fuzz corpus (inputs that once crashed, hung or misbehaved), and a few more
// damaged ones, after a good file: where vandrel refuses a file, vandrel-window prints the very
// same line and nothing else, with status 1; where vandrel converts it, it is counted.
TEST(WindowCommand, FaultLinesAreVandrels) {
  TempDir dir;
  write_image(dir, "good.tif", ramp(16, 9, 8));
  std::vector<std::string> damaged = {"missing.tif", "text.tif", "cut.tif", "float.tif"};
  write_file(dir / "text.tif", Bytes{'n', 'o', 't', ' ', 'T', 'I', 'F', 'F'});
  Bytes whole = build_tiff(image_tiff(ramp(16, 9, 8)));
  write_file(dir / "cut.tif", Bytes(whole.begin(), whole.begin() + 40));
  write_image(dir, "float.tif", ramp(16, 9, 16), {short_field(339, {3})});
  for (const auto& entry : std::filesystem::directory_iterator(source_dir() + "/fuzz/corpus")) {
    if (entry.path().extension() != ".tif") continue;
    std::filesystem::copy_file(entry.path(), dir / entry.path().filename().string());
    damaged.push_back(entry.path().filename().string());
  }
  for (const std::string& name : damaged) {
    write_list(dir, {"good.tif", name});
    const ProgramResult converted = vandrel(dir, {"list.txt", "0", "255"});
    const ProgramResult counted = window(dir, {"list.txt"});
    if (converted.status == 0) {
      EXPECT_EQ(counted.status, 0) << name << ": " << counted.err;
      continue;
    }
    EXPECT_EQ(converted.status, 1) << name;
    EXPECT_EQ(counted.status, 1) << name;
    EXPECT_EQ(counted.err, converted.err) << name;
    EXPECT_EQ(counted.out, "") << name;
  }
}

// A GDAL_NODATA field is never a reason to refuse a file, as vandrel never reads it: one that
// cannot be read, or is no integer, leaves nothing out.
TEST(WindowCommand, NodataFieldsAsWritten) {
  TempDir dir;
  const ImageSpec image = ramp(10, 10, 8);  // 0 to 99, once each
  Field beyond_end = ascii_field(42113, "12345678\0");
  beyond_end.value_field = 1u << 20;
  struct Case {
    const char* what;
    std::vector<Field> fields;
    std::string window;  // -p 0 100
    std::string left_out;
  };
  const std::vector<Case> cases = {
      {"the lowest value", {ascii_field(42113, std::string("0\0", 2))}, "1 99", "1 left out"},
      {"with decimals and blanks", {ascii_field(42113, std::string(" 99.000\0", 8))}, "0 98", "1 left out"},
      {"a fraction", {ascii_field(42113, std::string("0.5\0", 4))}, "0 99", "0 left out"},
      {"nan", {ascii_field(42113, std::string("nan\0", 4))}, "0 99", "0 left out"},
      {"as SHORT, not ASCII", {short_field(42113, {0})}, "0 99", "0 left out"},
      {"beyond the end of the file", {beyond_end}, "0 99", "0 left out"},
  };
  for (const Case& c : cases) {
    write_image(dir, "a.tif", image, c.fields);
    write_list(dir, {"a.tif"});
    const ProgramResult r = window(dir, {"-p", "0", "100", "list.txt"});
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, c.window + "\n") << c.what;
    EXPECT_NE(r.err.find(c.left_out), std::string::npos) << c.what << ": " << r.err;
    EXPECT_EQ(vandrel(dir, {"list.txt", "0", "255"}).status, 0) << c.what;
  }
}

// The window goes straight into vandrel: every output is the image through that window.
TEST(WindowCommand, PipelineIntoVandrel) {
  TempDir dir;
  const ImageSpec a = ramp(40, 30, 12), b = ramp(20, 50, 12);
  write_image(dir, "a.tif", a);
  write_image(dir, "b.tif", b);
  write_list(dir, {"a.tif", "b.tif"});
  for (const bool invert : {false, true}) {
    const std::string flag = invert ? " --invert" : "";
    const ProgramResult piped = run_program(
        {"/bin/sh", "-c", "\"$0\" list.txt $(\"$1\"" + flag + " list.txt)", vandrel_binary(), VANDREL_WINDOW_BINARY},
        dir.path);
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, progress({"a.tif", "b.tif"}));
    const ProgramResult w = window(dir, {"list.txt"});
    int32_t low = 0, high = 0;
    ASSERT_EQ(std::sscanf(w.out.c_str(), "%d %d", &low, &high), 2) << w.out;
    EXPECT_LT(low, high);
    for (const auto& [name, image] : {std::pair{"a.tif", &a}, std::pair{"b.tif", &b}}) {
      Bytes expected;
      for (const auto& row : image->rows)
        for (const uint16_t s : row) expected.push_back(window_byte(s, {low, high, invert}));
      EXPECT_EQ(read_output(dir / (std::string("o-") + name)).pixels, expected) << name << flag;
    }
  }
}

// What the plot shows: valid XML, the window and the summary written on it, and an image that a
// renderer draws with more than one colour.
TEST(WindowCommand, PlotIsAValidPicture) {
  const std::string xmllint = on_path("xmllint"), rsvg = on_path("rsvg-convert");
  if (xmllint.empty() || rsvg.empty() || imagemagick().empty())
    GTEST_SKIP() << "xmllint, rsvg-convert or ImageMagick missing";
  TempDir dir;
  write_image(dir, "a.tif", ramp(64, 64, 16));
  write_list(dir, {"a.tif"});
  const ProgramResult r = window(dir, {"--plot", "plot.svg", "-p", "1", "99", "list.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  const ProgramResult valid = run_program({xmllint, "--noout", "plot.svg"}, dir.path);
  EXPECT_EQ(valid.status, 0) << valid.err;
  const Bytes svg = read_file(dir / "plot.svg");
  const std::string text(svg.begin(), svg.end());
  const std::string window_line = r.out.substr(0, r.out.size() - 1);
  EXPECT_NE(text.find("LOW " + window_line.substr(0, window_line.find(' '))), std::string::npos);
  EXPECT_NE(text.find("window " + window_line + " (percentiles 1 and 99)"), std::string::npos);
  EXPECT_EQ(text.find("href"), std::string::npos) << "nothing outside the file";
  ASSERT_EQ(run_program({rsvg, "-o", "plot.png", "plot.svg"}, dir.path).status, 0);
  const ProgramResult colours =
      run_program({imagemagick(), "plot.png", "-colorspace", "gray", "-format", "%[min] %[max]", "info:"}, dir.path);
  double darkest = 0, lightest = 0;
  ASSERT_EQ(std::sscanf(colours.out.c_str(), "%lf %lf", &darkest, &lightest), 2) << colours.out;
  EXPECT_LT(darkest, lightest);
  const ProgramResult unwritable = window(dir, {"--plot", "no/such/folder/plot.svg", "list.txt"});
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_EQ(unwritable.out, "");
  EXPECT_NE(unwritable.err.find("cannot write no/such/folder/plot.svg"), std::string::npos) << unwritable.err;
}

// Every bad command line: the problem and the usage line on standard error, status 2, nothing
// read. --help and --version succeed.
TEST(WindowCommand, BadCommandLines) {
  TempDir dir;
  write_image(dir, "a.tif", ramp(8, 8, 8));
  write_list(dir, {"a.tif"});
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"list.txt", "other.txt"},
      {"-p", "1", "list.txt"},
      {"-p", "x", "99", "list.txt"},
      {"-p", "1", "99x", "list.txt"},
      {"-p", "-1", "99", "list.txt"},
      {"-p", "0", "100.5", "list.txt"},
      {"-p", "50", "50", "list.txt"},
      {"-p", "60", "40", "list.txt"},
      {"-p", "1e-3", "99", "list.txt"},
      {"-i", "list.txt"},
      {"-i", "65536", "list.txt"},
      {"-i", "-32769", "list.txt"},
      {"-i", "1.5", "list.txt"},
      {"-i"},
      {"--plot"},
      {"--frobnicate", "list.txt"},
      {"-x", "list.txt"},
  };
  for (const auto& args : bad) {
    std::string shown;
    for (const std::string& a : args) shown += a + " ";
    const ProgramResult r = window(dir, args);
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_EQ(r.out, "") << shown;
    const std::vector<std::string> lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 2u) << shown << r.err;
    EXPECT_EQ(lines[0].rfind("vandrel-window: ", 0), 0u) << shown;
    EXPECT_EQ(lines[1].rfind("usage: vandrel-window ", 0), 0u) << shown;
  }
  const ProgramResult help = window(dir, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: vandrel-window ", 0), 0u);
  const ProgramResult version = window(dir, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("vandrel-window ", 0), 0u);
  // "--" ends the options: a list named like one.
  write_list(dir, {"a.tif"}, "-p");
  EXPECT_EQ(window(dir, {"--", "-p"}).status, 0);
}

// Faults of the run that are no source's: one line, status 1, nothing on standard output.
TEST(WindowCommand, NothingToCount) {
  TempDir dir;
  write_image(dir, "a.tif", ramp(4, 1, 8));  // 0 1 2 3
  std::filesystem::create_directory(dir / "folder");
  write_list(dir, {});
  write_list(dir, {"a.tif"}, "one.txt");
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"missing.txt"}, "vandrel-window: cannot open missing.txt\n"},
      {{"folder"}, "vandrel-window: cannot open folder\n"},
      {{"list.txt"}, "vandrel-window: no samples counted: the list names no image\n"},
      {{"-i", "0", "-i", "1", "-i", "2", "-i", "3", "one.txt"},
       "vandrel-window: no samples counted: every sample of the list is left out\n"},
  };
  for (const Case& c : cases) {
    const ProgramResult r = window(dir, c.args);
    EXPECT_EQ(r.status, 1) << c.line;
    EXPECT_EQ(r.err, c.line);
    EXPECT_EQ(r.out, "");
  }
  const ThreadsVariable bad("0");
  const ProgramResult threads = window(dir, {"one.txt"});
  EXPECT_EQ(threads.status, 1);
  EXPECT_EQ(threads.err, "VANDREL_THREADS must be a whole number from 1 to 64.\n");
}

// The summary on standard error: counts, range, window, saturated shares; a window of a single
// value said as such; with --per-image, an image with nothing counted gets dashes.
TEST(WindowCommand, SummaryLines) {
  TempDir dir;
  write_image(dir, "flat.tif", uniform_image(10, 10, 7));
  write_image(dir, "ramp.tif", ramp(10, 10, 8));
  write_list(dir, {"flat.tif"});
  const ProgramResult flat = window(dir, {"--invert", "list.txt"});
  EXPECT_EQ(flat.out, "7 7 1\n");
  EXPECT_EQ(flat.err,
            "vandrel-window: 1 image, 100 samples counted, 0 left out\n"
            "vandrel-window: counted values from 7 to 7\n"
            "vandrel-window: window 7 7 (percentiles 0.175 and 99.825, inverted)\n"
            "vandrel-window: to 0: 100.00% of the counted samples, to 255: 0%\n"
            "vandrel-window: the window is the single value 7: below it 255, at it 0, above it 0\n"
            "vandrel-window: value 7 holds 100.00% of the counted samples (padding or nodata?); -i 7 leaves it out\n");
  write_list(dir, {"flat.tif", "ramp.tif"});
  const ProgramResult per_image = window(dir, {"--per-image", "-i", "7", "-p", "5", "95", "list.txt"});
  EXPECT_EQ(per_image.status, 0);
  EXPECT_EQ(per_image.out, "flat.tif - -\nramp.tif 4 95\n");
  EXPECT_NE(per_image.err.find("2 images, 99 samples counted, 101 left out"), std::string::npos) << per_image.err;
}

// Bands decoded ahead by workers are counted like bands decoded in turn: an image of several
// units gives the same window and summary on one thread and on three.
TEST(WindowCommand, SameCountsWithWorkers) {
  TempDir dir;
  ImageSpec image = ramp(1024, 300, 16);
  image.rows_per_strip = 16;
  image.rows[299][1023] = 65535;  // the last band holds the maximum
  write_image(dir, "a.tif", image);
  write_list(dir, {"a.tif"});
  std::vector<ProgramResult> runs;
  for (const char* threads : {"1", "3"}) {
    const ThreadsVariable chosen(threads);
    runs.push_back(window(dir, {"-p", "0.01", "100", "list.txt"}));
  }
  EXPECT_EQ(runs[0].status, 0);
  EXPECT_EQ(runs[0].out, "6 65535\n");  // 5 samples of each value up to 45054: 30 below 6
  EXPECT_EQ(runs[1].out, runs[0].out);
  EXPECT_EQ(runs[1].err, runs[0].err);
}
