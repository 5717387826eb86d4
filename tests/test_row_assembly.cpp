// Row assembly over a scripted source: the samples of each depth class, both FillOrders, the
// byte exchange, the predictor, the pattern of strip calls and results of -1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reader/row_assembly.h"

namespace {

// Serves scripted results and logs every call: "S<offset>/<count>", "b", "F".
struct ScriptedSource {
  // The members are static so that `assemble_rows<ScriptedSource>` can call them with no instance.
  // Their state carries over from one run to the next, so each run must reset `results`, `next`
  // and `log` before it starts.
  static inline std::vector<int32_t> results;
  static inline size_t next = 0;  // next_byte calls so far
  static inline std::string log;
  static void start(SourceStream&, uint64_t offset, uint64_t count) {
    log.push_back('S');
    log.append(std::to_string(offset)).push_back('/');
    log.append(std::to_string(count));
  }
  static int32_t next_byte(SourceStream&) {
    log.push_back('b');
    // `next` is advanced even after the script runs out, so it counts every call. The tests
    // compare it with `AssemblyCase::requests` to check how many bytes each layout asks for.
    const size_t i = next++;
    return i < results.size() ? results[i] : -1;
  }
  static void finish(SourceStream&) { log += "F"; }
};

struct AssemblyCase {
  const char* name;
  int32_t width, height, bits;
  uint16_t fill_order;
  bool little;
  uint16_t predictor_mask;
  std::vector<int32_t> results;
  std::vector<std::vector<uint16_t>> rows;
  // The expected value of `ScriptedSource::next` after assembling. For a 1-bit row of width 3 this
  // is one byte, and for 5 bits times 3 samples it is two bytes, since 15 bits round up.
  size_t requests;  // next_byte calls made
};

// Assembles the image in bands of band_rows rows (0: all rows in one call), as the reader hands
// them out: a strip may be spread over several calls.
std::vector<std::vector<uint16_t>> assemble(const AssemblyCase& c, uint32_t rows_per_strip, uint32_t band_rows = 0) {
  ScriptedSource::results = c.results;
  ScriptedSource::next = 0;
  ScriptedSource::log.clear();
  RowLayout layout{c.width, c.height, c.bits, c.fill_order, c.little, c.predictor_mask, rows_per_strip};
  std::vector<uint16_t> rows(size_t(c.width) * size_t(c.height));
  // Every strip entry is zero, so each strip start is logged as "S0/0" and only the sequence of S,
  // b and F is tested.
  std::vector<uint64_t> offsets(size_t(c.height), 0), counts(size_t(c.height), 0);
  // With `band_rows` 0 the whole image is one call. Otherwise `std::min` shortens the last band: a
  // height of 5 in bands of 2 gives calls for 2, 2 and 1 rows.
  const uint32_t height = uint32_t(c.height), band = band_rows == 0 ? height : band_rows;
  SourceStream stream;
  for (uint32_t first = 0; first < height; first += band)
    assemble_rows<ScriptedSource>(stream, layout, offsets.data(), counts.data(), first, std::min(band, height - first),
                                  rows.data() + size_t(first) * size_t(c.width));
  std::vector<std::vector<uint16_t>> out;
  // Splits the flat buffer, row after row, into one vector per row so whole images compare with
  // `EXPECT_EQ`.
  for (int32_t r = 0; r < c.height; ++r)
    out.emplace_back(rows.begin() + long(r) * c.width, rows.begin() + long(r + 1) * c.width);
  return out;
}

}  // namespace

