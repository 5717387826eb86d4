/*
 * Gathers the run's figures into a WindowSummary and renders them as the text lines that both
 * standard error and the plot show. Saturation and the single-value line use the converter's own
 * window map, so the figures match what it writes.
 */
#include "window/summary.h"

#include <cstdio>

#include "driver/window.h"
#include "window/options.h"

WindowSummary summarize(const Histogram& histogram, uint64_t images, const SampleWindow& window, Percentage low_p,
                        Percentage high_p, bool invert) {
  WindowSummary s;
  s.images = images;
  s.counted = histogram.counted;
  s.left_out = histogram.left_out;
  // An empty histogram gives a range of 0 to 0.
  s.range = counted_range(histogram).value_or(SampleWindow{});
  s.window = window;
  s.low_p = low_p;
  s.high_p = high_p;
  s.invert = invert;
  s.saturated = saturation(histogram, window, invert);
  return s;
}

std::string share_text(uint64_t part, uint64_t whole) {
  // Nothing counted prints '0%' without dividing, and this keeps '<0.01%' for a real but tiny
  // share.
  if (part == 0 || whole == 0) return "0%";
  const double percent = 100.0 * static_cast<double>(part) / static_cast<double>(whole);
  // 1 of 1,000,000 is 0.0001% and prints '<0.01%'; 1234 of 10000 prints '12.34%'.
  if (percent < 0.01) return "<0.01%";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f%%", percent);
  return text;
}

namespace {

// What the converter's map does around a window of one value, in its own words.
std::string single_value_line(const WindowSummary& s) {
  const WindowSettings settings = make_window_settings(s.window.low, s.window.high, s.invert ? 1 : 0);
  const auto byte = [&](int32_t value) { return std::to_string(map_window(settings, value)); };
  // The neighbours v - 1 and v + 1 show the bytes on each side, asked of the map rather than
  // assumed.
  const int32_t v = s.window.low;
  return "the window is the single value " + std::to_string(v) + ": below it " + byte(v - 1) + ", at it " + byte(v) +
         ", above it " + byte(v + 1);
}

}  // namespace

std::vector<std::string> summary_lines(const WindowSummary& s) {
  const std::string images = std::to_string(s.images) + (s.images == 1 ? " image" : " images");
  std::vector<std::string> lines = {
      images + ", " + std::to_string(s.counted) + " samples counted, " + std::to_string(s.left_out) + " left out",
      "counted values from " + std::to_string(s.range.low) + " to " + std::to_string(s.range.high),
      "window " + std::to_string(s.window.low) + " " + std::to_string(s.window.high) + " (percentiles " +
          percentage_text(s.low_p) + " and " + percentage_text(s.high_p) + (s.invert ? ", inverted" : "") + ")",
      "to 0: " + share_text(s.saturated.to_black, s.counted) +
          " of the counted samples, to 255: " + share_text(s.saturated.to_white, s.counted)};
  // A one-value window adds a line giving the map's bytes below, at and above that value.
  if (s.window.low == s.window.high) lines.push_back(single_value_line(s));
  return lines;
}

std::vector<std::string> heavy_value_lines(const Histogram& histogram) {
  std::vector<std::string> lines;
  for (const int32_t value : heavy_values(histogram)) {
    const std::string v = std::to_string(value);
    // The share is of counted samples only; left-out samples are excluded.
    lines.push_back("value " + v + " holds " + share_text(histogram.counts[value_bin(value)], histogram.counted) +
                    " of the counted samples (padding or nodata?); -i " + v + " leaves it out");
  }
  return lines;
}
