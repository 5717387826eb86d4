// The strip sources on stored byte strings built here: what each delivers, the fault it
// raises (and where), and how many stored bytes it took.
#include <gtest/gtest.h>

#include "reader/row_assembly.h"
#include "sources/lzw_source.h"
#include "sources/packbits_source.h"
#include "sources/raw_source.h"
#include "sources/zip_source.h"
#include "tests/deflate_reference.h"
#include "tests/lzw_encoder.h"
#include "tests/lzw_reference.h"
#include "tests/read_knobs.h"
#include "tests/source_harness.h"
#include "tests/zlib_streams.h"

namespace {

struct SourceCase {
  const char* name;
  Bytes stored;
  int requests;
  long byte_count;        // -1: the stored size
  Bytes delivered;        // the bytes delivered before the outcome
  const char* fault;      // "" when everything passes
  const char* raised_in;  // "" when everything passes
  uint32_t taken;         // stored bytes taken
};

// Each case one request at a time and, for sources that deliver runs, in runs of several sizes:
// a fault cuts a run short, so only the bytes before it are compared.
// LZW's cases also go through the tests' reference decoder, a byte at a time.
template <class Source>
void check_cases(const std::vector<SourceCase>& cases) {
  if constexpr (std::is_same_v<Source, LzwSource>) check_cases<LzwReference>(cases);
  TempDir dir;
  constexpr bool in_runs = requires(SourceStream & s, uint8_t * out) { Source::next_bytes(s, out, std::size_t{1}); };
  const std::vector<int> chunks = in_runs ? std::vector<int>{0, 1, 2, 3, 7, 4096} : std::vector<int>{0};
  for (const SourceCase& c : cases)
    for (int chunk : chunks) {
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      SourceRun run = run_source<Source>(dir, c.stored, c.requests, c.byte_count, chunk);
      if (chunk == 0 || std::string(c.fault).empty() || std::string(c.raised_in) != "next_byte") {
        EXPECT_EQ(run.delivered, c.delivered);
      }
      EXPECT_EQ(run.fault, c.fault);
      EXPECT_EQ(run.raised_in, c.raised_in);
      EXPECT_EQ(run.taken, c.taken);
    }
}

Bytes repeat(uint8_t value, int count) { return Bytes(size_t(count), value); }

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST(RawSource, DeliversExactlyTheStoredBytes) {
  const Bytes six = {1, 2, 3, 4, 5, 0xFF};
  check_cases<RawSource>({
      {"six bytes for six requests", six, 6, -1, six, "", "", 6},
      {"one byte left over", concat(six, {7}), 6, -1, six, "too many codes.", "finish", 6},
      {"one byte short: no read", six, 6, 5, {1, 2, 3, 4, 5}, "too few codes.", "next_byte", 5},
      {"no byte needed, none stored", {}, 0, -1, {}, "", "", 0},
      {"no byte needed, one stored", {9}, 0, -1, {}, "too many codes.", "finish", 0},
      {"strip beyond the end of the file", {1, 2}, 3, 3, {1, 2}, "unexpected end of file.", "next_byte", 3},
  });
}

TEST(PackBitsSource, RunsHeadersAndTheirFaults) {
  Bytes longest_literal = concat({0x7F}, Bytes(128, 0x33));
  check_cases<PackBitsSource>({
      {"no-operation headers skipped", {0x80, 0x80, 0x01, 0x07, 0x08, 0xFF, 0x09}, 4, -1, {7, 8, 9, 9}, "", "", 7},
      {"literal run left open", {0x02, 0x01, 0x02, 0x03}, 2, -1, {1, 2}, "MPB too many codes.", "finish", 3},
      {"repeat of three", {0xFE, 0x05}, 3, -1, {5, 5, 5}, "", "", 2},
      {"repeat left open", {0xFE, 0x05}, 2, -1, {5, 5}, "MPB too many codes.", "finish", 2},
      {"longest repeat", {0x81, 0xAA}, 128, -1, repeat(0xAA, 128), "", "", 2},
      {"request past the longest repeat",
       {0x81, 0xAA},
       129,
       -1,
       repeat(0xAA, 128),
       "MPB too few codes.",
       "next_byte",
       2},
      {"longest literal", longest_literal, 128, -1, Bytes(128, 0x33), "", "", 129},
      {"repeat of two zeros", {0xFF, 0x00}, 2, -1, {0, 0}, "", "", 2},
      {"single literal", {0x00, 0x41}, 1, -1, {0x41}, "", "", 2},
      {"trailing no-operation header unread", {0x00, 0x41, 0x80}, 1, -1, {0x41}, "MPB too many codes.", "finish", 2},
      {"only a no-operation header left", {0x00, 0x41, 0x80}, 2, -1, {0x41}, "MPB too few codes.", "next_byte", 3},
      {"literal cut short", {0x02, 0x01, 0x02}, 3, -1, {1, 2}, "MPB too few codes.", "next_byte", 3},
      {"repeat header as last byte", {0x00, 0x41, 0xFE}, 2, -1, {0x41}, "MPB too few codes.", "next_byte", 3},
      {"empty strip, no request", {}, 0, -1, {}, "", "", 0},
      {"empty strip, one request", {}, 1, -1, {}, "MPB too few codes.", "next_byte", 0},
      {"run data beyond the end of the file", {0x03, 0x01}, 4, 5, {1}, "unexpected end of file.", "next_byte", 3},
      // Runs are decoded straight from the buffer (filled by the first request) while a header
      // and the longest run are at hand: after a no-operation header one byte fewer is, and the
      // literal run must be counted again before it is taken.
      {"no-operation header, then the longest literal cut short", concat({0x00, 0x41, 0x80, 0x7F}, Bytes(127, 0x33)),
       129, -1, concat({0x41}, Bytes(127, 0x33)), "MPB too few codes.", "next_byte", 131},
      {"no-operation header, then the longest literal", concat({0x00, 0x41, 0x80, 0x7F}, Bytes(128, 0x33)), 129, -1,
       concat({0x41}, Bytes(128, 0x33)), "", "", 132},
  });
}

TEST(PackBitsSource, RunContinuesAcrossRowsButNotStrips) {
  TempDir dir;
  // 128 copies serve two rows of 64: the source knows nothing of rows.
  SourceRun run = run_source<PackBitsSource>(dir, {0x81, 0x10}, 128);
  EXPECT_EQ(run.fault, "");
  // A new strip starts with no run open, whatever the previous one left.
  write_file(dir / "two.bin", {0xFE, 0x07, 0x00, 0x42});
  SourceStream stream;
  stream_open(stream.bytes, (dir / "two.bin").c_str());
  PackBitsSource::start(stream, 0, 2);
  EXPECT_EQ(PackBitsSource::next_byte(stream), 7);
  PackBitsSource::start(stream, 2, 2);
  EXPECT_EQ(PackBitsSource::next_byte(stream), 0x42);
  EXPECT_NO_THROW(PackBitsSource::finish(stream));
}

TEST(LzwSource, WorkedStreams) {
  const Bytes defined_at_arrival = {0x80, 0x18, 0x60, 0x50, 0x38, 0x08};  // 256 97 258 259 257
  check_cases<LzwSource>({
      {"clear and end only, no request", {0x80, 0x40, 0x40}, 0, -1, {}, "", "", 3},
      {"clear and end only, one request", {0x80, 0x40, 0x40}, 1, -1, {}, "LZW unexpected end of code.", "next_byte", 3},
      {"codes defined at arrival", defined_at_arrival, 6, -1, repeat(0x61, 6), "", "", 6},
      {"one byte left pending", defined_at_arrival, 5, -1, repeat(0x61, 5), "LZW too many codes.", "finish", 6},
      {"request after the end", defined_at_arrival, 7, -1, repeat(0x61, 6), "LZW unexpected end of code.", "next_byte",
       6},
      {"stored byte after the end", concat(defined_at_arrival, {0}), 6, -1, repeat(0x61, 6), "LZW too many codes.",
       "finish", 6},
      {"end code cut off", defined_at_arrival, 6, 5, repeat(0x61, 6), "LZW too few codes.", "finish", 5},
      {"table entry and code being defined",
       {0x80, 0x10, 0x48, 0x50, 0x28, 0x24, 0x04},
       7,
       -1,
       {0x41, 0x42, 0x41, 0x42, 0x41, 0x42, 0x41},
       "",
       "",
       7},
      {"no leading clear", {0x00, 0x00}, 0, -1, {}, "LZW missing first clear code.", "start", 2},
      {"one byte strip", {0x80}, 0, -1, {}, "LZW too few codes.", "start", 1},
      {"clear after clear",
       {0x80, 0x40, 0x08, 0x30, 0x10},
       1,
       -1,
       {},
       "LZW unknown code after clear code.",
       "next_byte",
       3},
      {"code far above next", {0x80, 0x10, 0x65, 0x90, 0x10}, 2, -1, {0x41}, "LZW too large code.", "next_byte", 4},
      {"code one above next", {0x80, 0x10, 0x60, 0x70, 0x10}, 2, -1, {0x41}, "LZW too large code.", "next_byte", 4},
      {"clear before end", {0x80, 0x10, 0x60, 0x10, 0x10}, 1, -1, {0x41}, "", "", 5},
      {"end after clear while a byte is wanted",
       {0x80, 0x10, 0x60, 0x10, 0x10},
       2,
       -1,
       {0x41},
       "LZW unexpected end of code.",
       "next_byte",
       5},
      {"data code where the end belongs",
       {0x80, 0x10, 0x48, 0x50, 0x10},
       1,
       -1,
       {0x41},
       "LZW missing end of codes.",
       "finish",
       4},
      {"strip beyond the end of the file", {0x80, 0x10}, 1, 6, {}, "unexpected end of file.", "next_byte", 3},
  });
}

namespace {

// Decodes a whole encoded stream with requests for every byte, then finish.
SourceRun decode_all(const TempDir& dir, const Bytes& data, const LzwStream& stream) {
  SourceRun one_by_one = run_source<LzwReference>(dir, stream.bytes, int(data.size()));
  for (int chunk : {1, 5, 16, 17, 512, 4096}) {
    SourceRun in_runs = run_source<LzwSource>(dir, stream.bytes, int(data.size()), -1, chunk);
    EXPECT_EQ(in_runs.fault, one_by_one.fault) << "chunk " << chunk;
    EXPECT_EQ(in_runs.taken, one_by_one.taken) << "chunk " << chunk;
    if (one_by_one.fault.empty()) {
      EXPECT_EQ(in_runs.delivered, one_by_one.delivered) << "chunk " << chunk;
    }
  }
  return one_by_one;
}

// Data whose encoding brings the decoder's next code to exactly `target` with its last code:
// distinct pairs make one entry per code. With long_last the last code is a two-byte string.
Bytes data_ending_at(int target, bool long_last = false) {
  Bytes data;
  for (int i = 0; i < 4096 && int(data.size()) < 2 * 4096; ++i) {
    data.push_back(uint8_t(i % 251));
    data.push_back(uint8_t((i * 7 + i / 251) % 253));
  }
  // Shorten until the encoder's last data code lands the decoder on target.
  for (size_t n = 2; n <= data.size(); ++n) {
    Bytes prefix(data.begin(), data.begin() + long(n));
    if (long_last) prefix.insert(prefix.end(), data.begin(), data.begin() + 2);
    LzwStream narrow = lzw_encode(prefix);
    LzwStream wide = lzw_encode(prefix, {true, false, 4096});
    if (narrow.end_width_differs && narrow.codes - 2 == target - 258 + 1 && narrow.bytes != wide.bytes) return prefix;
  }
  return {};
}

}  // namespace

TEST(LzwSource, EndCodeAtEitherWidthAfterEachWidthStep) {
  TempDir dir;
  for (int target : {511, 1023, 2047}) {
    SCOPED_TRACE(target);
    Bytes data = data_ending_at(target);
    ASSERT_FALSE(data.empty());
    for (bool wide : {false, true})
      for (bool clear_first : {false, true}) {
        SCOPED_TRACE(std::string(wide ? "wide" : "narrow") + (clear_first ? " after clear" : ""));
        LzwStream stream = lzw_encode(data, {wide, clear_first, 4096});
        ASSERT_TRUE(stream.end_width_differs);
        SourceRun run = decode_all(dir, data, stream);
        EXPECT_EQ(run.fault, "");
        EXPECT_EQ(run.delivered, data);
        EXPECT_EQ(run.taken, stream.bytes.size());
      }
  }
}

TEST(LzwSource, WideEndKeepsTheOtherChecks) {
  TempDir dir;
  Bytes data = data_ending_at(1023);
  LzwStream wide = lzw_encode(data, {true, false, 4096});
  // A stored byte after the wide end code is still left over.
  SourceRun extra = run_source<LzwSource>(dir, concat(wide.bytes, {0}), int(data.size()));
  EXPECT_EQ(extra.fault, "LZW too many codes.");
  // A byte of the last string not requested is still pending.
  Bytes long_last = data_ending_at(1023, true);
  LzwStream wide_long = lzw_encode(long_last, {true, false, 4096});
  ASSERT_TRUE(wide_long.end_width_differs);
  SourceRun pending = run_source<LzwSource>(dir, wide_long.bytes, int(long_last.size()) - 1);
  EXPECT_EQ(pending.fault, "LZW too many codes.");
  // Without the two bytes that hold its end code (and the fill bits) every data byte is still
  // delivered, and finish finds the strip too short for either width of end code.
  Bytes cut(wide.bytes.begin(), wide.bytes.end() - 2);
  SourceRun missing = run_source<LzwSource>(dir, cut, int(data.size()));
  EXPECT_EQ(missing.fault, "LZW too few codes.");
  EXPECT_EQ(missing.raised_in, "finish");
  EXPECT_EQ(missing.delivered, data);
  EXPECT_EQ(missing.taken, cut.size());
}

namespace {

// Codes packed high bit first at the widths given, the last byte filled with zero bits.
Bytes pack_codes(const std::vector<std::pair<uint32_t, int>>& codes) {
  Bytes out;
  uint64_t acc = 0;
  int bits = 0;
  for (auto [code, width] : codes) {
    acc = (acc << width) | code;
    bits += width;
    for (; bits >= 8; bits -= 8) out.push_back(uint8_t(acc >> (bits - 8)));
  }
  if (bits > 0) out.push_back(uint8_t(acc << (8 - bits)));
  return out;
}

// A strip whose last data code brings the table to 511 entries, so that its EndOfInformation
// may come at 9 or 10 bits: `before` literals after the leading Clear and a Clear, then 254
// literals (the last defining entry 510); with clear_before_end a Clear stands before the end.
// Every code but the end (and the Clear before it) is 9 bits wide, so `before` sets where the
// end code ends within its byte. The data is the literals.
struct WidthStepStrip {
  Bytes stored, data;
};

WidthStepStrip width_step_strip(int before, bool wide_end, bool clear_before_end) {
  std::vector<std::pair<uint32_t, int>> codes = {{256, 9}};
  WidthStepStrip strip;
  auto literal = [&](int i) {
    const uint8_t byte = uint8_t(i * 37 + 5);
    codes.push_back({byte, 9});
    strip.data.push_back(byte);
  };
  for (int i = 0; i < before; ++i) literal(i);
  codes.push_back({256, 9});
  for (int i = 0; i < 254; ++i) literal(i);
  const int end_width = wide_end ? 10 : 9;
  if (clear_before_end) {
    codes.push_back({256, end_width});
    codes.push_back({257, 9});
  } else {
    codes.push_back({257, end_width});
  }
  strip.stored = pack_codes(codes);
  return strip;
}

}  // namespace

// tifffile's LZW strips (written by imagecodecs) flush the EndOfInformation code with eight more
// zero bits, so a code that ends on a byte boundary is followed by one byte 0: that byte, alone
// and only there, is the stream's end.
TEST(LzwSource, ZeroByteAfterAnEndCodeOnAByteBoundary) {
  // Codes 256 65 257: 27 bits, inside a byte. 256 65 66 67 258 259 260 257: 72 bits, on a
  // boundary, decoding to A B C AB BC CA.
  const Bytes inside = pack_codes({{256, 9}, {65, 9}, {257, 9}});
  const Bytes aligned = pack_codes({{256, 9}, {65, 9}, {66, 9}, {67, 9}, {258, 9}, {259, 9}, {260, 9}, {257, 9}});
  const Bytes data = {65, 66, 67, 65, 66, 66, 67, 67, 65};
  const Bytes all_but_last(data.begin(), data.end() - 1);
  ASSERT_EQ(aligned.size(), 9u);
  check_cases<LzwSource>({
      {"on a boundary, no byte after", aligned, 9, -1, data, "", "", 9},
      {"on a boundary, a zero byte", concat(aligned, {0}), 9, -1, data, "", "", 10},
      {"on a boundary, a nonzero byte", concat(aligned, {1}), 9, -1, data, "LZW too many codes.", "finish", 10},
      {"on a boundary, two zero bytes", concat(aligned, {0, 0}), 9, -1, data, "LZW too many codes.", "finish", 9},
      {"on a boundary, a zero byte, a byte pending", concat(aligned, {0}), 8, -1, all_but_last, "LZW too many codes.",
       "finish", 9},
      {"on a boundary, the zero byte past the end of the file", aligned, 9, 10, data, "unexpected end of file.",
       "finish", 10},
      {"inside a byte, no byte after", inside, 1, -1, {65}, "", "", 4},
      {"inside a byte, a zero byte", concat(inside, {0}), 1, -1, {65}, "LZW too many codes.", "finish", 4},
  });
  // At a width step, the end code at either width, alone or after a Clear. The literals before
  // the step move where the end code ends: aligned[i] literals make it end on a byte boundary.
  TempDir dir;
  struct Step {
    bool wide, clear_first;
    int aligned, inside;
  };
  for (const Step& step :
       {Step{false, false, 7, 6}, Step{true, false, 6, 7}, Step{false, true, 6, 7}, Step{true, true, 5, 6}}) {
    for (bool on_boundary : {true, false}) {
      const WidthStepStrip strip =
          width_step_strip(on_boundary ? step.aligned : step.inside, step.wide, step.clear_first);
      SCOPED_TRACE(std::string(step.wide ? "wide" : "narrow") + (step.clear_first ? " after a clear" : "") +
                   (on_boundary ? ", on a boundary" : ", inside a byte"));
      const int requests = int(strip.data.size());
      const SourceRun bare = run_source<LzwSource>(dir, strip.stored, requests, -1, 4096);
      EXPECT_EQ(bare.fault, "");
      EXPECT_EQ(bare.delivered, strip.data);
      for (uint8_t extra : {uint8_t{0}, uint8_t{1}}) {
        SCOPED_TRACE(int(extra));
        const Bytes stored = concat(strip.stored, {extra});
        const bool accepted = on_boundary && extra == 0;
        for (int chunk : {0, 7, 4096}) {
          const SourceRun run = run_source<LzwSource>(dir, stored, requests, -1, chunk);
          EXPECT_EQ(run.fault, accepted ? "" : "LZW too many codes.") << "chunk " << chunk;
          EXPECT_EQ(run.taken, accepted ? stored.size() : strip.stored.size() + (on_boundary ? 1 : 0))
              << "chunk " << chunk;
        }
      }
    }
  }
}

// The encoder writes the byte only where the code ends on a boundary: about one strip in eight.
TEST(LzwSource, FlushedStripsOfEveryLengthDecode) {
  TempDir dir;
  int aligned = 0;
  Bytes data;
  for (int n = 1; n <= 64; ++n) {
    data.push_back(uint8_t(n * n % 7));
    const LzwStream plain = lzw_encode(data);
    const LzwStream flushed = lzw_encode(data, {false, false, 4096, true});
    aligned += flushed.end_on_byte;
    EXPECT_EQ(flushed.bytes.size(), plain.bytes.size() + (flushed.end_on_byte ? 1 : 0)) << n;
    const SourceRun run = decode_all(dir, data, flushed);
    EXPECT_EQ(run.fault, "") << n;
    EXPECT_EQ(run.delivered, data) << n;
    EXPECT_EQ(run.taken, flushed.bytes.size()) << n;
  }
  EXPECT_GE(aligned, 4);
}

TEST(LzwSource, TableFullThenClear) {
  TempDir dir;
  Bytes noise;
  uint32_t seed = 12345;
  for (int i = 0; i < 60000; ++i) {
    seed = seed * 1103515245u + 12345u;
    noise.push_back(uint8_t(seed >> 24));
  }
  LzwStream stream = lzw_encode(noise);
  SourceRun run = decode_all(dir, noise, stream);
  EXPECT_EQ(run.fault, "");
  EXPECT_EQ(run.delivered, noise);
  EXPECT_EQ(run.taken, stream.bytes.size());
  // The same stream with its first table-resetting Clear replaced by a data code overflows.
  LzwStream no_reset = lzw_encode(noise, {false, false, 1 << 20});
  SourceRun overflow = decode_all(dir, noise, no_reset);
  EXPECT_EQ(overflow.fault, "LZW code table overflow.");
}

TEST(LzwSource, StringsOfEveryLengthCopiedOutOfTheHistory) {
  // Strings shorter and longer than a copy block, codes defined at their arrival (a repeated
  // byte makes nothing else), and one byte repeated until the table is full: its strings grow
  // to the longest there can be, filling the history to its bound before a Clear.
  struct Case {
    const char* name;
    Bytes data;
  };
  auto periodic = [](size_t count, size_t period) {
    Bytes data(count);
    for (size_t i = 0; i < count; ++i) data[i] = uint8_t(i % period * 7);
    return data;
  };
  Bytes runs;
  for (int length = 1; length <= 300; ++length)
    runs.insert(runs.end(), size_t(length), uint8_t(length % 2 ? 0x11 : 0xEE));
  const std::vector<Case> cases = {
      {"period 3", periodic(50000, 3)},
      {"period 17", periodic(50000, 17)},
      {"period 251", periodic(200000, 251)},
      {"runs of 1 to 300", runs},
      {"one byte to the table's end and past it", Bytes(lzw_longest_since_clear + 5000, 0x5A)},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LzwStream stream = lzw_encode(c.data);
    const SourceRun run = decode_all(dir, c.data, stream);
    EXPECT_EQ(run.fault, "");
    EXPECT_TRUE(run.delivered == c.data);
    EXPECT_EQ(run.taken, stream.bytes.size());
  }
}

namespace {

// A Deflate case: the stored bytes, the requests, and the outcome. The inflater reads ahead of
// what it delivers, so where a fault cuts the rows short only a prefix of the data is delivered
// (its length depends on the sizes of the requests), and the stored bytes it took are checked
// only where they are certain.
struct ZipCase {
  std::string name;
  Bytes stored;
  int requests;
  long byte_count;    // -1: the stored size
  const char* fault;  // "" when everything passes
  const char* raised_in;
  long taken;  // -1: not certain
};

// Each case is run three ways, which must agree: started without the rows' size (incrementally),
// started with it (whole, falling back to the incremental way on anything but a sound stream
// ending exactly with the rows), and started with it while every strip goes incrementally.
struct ZipWay {
  const char* name;
  Start start;
  bool careful_only;
};
constexpr ZipWay zip_ways[] = {
    {"unsized", Start::plain, false}, {"sized", Start::sized, false}, {"sized, careful only", Start::sized, true}};

void check_zip_cases(const std::vector<ZipCase>& cases, const Bytes& data) {
  TempDir dir;
  for (const ZipWay& way : zip_ways)
    for (const ZipCase& c : cases)
      for (int chunk : {0, 1, 3, 7, 4096}) {
        SCOPED_TRACE(c.name + " chunk " + std::to_string(chunk) + ", " + way.name);
        zip_careful_only = way.careful_only;
        SourceRun run = run_source<ZipSource>(dir, c.stored, c.requests, c.byte_count, chunk, way.start);
        zip_careful_only = false;
        EXPECT_EQ(run.fault, c.fault);
        EXPECT_EQ(run.raised_in, c.raised_in);
        const size_t expected_bytes = std::min(size_t(c.requests), data.size());
        if (std::string(c.raised_in) != "next_byte") {
          EXPECT_EQ(run.delivered, Bytes(data.begin(), data.begin() + long(expected_bytes)));
        } else if (chunk == 0) {
          ASSERT_LE(run.delivered.size(), expected_bytes);
          EXPECT_TRUE(std::equal(run.delivered.begin(), run.delivered.end(), data.begin()));
        }
        if (c.taken >= 0) {
          EXPECT_EQ(run.taken, uint32_t(c.taken));
        }
      }
}

Bytes with_byte(Bytes bytes, size_t at, uint8_t value) {
  bytes[at] = value;
  return bytes;
}

Bytes first(const Bytes& bytes, size_t count) { return Bytes(bytes.begin(), bytes.begin() + long(count)); }

}  // namespace

TEST(ZipSource, EachBlockKindAndTheExactEnds) {
  Bytes data;
  for (int i = 0; i < 3000; ++i) data.push_back(uint8_t((i * i / 7 + i / 50) % 251));
  const int n = int(data.size());
  for (DeflateBlocks blocks : {DeflateBlocks::stored, DeflateBlocks::fixed, DeflateBlocks::dynamic}) {
    const std::string kind = blocks == DeflateBlocks::stored  ? "stored"
                             : blocks == DeflateBlocks::fixed ? "fixed"
                                                              : "dynamic";
    const Bytes stream = zlib_stream(data, blocks);
    const long size = long(stream.size());
    Bytes one_more = concat(data, {0x55});
    const Bytes longer = zlib_stream(one_more, blocks);
    check_zip_cases(
        {
            {kind + ": the stream ends with the rows", stream, n, -1, "", "", size},
            {kind + ": rows end one byte early", stream, n - 1, -1, "ZIP too many codes.", "finish", -1},
            {kind + ": rows want one byte more", stream, n + 1, -1, "ZIP too few codes.", "next_byte", size},
            {kind + ": a stored byte after the checksum", concat(stream, {0}), n, -1, "ZIP too many codes.", "finish",
             -1},
            {kind + ": the checksum cut off", first(stream, stream.size() - 4), n, -1, "ZIP too few codes.", "finish",
             size - 4},
            {kind + ": the byte count ends inside the checksum", stream, n, size - 1, "ZIP too few codes.", "finish",
             size - 1},
            {kind + ": the stream cut in half", first(stream, stream.size() / 2), n, -1, "ZIP too few codes.",
             "next_byte", size / 2},
            // The inflater checks the checksum as soon as it reaches it, with the last data bytes.
            {kind + ": the checksum wrong", with_byte(stream, stream.size() - 1, uint8_t(~stream.back())), n, -1,
             "ZIP data error.", "next_byte", -1},
            {kind + ": the strip beyond the end of the file", first(stream, 10), n, size, "unexpected end of file.",
             "next_byte", -1},
            // The first fault as rows meet it: the byte beyond them comes before damage after it.
            {kind + ": a byte beyond the rows, the checksum wrong after it",
             with_byte(longer, longer.size() - 1, uint8_t(~longer.back())), n, -1, "ZIP too many codes.", "finish", -1},
            {kind + ": a byte beyond the rows, the stream cut after it", first(longer, longer.size() - 2), n, -1,
             "ZIP too many codes.", "finish", -1},
        },
        data);
  }
}

TEST(ZipSource, HeadersAndDamagedStreams) {
  const Bytes data = {'s', 'c', 'a', 'n', ' ', 's', 'c', 'a', 'n', ' ', 's', 'c', 'a', 'n'};
  const int n = int(data.size());
  const Bytes stream = zlib_stream(data, DeflateBlocks::dynamic);
  const Bytes dictionary = {'s', 'c', 'a', 'n', ' '};
  const Bytes with_dictionary = zlib_stream(data, DeflateBlocks::fixed, dictionary);
  const Bytes empty = zlib_stream({}, DeflateBlocks::fixed);
  Bytes bad_block = zlib_stream(data, DeflateBlocks::stored);
  bad_block[2] = 0x07;  // BTYPE 3 does not exist
  check_zip_cases(
      {
          {"header check bits wrong", with_byte(stream, 1, uint8_t(stream[1] ^ 1)), n, -1, "ZIP data error.",
           "next_byte", -1},
          {"compression method 7", with_byte(stream, 0, 0x77), n, -1, "ZIP data error.", "next_byte", -1},
          {"window of 2^16 bytes (CINFO 8)", with_byte(with_byte(stream, 0, 0x88), 1, 0x1C), n, -1, "ZIP data error.",
           "next_byte", -1},
          {"a preset dictionary", with_dictionary, n, -1, "ZIP data error.", "next_byte", -1},
          {"a distance too far back", without_dictionary_header(with_dictionary), n, -1, "ZIP data error.", "next_byte",
           -1},
          {"a block type that does not exist", bad_block, n, -1, "ZIP data error.", "next_byte", -1},
          {"no stored byte at all", {}, 0, -1, "ZIP too few codes.", "finish", 0},
          {"no stored byte, one wanted", {}, 1, -1, "ZIP too few codes.", "next_byte", 0},
          {"one stored byte", first(stream, 1), 0, -1, "ZIP too few codes.", "finish", 1},
      },
      data);
  // A stream of no data serves rows that need no byte, and no more.
  check_zip_cases(
      {{"an empty stream, no byte wanted", empty, 0, -1, "", "", long(empty.size())},
       {"an empty stream, one byte wanted", empty, 1, -1, "ZIP too few codes.", "next_byte", long(empty.size())}},
      {});
}

TEST(ZipSource, HugeOutputOfATinyStreamCostsOnlyWhatIsAsked) {
  // 64 MiB of zeros in about 64 KiB: rows that want 1000 bytes end at the first byte beyond.
  TempDir dir;
  const Bytes stream = zlib_stream(Bytes(size_t{64} << 20, 0), DeflateBlocks::dynamic);
  ASSERT_LT(stream.size(), size_t{100000});
  SourceRun run = run_source<ZipSource>(dir, stream, 1000, -1, 1000);
  EXPECT_EQ(run.fault, "ZIP too many codes.");
  EXPECT_EQ(run.raised_in, "finish");
  EXPECT_EQ(run.delivered, Bytes(1000, 0));
  EXPECT_LT(run.taken, 1000u);
}

TEST(ZipSource, StripsUpToTheBoundAreInflatedWholeLargerOnesIncrementally) {
  // Rows of exactly the bound are inflated whole, one byte more incrementally; either way the
  // bytes are the same, and a damaged strip at the bound falls back and says what is wrong.
  TempDir dir;
  auto pattern = [](size_t count) {
    Bytes data(count);
    for (size_t i = 0; i < count; ++i) data[i] = uint8_t((i * 2654435761u) >> 13 ^ i / 4099);
    return data;
  };
  struct Case {
    const char* name;
    size_t rows_bytes;
    bool damaged;
    bool whole;
    const char* fault;
  };
  const std::vector<Case> cases = {
      {"at the bound", whole_strip_bound, false, true, ""},
      {"one byte over the bound", whole_strip_bound + 1, false, false, ""},
      {"at the bound, its checksum wrong", whole_strip_bound, true, false, "ZIP data error."},
      {"a small strip", 1000, false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes data = pattern(c.rows_bytes);
    Bytes stored = zlib_stream(data, DeflateBlocks::dynamic);
    if (c.damaged) stored.back() ^= 0x01;
    const std::string path = dir / "strip.bin";
    write_file(path, stored);
    SourceStream stream;
    ASSERT_TRUE(stream_open(stream.bytes, path.c_str()));
    Bytes got(data.size());
    std::string fault;
    try {
      ZipSource::start_sized(stream, 0, stored.size(), data.size());
      EXPECT_EQ(zip_strip_inflated_whole(stream), c.whole);
      ZipSource::next_bytes(stream, got.data(), got.size());
      ZipSource::finish(stream);
    } catch (const SourceFault& f) {
      fault = f.message;
    }
    EXPECT_EQ(fault, c.fault);
    if (!c.damaged) {
      EXPECT_TRUE(got == data);
    }
  }
}

TEST(ZipSource, ReservedCodesAreTheOneDifferenceBetweenTheTwoWays) {
  // A literal, then the fixed code's reserved length symbol 286 at distance 1, the Adler-32 of
  // the 259 bytes libdeflate makes of it (a match of 258): libdeflate reads it whole, the
  // incremental inflater refuses it, as zlib does. No writer makes such codes; the fuzzer allows
  // exactly this difference (uses_reserved_deflate_codes).
  const Bytes data(259, 'A');
  DeflateBitWriter w;
  w.out = {0x78, 0x01};
  w.bits(1, 1);
  w.bits(1, 2);
  w.symbol('A');
  w.symbol(286);
  w.code(0, 5);
  w.symbol(256);
  if (w.count) w.bits(0, 8 - w.count);
  put_adler(w.out, data);
  const ZlibReading reference = read_zlib_reference(w.out.data(), w.out.size());
  EXPECT_TRUE(reference.sound);
  EXPECT_TRUE(reference.reserved_codes);
  EXPECT_EQ(reference.data, data);
  TempDir dir;
  const int n = int(data.size());
  const SourceRun whole = run_source<ZipSource>(dir, w.out, n, -1, 4096, Start::sized);
  EXPECT_EQ(whole.fault, "");
  EXPECT_EQ(whole.delivered, data);
  const SourceRun incremental = run_source<ZipSource>(dir, w.out, n, -1, 4096, Start::plain);
  EXPECT_EQ(incremental.fault, "ZIP data error.");
}

TEST(ZipSource, ATinyStripClaimingLargeRowsIsNotInflatedWhole) {
  // 100 stored bytes cannot inflate to the bound's rows (Deflate gives at most 1032 bytes per
  // stored byte), so no buffer of the rows' size is made: the careful way finds the stream short.
  TempDir dir;
  const Bytes stored = zlib_stream(Bytes(50, 3), DeflateBlocks::fixed);
  ASSERT_LT(stored.size() * 1032, whole_strip_bound);
  const std::string path = dir / "strip.bin";
  write_file(path, stored);
  SourceStream stream;
  ASSERT_TRUE(stream_open(stream.bytes, path.c_str()));
  ZipSource::start_sized(stream, 0, stored.size(), whole_strip_bound);
  EXPECT_FALSE(zip_strip_inflated_whole(stream));
  EXPECT_EQ(stream.whole, nullptr);
  Bytes rows(whole_strip_bound);
  try {
    ZipSource::next_bytes(stream, rows.data(), rows.size());
    ADD_FAILURE() << "the rows were filled";
  } catch (const SourceFault& f) {
    EXPECT_STREQ(f.message, "ZIP too few codes.");
  }
}

namespace {

// Assembles one 8-bit strip of `height` rows of `width` bytes at offset; the samples as bytes.
template <class Source>
Bytes assemble_strip(SourceStream& stream, uint64_t offset, uint64_t byte_count, int32_t width, int32_t height) {
  const RowLayout layout{width, height, 8, 1, false, 0, uint32_t(height)};
  std::vector<uint16_t> rows(size_t(width) * size_t(height));
  const uint64_t offsets[] = {offset}, counts[] = {byte_count};
  assemble_rows<Source>(stream, layout, offsets, counts, 0, uint32_t(height), rows.data());
  return Bytes(rows.begin(), rows.end());
}

}  // namespace

TEST(LzwSource, StringsSplitAcrossRowsAndStripsIndependent) {
  // 40 bytes 0x61 encode as strings of 1, 2, 3 ... 8 bytes and a last of 4; in rows of 5 the
  // strings ending at bytes 6, 21, 28 and 36 begin in the row before, so row assembly, which
  // asks for each row's bytes by themselves, must get the rest of each from the next row's
  // requests. The second strip decodes without the first's table, in rows of 2.
  TempDir dir;
  const Bytes first_data(40, 0x61), second_data = {1, 2, 3, 1, 2, 3, 1, 2, 3, 1};
  const Bytes first = lzw_encode(first_data).bytes, second = lzw_encode(second_data).bytes;
  const std::string path = dir / "two.bin";
  write_file(path, concat(first, second));
  SourceStream stream;
  ASSERT_TRUE(stream_open(stream.bytes, path.c_str()));
  const uint32_t first_count = uint32_t(first.size()), second_count = uint32_t(second.size());
  try {
    EXPECT_EQ(assemble_strip<LzwSource>(stream, 0, first_count, 5, 8), first_data);
    EXPECT_EQ(assemble_strip<LzwSource>(stream, first_count, second_count, 2, 5), second_data);
    EXPECT_EQ(assemble_strip<LzwReference>(stream, 0, first_count, 5, 8), first_data);
    EXPECT_EQ(assemble_strip<LzwReference>(stream, first_count, second_count, 2, 5), second_data);
  } catch (const SourceFault& fault) {
    ADD_FAILURE() << fault.message;
  }
}
