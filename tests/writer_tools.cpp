/*
 * Finds external TIFF writers on PATH, drives them and libtiff to make fixture files, and checks
 * the converter's outputs against the reference window in window_reference.h. Tool lookups sit in
 * function-local statics, so each search and probe runs once per process and its result, an empty
 * string when nothing answers, is kept. expect_conversions is the main path: each fixture is read
 * back through a Readback, the fixtures are grouped by bit depth and signedness, and the converter
 * runs once per window from windows_for over each group, with every output's pixels compared to
 * window_bytes. Before each run, run_vandrel checks that Deflate sources read the same two ways by
 * toggling the global zip_careful_only.
 */
#include "tests/writer_tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <map>

#include "reader/source_image.h"
#include "tests/raw_tiff.h"
#include "tests/read_knobs.h"

namespace writer_tools {

namespace {

// The first of the executables called name on PATH that run with arguments in a scratch folder,
// end with status 0 and, when output_start is given, begin their standard output with it.
std::string first_answering(const std::string& name, const std::vector<std::string>& arguments,
                            const std::string& output_start = "") {
  // All candidates are probed in the same scratch folder rather than the test's own.
  TempDir scratch;
  for (const std::string& path : all_on_path(name)) {
    std::vector<std::string> command = {path};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const ProgramResult r = run_program(command, scratch.path, 60);
    // With the default empty output_start, starts_with is always true, so only the exit status
    // decides.
    if (r.status == 0 && r.out.starts_with(output_start)) return path;
  }
  return "";
}

// The stored patterns as raw little-endian bytes (one byte a sample up to 8 bits, two above),
// for a writer in another language to read with numpy.
Bytes raw_little(const Image& image) {
  Bytes raw;
  for (const auto& row : patterns(image))
    for (uint16_t p : row) {
      // Low byte first; at 8 bits or fewer only that byte is kept. A 12-bit pattern 0x1A3 gives
      // the bytes A3 01.
      raw.push_back(uint8_t(p & 0xFF));
      if (image.bits > 8) raw.push_back(uint8_t(p >> 8));
    }
  return raw;
}

// A binary graymap of the stored patterns (two bytes, high first, above 8 bits).
void write_graymap(const std::string& path, const Image& image) {
  // The maxval is 2^bits - 1, for example 4095 at 12 bits; a graymap with maxval above 255 stores
  // two bytes a sample, most significant first, the reverse of raw_little's order.
  const std::string head = "P5\n" + std::to_string(image.width) + " " + std::to_string(image.height) + "\n" +
                           std::to_string((1 << image.bits) - 1) + "\n";
  Bytes pgm(head.begin(), head.end());
  for (const auto& row : patterns(image))
    for (uint16_t p : row) {
      if (image.bits > 8) pgm.push_back(uint8_t(p >> 8));
      pgm.push_back(uint8_t(p & 0xFF));
    }
  write_file(path, pgm);
}

}  // namespace

std::vector<std::string> all_on_path(const std::string& name) {
  std::vector<std::string> found;
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "";
  // The <= lets a trailing colon yield a final empty entry; "/bin:" gives "/bin" and then "". An
  // unset or empty PATH gives one empty entry, so nothing is found.
  for (size_t start = 0; start <= folders.size();) {
    // find returns npos for the last entry; min clamps it to the end of the string.
    const size_t end = std::min(folders.find(':', start), folders.size());
    const std::string folder = folders.substr(start, end - start);
    start = end + 1;
    // An empty entry means the working folder, which run_program leaves for the test's own:
    // such a tool is no fixture writer of the machine's.
    if (folder.empty()) continue;
    // A relative PATH entry is made absolute against the current folder, so the path still works
    // when the program is later run from another folder.
    const std::string candidate = std::filesystem::absolute(folder + "/" + name).string();
    struct stat st {};
    // S_ISREG keeps out directories, which access alone would pass when they carry execute
    // permission.
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      found.push_back(candidate);
  }
  return found;
}

std::string on_path(const std::string& name) {
  const std::vector<std::string> found = all_on_path(name);
  // The first match in PATH order, as a shell would pick it.
  return found.empty() ? "" : found.front();
}

const std::string& tifffile_python() {
  static const std::string path = first_answering("python3", {"-c", "import tifffile, numpy"});
  return path;
}

const std::string& imagemagick() {
  // Another program named convert fails the prefix check even when it exits with 0.
  static const std::string path = first_answering("convert", {"-version"}, "Version: ImageMagick");
  return path;
}

const std::string& gdal_translate() {
  static const std::string path = on_path("gdal_translate");
  return path;
}

bool tiffcp(const std::string& options, const std::string& from, const std::string& to) {
  static const std::string path = on_path("tiffcp");
  if (path.empty()) return false;
  // Paths are single-quoted for the shell, while options go in unquoted so one string can carry
  // several words; the tool's error output is discarded.
  const std::string command = "'" + path + "' " + options + " '" + from + "' '" + to + "' 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

std::string coding_of(TIFF* tif) {
  // Each value starts at 1, which is what remains for the predictor when TIFFGetField finds no
  // such tag.
  uint16_t bits = 1, format = 1, compression = 1, predictor = 1;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetField(tif, TIFFTAG_PREDICTOR, &predictor);
  return std::to_string(bits) + " bits, format " + std::to_string(format) + ", compression " +
         std::to_string(compression) + ", predictor " + std::to_string(predictor);
}

std::string layout_of(const std::string& path) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return "unreadable";
  uint16_t planar = 1, fill = 1;
  uint32_t rows_per_strip = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fill);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  // "MM" and "II" are the TIFF byte-order marks for big- and little-endian files.
  const std::string text = std::string(TIFFIsBigEndian(tif) ? "MM " : "II ") + coding_of(tif) + ", planar " +
                           std::to_string(planar) + ", fill order " + std::to_string(fill) + ", rows per strip " +
                           std::to_string(rows_per_strip) + ", strips " + std::to_string(TIFFNumberOfStrips(tif));
  TIFFClose(tif);
  return text;
}

