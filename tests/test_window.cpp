// The window mapping: the worked windows, the wrap-around of the difference, NaN and
// infinities, signed patterns, and the gathered lookup against the table it reads.
#include <gtest/gtest.h>

#include <limits>

#include "driver/window.h"

namespace {

struct WindowCase {
  const char* name;
  int32_t low, high, invert;
  std::vector<std::pair<uint16_t, int>> samples;  // sample, byte
};

}  // namespace

TEST(MapWindow, WorkedWindows) {
  std::vector<std::pair<uint16_t, int>> copy8, ramp16;
  for (int v = 0; v < 256; ++v) copy8.push_back({uint16_t(v), v});
  for (int k = 0; k < 256; ++k) ramp16.push_back({uint16_t(257 * k), k});
  std::vector<std::pair<uint16_t, int>> invert8;
  for (int v = 0; v < 256; ++v) invert8.push_back({uint16_t(v), 255 - v});
  invert8.push_back({256, 0});
  copy8.push_back({256, 255});
  copy8.push_back({65535, 255});
  const std::vector<WindowCase> cases = {
      {"100..1100", 100, 1100, 0, {{0, 0}, {100, 0}, {600, 127}, {1099, 254}, {1100, 255}, {65535, 255}}},
      {"100..1100 inverted", 100, 1100, 1, {{0, 255}, {100, 255}, {600, 127}, {1099, 0}, {1100, 0}, {65535, 0}}},
      {"0..255 copies", 0, 255, 0, copy8},
      {"0..255 inverted", 0, 255, 1, invert8},
      {"0..4095", 0, 4095, 0, {{16, 0}, {17, 1}, {4094, 254}, {4095, 255}}},
      {"0..65535", 0, 65535, 0, ramp16},
      {"500..500", 500, 500, 0, {{499, 0}, {500, 0}, {501, 255}}},
      {"500..500 inverted", 500, 500, 7, {{499, 255}, {500, 0}, {501, 0}}},
      {"1000..0", 1000, 0, 0, {{0, 255}, {500, 127}, {1000, 0}, {2000, 0}}},
      {"1000..0 inverted", 1000, 0, -1, {{0, 0}, {500, 127}, {1000, 255}, {2000, 255}}},
      // high - low wraps to -1, so the scale is -255; sample - low wraps negative as well.
      {"-2147483648..2147483647",
       std::numeric_limits<int32_t>::min(),
       std::numeric_limits<int32_t>::max(),
       0,
       {{0, 255}, {65535, 255}}},
      // high - low wraps to -2^31; 1 - low wraps to -2147483647, just short of 255.
      {"low -2147483648", std::numeric_limits<int32_t>::min(), 0, 0, {{0, 255}, {1, 254}}},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.name);
    const WindowSettings settings = make_window_settings(c.low, c.high, c.invert);
    for (auto [sample, byte] : c.samples) EXPECT_EQ(map_window(settings, sample), byte) << "sample " << sample;
  }
}

TEST(MapWindow, ScaleIsDerivedFromTheWrappedDifference) {
  EXPECT_EQ(make_window_settings(100, 1100, 0).scale, 255.0 / 1000);
  EXPECT_EQ(make_window_settings(500, 500, 0).scale, std::numeric_limits<double>::infinity());
  EXPECT_EQ(make_window_settings(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), 0).scale,
            255.0 / -1.0);
}

TEST(SignedSamples, PatternsReadAsTwosComplementOfTheirDepth) {
  struct Case {
    uint16_t pattern;
    int32_t bits, value;
  };
  const std::vector<Case> cases = {
      {0, 0, 0},
      {0, 1, 0},
      {1, 1, -1},
      {7, 4, 7},
      {8, 4, -8},
      {15, 4, -1},
      {127, 8, 127},
      {128, 8, -128},
      {255, 8, -1},
      {2047, 12, 2047},
      {2048, 12, -2048},
      {4095, 12, -1},
      {0x7FFF, 16, 32767},
      {0x8000, 16, -32768},
      {0xFFFF, 16, -1},
      {0x0018, 15, 24},
      {0x4000, 15, -16384},
  };
  for (const Case& c : cases)
    EXPECT_EQ(signed_sample_value(c.pattern, c.bits), c.value) << c.pattern << " at " << c.bits << " bits";
}

TEST(SignedSamples, TableMapsEachPatternsValue) {
  // The window -1000..1000 maps -1000 to 0 and 1000 to 255; straddling zero, and inverted.
  auto table = std::make_unique<WindowTable>();
  const WindowSettings straddling = make_window_settings(-1000, 1000, 0);
  fill_signed_window_table(straddling, 16, *table);
  EXPECT_EQ(table->byte[uint16_t(-1000)], 0);
  EXPECT_EQ(table->byte[uint16_t(-1001)], 0);
  EXPECT_EQ(table->byte[0], 127);
  EXPECT_EQ(table->byte[uint16_t(-1)], 127);  // -1 is inside the window, not at its top
  EXPECT_EQ(table->byte[1000], 255);
  EXPECT_EQ(table->byte[0x8000], 0);  // -32768
}

TEST(MapSamples, EveryLengthAndEverySampleAsTheTableSays) {
  // Runs of any length (the gathered way takes sixteen at a time, the rest one by one), the
  // highest sample included, whose lookup reads the table's spare bytes.
  auto table = std::make_unique<WindowTable>();
  fill_window_table(make_window_settings(-77, 40000, 1), *table);
  std::vector<uint16_t> samples(70000);
  uint32_t seed = 5;
  for (uint16_t& s : samples) s = uint16_t((seed = seed * 1664525u + 1013904223u) >> 16);
  samples[0] = 65535;
  samples[17] = 65535;
  for (size_t i = 0; i < 65536; ++i) samples[i + 4000] = uint16_t(i);
  // Every way this processor can map, not only the one the program takes.
  ASSERT_FALSE(sample_mappers().empty());
  for (const SampleMapper& mapper : sample_mappers())
    for (size_t count : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{33}, samples.size()}) {
      SCOPED_TRACE(mapper.name);
      std::vector<uint8_t> bytes(count + 1, 0xEE);
      mapper.map(*table, samples.data(), count, bytes.data());
      for (size_t i = 0; i < count; ++i) ASSERT_EQ(bytes[i], table->byte[samples[i]]) << count << " at " << i;
      EXPECT_EQ(bytes[count], 0xEE) << count;
    }
}

TEST(MapSamples, EachSampleThroughTheTableNothingBeyond) {
  auto table = std::make_unique<WindowTable>();
  fill_window_table(make_window_settings(0, 255, 0), *table);
  const uint16_t samples[6] = {0, 50, 100, 150, 255, 65535};
  uint8_t bytes[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  map_samples(*table, samples, 6, bytes);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 8), std::vector<uint8_t>({0, 50, 100, 150, 255, 255, 9, 9}));
}
