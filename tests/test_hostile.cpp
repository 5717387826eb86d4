// Hostile and damaged sources on the built program: each ends with its one line and status 1,
// quickly and in little memory. Also the replay of fuzz/corpus, and interruptions while an
// output is being written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <thread>

#include "tests/lzw_encoder.h"
#include "tests/support.h"
#include "tests/zlib_streams.h"

namespace {

// AddressSanitizer writes shadow memory for every reserved byte, touched or not, so the bound
// holds for the plain build only.
#ifdef VANDREL_SANITIZED
constexpr long memory_bound_kib = std::numeric_limits<long>::max();
#else
constexpr long memory_bound_kib = 64 * 1024;
#endif
#ifdef VANDREL_SANITIZED
constexpr double hang_guard_seconds = 60;  // reserving shadow memory for huge claims takes seconds
#else
constexpr double hang_guard_seconds = 10;
#endif

Field with_count(Field f, uint32_t count, std::optional<uint32_t> value_field = std::nullopt) {
  f.count = count;
  f.value_field = value_field;
  return f;
}

// A header for an image of the given size and depth with the given extra fields.
TiffSpec header(uint32_t width, uint32_t height, std::vector<Field> extra = {}, uint32_t bits = 8) {
  TiffSpec tiff;
  tiff.fields = {long_field(256, {width}), long_field(257, {height}), short_field(258, {bits}), short_field(262, {1})};
  tiff.fields.insert(tiff.fields.end(), extra.begin(), extra.end());
  return tiff;
}

Bytes directory_of_65535_entries() {
  Bytes bytes(100, 0xEE);  // entries whose tag is never sought
  const uint8_t start[] = {'I', 'I', 42, 0, 8, 0, 0, 0, 0xFF, 0xFF};
  std::copy(std::begin(start), std::end(start), bytes.begin());
  return bytes;
}

Bytes lzw_table_overflow() {
  Bytes noise;
  uint32_t seed = 7;
  for (int i = 0; i < 20000; ++i) noise.push_back(uint8_t((seed = seed * 1103515245u + 12345u) >> 24));
  TiffSpec tiff = header(20000, 1, {short_field(259, {5})});
  tiff.strips = {lzw_encode(noise, {false, false, 1 << 20}).bytes};
  return build_tiff(tiff);
}

struct HostileCase {
  const char* name;
  std::function<Bytes()> bytes;
  const char* message;
};

std::vector<HostileCase> hostile_cases() {
  return {
      {"2147483647 x 2147483647 samples", [] { return build_tiff(header(2147483647u, 2147483647u)); },
       "cell memory allocation error."},
      {"2^31 strips in a tiny file",
       [] {
         TiffSpec tiff = header(1, 2147483647u,
                                {long_field(278, {1}), with_count(long_field(273, {}), 2147483647u, 8),
                                 with_count(long_field(279, {}), 2147483647u, 8)});
         tiff.strip_fields = false;
         return build_tiff(tiff);
       },
       "unexpected end of file."},
      {"2^31 strips claimed, one stored",
       [] {
         TiffSpec tiff = header(1, 2147483647u, {long_field(278, {1})});
         tiff.strips = {{1}};
         return build_tiff(tiff);
       },
       "bad number of strip offset."},
      {"a 65535-entry directory in 100 bytes", directory_of_65535_entries, "unexpected end of file."},
      {"directory beyond the end", [] { return Bytes{'M', 'M', 0, 42, 0x7F, 0xFF, 0xFF, 0xF0}; },
       "unexpected end of file."},
      {"strip beyond the end",
       [] {
         TiffSpec tiff = header(4, 4, {long_field(273, {0xFFFFFF00u}), long_field(279, {16})});
         tiff.strip_fields = false;
         return build_tiff(tiff);
       },
       "unexpected end of file."},
      {"row of 2^31-1 samples from 10 bytes",
       [] {
         TiffSpec tiff = header(2147483647u, 1);
         tiff.strips = {Bytes(10, 7)};
         return build_tiff(tiff);
       },
       "too few codes."},
      {"byte count of 4 GiB in a tiny file",
       [] {
         TiffSpec tiff = header(60000, 60000, {long_field(273, {8}), long_field(279, {0xFFFFFFFFu})});
         tiff.strip_fields = false;
         return build_tiff(tiff);
       },
       "unexpected end of file."},
      {"LZW table full, no Clear", lzw_table_overflow, "LZW code table overflow."},
      {"PackBits run that never ends",
       [] {
         TiffSpec tiff =
             header(30000, 30000, {short_field(259, {32773}), long_field(273, {8}), long_field(279, {0xFFFFFFFFu})});
         tiff.strip_fields = false;
         tiff.strips = {{0x81, 0xAA}};
         return build_tiff(tiff);
       },
       "unexpected end of file."},
      {"large file: strip running past the end",
       [] {
         TiffSpec tiff = header(1000, 300, {long_field(273, {8}), long_field(279, {300000})});
         tiff.strip_fields = false;
         tiff.strips = {Bytes(200000, 3)};
         return build_tiff(tiff);
       },
       "unexpected end of file."},
      {"large file: directory beyond the end",
       [] {
         Bytes bytes(300000, 0);
         const uint8_t start[] = {'I', 'I', 42, 0, 0xF0, 0xFF, 0xFF, 0x00};
         std::copy(std::begin(start), std::end(start), bytes.begin());
         return bytes;
       },
       "unexpected end of file."},
      {"BitsPerSample 17", [] { return build_tiff(header(4, 4, {}, 17)); }, "too many bits per sample."},
      {"2^31 tiles in a tiny file",
       [] {
         TiffSpec tiff =
             header(2147483647u, 1,
                    {long_field(322, {1}), long_field(323, {1}), with_count(long_field(324, {}), 2147483647u, 8),
                     with_count(long_field(325, {}), 2147483647u, 8)});
         tiff.strip_fields = false;
         return build_tiff(tiff);
       },
       "unexpected end of file."},
      {"one tile of 2^31-1 x 2^31-1 samples from a few bytes",
       [] {
         TiffSpec tiff = header(1, 1,
                                {long_field(322, {2147483647u}), long_field(323, {2147483647u}), long_field(324, {8}),
                                 long_field(325, {16})});
         tiff.strip_fields = false;
         tiff.strips = {Bytes(16, 5)};
         return build_tiff(tiff);
       },
       "too few codes."},
      {"2^25 tiles across, each to be set aside between bands of a row",
       [] {
         TiffSpec tiff = header(268435456u, 4, {long_field(322, {8}), long_field(323, {4})});
         tiff.strip_fields = false;
         return build_tiff(tiff);
       },
       "cell memory allocation error."},
      {"BigTIFF directory of 2^64-1 entries",
       [] {
         return Bytes{'I', 'I', 43, 0, 8,    0,    0,    0,    16,   0,    0,    0,
                      0,   0,   0,  0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
       },
       "unexpected end of file."},
      {"Deflate strip inflating to 64 MiB for 100 bytes of rows",
       [] {
         TiffSpec tiff = header(10, 10, {short_field(259, {8})});
         tiff.strips = {zlib_stream(Bytes(size_t{64} << 20, 0), DeflateBlocks::dynamic)};
         return build_tiff(tiff);
       },
       "ZIP too many codes."},
      {"Deflate strip of a few dozen bytes for rows of 8 MiB, the most inflated whole",
       [] {
         TiffSpec tiff = header(4096, 2048, {short_field(259, {8})});
         tiff.strips = {zlib_stream(Bytes(40000, 0), DeflateBlocks::dynamic)};
         return build_tiff(tiff);
       },
       "ZIP too few codes."},
      {"Deflate strip for rows of 8 MiB claiming 4 GiB of stored bytes",
       [] {
         TiffSpec tiff =
             header(4096, 2048, {short_field(259, {8}), long_field(273, {8}), long_field(279, {0xFFFFFFFFu})});
         tiff.strip_fields = false;
         Bytes stream = zlib_stream(Bytes(100000, 1), DeflateBlocks::stored);
         tiff.strips = {Bytes(stream.begin(), stream.begin() + 50000)};
         return build_tiff(tiff);
       },
       "unexpected end of file."},
      {"Deflate stream running on past the end of the file",
       [] {
         TiffSpec tiff =
             header(30000, 30000, {short_field(259, {8}), long_field(273, {8}), long_field(279, {0xFFFFFFFFu})});
         tiff.strip_fields = false;
         Bytes stream = zlib_stream(Bytes(100000, 1), DeflateBlocks::stored);
         tiff.strips = {Bytes(stream.begin(), stream.begin() + 50000)};
         return build_tiff(tiff);
       },
       "unexpected end of file."},
      {"description of 4294967295 bytes beyond the end",
       [] {
         TiffSpec tiff = header(1, 1, {with_count(ascii_field(270, "x"), 0xFFFFFFFFu, 0x7FFFFFFFu)});
         tiff.strips = {{9, 9}};
         return build_tiff(tiff);
       },
       "too many codes."},
  };
}

ProgramResult convert(const TempDir& dir, const std::string& name) {
  std::ofstream(dir / "list.txt") << name;
  return run_program({vandrel_binary(), "list.txt", "0", "255"}, dir.path, hang_guard_seconds);
}

}  // namespace

TEST(Hostile, EachEndsWithItsLineQuicklyAndInLittleMemory) {
  TempDir dir;
  long worst_kib = 0;
  std::string worst;
  for (const HostileCase& c : hostile_cases()) {
    SCOPED_TRACE(c.name);
    write_file(dir / "h.tif", c.bytes());
    ProgramResult r = convert(dir, "h.tif");
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("h.tif : ") + c.message + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_LT(r.max_rss_kib, memory_bound_kib);
    if (r.max_rss_kib > worst_kib) worst_kib = r.max_rss_kib, worst = c.name;
  }
  std::printf("peak resident memory of the worst hostile case: %ld KiB (%s)\n", worst_kib, worst.c_str());
  std::filesystem::create_directory(dir / "folder");
  ProgramResult folder = convert(dir, "folder");
  EXPECT_EQ(folder.status, 1);
  EXPECT_EQ(folder.err, "folder : file not found.\n");
}

namespace {

// A 0-bit image: no strip bytes at all, its one strip or tile of 0 bytes.
Bytes zero_bit_image(uint32_t width, uint32_t height, bool big, std::optional<uint32_t> tile = std::nullopt) {
  TiffSpec tiff = header(width, height, {}, 0);
  tiff.big = big;
  if (tile) {
    tiff.fields.push_back(long_field(322, {*tile}));
    tiff.fields.push_back(long_field(323, {*tile}));
    tiff.tiles = true;
    const uint64_t across = (uint64_t{width} + *tile - 1) / *tile, down = (uint64_t{height} + *tile - 1) / *tile;
    tiff.strips.assign(size_t(across * down), Bytes{});
  } else {
    tiff.strips = {Bytes{}};
  }
  return build_tiff(tiff);
}

}  // namespace

// Headers that claim huge rows of tiles or 0-bit images: memory follows what the rows need and
// the time what they hold. A 0-bit image decodes nothing, and once its output has failed it ends
// at once; one whose output's strip table (16 bytes a row) the machine cannot give is refused
// before anything is written.
TEST(Hostile, TallTilesAndZeroBitImagesTakeWhatTheirRowsNeed) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string shell_prefix;  // limits the case runs under
    int status;
    std::string err;        // standard error, whole
    int32_t output_height;  // of the output, 0 when there is none
  };
  const std::vector<Case> cases = {
      {"327681 x 65535 in one 0-bit tile of 2^31 - 1 square, the output limited to 1 MiB",
       zero_bit_image(327681, 65535, false, 2147483647u), "ulimit -f 1024;", 1,
       "TIFFAppendToStrip: Write error at scanline 3.\nTIFFWriteDirectorySec: IO error writing directory.\n"
       "o-h.tif: File too large.\n",
       0},
      {"the same tile of 8-bit samples, stored in 0 bytes",
       [] {
         TiffSpec tiff = header(327681, 65535, {long_field(322, {2147483647u}), long_field(323, {2147483647u})});
         tiff.tiles = true;
         tiff.strips = {Bytes{}};
         return build_tiff(tiff);
       }(),
       "", 1, "h.tif : too few codes.\n", 0},
      {"1 x 2^31 - 1 at 0 bits, whose output's strip table cannot fit 1 GiB of address space",
       zero_bit_image(1, 2147483647u, false), "ulimit -v 1048576;", 1, "h.tif : cell memory allocation error.\n", 0},
      {"20000000 x 3 at 0 bits, BigTIFF", zero_bit_image(20000000, 3, true), "", 0, "", 3},
      {"30000000 x 2 at 0 bits in tiles of 1024, BigTIFF", zero_bit_image(30000000, 2, true, 1024), "", 0, "", 2},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef VANDREL_SANITIZED
    if (c.shell_prefix.find("ulimit -v") != std::string::npos) continue;  // shadow memory is address space
#endif
    write_file(dir / "h.tif", c.bytes);
    std::ofstream(dir / "list.txt") << "h.tif";
    const ProgramResult r =
        run_program({vandrel_binary(), "list.txt", "0", "255"}, dir.path, hang_guard_seconds, c.shell_prefix);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_LT(r.max_rss_kib, memory_bound_kib);
    EXPECT_TRUE(temporary_outputs(dir.path).empty());
    EXPECT_EQ(file_exists(dir / "o-h.tif"), c.output_height > 0);
    if (c.output_height > 0) {
      EXPECT_EQ(r.out, "h.tif -> o-h.tif \n");
      EXPECT_EQ(output_height(dir / "o-h.tif"), uint32_t(c.output_height));
      std::filesystem::remove(dir / "o-h.tif");
    }
  }
}

