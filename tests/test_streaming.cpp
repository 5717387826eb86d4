// What converting band by band could break, on the built program: a source fault found after
// rows were written, output failures while the source is still being read, and memory that
// must not grow with the image.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "reader/band_pipeline.h"
#include "reader/source_image.h"
#include "sources/lzw_source.h"
#include "sources/zip_source.h"
#include "tests/support.h"
#include "tests/writer_tools.h"

namespace {

#ifdef VANDREL_SANITIZED
constexpr bool memory_measurable = false;  // shadow memory counts as resident
#else
constexpr bool memory_measurable = true;
#endif

ProgramResult vandrel(const TempDir& dir, const std::string& list, const std::string& prefix = "") {
  write_file(dir / "list.txt", Bytes(list.begin(), list.end()));
  return run_program({vandrel_binary(), "list.txt", "0", "255"}, dir.path, 120, prefix);
}

// An 8-bit image of width x height in strips of rows_per_strip rows, its samples a pattern.
TiffSpec pattern_tiff(int32_t width, int32_t height, uint32_t rows_per_strip) {
  ImageSpec image = uniform_image(width, height, 0);
  image.rows_per_strip = rows_per_strip;
  for (int32_t r = 0; r < height; ++r)
    for (int32_t c = 0; c < width; ++c) image.rows[size_t(r)][size_t(c)] = uint16_t((r * 7 + c) % 251);
  return image_tiff(image);
}

// Writes a 16-bit little-endian image straight to path, its strips after the directory, without
// holding it in memory: the test process stays small, and a child's peak memory counts the
// memory of the process it was forked from.
void write_large_16_bit(const std::string& path, int32_t width, int32_t height, uint32_t rows_per_strip,
                        bool all_zero = false) {
  TiffSpec tiff;
  tiff.fields = {long_field(256, {uint32_t(width)}), long_field(257, {uint32_t(height)}), short_field(258, {16}),
                 short_field(262, {1}), long_field(278, {rows_per_strip})};
  tiff.strip_fields = false;
  std::vector<uint32_t> offsets, counts;
  for (int32_t first = 0; first < height; first += int32_t(rows_per_strip))
    counts.push_back(uint32_t(std::min(int32_t(rows_per_strip), height - first)) * uint32_t(width) * 2);
  offsets.assign(counts.size(), 0);
  tiff.fields.push_back(long_field(273, offsets));
  tiff.fields.push_back(long_field(279, counts));
  uint32_t at = uint32_t(build_tiff(tiff).size());
  for (size_t s = 0; s < counts.size(); ++s, at += counts[s - 1]) offsets[s] = at;
  tiff.fields[tiff.fields.size() - 2] = long_field(273, offsets);
  const Bytes head = build_tiff(tiff);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(head.data()), std::streamsize(head.size()));
  Bytes row(size_t(width) * 2);
  for (int32_t r = 0; r < height; ++r) {
    for (size_t i = 0; i < row.size(); ++i) row[i] = all_zero ? 0 : uint8_t(i * 13 + size_t(r));
    out.write(reinterpret_cast<const char*>(row.data()), std::streamsize(row.size()));
  }
}

// Compares two files a block at a time: reading them whole would grow this process, whose
// memory a child forked from it counts as its own.
bool same_contents(const std::string& a, const std::string& b) {
  std::ifstream first(a, std::ios::binary), second(b, std::ios::binary);
  std::vector<char> x(1 << 20), y(1 << 20);
  while (first && second) {
    first.read(x.data(), std::streamsize(x.size()));
    second.read(y.data(), std::streamsize(y.size()));
    if (first.gcount() != second.gcount() || !std::equal(x.begin(), x.begin() + first.gcount(), y.begin()))
      return false;
  }
  return first.eof() && second.eof();
}

}  // namespace