std::vector<Window> windows_for(int32_t bits, bool is_signed) {
  // The largest unsigned pattern, for example 4095 at 12 bits.
  const int32_t top = (1 << bits) - 1;
  if (is_signed) {
    // Signed kinds get the full range plain, -2048..2047 at 12 bits, plus an inverted inner window
    // of ±1000 above 8 bits or ±100 otherwise.
    const int32_t half = 1 << (bits - 1), inner = bits > 8 ? 1000 : 100;
    return {{-half, half - 1, false}, {-inner, inner, true}};
  }
  // Unsigned kinds get the full range plain plus the inverted middle half; at 12 bits that is
  // 1023..3072.
  return {{0, top, false}, {top / 4, top - top / 4, true}};
}

std::vector<int32_t> telling_values(int32_t bits, bool is_signed, const std::vector<Window>& windows) {
  // At 8 bits, signed gives -128..127 and unsigned gives 0..255.
  const int32_t min = is_signed ? -(1 << (bits - 1)) : 0, max = min + (1 << bits) - 1;
  std::vector<int32_t> values = {min, max, min + 1, max - 1, -1, 0, 1};
  for (const Window& w : windows)
    for (int32_t v : {w.low - 1, w.low, w.low + 1, w.high - 1, w.high, w.high + 1}) values.push_back(v);
  // Drops what the kind cannot hold, such as -1 when unsigned or high + 1 for a full-range window;
  // duplicates stay.
  std::erase_if(values, [&](int32_t v) { return v < min || v > max; });
  return values;
}

Bytes window_bytes(const Image& image, const Window& w, bool as_signed) {
  // Read unsigned, a value is reduced to its stored pattern, so -1 at 12 bits becomes 4095.
  const uint32_t mask = (1u << image.bits) - 1;
  Bytes out;
  for (int32_t v : image.values) out.push_back(window_byte(as_signed ? v : int32_t(uint32_t(v) & mask), w));
  return out;
}