// Every file of fuzz/corpus that ever crashed, hung or misbehaved, with the line it must give.
TEST(Hostile, RegressionCorpusReplays) {
  const std::string corpus = std::string(VANDREL_SOURCE_DIR) + "/fuzz/corpus";
  std::ifstream expected(corpus + "/expected.txt");
  ASSERT_TRUE(expected.good());
  TempDir dir;
  std::string line;
  int replayed = 0;
  while (std::getline(expected, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const std::string name = line.substr(0, tab), outcome = line.substr(tab + 1);
    SCOPED_TRACE(name);
    std::filesystem::copy_file(corpus + "/" + name, dir / name, std::filesystem::copy_options::overwrite_existing);
    ProgramResult r = convert(dir, name);
    EXPECT_FALSE(r.timed_out);
    EXPECT_LT(r.max_rss_kib, memory_bound_kib);
    if (outcome == "converts") {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, name + " -> o-" + name + " \n");
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, name + " : " + outcome + "\n");
    }
    ++replayed;
  }
  EXPECT_GT(replayed, 0);
}

namespace {

// A list of many copies of a large image, so that a signal lands while one is written.
void write_long_list(const TempDir& dir, int copies) {
  ImageSpec image = uniform_image(4000, 4000, 77);
  image.rows_per_strip = 16;  // several strips: bands that workers can decode ahead
  write_file(dir / "big.tif", build_tiff(image_tiff(image)));
  std::string list;
  for (int i = 0; i < copies; ++i) list += "big.tif\n";
  std::ofstream(dir / "list.txt") << list;
}

}  // namespace