TEST(Streaming, FaultInTheLastStripRemovesTheOutputBeingWritten) {
  // Thousands of rows are written before the last strip turns out one byte short.
  TempDir dir;
  write_file(dir / "a.tif", build_tiff(pattern_tiff(300, 20, 7)));
  TiffSpec faulty = pattern_tiff(2000, 3000, 100);
  faulty.strips.back().pop_back();
  write_file(dir / "big.tif", build_tiff(faulty));
  const Bytes older = {'o', 'l', 'd'};
  write_file(dir / "o-big.tif", older);
  ProgramResult r = vandrel(dir, "a.tif big.tif a.tif");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "a.tif -> o-a.tif \n");
  EXPECT_EQ(r.err, "big.tif : too few codes.\n");
  EXPECT_EQ(read_file(dir / "o-big.tif"), older);
  EXPECT_TRUE(temporary_outputs(dir.path).empty());
}

TEST(Streaming, OutputFailuresWaitUntilTheSourceHasBeenRead) {
  // An output that cannot be made, or that fails part-way, does not stop the reading: a faulty
  // source still ends the run with its own line alone, and libtiff's lines about the output
  // appear only for a sound source, after it was read, with the next name converted.
  TempDir dir;
  std::filesystem::create_directory(dir / "scans");
  TiffSpec faulty = pattern_tiff(400, 300, 16);
  faulty.strips.back().push_back(0);
  write_file(dir / "scans/bad.tif", build_tiff(faulty));
  write_file(dir / "scans/good.tif", build_tiff(pattern_tiff(400, 300, 16)));
  write_file(dir / "bad.tif", build_tiff(faulty));
  write_file(dir / "good.tif", build_tiff(pattern_tiff(400, 300, 16)));
  write_file(dir / "small.tif", build_tiff(pattern_tiff(4, 4, 4)));
  struct Case {
    const char* name;
    const char* list;
    const char* prefix;
    int status;
    const char* out;
    const char* err_end;  // the whole of standard error, or its end for a write failure
  };
  const std::vector<Case> cases = {
      {"no output directory, faulty source", "scans/bad.tif small.tif", "", 1, "", "scans/bad.tif : too many codes.\n"},
      {"no output directory, sound source", "scans/good.tif small.tif", "", 1, "small.tif -> o-small.tif \n",
       "TIFFOpen: o-scans/good.tif: No such file or directory.\n"},
      {"file-size limit, faulty source", "bad.tif small.tif", "ulimit -f 32;", 1, "", "bad.tif : too many codes.\n"},
      {"file-size limit, sound source", "good.tif small.tif", "ulimit -f 32;", 1, "small.tif -> o-small.tif \n",
       "o-good.tif: File too large.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramResult r = vandrel(dir, c.list, c.prefix);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    if (std::string(c.prefix).empty()) {
      EXPECT_EQ(r.err, c.err_end);
    } else {
      EXPECT_TRUE(r.err.ends_with(c.err_end)) << r.err;
      // A faulty source shows its line alone, never libtiff's.
      if (c.out[0] == '\0') {
        EXPECT_EQ(r.err, c.err_end);
      }
    }
    EXPECT_TRUE(temporary_outputs(dir.path).empty());
    EXPECT_FALSE(file_exists(dir / "o-bad.tif"));
    EXPECT_FALSE(file_exists(dir / "o-good.tif"));
    std::filesystem::remove(dir / "o-small.tif");
  }
}

