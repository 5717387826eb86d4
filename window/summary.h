#pragma once
// What vandrel-window found, in the words both the standard error and the plot show.

#include <cstdint>
#include <string>
#include <vector>

#include "window/histogram.h"

struct WindowSummary {
  uint64_t images = 0;
  uint64_t counted = 0;
  uint64_t left_out = 0;
  SampleWindow range;  // the smallest and the largest value counted
  SampleWindow window;
  Percentage low_p, high_p;
  bool invert = false;
  Saturation saturated;
};

WindowSummary summarize(const Histogram& histogram, uint64_t images, const SampleWindow& window, Percentage low_p,
                        Percentage high_p, bool invert);

// The summary's lines, without a program name or a line end.
std::vector<std::string> summary_lines(const WindowSummary& summary);

// One line per value holding more than a tenth of the counted samples, with the option that
// leaves it out.
std::vector<std::string> heavy_value_lines(const Histogram& histogram);

// A share of the counted samples as a percentage: "12.34%", "<0.01%" for a few, "0%" for none.
std::string share_text(uint64_t part, uint64_t whole);