TEST(OutputSafety, EverySignalThatEndsTheRunLeavesNoPartialFile) {
  // Each ends the run with its own default action; the temporary is gone and the older output
  // is intact (or a complete new one, if the signal came just after a rename). With workers
  // decoding ahead, the main thread takes the signal and the workers end with the process.
  TempDir dir;
  write_long_list(dir, 200);
  const Bytes older = {'o', 'l', 'd'};
  const std::vector<int> signals = {SIGINT,    SIGTERM, SIGHUP,  SIGQUIT, SIGXCPU,  SIGALRM, SIGUSR1, SIGUSR2,
                                    SIGVTALRM, SIGPROF, SIGPIPE, SIGABRT, SIGRTMIN, SIGPOLL, SIGBUS};
  for (const char* threads : {"1", "3"}) {
    const ThreadsVariable variable(std::string{threads});
    for (int signal_number : signals) {
#ifdef VANDREL_THREAD_SANITIZED
      // ThreadSanitizer takes every SIGBUS for a fault and runs its handler inside its own
      // machinery, where one sent by kill to a process with workers can end in its SEGV path;
      // the plain and AddressSanitizer builds check this case.
      if (signal_number == SIGBUS && std::string(threads) != "1") continue;
#endif
      SCOPED_TRACE(std::string(strsignal(signal_number)) + ", " + threads + " threads");
      write_file(dir / "o-big.tif", older);
      const pid_t pid = start_vandrel(dir, signals, {});
      const bool seen = wait_for_temporary(dir);
      kill(pid, signal_number);
      int status = 0;
      waitpid(pid, &status, 0);
      EXPECT_TRUE(seen);
      EXPECT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), signal_number);
      const std::vector<std::string> left = temporary_outputs(dir.path);
      EXPECT_TRUE(left.empty());
      for (const std::string& path : left) std::filesystem::remove(path);  // one failure, not all after it
      const Bytes now = read_file(dir / "o-big.tif");
      if (now != older) {
        OutputTiff out = read_output(dir / "o-big.tif");
        EXPECT_EQ(out.pixels.size(), 4000u * 4000u);
      }
    }
  }
}

TEST(OutputSafety, SignalsIgnoredAtStartStayIgnored) {
  // Under nohup SIGHUP is ignored when the run starts: a hangup in the middle of a write must
  // not end the run, and every image is converted.
  TempDir dir;
  write_long_list(dir, 12);
  const pid_t pid = start_vandrel(dir, {}, {SIGHUP, SIGINT});
  EXPECT_TRUE(wait_for_temporary(dir));
  kill(pid, SIGHUP);
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const Bytes progress = read_file(dir / ".progress");
  EXPECT_EQ(std::count(progress.begin(), progress.end(), '\n'), 12);
  EXPECT_EQ(read_output(dir / "o-big.tif").pixels.size(), 4000u * 4000u);
  EXPECT_TRUE(temporary_outputs(dir.path).empty());
}