TEST(Streaming, PeakMemoryDoesNotGrowWithTheImage) {
  // At most 16 MiB plus 3 bytes per column (a row of samples and its bytes), whatever the
  // height: the whole process, the source's mapped pages included. An LZW strip adds at most
  // the decoder's history, which an all-zero image in one strip fills: its strings grow to the
  // longest the table allows. With workers, each of them and the writer hold a band of their
  // own (a band of whole strips: 7 rows of the wide image) and each worker a history.
  if (!memory_measurable) GTEST_SKIP() << "sanitizers reserve shadow memory";
  // Tiled, a row of tiles at a time while it takes at most 4 MiB: 3 bytes per column times the
  // tile length.
  struct Case {
    const char* name;
    int32_t width, height;
    uint32_t rows_per_strip;
    std::string tiffcp_options;  // a copy made by tiffcp is read instead, when given
    long rows_in_band;
    long rows_in_parallel_band;  // of whole strips, or a row of tiles
    bool all_zero = false;
  };
  const std::vector<Case> cases = {
      {"8192 x 8192, 16 bits, one row per strip", 8192, 8192, 1, "", 1, 16},
      {"8192 x 8192, 16 bits, one strip", 8192, 8192, 8192, "", 1, 0},
      {"200000 x 60, 16 bits", 200000, 60, 7, "", 1, 7},
      {"8192 x 8192, 16 bits, tiles of 256 x 256, Deflate", 8192, 8192, 64, "-t -w 256 -l 256 -c zip", 256, 256},
      {"8192 x 8192, 16 bits, all zero, one LZW strip", 8192, 8192, 8192, "-c lzw -r 8192", 1, 0, true},
      {"8192 x 8192, 16 bits, LZW strips of 64 rows", 8192, 8192, 64, "-c lzw -r 64", 1, 64},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_large_16_bit(dir / "big.tif", c.width, c.height, c.rows_per_strip, c.all_zero);
    if (!c.tiffcp_options.empty()) {
      ASSERT_TRUE(writer_tools::tiffcp(c.tiffcp_options, dir / "big.tif", dir / "copy.tif"));
      std::filesystem::rename(dir / "copy.tif", dir / "big.tif");
    }
    const long history_kib = c.tiffcp_options.find("lzw") != std::string::npos ? long(lzw_history_size / 1024) : 0;
    for (int threads : {1, 3}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      const ThreadsVariable variable(std::to_string(threads));
      ProgramResult r = vandrel(dir, "big.tif");
      ASSERT_EQ(r.status, 0) << r.err;
      long bound_kib = 16 * 1024 + 3 * long(c.width) * c.rows_in_band / 1024 + history_kib;
      if (threads > 1)
        bound_kib += (threads + 1) * 2 * long(c.width) * c.rows_in_parallel_band / 1024 + threads * history_kib;
      EXPECT_LT(r.max_rss_kib, bound_kib);
      std::printf("%s, %d threads: peak resident memory %ld KiB (bound %ld KiB)\n", c.name, threads, r.max_rss_kib,
                  bound_kib);
    }
    EXPECT_EQ(output_height(dir / "o-big.tif"), uint32_t(c.height));
    std::filesystem::remove(dir / "big.tif");
    std::filesystem::remove(dir / "o-big.tif");
  }
}

