// Bands decoded ahead on worker threads: the outputs, the lines and the faults must be exactly
// those of one thread, whichever worker finishes first; VANDREL_THREADS is checked before
// anything is read.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <numeric>
#include <optional>

#include "reader/band_pipeline.h"
#include "tests/lzw_encoder.h"
#include "tests/support.h"
#include "tests/writer_tools.h"

namespace {

ProgramResult convert(const TempDir& dir, const std::string& list, const std::optional<std::string>& threads) {
  write_file(dir / "list.txt", Bytes(list.begin(), list.end()));
  const ThreadsVariable variable(threads);
  return run_program({vandrel_binary(), "list.txt", "100", "60000"}, dir.path, 120);
}

// Samples that differ from row to row and column to column, with some noise, so that every
// compression has strings and runs of several kinds.
ImageSpec textured_image(int32_t width, int32_t height, int32_t bits) {
  ImageSpec image = uniform_image(width, height, 0);
  image.bits = bits;
  const uint32_t mask = (1u << bits) - 1;
  uint32_t seed = 7;
  for (int32_t r = 0; r < height; ++r)
    for (int32_t c = 0; c < width; ++c) {
      seed = seed * 1103515245u + 12345u;
      const uint32_t smooth = uint32_t(r * 37 + c * 11) * (bits == 16 ? 97u : 1u);
      image.rows[size_t(r)][size_t(c)] = uint16_t((smooth + ((seed >> 16) & 7u)) & mask);
    }
  return image;
}

// A copy of source made by tiffcp with options, as name in dir.
void tiffcp_copy(const TempDir& dir, const std::string& source, const std::string& options, const std::string& name) {
  ASSERT_TRUE(writer_tools::tiffcp(options, dir / source, dir / name)) << options;
}

// The offset of each strip of a file written by libtiff.
std::vector<uint64_t> strip_offsets(const std::string& path) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  uint64_t* offsets = nullptr;
  TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets);
  std::vector<uint64_t> result(offsets, offsets + TIFFNumberOfStrips(tif));
  TIFFClose(tif);
  return result;
}

// Makes the LZW strip at offset fault at once: "LZW missing first clear code.".
void break_first_clear(Bytes& file, uint64_t offset) { file[offset] = 0; }

// Makes the LZW strip at offset fault after its Clear: a 9-bit code of 511 follows it, so
// "LZW unknown code after clear code.".
void break_code_after_clear(Bytes& file, uint64_t offset) {
  file[offset + 1] = 0x7F;
  file[offset + 2] = 0xFF;
}

}  // namespace

TEST(Threads, VariableIsAWholeNumberFromOneToSixtyFour) {
  TempDir dir;
  write_file(dir / "a.tif", build_tiff(image_tiff(textured_image(40, 30, 8))));
  for (const char* bad : {"0", "65", "-1", "abc", "", " 2", "2 ", "+2", "1e1", "99999999999999999999"}) {
    SCOPED_TRACE(std::string("\"") + bad + "\"");
    const ProgramResult r = convert(dir, "a.tif\n", std::string(bad));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "VANDREL_THREADS must be a whole number from 1 to 64.\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(file_exists(dir / "o-a.tif"));
  }
  for (const char* good : {"1", "2", "007", "64"}) {
    SCOPED_TRACE(good);
    const ProgramResult r = convert(dir, "a.tif\n", std::string(good));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "a.tif -> o-a.tif \n");
    std::remove((dir / "o-a.tif").c_str());
  }
}

