/*
 * Draws the pooled histogram as a standalone SVG. columns_of folds the counted range into at most
 * 800 columns of equal runs of values, and x_of and y_of place values and log-scale heights in one
 * fixed frame. write_plot then emits the shading, bars, limit lines, axes and the summary's lines
 * in that order, so each later element is painted over the earlier ones.
 */
#include "window/plot.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

// The drawing's frame, in SVG user units.
constexpr double picture_width = 900, left = 70, right = 870, top = 50, bottom = 330;
constexpr double line_height = 18;
constexpr int64_t most_columns = 800;

struct File {
  std::FILE* file = nullptr;
  // The destructor closes only a file still held; write_plot clears file after its own fclose so
  // that it is not closed twice.
  explicit File(const std::string& path) : file(std::fopen(path.c_str(), "w")) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (file) std::fclose(file);
  }
};

// The counted range cut into columns of equal runs of values, each the sum of its counts: one
// column per value while they fit the width.
struct Columns {
  int32_t first = 0;        // the value at the left edge
  int64_t values_each = 1;  // values in a column
  std::vector<uint64_t> sums;
};

Columns columns_of(const Histogram& histogram, const SampleWindow& range) {
  Columns c;
  c.first = range.low;
  const int64_t values = int64_t{range.high} - range.low + 1;
  // Rounds up so the columns never exceed most_columns. The full axis of 98,304 values gives 123
  // values each and 800 columns; a range of 0 to 255 gives one value each and 256 columns.
  c.values_each = (values + most_columns - 1) / most_columns;
  c.sums.assign(static_cast<std::size_t>((values + c.values_each - 1) / c.values_each), 0);
  for (int64_t v = range.low; v <= range.high; ++v)
    c.sums[static_cast<std::size_t>((v - range.low) / c.values_each)] +=
        histogram.counts[value_bin(static_cast<int32_t>(v))];
  return c;
}

// Where a value's left edge lies across the frame.
double x_of(const Columns& c, double value) {
  // The span counts whole columns, so it can pass range.high + 1: 800 columns of 123 cover 98,400
  // values for the full axis's 98,304.
  const double span = static_cast<double>(c.sums.size()) * static_cast<double>(c.values_each);
  return left + (right - left) * (value - c.first) / span;
}

// Heights: a count of 1 stands one decade above the floor, so that single samples show.
double decades_of(uint64_t count) { return count == 0 ? 0.0 : std::log10(static_cast<double>(count)) + 1.0; }

double y_of(double decades, double top_decades) { return bottom - (bottom - top) * decades / top_decades; }

std::string escaped(const std::string& text) {
  std::string out;
  // Replaces '<', '>' and '&' with entities so that summary text cannot be read as markup.
  for (const char ch : text) {
    if (ch == '<')
      out += "&lt;";
    else if (ch == '>')
      out += "&gt;";
    else if (ch == '&')
      out += "&amp;";
    else
      out += ch;
  }
  return out;
}

void draw_bars(std::FILE* f, const Columns& c, double top_decades) {
  std::fputs("<path fill=\"#333\" d=\"", f);
  // All bars share one path; each non-empty column is a closed rectangle from the bottom up to its
  // height.
  for (std::size_t i = 0; i < c.sums.size(); ++i) {
    if (c.sums[i] == 0) continue;
    const double value = c.first + static_cast<double>(i) * static_cast<double>(c.values_each);
    const double x0 = x_of(c, value), x1 = x_of(c, value + static_cast<double>(c.values_each));
    std::fprintf(f, "M%.2f %.1fV%.2fH%.2fV%.1fZ", x0, bottom, y_of(decades_of(c.sums[i]), top_decades), x1, bottom);
  }
  std::fputs("\"/>\n", f);
}

// The runs of values sent to 0 and to 255, shaded, each named by the byte it gets.
void draw_saturated(std::FILE* f, const Columns& c, const WindowSummary& s) {
  // The low shading reaches the right edge of LOW's column and the high shading starts at HIGH's
  // left edge, so both take in the limits' own columns. max keeps a width at zero when a limit
  // lies beyond the frame.
  const double low_end = x_of(c, s.window.low + 1.0), high_start = x_of(c, s.window.high);
  // Inverting swaps which byte each side's label names.
  const char* const low_byte = s.invert ? "255" : "0";
  const char* const high_byte = s.invert ? "0" : "255";
  std::fprintf(f,
               "<rect x=\"%.2f\" y=\"%.1f\" width=\"%.2f\" height=\"%.1f\" fill=\"#4a7bd0\" fill-opacity=\"0.25\"/>\n",
               left, top, std::max(0.0, low_end - left), bottom - top);
  std::fprintf(f,
               "<rect x=\"%.2f\" y=\"%.1f\" width=\"%.2f\" height=\"%.1f\" fill=\"#d07b4a\" fill-opacity=\"0.25\"/>\n",
               high_start, top, std::max(0.0, right - high_start), bottom - top);
  std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\">to %s: %s</text>\n", left + 4, top + 14, low_byte,
               escaped(share_text(s.saturated.to_black, s.counted)).c_str());
  std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">to %s: %s</text>\n", right - 4, top + 14, high_byte,
               escaped(share_text(s.saturated.to_white, s.counted)).c_str());
}