// A row of tiles taller than a band is decoded a band of rows at a time, each tile across set
// aside between bands: memory stays at 16 MiB, 3 bytes per column and one inflater per tile
// across (and libtiff's table of the output's strips, 16 bytes a row), whatever TileLength is,
// and the output is the one the same image gives in strips. One tile the whole image's height
// is how GDAL and tifffile store narrow images; with several across, the last one padded.
TEST(Streaming, TallTilesTakeBandsNotWholeRowsOfTiles) {
  struct Case {
    const char* name;
    int32_t width, height;
    std::string tiffcp_options;
    long tiles_across;
  };
  const std::vector<Case> cases = {
      {"64 x 1048576, one Deflate tile", 64, 1048576, "-t -w 64 -l 1048576 -c zip", 1},
      {"1024 x 65536, four Deflate tiles of 256 x 65536", 1024, 65536, "-t -w 256 -l 65536 -c zip", 4},
      {"300 x 40000, three LZW tiles of 128 x 40000, the last padded", 300, 40000, "-t -w 128 -l 40000 -c lzw", 3},
      {"5000 x 3000, Deflate tiles of 1024 x 2048, rows of tiles cut short by the image", 5000, 3000,
       "-t -w 1024 -l 2048 -c zip", 5},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_large_16_bit(dir / "plain.tif", c.width, c.height, 64);
    ASSERT_TRUE(writer_tools::tiffcp(c.tiffcp_options, dir / "plain.tif", dir / "tiled.tif"));
    ASSERT_EQ(vandrel(dir, "plain.tif").status, 0);
    for (int threads : {1, 2}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      const ThreadsVariable variable(std::to_string(threads));
      const ProgramResult r = vandrel(dir, "tiled.tif");
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(same_contents(dir / "o-tiled.tif", dir / "o-plain.tif"));
      const bool lzw = c.tiffcp_options.find("lzw") != std::string::npos;
      const long state_kib = lzw ? long((sizeof(LzwState) + lzw_history_size) / 1024) : long(zip_state_size() / 1024);
      // With workers, the bands decoded ahead as well.
      const long ahead_kib = threads > 1 ? long(pipeline_slots_bytes / 1024) : 0;
      const long bound_kib = 16 * 1024 + 3 * long(c.width) / 1024 + 16 * long(c.height) / 1024 + ahead_kib +
                             threads * (c.tiles_across * state_kib + long(tile_band_bytes) / 1024);
      if (memory_measurable) {
        EXPECT_LT(r.max_rss_kib, bound_kib);
      }
      std::printf("%s, %d threads: peak resident memory %ld KiB (bound %ld KiB)\n", c.name, threads, r.max_rss_kib,
                  bound_kib);
    }
  }
}

TEST(Streaming, HeldMessagesKeepLongNamesWhole) {
  // Names may be of any length; the held line about a missing output directory names it whole.
  TempDir dir;
  std::string name;
  for (int level = 0; level < 5; ++level) {
    name += std::string(200, char('a' + level));
    std::filesystem::create_directory(dir / name);
    name += "/";
  }
  name += "x.tif";
  write_file(dir / name, build_tiff(pattern_tiff(4, 4, 4)));
  ProgramResult r = vandrel(dir, name);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "TIFFOpen: o-" + name + ": No such file or directory.\n");
}

TEST(Streaming, OutputsPastFourGiBAreBigTiffOthersClassic) {
  // A 4 x 4 output stays classic TIFF (42); a 66000 x 66000 one (4.36 GB, from a BitsPerSample
  // 0 source of a few bytes) cannot be and is written as BigTIFF (43). The large one takes about
  // 10 s and 4.4 GB of disk, so it runs only when asked: VANDREL_LARGE_TESTS=1.
  TempDir dir;
  write_file(dir / "small.tif", build_tiff(pattern_tiff(4, 4, 4)));
  ASSERT_EQ(vandrel(dir, "small.tif").status, 0);
  EXPECT_EQ(read_file(dir / "o-small.tif")[2], 42);
  if (!std::getenv("VANDREL_LARGE_TESTS")) GTEST_SKIP() << "set VANDREL_LARGE_TESTS=1 for the 4.36 GB output";
  TiffSpec zero;
  zero.fields = {long_field(256, {66000}), long_field(257, {66000}), short_field(258, {0}),
                 short_field(262, {1}),    long_field(273, {8}),     long_field(279, {0})};
  zero.strip_fields = false;
  write_file(dir / "zero.tif", build_tiff(zero));
  ProgramResult r = vandrel(dir, "zero.tif");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string output = dir / "o-zero.tif";
  // The samples, libtiff's tables (at most 16 bytes a row) and the directory.
  const uint64_t size = std::filesystem::file_size(output), samples = 66000ull * 66000ull;
  EXPECT_GT(size, samples);
  EXPECT_LT(size, samples + 66000ull * 16 + 4096);
  std::ifstream in(output, std::ios::binary);
  char header[4] = {};
  in.read(header, 4);
  EXPECT_EQ(std::string(header, 4), std::string("II\x2b\0", 4));
  std::filesystem::remove(output);
}