TEST(Threads, OutputsIdenticalForOneTwoAndThreeThreads) {
  // Strips of 16 rows make bands of several strips; tiles make a band per row of tiles. Every
  // compression, with and without the predictor, 8 and 16 bits, narrow and wide tiles.
  const std::vector<std::string> layouts = {"-c none -r 16",
                                            "-c lzw -r 16",
                                            "-c lzw:2 -r 16",
                                            "-c packbits -r 16",
                                            "-c zip -r 16",
                                            "-c zip:2 -r 16",
                                            "-c none -t -w 64 -l 64",
                                            "-c lzw -t -w 64 -l 64",
                                            "-c zip:2 -t -w 128 -l 32",
                                            "-c packbits -t -w 256 -l 16",
                                            "-c lzw -r 1000"};
  TempDir dir;
  for (int32_t bits : {8, 16}) {
    write_file(dir / "plain.tif", build_tiff(image_tiff(textured_image(700, 900, bits))));
    for (const std::string& options : layouts) {
      SCOPED_TRACE(std::to_string(bits) + " bits, " + options);
      tiffcp_copy(dir, "plain.tif", options, "s.tif");
      std::optional<Bytes> first;
      for (const char* threads : {"1", "2", "3"}) {
        const ProgramResult r = convert(dir, "s.tif\ns.tif\n", std::string(threads));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "s.tif -> o-s.tif \ns.tif -> o-s.tif \n");
        EXPECT_EQ(r.err, "");
        const Bytes output = read_file(dir / "o-s.tif");
        if (!first) first = output;
        EXPECT_TRUE(output == *first) << threads << " threads";
      }
    }
  }
}

TEST(Threads, TheFirstFaultInBandOrderIsReported) {
  // 8-bit rows of 1024 in strips of 16 rows: 8 strips, 128 rows, make a band. The last strip of
  // band 0 faults only after the band's other strips are decoded; the first strip of band 1
  // faults at once, so a second worker usually finds it first. Band 0's fault is the one
  // reported, as with one thread; later names are not processed.
  TempDir dir;
  write_file(dir / "plain.tif", build_tiff(image_tiff(textured_image(1024, 512, 8))));
  tiffcp_copy(dir, "plain.tif", "-c lzw -r 16", "s.tif");
  const std::vector<uint64_t> offsets = strip_offsets(dir / "s.tif");
  ASSERT_EQ(offsets.size(), 32u);
  write_file(dir / "good.tif", build_tiff(image_tiff(textured_image(10, 10, 8))));
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, bool>> broken;  // strip, and whether it faults at once
    const char* fault;
  };
  const std::vector<Case> cases = {
      {"band 0 late, band 1 at once", {{7, false}, {8, true}}, "LZW unknown code after clear code."},
      {"band 1 late, band 2 at once", {{15, false}, {16, true}}, "LZW unknown code after clear code."},
      {"band 1 alone", {{8, true}}, "LZW missing first clear code."},
      {"the last strip", {{31, false}}, "LZW unknown code after clear code."},
  };
  const Bytes good = read_file(dir / "s.tif");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = good;
    for (const auto& [strip, at_once] : c.broken)
      at_once ? break_first_clear(file, offsets[strip]) : break_code_after_clear(file, offsets[strip]);
    write_file(dir / "bad.tif", file);
    for (const char* threads : {"1", "2", "3", "8"}) {
      SCOPED_TRACE(std::string(threads) + " threads");
      const ProgramResult r = convert(dir, "good.tif\nbad.tif\ngood.tif\n", std::string(threads));
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "good.tif -> o-good.tif \n");
      EXPECT_EQ(r.err, std::string("bad.tif : ") + c.fault + "\n");
      EXPECT_FALSE(file_exists(dir / "o-bad.tif"));
      EXPECT_TRUE(temporary_outputs(dir.path).empty());
    }
  }
}