// Each limit's name beside its line, on the side away from the other, unless the frame's edge
// is too near.
void draw_limit(std::FILE* f, double x, const char* name, int32_t value, bool toward_left) {
  constexpr double room = 90;
  // LOW's label goes left of its line when more than 90 units remain to the left edge; HIGH's goes
  // left only when fewer than 90 remain to the right edge. At x = 850 that gap is 20, so HIGH's
  // label goes left.
  const bool leftward = toward_left ? x - left > room : right - x < room;
  std::fprintf(f, "<line x1=\"%.2f\" y1=\"%.1f\" x2=\"%.2f\" y2=\"%.1f\" stroke=\"#c00\" stroke-width=\"1.5\"/>\n", x,
               top - 16, x, bottom);
  std::fprintf(f, "<text x=\"%.2f\" y=\"%.1f\" text-anchor=\"%s\" fill=\"#c00\">%s %d</text>\n",
               leftward ? x - 3 : x + 3, top - 6, leftward ? "end" : "start", name, value);
}

void draw_limits(std::FILE* f, const Columns& c, const WindowSummary& s) {
  draw_limit(f, x_of(c, s.window.low + 0.5), "LOW", s.window.low, true);
  draw_limit(f, x_of(c, s.window.high + 0.5), "HIGH", s.window.high, false);
}

void draw_axes(std::FILE* f, const Columns& c, const WindowSummary& s, double top_decades) {
  std::fprintf(f, "<path fill=\"none\" stroke=\"#000\" d=\"M%.1f %.1fV%.1fH%.1f\"/>\n", left, top, bottom, right);
  // A count of 10^d stands at d + 1 decades, so the label there reads 1ed; with top_decades 4,
  // labels 1e0 to 1e3 are drawn.
  for (int decade = 0; decade + 1 <= static_cast<int>(top_decades); ++decade) {
    const double y = y_of(decade + 1.0, top_decades);
    std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">1e%d</text>\n", left - 6, y + 4, decade);
  }
  std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\">%d</text>\n", left, bottom + 16, s.range.low);
  std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%d</text>\n", right, bottom + 16, s.range.high);
  std::fprintf(f,
               "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">sample value (%lld per column; counts on a log "
               "scale)</text>\n",
               (left + right) / 2, bottom + 16, static_cast<long long>(c.values_each));
}

}  // namespace

bool write_plot(const std::string& path, const Histogram& histogram, const WindowSummary& summary) {
  File out(path);
  if (!out.file) return false;
  std::FILE* f = out.file;
  const Columns c = columns_of(histogram, summary.range);
  // Rounding up keeps the tallest bar within the frame: a largest column of 1000 is 4 decades,
  // reaching exactly top.
  const double top_decades = std::ceil(decades_of(*std::max_element(c.sums.begin(), c.sums.end())));
  const std::vector<std::string> lines = summary_lines(summary);
  // Leaves 40 units below the axis, then one line height for each summary line.
  const double height = bottom + 40 + line_height * static_cast<double>(lines.size());
  std::fprintf(f,
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
               "font-family=\"sans-serif\" font-size=\"12\">\n"
               "<rect width=\"100%%\" height=\"100%%\" fill=\"#fff\"/>\n",
               picture_width, height, picture_width, height);
  std::fprintf(f, "<text x=\"%.1f\" y=\"20\" font-size=\"14\">pooled histogram of the counted samples</text>\n", left);
  draw_saturated(f, c, summary);
  draw_bars(f, c, top_decades);
  draw_limits(f, c, summary);
  draw_axes(f, c, summary, top_decades);
  for (std::size_t i = 0; i < lines.size(); ++i)
    std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\">%s</text>\n", left, bottom + 40 + line_height * static_cast<double>(i),
                 escaped(lines[i]).c_str());
  std::fputs("</svg>\n", f);
  // The stream error is read before fclose; when errno is still 0, EIO is set so that the caller
  // can report a cause.
  const bool written = std::ferror(f) == 0;
  const int closed = std::fclose(f);
  // Cleared so that File's destructor does not close the stream again.
  out.file = nullptr;
  if (!written && errno == 0) errno = EIO;
  return written && closed == 0;
}
