#pragma once
// The pooled histogram drawn as a self-contained SVG picture.

#include <string>

#include "window/histogram.h"
#include "window/summary.h"

// Writes the histogram of the counted range (counts on a log scale), the window's LOW and HIGH
// marked, the parts the window saturates shaded, and the summary's lines under it. False, with
// errno set, when the file cannot be written.
bool write_plot(const std::string& path, const Histogram& histogram, const WindowSummary& summary);