void write_source(const std::string& path, const Image& image, bool little) {
  ImageSpec made;
  made.width = image.width;
  made.height = image.height;
  made.bits = image.bits;
  made.little = little;
  // 16 rows a strip gives several strips once the image is taller than 16 rows.
  made.rows_per_strip = 16;
  made.rows = patterns(image);
  TiffSpec tiff = image_tiff(made);
  // Tag 339 is SampleFormat, and 2 marks signed integers.
  if (image.is_signed) tiff.fields.push_back(short_field(339, {2}));
  write_file(path, build_tiff(tiff));
}

TIFF* open_for_writing(const std::string& path, const LibtiffFile& f, uint32_t width, uint32_t height) {
  TIFF* tif = TIFFOpen(path.c_str(), f.little ? "wl" : "wb");
  if (!tif) return nullptr;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(f.bits));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_MINISBLACK));
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, f.planar);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, f.format);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, f.compression);
  if (f.predictor != 1) TIFFSetField(tif, TIFFTAG_PREDICTOR, f.predictor);
  // Zero asks for a single strip holding the whole image.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, f.rows_per_strip ? f.rows_per_strip : height);
  return tif;
}

bool write_scanlines(const std::string& path, const std::vector<std::vector<uint16_t>>& rows, const LibtiffFile& f) {
  // rows must not be empty: the width comes from the first row.
  TIFF* tif = open_for_writing(path, f, uint32_t(rows[0].size()), uint32_t(rows.size()));
  if (!tif) return false;
  bool ok = true;
  for (size_t r = 0; r < rows.size() && ok; ++r) {
    // libtiff takes 16-bit samples in the machine's order and packed bits otherwise.
    Bytes line = pack_row(rows[r], f.bits, 1, std::endian::native == std::endian::little, 1);
    // TIFFWriteScanline returns 1 on success; the loop stops at the first failure, and the file is
    // closed either way.
    ok = TIFFWriteScanline(tif, line.data(), uint32_t(r), 0) == 1;
  }
  TIFFClose(tif);
  return ok;
}

void run_tifffile(const TempDir& dir, const char* script, const std::vector<std::pair<std::string, const Image*>>& raws,
                  const std::vector<std::string>& arguments) {
  // A fatal assertion here returns from this helper only; the caller sees it through the test's
  // failure state.
  ASSERT_FALSE(tifffile_python().empty()) << no_tifffile;
  // Each image goes into dir as name.raw, for the script to load.
  for (const auto& [name, image] : raws) write_file(dir / (name + ".raw"), raw_little(*image));
  std::vector<std::string> command = {tifffile_python(), "-c", script};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const ProgramResult written = run_program(command, dir.path);
  ASSERT_EQ(written.status, 0) << written.err;
}

ProgramResult run_imagemagick(const TempDir& dir, const Image& image, const std::vector<std::string>& options,
                              const std::string& output) {
  write_graymap(dir / "in.pgm", image);
  // -depth comes after the input, so it sets the bits a sample of the written image.
  std::vector<std::string> command = {imagemagick(), "in.pgm", "-depth", std::to_string(image.bits)};
  command.insert(command.end(), options.begin(), options.end());
  command.push_back(output);
  return run_program(command, dir.path);
}

ProgramResult run_gdal_translate(const TempDir& dir, const std::vector<std::string>& creation_options,
                                 const std::string& from, const std::string& to) {
  std::vector<std::string> command = {gdal_translate(), "-q"};
  // Each creation option gets its own -co.
  for (const std::string& option : creation_options) command.insert(command.end(), {"-co", option});
  command.insert(command.end(), {from, to});
  return run_program(command, dir.path);
}

