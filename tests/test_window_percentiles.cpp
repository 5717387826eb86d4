// vandrel-window's histogram and its percentile rule on histograms made by hand, and the
// numbers its command line takes.
#include <gtest/gtest.h>

#include <map>

#include "driver/window.h"
#include "window/histogram.h"
#include "window/options.h"

namespace {

Percentage percent(const char* text) { return parse_percentage(text).value(); }

// The rule written out over the sorted samples: LOW is the sample at index floor(N x low% / 100)
// from the bottom, HIGH the one at the same kind of index from the top.
struct Case {
  const char* what;
  std::map<int32_t, uint64_t> counts;
  const char *low_p, *high_p;
  std::optional<SampleWindow> expected;
};

Histogram histogram_of(const std::map<int32_t, uint64_t>& counts) {
  Histogram h;
  for (const auto& [value, n] : counts) {
    h.counts[value_bin(value)] += n;
    h.counted += n;
  }
  return h;
}

}  // namespace

TEST(WindowPercentiles, HandMadeHistograms) {
  const std::vector<Case> cases = {
      {"one sample", {{7, 1}}, "0.175", "99.825", SampleWindow{7, 7}},
      {"a single value", {{-1024, 5000}}, "0.175", "99.825", SampleWindow{-1024, -1024}},
      {"nothing counted", {}, "0", "100", std::nullopt},
      // 1000 samples: floor(1000 x 0.175 / 100) = 1 sample may lie below LOW, 1 above HIGH.
      {"one outlier each end", {{0, 1}, {10, 998}, {65535, 1}}, "0.175", "99.825", SampleWindow{10, 10}},
      {"two below is one too many", {{0, 2}, {10, 996}, {20, 2}}, "0.175", "99.825", SampleWindow{0, 20}},
      {"percentiles 0 and 100: the extremes", {{-5, 1}, {3, 100}, {9, 1}}, "0", "100", SampleWindow{-5, 9}},
      {"100 samples, 0.5%: floor(0.5) leaves none out", {{1, 1}, {2, 98}, {3, 1}}, "0.5", "99.5", SampleWindow{1, 3}},
      {"100 samples, 1%: one out at each end", {{1, 1}, {2, 98}, {3, 1}}, "1", "99", SampleWindow{2, 2}},
      // Ties: the boundary falls inside a run of one value, which is then LOW or HIGH.
      {"ties at the boundary", {{1, 10}, {2, 10}, {3, 10}, {4, 10}}, "25", "75", SampleWindow{2, 3}},
      {"exactly at a run's end", {{1, 10}, {2, 10}, {3, 10}, {4, 10}}, "24.99", "75.01", SampleWindow{1, 4}},
      {"a heavy value at the low end",
       {{-2000, 600}, {0, 200}, {100, 200}},
       "0.175",
       "99.825",
       SampleWindow{-2000, 100}},
      {"a heavy value at the high end", {{0, 200}, {100, 200}, {4095, 600}}, "0.175", "99.825", SampleWindow{0, 4095}},
      {"a heavy value pulls both limits", {{0, 1}, {50, 999}}, "10", "90", SampleWindow{50, 50}},
      {"the whole axis", {{-32768, 1}, {65535, 1}}, "0", "100", SampleWindow{-32768, 65535}},
      {"narrow percentiles meet", {{1, 1}, {2, 1}, {3, 1}}, "49", "51", SampleWindow{2, 2}},
  };
  for (const Case& c : cases) {
    const std::optional<SampleWindow> got =
        percentile_window(histogram_of(c.counts), percent(c.low_p), percent(c.high_p));
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->low, c.expected->low) << c.what;
    EXPECT_EQ(got->high, c.expected->high) << c.what;
  }
}

// floor(N x p / 100) exactly, where a double would round: 0.175% of 10^17 samples.
TEST(WindowPercentiles, SharesAreExactForHugeCounts) {
  EXPECT_EQ(share_of(100000000000000000, percent("0.175")), 175000000000000u);
  EXPECT_EQ(share_of(UINT64_MAX, percent("100")), UINT64_MAX);
  EXPECT_EQ(share_of(UINT64_MAX, percent("0.000000000001")), 184467u);
  EXPECT_EQ(share_of(999, percent("0.175")), 1u);
  EXPECT_EQ(share_of(571, percent("0.175")), 0u);
}

