#pragma once
// Test support: TIFF files built byte by byte, a temporary folder, running the built program,
// and reading outputs back with libtiff.

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sources/source_stream.h"

using Bytes = std::vector<uint8_t>;

// One directory entry. SHORT and LONG take numbers, every other type takes raw bytes.
// count defaults to the number of values (or raw bytes); value_field replaces the 4 bytes of
// the value field when set (to point at an offset of the test's choosing).
struct Field {
  uint16_t tag = 0;
  uint16_t type = 3;
  std::vector<uint32_t> values;
  Bytes raw;
  std::optional<uint32_t> count;
  std::optional<uint64_t> value_field;
};

Field short_field(uint16_t tag, std::vector<uint32_t> values);
Field long_field(uint16_t tag, std::vector<uint32_t> values);
Field ascii_field(uint16_t tag, const std::string& text_with_nul);

struct TiffSpec {
  bool little = true;
  bool big = false;           // BigTIFF: 8-byte offsets and counts, 20-byte entries
  std::vector<Field> fields;  // written in this order, unsorted if the test wishes
  std::vector<Bytes> strips;  // stored after the header
  bool strip_fields = true;   // append the tables of the strips (LONG; LONG8 in BigTIFF)
  bool tiles = false;         // the strips are tiles: TileOffsets and TileByteCounts instead
};

Bytes build_tiff(const TiffSpec& tiff);

// A well-formed image of the accepted subset, from its samples.
struct ImageSpec {
  int32_t width = 1;
  int32_t height = 1;
  int32_t bits = 8;
  uint16_t fill_order = 1;
  uint16_t predictor = 1;
  uint16_t photometric = 1;
  uint32_t rows_per_strip = 0;  // 0: no RowsPerStrip field (one strip)
  bool little = true;
  std::optional<std::string> description;   // stored with its NUL
  std::vector<std::vector<uint16_t>> rows;  // height rows of width samples
};

// An 8-bit image whose samples all hold value.
ImageSpec uniform_image(int32_t width, int32_t height, uint16_t value);

// Packs one row as stored: differenced when predictor is 2, bits high first, 16-bit samples in
// the file's byte order, then the bits of each byte reversed under FillOrder 2.
Bytes pack_row(const std::vector<uint16_t>& row, int32_t bits, uint16_t fill_order, bool little, uint16_t predictor);

// The fields and the uncompressed strips of an image.
TiffSpec image_tiff(const ImageSpec& image);
std::vector<Bytes> image_strips(const ImageSpec& image);

// The uncompressed tiles of an image, left to right and top to bottom, each tile_length rows of
// tile_width samples, the padding beyond the image zero.
std::vector<Bytes> image_tiles(const ImageSpec& image, uint32_t tile_width, uint32_t tile_length);

// The same image in tiles: its fields with TileWidth and TileLength, the tiles as its pieces.
TiffSpec tiled_image_tiff(const ImageSpec& image, uint32_t tile_width, uint32_t tile_length);

void write_file(const std::string& path, const Bytes& bytes);
// The temporary outputs (".vandrel-XXXXXX") anywhere below folder.
std::vector<std::string> temporary_outputs(const std::string& folder);
Bytes read_file(const std::string& path);
bool file_exists(const std::string& path);

struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

struct ProgramResult {
  int status = -1;  // exit status 0 to 255, or -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
  long max_rss_kib = 0;  // peak resident memory of the child
  bool timed_out = false;
};

// Runs the program with its arguments in directory; standard input is empty.
ProgramResult run_program(const std::vector<std::string>& argv, const std::string& directory,
                          double timeout_seconds = 60, const std::string& shell_prefix = "");

std::string vandrel_binary();

// Starts vandrel on list.txt in dir (window 0 to 255), its standard output in .progress and its
// standard error in .errors, with every signal of `defaults` at its default action and every
// signal of `ignored` ignored, as a shell or nohup would leave them; no core files.
pid_t start_vandrel(const TempDir& dir, const std::vector<int>& defaults, const std::vector<int>& ignored);

// Waits until a temporary output exists, that is while an output is being written: up to 30 s,
// for a sanitizer build started beside other tests on a loaded machine.
bool wait_for_temporary(const TempDir& dir);

// Sets VANDREL_THREADS for the programs run while it lives (nullopt: unset), then restores it.
struct ThreadsVariable {
  std::optional<std::string> before;
  explicit ThreadsVariable(const std::optional<std::string>& value);
  ~ThreadsVariable();
  ThreadsVariable(const ThreadsVariable&) = delete;
  ThreadsVariable& operator=(const ThreadsVariable&) = delete;
};

// An output image read back with libtiff.
struct OutputTiff {
  bool opened = false;
  uint32_t width = 0, height = 0, rows_per_strip = 0, strips = 0;
  uint16_t bits = 0, compression = 0, photometric = 0, samples = 0, planar = 0;
  bool little = false;
  std::optional<std::string> description, artist;
  Bytes pixels;  // every strip in order
  std::vector<uint64_t> strip_bytes;
};

OutputTiff read_output(const std::string& path);

// An output's height, its pixels left unread (they would grow this process, whose memory a child
// forked from it counts as its own); 0 when it cannot be opened.
uint32_t output_height(const std::string& path);

// A source read whole through the reader's bands, the way the driver reads it.
struct WholeImage {
  int32_t width = 0, height = 0, bits_per_sample = 0;
  bool signed_samples = false;
  std::unique_ptr<char[]> description;
  std::vector<uint16_t> samples;  // row after row
  std::vector<std::vector<uint16_t>> rows() const;
};

// Faults are thrown as SourceFault. With workers, bands are decoded ahead.
WholeImage read_whole_image(const std::string& path, int32_t workers = 0);

// Samples of a source decoded by libtiff itself, one 16-bit value per sample.
std::vector<std::vector<uint16_t>> libtiff_samples(const std::string& path);

// "" when equal, else where the two first differ and their values there: for images too large
// to print whole.
template <class T>
std::string first_difference(const std::vector<T>& got, const std::vector<T>& expected) {
  if (got.size() != expected.size())
    return std::to_string(got.size()) + " values where " + std::to_string(expected.size()) + " were expected";
  const auto [at_got, at_expected] = std::mismatch(got.begin(), got.end(), expected.begin());
  if (at_got == got.end()) return "";
  return "value " + std::to_string(at_got - got.begin()) + " is " + std::to_string(+*at_got) + ", expected " +
         std::to_string(+*at_expected);
}

std::string first_difference(const std::vector<std::vector<uint16_t>>& got,
                             const std::vector<std::vector<uint16_t>>& expected);