TEST(RowAssembly, SamplesOfEveryDepthClass) {
  // For the 12-bit predictor case the source bytes AB CD EF unpack to 0xABC and 0xDEF. With the
  // predictor the second sample becomes (0xABC + 0xDEF) & 0xFFF, which is 0x18AB masked to 0x8AB.
  const std::vector<AssemblyCase> cases = {
      {"12 bits FillOrder 1", 2, 1, 12, 1, false, 0, {0xAB, 0xCD, 0xEF}, {{0xABC, 0xDEF}}, 3},
      {"12 bits FillOrder 2", 2, 1, 12, 2, false, 0, {0xAB, 0xCD, 0xEF}, {{0xD5B, 0x3F7}}, 3},
      {"12 bits little-endian: no exchange", 2, 1, 12, 1, true, 0, {0xAB, 0xCD, 0xEF}, {{0xABC, 0xDEF}}, 3},
      {"12 bits with predictor", 2, 1, 12, 1, false, 0xFFF, {0xAB, 0xCD, 0xEF}, {{0xABC, 0x8AB}}, 3},
      {"5 bits FillOrder 1, last bit dropped", 3, 1, 5, 1, false, 0, {0x08, 0x86}, {{1, 2, 3}}, 2},
      {"5 bits FillOrder 2", 3, 1, 5, 2, false, 0, {0x08, 0x86}, {{2, 1, 16}}, 2},
      {"1 bit, each row a byte", 3, 2, 1, 1, false, 0, {0xA0, 0x40}, {{1, 0, 1}, {0, 1, 0}}, 2},
      {"1 bit FillOrder 2", 3, 1, 1, 2, false, 0, {0x05}, {{1, 0, 1}}, 1},
      {"16 bits big FillOrder 1", 1, 1, 16, 1, false, 0, {0x12, 0x34}, {{0x1234}}, 2},
      {"16 bits big FillOrder 2", 1, 1, 16, 2, false, 0, {0x12, 0x34}, {{0x482C}}, 2},
      {"16 bits little FillOrder 1", 1, 1, 16, 1, true, 0, {0x34, 0x12}, {{0x1234}}, 2},
      {"16 bits little FillOrder 2", 1, 1, 16, 2, true, 0, {0x12, 0x34}, {{0x2C48}}, 2},
      {"8 bits little FillOrder 1", 2, 1, 8, 1, true, 0, {0x01, 0xC0}, {{0x01, 0xC0}}, 2},
      {"8 bits FillOrder 2", 2, 1, 8, 2, true, 0, {0x01, 0xC0}, {{0x80, 0x03}}, 2},
      {"16 bits little with predictor: exchange first, wrap",
       3,
       1,
       16,
       1,
       true,
       0xFFFF,
       {0xFF, 0xFF, 0x02, 0x00, 0x03, 0x00},
       {{0xFFFF, 0x0001, 0x0004}},
       6},
      {"4 bits with predictor", 4, 1, 4, 1, false, 0xF, {0x9A, 0xBC}, {{9, 3, 14, 10}}, 2},
      {"width 1 with predictor", 1, 1, 8, 1, false, 0xFF, {0x77}, {{0x77}}, 1},
      {"0 bits: no byte", 3, 2, 0, 1, false, 0, {}, {{0, 0, 0}, {0, 0, 0}}, 0},
      {"8 bits -1", 2, 1, 8, 1, false, 0, {0x10, -1}, {{0x10, 0xFFFF}}, 2},
      {"12 bits 0x07 then -1", 2, 1, 12, 1, false, 0, {0x07, -1}, {{0x07F, 0xFFF}}, 3},
      {"16 bits high byte -1", 1, 1, 16, 1, false, 0, {-1, 0x34}, {{0xFF34}}, 2},
      {"16 bits low byte -1", 1, 1, 16, 1, false, 0, {0x12, -1}, {{0xFFFF}}, 2},
      {"7 bits straddling", 3, 1, 7, 1, false, 0, {0b10000001, 0b00000100, 0b00011000}, {{64, 65, 3}}, 3},
      {"9 bits", 2, 1, 9, 1, false, 0, {0xFF, 0x80, 0x00}, {{0x1FF, 0x000}}, 3},
      {"15 bits FillOrder 2", 1, 1, 15, 2, false, 0, {0x01, 0x02}, {{0x4020}}, 2},
  };
  for (const AssemblyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Passing the height as `rows_per_strip` puts the whole image in one strip.
    EXPECT_EQ(assemble(c, uint32_t(c.height)), c.rows);
    EXPECT_EQ(ScriptedSource::next, c.requests);
  }
}

TEST(RowAssembly, StripsStartAndFinishAtTheirRows) {
  struct PatternCase {
    int32_t height;
    uint32_t rows_per_strip;
    const char* log;
  };
  // For a height of 5 and 2 rows per strip there are three strips of 2, 2 and 1 rows. Each strip
  // logs its start, one b per row and its finish, whatever the band size.
  const std::vector<PatternCase> cases = {
      {5, 2, "S0/0bbFS0/0bbFS0/0bF"}, {5, 5, "S0/0bbbbbF"},         {5, 6, "S0/0bbbbbF"},
      {5, 4294967295u, "S0/0bbbbbF"}, {3, 1, "S0/0bFS0/0bFS0/0bF"},
  };
  for (const PatternCase& c : cases)
    for (uint32_t band_rows : {0u, 1u, 2u, 3u}) {
      SCOPED_TRACE(std::to_string(c.rows_per_strip) + " rows per strip, bands of " + std::to_string(band_rows));
      // Width 2 at 8 bits makes two requests per row. The results 1, 2, 3 ... give row r the bytes
      // 2r+1 and 2r+2. With mask 0xFF these sum to 4r+3, with no carry from the row before.
      AssemblyCase image{"", 2, c.height, 8, 1, false, 0xFF, {}, {}, 0};
      for (int32_t i = 0; i < 2 * c.height; ++i) image.results.push_back(i + 1);
      std::vector<std::vector<uint16_t>> rows = assemble(image, c.rows_per_strip, band_rows);
      std::string log;  // two requests per row now: every b of the pattern twice
      for (const char* p = c.log; *p != '\0'; ++p) log.append(*p == 'b' ? 2 : 1, *p);
      EXPECT_EQ(ScriptedSource::log, log);
      for (int32_t r = 0; r < c.height; ++r)  // the predictor summed within each row only
        EXPECT_EQ(rows[size_t(r)], std::vector<uint16_t>({uint16_t(2 * r + 1), uint16_t(4 * r + 3)})) << r;
    }
  // 0 bits: strips are still started and finished.
  AssemblyCase empty{"", 4, 3, 0, 1, false, 0, {}, {}, 0};
  assemble(empty, 2);
  EXPECT_EQ(ScriptedSource::log, "S0/0FS0/0F");
}

TEST(RowAssembly, StripTablesGiveEachStartItsEntries) {
  ScriptedSource::results.assign(6, 0);
  ScriptedSource::next = 0;
  ScriptedSource::log.clear();
  // One sample per row at 2 rows per strip gives two strips: rows 0–1 and row 2. The second strip
  // therefore uses the second table entry.
  RowLayout layout{1, 3, 8, 1, false, 0, 2};
  std::vector<uint16_t> rows(3);
  // The second offset is above the largest 32-bit signed value. The expected log shows it
  // unchanged, so the offset reaches `start` at full width.
  const uint64_t offsets[] = {100, 4000000000u}, counts[] = {2, 1};
  SourceStream stream;
  assemble_rows<ScriptedSource>(stream, layout, offsets, counts, 0, 3, rows.data());
  // Each strip reads only its own table entry, and the number of b's in the log matches the rows
  // in that strip, not its byte count.
  EXPECT_EQ(ScriptedSource::log, "S100/2bbFS4000000000/1bF");
}