std::string progress(const std::vector<std::string>& names) {
  std::string lines;
  // The converter's expected standard output: one line per input, in list order, with a trailing
  // space.
  for (const std::string& name : names) lines += name + " -> o-" + name + " \n";
  return lines;
}

namespace {

struct InProcessRead {
  std::string fault;
  std::vector<uint16_t> samples;
  bool operator==(const InProcessRead&) const = default;
};

InProcessRead read_in_process(const std::string& path) {
  try {
    // A SourceFault becomes its message with no samples, so equality compares both the fault and
    // the samples.
    return {"", read_whole_image(path).samples};
  } catch (const SourceFault& fault) {
    return {fault.message, {}};
  }
}

// Images up to this many samples are read twice more in process, so the tests stay quick.
constexpr uint64_t compared_samples_at_most = uint64_t{1} << 22;

// A Deflate source reads the same with strips inflated whole where they can be and with every
// strip inflated incrementally: the same samples, or the same fault.
void expect_deflate_ways_agree(const std::string& path) {
  SourceImage probe;
  try {
    probe_source_image(path.c_str(), probe);
  } catch (const SourceFault&) {
    return;
  }
  // 8 and 32946 are the two TIFF codes for Deflate; unprobeable sources and other codecs are
  // skipped.
  if (!probe.codec || (probe.codec->compression != 8 && probe.codec->compression != 32946)) return;
  // The limit is 2^22 = 4,194,304 samples.
  if (uint64_t(probe.width) * uint64_t(probe.height) > compared_samples_at_most) return;
  const InProcessRead whole_where_possible = read_in_process(path);
  // The global flag forces every strip through incremental inflation for the second read and is
  // cleared straight after.
  zip_careful_only = true;
  const InProcessRead incremental = read_in_process(path);
  zip_careful_only = false;
  // Comparing the faults on their own shows both messages when they differ.
  EXPECT_EQ(whole_where_possible.fault, incremental.fault) << path;
  EXPECT_TRUE(whole_where_possible == incremental) << path;
}

}  // namespace

ProgramResult run_vandrel(const TempDir& dir, const std::vector<std::string>& names, const Window& w) {
  // The check runs on each source before the converter does.
  for (const std::string& name : names) expect_deflate_ways_agree(dir / name);
  std::string list;
  for (const std::string& name : names) list += name + "\n";
  write_file(dir / "list.txt", Bytes(list.begin(), list.end()));
  // Arguments are the list file, low and high; "1" is added only for an inverted window.
  std::vector<std::string> args = {vandrel_binary(), "list.txt", std::to_string(w.low), std::to_string(w.high)};
  if (w.invert) args.push_back("1");
  return run_program(args, dir.path);
}

void expect_refused(const TempDir& dir, const std::string& name, const std::string& message) {
  SCOPED_TRACE(name);
  // The window is irrelevant here, since the source is expected to be refused before any is
  // applied.
  ProgramResult r = run_vandrel(dir, {name}, {0, 255, false});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The error must be exactly "name : message" and a newline.
  EXPECT_EQ(r.err, name + " : " + message + "\n");
  EXPECT_FALSE(file_exists(dir / ("o-" + name)));
  // A refusal must leave neither the output nor any temporary file behind.
  EXPECT_TRUE(temporary_outputs(dir.path).empty());
}