// tifffile's LZW strips carry one byte 0 after an end code that ends on a byte boundary (about
// one strip in eight). A file of many such strips converts alike on one thread and on workers,
// and the byte is accepted nowhere else: added to a strip whose end code ends inside a byte, it
// is that strip's fault, reported as the first in band order.
TEST(Threads, TifffileLzwStripsWithTheirEndByte) {
  // Rows of 128 samples, one per strip, make codes of 9 bits only: where the end code ends
  // within its byte varies from strip to strip (once wider codes come, it may not).
  TempDir dir;
  const ImageSpec image = textured_image(128, 4096, 8);
  TiffSpec tiff = image_tiff(image);
  tiff.fields[3] = short_field(259, {5});
  tiff.fields.push_back(long_field(278, {1}));
  tiff.strips.clear();
  std::vector<bool> aligned;
  for (const auto& row : image.rows) {
    const Bytes data(row.begin(), row.end());
    const LzwStream strip = lzw_encode(data, {false, false, 4096, true});
    tiff.strips.push_back(strip.bytes);
    aligned.push_back(strip.end_on_byte);
  }
  const auto aligned_strips = std::count(aligned.begin(), aligned.end(), true);
  ASSERT_GT(aligned_strips, 0);
  ASSERT_LT(aligned_strips, long(aligned.size()));
  write_file(dir / "s.tif", build_tiff(tiff));
  const size_t unaligned = size_t(std::find(aligned.begin(), aligned.end(), false) - aligned.begin());
  tiff.strips[unaligned].push_back(0);
  write_file(dir / "bad.tif", build_tiff(tiff));
  Bytes expected;
  for (const auto& row : image.rows) expected.insert(expected.end(), row.begin(), row.end());
  write_file(dir / "list.txt", Bytes{'s', '.', 't', 'i', 'f', '\n', 'b', 'a', 'd', '.', 't', 'i', 'f', '\n'});
  for (const char* threads : {"1", "2", "3"}) {
    SCOPED_TRACE(std::string(threads) + " threads");
    const ThreadsVariable variable{std::string(threads)};
    const ProgramResult r = run_program({vandrel_binary(), "list.txt", "0", "255"}, dir.path, 120);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "s.tif -> o-s.tif \n");
    EXPECT_EQ(r.err, "bad.tif : LZW too many codes.\n");
    EXPECT_TRUE(read_output(dir / "o-s.tif").pixels == expected);
    EXPECT_FALSE(file_exists(dir / "o-bad.tif"));
  }
}

namespace {

// Band 0 is decoded only once band 1 has faulted, whichever worker the scheduler runs first.
std::atomic<bool> band_one_faulted{false};

int32_t band_zero_last(BandReader& reader, const SourceImage& image, int32_t band, uint16_t* rows) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (band == 0 && !band_one_faulted && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  try {
    return read_band(reader, image, band, rows);
  } catch (const SourceFault&) {
    if (band == 1) band_one_faulted = true;
    throw;
  }
}

}  // namespace

// The same, in the pipeline itself and certain: band 1 faults first, yet band 0's fault is the
// one thrown, and no row is handed out before it.
TEST(Threads, TheFirstFaultInBandOrderEvenWhenALaterOneComesFirst) {
  TempDir dir;
  write_file(dir / "plain.tif", build_tiff(image_tiff(textured_image(1024, 512, 8))));
  tiffcp_copy(dir, "plain.tif", "-c lzw -r 16", "s.tif");
  const std::vector<uint64_t> offsets = strip_offsets(dir / "s.tif");
  Bytes file = read_file(dir / "s.tif");
  break_code_after_clear(file, offsets[7]);
  break_first_clear(file, offsets[8]);
  write_file(dir / "bad.tif", file);
  band_one_faulted = false;
  SourceImage image;
  BandReader reader;
  open_source_image((dir / "bad.tif").c_str(), image, reader);
  ASSERT_EQ(image.plan.units, 4);
  BandPipeline pipeline;
  pipeline.decode = band_zero_last;
  start_band_pipeline(pipeline, image, reader, 2);
  ASSERT_TRUE(decoding_ahead(pipeline));
  int32_t count = 0, handed_out = 0;
  try {
    while (next_band(pipeline, count)) handed_out += count;
    ADD_FAILURE() << "no fault";
  } catch (const SourceFault& fault) {
    EXPECT_STREQ(fault.message, "LZW unknown code after clear code.");
  }
  EXPECT_TRUE(band_one_faulted);
  EXPECT_EQ(handed_out, 0);
}

