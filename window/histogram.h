#pragma once
// The exact histogram of sample values that vandrel-window pools over a list, and the window it
// derives from percentiles of it.
//
// Values lie on one axis from -32768 to 65535: a signed sample's value is offset by 32768 into
// bins 0 to 65535, an unsigned one's by the same 32768 into bins 32768 to 98303. A list of one
// kind uses 65536 bins of it; a list mixing signed and unsigned images still counts every value
// where the converter's window sees it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

inline constexpr int32_t lowest_value = -32768;
inline constexpr int32_t highest_value = 65535;
inline constexpr std::size_t value_bins = 98304;

inline std::size_t value_bin(int32_t value) { return static_cast<std::size_t>(value - lowest_value); }
inline int32_t bin_value(std::size_t bin) { return static_cast<int32_t>(bin) + lowest_value; }

struct Histogram {
  std::vector<uint64_t> counts = std::vector<uint64_t>(value_bins);  // samples counted, by value_bin
  uint64_t counted = 0;                                              // the sum of counts
  uint64_t left_out = 0;                                             // samples of values left out
};

// Adds every count of from to into.
void add_histogram(Histogram& into, const Histogram& from);

// The values that are not counted: the -i values of the run, and one image's nodata value.
struct LeftOut {
  std::vector<bool> values = std::vector<bool>(value_bins);  // by value_bin
  std::optional<int32_t> image_value;                        // the image's nodata value, if any
};

bool is_left_out(const LeftOut& left_out, int32_t value);

// One image's samples counted by their 16-bit pattern as the reader delivers them. The counts
// of a stretch of bands go into two tables of 32-bit bins, small enough to stay in the processor's
// caches, and are moved into 64-bit totals before they could wrap.
struct PatternCounts {
  std::vector<uint32_t> pending = std::vector<uint32_t>(2 * 65536);
  std::vector<uint64_t> totals = std::vector<uint64_t>(65536);
  uint64_t pending_samples = 0;
};

// Counts samples (each below 2^16) into counts.
void count_patterns(PatternCounts& counts, const uint16_t* samples, std::size_t count);

// Adds every count of from to into; from is left empty.
void add_pattern_counts(PatternCounts& into, PatternCounts& from);

// Counts `count` samples of one pattern at once (the zeros of an image of 0-bit samples).
void count_pattern_repeated(PatternCounts& counts, uint16_t pattern, uint64_t count);

// Moves one image's counts into histogram by value: each pattern of `bits` bits read as the
// converter reads it (two's complement when signed), left-out values added to left_out only.
// counts are left empty for the next image.
void add_image(Histogram& histogram, PatternCounts& counts, int32_t bits, bool signed_samples, const LeftOut& left_out);

// A percentage from 0 to 100 held exactly, in units of 10^-12 percent: the decimal text it was
// written as, not a binary fraction near it.
struct Percentage {
  uint64_t units = 0;  // 0 to 100 * 10^12
};
inline constexpr uint64_t percentage_units_per_percent = 1000000000000;
inline constexpr uint64_t percentage_units_whole = 100 * percentage_units_per_percent;

// floor(samples x p / 100), exactly.
uint64_t share_of(uint64_t samples, Percentage p);

struct SampleWindow {
  int32_t low = 0;
  int32_t high = 0;
};

// The window at percentiles low_p and high_p (low_p below high_p) of the counted samples: LOW is
// the smallest value with more than floor(N x low_p / 100) samples at or below it, HIGH the
// largest with more than floor(N x (100 - high_p) / 100) samples at or above it. None when
// nothing is counted.
std::optional<SampleWindow> percentile_window(const Histogram& histogram, Percentage low_p, Percentage high_p);

// The smallest and the largest value counted; none when nothing is counted.
std::optional<SampleWindow> counted_range(const Histogram& histogram);

// Counted samples that the converter's window sends to byte 0 and to byte 255.
struct Saturation {
  uint64_t to_black = 0;
  uint64_t to_white = 0;
};
Saturation saturation(const Histogram& histogram, const SampleWindow& window, bool invert);

// Values holding more than a tenth of the counted samples, lowest first (at most nine).
std::vector<int32_t> heavy_values(const Histogram& histogram);
