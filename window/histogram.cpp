/*
 * Counts samples by their 16-bit pattern into two 32-bit pending tables, moves these into 64-bit
 * totals before any bin could wrap, and then turns one image's totals into counts by value on the
 * shared axis, sending left-out values to left_out. Workers' PatternCounts are merged with
 * add_pattern_counts before add_image, and both leave their source empty for reuse. The pooled
 * Histogram then feeds percentile_window, counted_range, saturation and heavy_values.
 */
#include "window/histogram.h"

#include <algorithm>

#include "driver/window.h"

void add_histogram(Histogram& into, const Histogram& from) {
  for (std::size_t bin = 0; bin < value_bins; ++bin) into.counts[bin] += from.counts[bin];
  into.counted += from.counted;
  into.left_out += from.left_out;
}

bool is_left_out(const LeftOut& left_out, int32_t value) {
  return left_out.values[value_bin(value)] || left_out.image_value == value;
}

namespace {

void move_pending(PatternCounts& counts) {
  // Both tables count pattern p; the first term is widened so that their sum cannot wrap in 32
  // bits.
  for (std::size_t p = 0; p < 65536; ++p) counts.totals[p] += uint64_t{counts.pending[p]} + counts.pending[65536 + p];
  std::fill(counts.pending.begin(), counts.pending.end(), 0u);
  counts.pending_samples = 0;
}

// No 32-bit bin can wrap while fewer than 2^32 samples are pending.
constexpr uint64_t most_pending = UINT32_MAX;

// Two tables, alternate samples to each: a run of one value (flat backgrounds, padding) then
// increments two counters in turn instead of waiting on one.
void count_into(uint32_t* pending, const uint16_t* samples, std::size_t count) {
  uint32_t* odd = pending + 65536;
  std::size_t i = 0;
  for (; i + 2 <= count; i += 2) {
    ++pending[samples[i]];
    ++odd[samples[i + 1]];
  }
  if (i < count) ++pending[samples[i]];
}

}  // namespace

void count_patterns(PatternCounts& counts, const uint16_t* samples, std::size_t count) {
  while (count > 0) {
    // pending_samples counts both tables together, so no bin ever exceeds it. For example, a call
    // with 5,000,000,000 samples counts 4,294,967,295, moves them, then counts the remaining
    // 705,032,705.
    if (counts.pending_samples == most_pending) move_pending(counts);
    const auto room = static_cast<std::size_t>(most_pending - counts.pending_samples);
    const std::size_t now = std::min(count, room);
    count_into(counts.pending.data(), samples, now);
    counts.pending_samples += now;
    samples += now;
    count -= now;
  }
}

void add_pattern_counts(PatternCounts& into, PatternCounts& from) {
  // from's pending counts are moved into its totals first so that none are lost; into's pending
  // tables are left as they are.
  move_pending(from);
  for (std::size_t p = 0; p < 65536; ++p) into.totals[p] += from.totals[p];
  std::fill(from.totals.begin(), from.totals.end(), 0u);
}

void count_pattern_repeated(PatternCounts& counts, uint16_t pattern, uint64_t count) {
  // Goes straight to the 64-bit totals, so neither the pending limit nor pending_samples is
  // involved.
  counts.totals[pattern] += count;
}

void add_image(Histogram& histogram, PatternCounts& counts, int32_t bits, bool signed_samples,
               const LeftOut& left_out) {
  move_pending(counts);
  // The reader masks every sample to its bits: patterns beyond them never occur.
  const std::size_t patterns = std::size_t{1} << bits;
  for (std::size_t p = 0; p < patterns; ++p) {
    const uint64_t n = counts.totals[p];
    if (n == 0) continue;
    // Zeroing each bin as it is read leaves counts empty for the next image without another pass.
    counts.totals[p] = 0;
    const auto pattern = static_cast<uint16_t>(p);
    const int32_t value = signed_samples ? signed_sample_value(pattern, bits) : int32_t{pattern};
    if (is_left_out(left_out, value)) {
      histogram.left_out += n;
      continue;
    }
    histogram.counts[value_bin(value)] += n;
    histogram.counted += n;
  }
}

uint64_t share_of(uint64_t samples, Percentage p) {
  // At most 2^64 x 10^14: well within 128 bits.
  __extension__ using u128 = unsigned __int128;
  // For example, 1000 samples at 0.175 percent (175,000,000,000 units) gives 1000 x 1.75 x 10^11 /
  // 10^14 = 1.75, floored to 1.
  return static_cast<uint64_t>(static_cast<u128>(samples) * p.units / percentage_units_whole);
}

std::optional<SampleWindow> percentile_window(const Histogram& histogram, Percentage low_p, Percentage high_p) {
  if (histogram.counted == 0) return std::nullopt;
  // With 1000 counted and percentiles 0.175 and 99.825, below and above are both 1. LOW is then
  // the first value where the running count reaches 2, so the single lowest sample falls outside;
  // HIGH drops the highest in the same way.
  const uint64_t below = share_of(histogram.counted, low_p);
  const uint64_t above = share_of(histogram.counted, Percentage{percentage_units_whole - high_p.units});
  SampleWindow window;
  uint64_t at_or_below = 0;
  for (std::size_t bin = 0; bin < value_bins; ++bin) {
    at_or_below += histogram.counts[bin];
    if (at_or_below > below) {
      window.low = bin_value(bin);
      break;
    }
  }
  uint64_t at_or_above = 0;
  for (std::size_t bin = value_bins; bin-- > 0;) {
    at_or_above += histogram.counts[bin];
    if (at_or_above > above) {
      window.high = bin_value(bin);
      break;
    }
  }
  return window;
}

std::optional<SampleWindow> counted_range(const Histogram& histogram) {
  // Percentages 0 and 100 make below and above 0, so the scans stop at the first and the last
  // non-empty bin.
  return percentile_window(histogram, Percentage{0}, Percentage{percentage_units_whole});
}

Saturation saturation(const Histogram& histogram, const SampleWindow& window, bool invert) {
  // The converter's own map decides each bin, so these counts match what it writes; they are kept
  // by output byte, not by side of the window.
  const WindowSettings settings = make_window_settings(window.low, window.high, invert ? 1 : 0);
  Saturation s;
  for (std::size_t bin = 0; bin < value_bins; ++bin) {
    if (histogram.counts[bin] == 0) continue;
    const uint8_t byte = map_window(settings, bin_value(bin));
    if (byte == 0) s.to_black += histogram.counts[bin];
    if (byte == 255) s.to_white += histogram.counts[bin];
  }
  return s;
}

std::vector<int32_t> heavy_values(const Histogram& histogram) {
  std::vector<int32_t> heavy;
  // A value qualifies with more than floor(N/10) samples, hence more than N/10. Ten such values
  // would exceed N, so at most nine are returned.
  const uint64_t tenth = histogram.counted / 10;
  for (std::size_t bin = 0; bin < value_bins; ++bin)
    if (histogram.counts[bin] > tenth && histogram.counted > 0) heavy.push_back(bin_value(bin));
  return heavy;
}