// Values left out go to left_out only; signed patterns count at their two's complement values,
// unsigned ones at their own, on one axis; a nodata value applies to its image alone.
TEST(WindowPercentiles, ImagesFoldIntoValues) {
  Histogram h;
  PatternCounts counts;
  LeftOut left_out;
  left_out.values[value_bin(5)] = true;
  const std::vector<uint16_t> signed12 = {0xFFF, 0x800, 0x7FF, 5, 5};  // -1, -2048, 2047, 5, 5
  count_patterns(counts, signed12.data(), signed12.size());
  add_image(h, counts, 12, true, left_out);
  left_out.image_value = 65535;
  const std::vector<uint16_t> unsigned16 = {0xFFFF, 0xFFFE, 0x800};
  count_patterns(counts, unsigned16.data(), unsigned16.size());
  add_image(h, counts, 16, false, left_out);
  EXPECT_EQ(h.counted, 5u);
  EXPECT_EQ(h.left_out, 3u);
  for (const int32_t value : {-1, -2048, 2047, 65534, 2048}) EXPECT_EQ(h.counts[value_bin(value)], 1u) << value;
  const std::optional<SampleWindow> range = counted_range(h);
  ASSERT_TRUE(range);
  EXPECT_EQ(range->low, -2048);
  EXPECT_EQ(range->high, 65534);
  for (const uint64_t n : counts.totals) ASSERT_EQ(n, 0u);
}

// Saturated shares are what the converter's own map sends to 0 and 255, inverted too; a value
// above a tenth of the samples is heavy, one of exactly a tenth is not.
TEST(WindowPercentiles, SaturationAndHeavyValues) {
  const Histogram h = histogram_of({{-2000, 11}, {0, 10}, {50, 69}, {200, 10}});
  const Saturation plain = saturation(h, {0, 100}, false), inverted = saturation(h, {0, 100}, true);
  EXPECT_EQ(plain.to_black, 21u);
  EXPECT_EQ(plain.to_white, 10u);
  EXPECT_EQ(inverted.to_black, 10u);
  EXPECT_EQ(inverted.to_white, 21u);
  EXPECT_EQ(heavy_values(h), (std::vector<int32_t>{-2000, 50}));
}

TEST(WindowOptions, NumbersAsWritten) {
  struct Text {
    const char* text;
    std::optional<uint64_t> units;
  };
  const std::vector<Text> percentages = {{"0", 0},
                                         {"100", percentage_units_whole},
                                         {"0.175", 175000000000},
                                         {"99.825%", 99825000000000},
                                         {".5", 5 * 100000000000},
                                         {"5.", 5 * percentage_units_per_percent},
                                         {"0.000000000001", 1},
                                         {"1.0000000000000", percentage_units_per_percent},
                                         {"0.0000000000001", std::nullopt},
                                         {"100.1", std::nullopt},
                                         {"-1", std::nullopt},
                                         {"1e2", std::nullopt},
                                         {"", std::nullopt},
                                         {".", std::nullopt},
                                         {"abc", std::nullopt},
                                         {"5%%", std::nullopt},
                                         {"1.2.3", std::nullopt},
                                         {"1000000000000", std::nullopt}};
  for (const Text& t : percentages) {
    const std::optional<Percentage> p = parse_percentage(t.text);
    EXPECT_EQ(p ? std::optional<uint64_t>(p->units) : std::nullopt, t.units) << "'" << t.text << "'";
  }
  EXPECT_EQ(percentage_text(percent("0.175")), "0.175");
  EXPECT_EQ(percentage_text(percent("100")), "100");
  struct Value {
    const char* text;
    std::optional<int32_t> value;
  };
  const std::vector<Value> values = {{"-32768", -32768},
                                     {"65535", 65535},
                                     {"+7", 7},
                                     {"0", 0},
                                     {"-32769", std::nullopt},
                                     {"65536", std::nullopt},
                                     {"1.0", std::nullopt},
                                     {"", std::nullopt},
                                     {"-", std::nullopt},
                                     {"0x10", std::nullopt}};
  for (const Value& v : values) EXPECT_EQ(parse_sample_value(v.text), v.value) << "'" << v.text << "'";
  const std::vector<Value> nodata = {
      {"-9999", -9999},      {" 0 ", 0},         {"-32768.000", -32768}, {"nan", std::nullopt}, {"0.5", std::nullopt},
      {"1e3", std::nullopt}, {"", std::nullopt}, {"99999", std::nullopt}};
  for (const Value& v : nodata) EXPECT_EQ(parse_nodata(v.text), v.value) << "'" << v.text << "'";
}