void expect_cut_short(const TempDir& dir, const std::string& name) {
  const RawTiff file(read_file(dir / name));
  // Tiled files use tags 324 and 325 for offsets and byte counts, striped ones 273 and 279.
  const uint16_t offsets_tag = file.entry(324) ? 324 : 273;
  const std::vector<uint64_t> offsets = file.values(offsets_tag), counts = file.values(offsets_tag == 324 ? 325 : 279);
  ASSERT_FALSE(offsets.empty());
  ASSERT_EQ(offsets.size(), counts.size());
  // The block that lies furthest into the file.
  const size_t last = size_t(std::max_element(offsets.begin(), offsets.end()) - offsets.begin());
  // Halfway through that block: with offset 1000 and count 400, middle is 1200.
  const size_t middle = size_t(offsets[last] + counts[last] / 2);
  RawTiff cut = file;
  // When the directory ends before that block, truncating at middle leaves it whole.
  if (file.directory_end() <= offsets[last]) {
    cut.bytes.resize(middle);
  } else {
    // Otherwise the directory follows the data and would be cut, so the block's first half is
    // copied to the file's end and its offset pointed there, leaving the file ending partway
    // through that block.
    const size_t end = cut.bytes.size();
    cut.bytes.insert(cut.bytes.end(), file.bytes.begin() + long(offsets[last]), file.bytes.begin() + long(middle));
    ASSERT_NO_FATAL_FAILURE(cut.set_value(offsets_tag, last, end));
  }
  write_file(dir / ("cut-" + name), cut.bytes);
  expect_refused(dir, "cut-" + name, "unexpected end of file.");
}

void expect_outputs(const TempDir& dir, const std::vector<Source>& sources, const std::vector<Window>& windows) {
  std::vector<std::string> names;
  for (const Source& s : sources) names.push_back(s.name);
  for (const Window& w : windows) {
    SCOPED_TRACE("window " + describe(w));
    ProgramResult r = run_vandrel(dir, names, w);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, progress(names));
    EXPECT_EQ(r.err, "");
    for (const Source& s : sources) {
      const OutputTiff out = read_output(dir / ("o-" + s.name));
      EXPECT_EQ(out.width, uint32_t(s.image->width)) << s.name;
      EXPECT_EQ(out.height, uint32_t(s.image->height)) << s.name;
      // first_difference returns an empty string when every pixel matches.
      EXPECT_EQ(first_difference(out.pixels, window_bytes(*s.image, w, s.as_signed)), "") << s.name;
    }
  }
}

Image expect_read_back(const TempDir& dir, const Fixture& f, const Readback& readback) {
  SCOPED_TRACE(f.name);
  EXPECT_EQ(readback.layout(dir / f.name), f.layout);
  const std::vector<std::vector<uint16_t>> samples = readback.samples(dir / f.name);
  // With no shortfall, the read-back must equal the written patterns exactly.
  if (f.shortfall == 0) {
    EXPECT_EQ(first_difference(samples, patterns(*f.image)), "");
    return *f.image;
  }
  Image stored = *f.image;
  // A wrong row count is reported, and the written image is returned unchanged.
  if (samples.size() != size_t(stored.height)) {
    ADD_FAILURE() << samples.size() << " rows where " << stored.height << " were written";
    return stored;
  }
  // Otherwise each sample may fall up to shortfall below what was written, never above it; with
  // shortfall 3, a written 100 may read 97 to 100. The stored values replace the image's values,
  // so outputs are checked against what the file holds.
  for (size_t i = 0; i < stored.values.size(); ++i) {
    stored.values[i] = samples[i / size_t(stored.width)][i % size_t(stored.width)];
    EXPECT_LE(stored.values[i], f.image->values[i]) << "sample " << i;
    EXPECT_GE(stored.values[i], f.image->values[i] - f.shortfall) << "sample " << i;
  }
  return stored;
}

void expect_conversions(const TempDir& dir, const std::vector<Fixture>& fixtures, const Readback& readback) {
  std::map<std::pair<int32_t, bool>, std::vector<Source>> groups;
  // A list keeps each element's address fixed as more are added, and the Sources hold pointers
  // into it.
  std::list<Image> stored;  // what libtiff read back, which the outputs must follow
  for (const Fixture& f : fixtures)
    groups[{f.image->bits, f.image->is_signed}].push_back(
        {f.name, &stored.emplace_back(expect_read_back(dir, f, readback))});
  for (const auto& [kind, group] : groups) expect_outputs(dir, group, windows_for(kind.first, kind.second));
}

}  // namespace writer_tools