namespace {

// What a visitor saw, per reader: the samples summed and counted.
struct Visits {
  std::vector<uint64_t> sums, counts;
};

void record_visit(void* context, int32_t reader, const uint16_t* samples, std::size_t count) {
  Visits& v = *static_cast<Visits*>(context);
  const auto r = static_cast<std::size_t>(reader);
  ASSERT_LT(r, v.sums.size());
  for (std::size_t i = 0; i < count; ++i) v.sums[r] += samples[i];
  v.counts[r] += count;
}

}  // namespace

// A visitor sees every band once, on the reader that decoded it: with workers their numbers, on
// one thread the calling thread's; the samples it saw are those handed out.
TEST(Threads, AVisitorSeesEveryBandOnceOnItsReader) {
  TempDir dir;
  write_file(dir / "plain.tif", build_tiff(image_tiff(textured_image(1024, 512, 8))));
  tiffcp_copy(dir, "plain.tif", "-c lzw -r 16", "s.tif");
  for (int32_t workers : {0, 1, 2, 3}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    SourceImage image;
    BandReader reader;
    open_source_image((dir / "s.tif").c_str(), image, reader);
    Visits visits{std::vector<uint64_t>(size_t(workers) + 1), std::vector<uint64_t>(size_t(workers) + 1)};
    uint64_t sum = 0, samples = 0;
    {
      BandPipeline pipeline;
      pipeline.visitor = {record_visit, &visits};
      start_band_pipeline(pipeline, image, reader, workers);
      EXPECT_EQ(decoding_ahead(pipeline), workers > 0);
      int32_t count = 0;
      while (const uint16_t* band = next_band(pipeline, count))
        for (size_t i = 0; i < size_t(count) * 1024; ++i, ++samples) sum += band[i];
    }
    EXPECT_EQ(samples, uint64_t{1024} * 512);
    EXPECT_EQ(std::accumulate(visits.counts.begin(), visits.counts.end(), uint64_t{0}), samples);
    EXPECT_EQ(std::accumulate(visits.sums.begin(), visits.sums.end(), uint64_t{0}), sum);
    if (workers > 0) {
      EXPECT_EQ(visits.counts[0], 0u);
    }
  }
}

namespace {

void write_list_of(const TempDir& dir, const std::string& name, int copies) {
  std::string list;
  for (int i = 0; i < copies; ++i) list += name + "\n";
  write_file(dir / "list.txt", Bytes(list.begin(), list.end()));
}

}  // namespace

TEST(Threads, ASourceShrunkWhileWorkersReadItIsItsFault) {
  // A large uncompressed source is read through mapped windows, a worker's and the opening
  // thread's; cut short under them, it raises SIGBUS in whichever thread reads next. The run
  // ends with the source's line, "unexpected end of file.", as with one thread, and nothing
  // is left behind.
  TempDir dir;
  ImageSpec image = textured_image(4096, 4096, 16);
  image.rows_per_strip = 1;
  const Bytes file = build_tiff(image_tiff(image));
  for (const char* threads : {"1", "3"}) {
    SCOPED_TRACE(std::string(threads) + " threads");
    write_file(dir / "big.tif", file);
    write_list_of(dir, "big.tif", 40);
    const ThreadsVariable variable(std::string{threads});
    const pid_t pid = start_vandrel(dir, {SIGBUS}, {});
    const bool seen = wait_for_temporary(dir);
    ASSERT_EQ(truncate((dir / "big.tif").c_str(), 1 << 20), 0);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(seen);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const Bytes errors = read_file(dir / ".errors");
    EXPECT_EQ(std::string(errors.begin(), errors.end()), "big.tif : unexpected end of file.\n");
    EXPECT_TRUE(temporary_outputs(dir.path).empty());
  }
}
