/*
 * Works out one window for a whole list of images. It reads the options and the VANDREL_THREADS
 * setting, then opens the list and counts each named image's samples into a pooled histogram, plus
 * a histogram per image when --per-image is given. It then takes the percentile window of the
 * pooled counts, draws the optional plot, and writes the summary to standard error. The window
 * itself goes to standard output. A single Run carries the options, the left-out values, the
 * histograms and the reader counts through run_window, count_list, each count_source and finish,
 * in that order.
 */
#include "window/command.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/list_reading.h"
#include "sources/messages.h"
#include "window/counting.h"
#include "window/options.h"
#include "window/plot.h"
#include "window/summary.h"

namespace {

// Prefixes every standard-error line written by say, and the --version line.
constexpr char program[] = "vandrel-window";

constexpr char help_text[] =
    "Prints the window LOW HIGH that converts every image of LIST alike: percentiles of one\n"
    "histogram pooled over all their samples, for `vandrel LIST $(vandrel-window LIST)`.\n"
    "\n"
    "  -p LOW% HIGH%     percentiles of the window (default 0.175 99.825)\n"
    "  -i VALUE          leave samples of VALUE out of the statistics (repeatable)\n"
    "  --keep-nodata     count a file's GDAL_NODATA value too (left out by default)\n"
    "  --per-image       print NAME LOW HIGH for each image instead of the pooled window\n"
    "  --plot FILE.svg   draw the pooled histogram and the window into FILE.svg\n"
    "  --invert          print LOW HIGH 1, for an inverted conversion\n"
    "  --help, --version\n"
    "\n"
    "The summary goes to standard error; see man vandrel-window.\n";

void say(const std::string& line) { std::fprintf(stderr, "%s: %s\n", program, line.c_str()); }

// name is null for the pooled window. With invert, a third field " 1" is printed, as in "12 3400
// 1". Standard output is flushed after each line.
void print_window(const char* name, const SampleWindow& w, bool invert) {
  if (name) std::printf("%s ", name);
  std::printf("%d %d%s\n", w.low, w.high, invert ? " 1" : "");
  std::fflush(stdout);
}

// image stays null unless --per-image is given; count_source uses that to choose the mode. counts
// is reused for every image, and image_windows only fills with --per-image.
struct Run {
  WindowOptions options;
  ThreadSettings threads;
  LeftOut left_out;
  Histogram pooled;
  std::unique_ptr<Histogram> image;  // each image's own, with --per-image
  ReaderCounts counts;
  uint64_t images = 0;
  std::vector<SampleWindow> image_windows;
};

// Counts one source into the pooled histogram (and prints its own window with --per-image);
// false after printing the source's fault line.
bool count_source(Run& run, const std::string& name) {
  // A fault stops the whole list: count_list returns 1 at once, and finish is never reached for
  // the images already counted.
  CountedImage counted;
  try {
    counted = count_image(name.c_str(), run.threads, run.counts);
  } catch (const SourceFault& fault) {
    std::fprintf(stderr, msg::fault_line_format, name.c_str(), fault.message);
    return false;
  }
  ++run.images;
  // Replaced for each image, so one file's GDAL_NODATA value never leaves samples out of the next
  // file. With --keep-nodata it is never set.
  run.left_out.image_value = run.options.keep_nodata ? std::nullopt : counted.nodata;
  if (!run.image) {
    add_image(run.pooled, run.counts.own, counted.bits_per_sample, counted.signed_samples, run.left_out);
    return true;
  }
  *run.image = Histogram{};
  add_image(*run.image, run.counts.own, counted.bits_per_sample, counted.signed_samples, run.left_out);
  add_histogram(run.pooled, *run.image);
  const std::optional<SampleWindow> own = percentile_window(*run.image, run.options.low_p, run.options.high_p);
  if (own) {
    print_window(name.c_str(), *own, run.options.invert);
    run.image_windows.push_back(*own);
  } else {
    // An image whose own window cannot be formed still gets a line, with "-" for LOW and HIGH.
    std::printf("%s - -\n", name.c_str());
    std::fflush(stdout);
  }
  return true;
}

// The pooled window against the windows of the images on their own.
void say_spread(const std::vector<SampleWindow>& windows, const SampleWindow& pooled) {
  if (windows.empty()) return;
  // lows holds the smallest and largest LOW, and highs the same for HIGH. For windows (10,200) and
  // (30,180), LOW runs from 10 to 30 and HIGH from 180 to 200.
  SampleWindow lows{windows[0].low, windows[0].low}, highs{windows[0].high, windows[0].high};
  for (const SampleWindow& w : windows) {
    lows = {std::min(lows.low, w.low), std::max(lows.high, w.low)};
    highs = {std::min(highs.low, w.high), std::max(highs.high, w.high)};
  }
  say("per-image windows: LOW from " + std::to_string(lows.low) + " to " + std::to_string(lows.high) + ", HIGH from " +
      std::to_string(highs.low) + " to " + std::to_string(highs.high) + "; pooled window " +
      std::to_string(pooled.low) + " " + std::to_string(pooled.high));
}

int finish(Run& run) {
  const std::optional<SampleWindow> window = percentile_window(run.pooled, run.options.low_p, run.options.high_p);
  // Two cases give no window: no images at all, or every sample left out. Both end with status 1.
  if (!window) {
    say(run.images == 0 ? "no samples counted: the list names no image"
                        : "no samples counted: every sample of the list is left out");
    return 1;
  }
  const WindowSummary summary =
      summarize(run.pooled, run.images, *window, run.options.low_p, run.options.high_p, run.options.invert);
  // The plot is written before any summary line, so a plot failure ends the run with no summary
  // and no window printed.
  if (run.options.plot && !write_plot(*run.options.plot, run.pooled, summary)) {
    say("cannot write " + *run.options.plot + ": " + std::strerror(errno));
    return 1;
  }
  for (const std::string& line : summary_lines(summary)) say(line);
  for (const std::string& line : heavy_value_lines(run.pooled)) say(line);
  // With --per-image, standard output has only the per-image lines; the pooled window appears on
  // standard error alone.
  if (run.options.per_image)
    say_spread(run.image_windows, *window);
  else
    print_window(nullptr, *window, run.options.invert);
  return 0;
}

int count_list(Run& run) {
  ListFile list;
  if (!open_list(list, run.options.list.c_str())) {
    say("cannot open " + run.options.list);
    return 1;
  }
  // The left-out values are marked once, by bin, before any image is counted.
  for (const int32_t value : run.options.left_out) run.left_out.values[value_bin(value)] = true;
  if (run.options.per_image) run.image = std::make_unique<Histogram>();
  std::string name;
  while (read_name(list.file, name))
    if (!count_source(run, name)) return 1;
  return finish(run);
}

}  // namespace

int run_window(int argc, char** argv) {
  auto run = std::make_unique<Run>();
  std::string problem;
  // Help and version print to standard output and exit with 0. A bad command line exits with 2,
  // with the usage on standard error.
  switch (read_window_options(argc, argv, run->options, problem)) {
    case OptionsRead::help:
      std::fputs(window_usage, stdout);
      std::fputs(help_text, stdout);
      return 0;
    case OptionsRead::version:
      std::printf("%s %s\n", program, VANDREL_VERSION);
      return 0;
    case OptionsRead::bad:
      say(problem);
      std::fputs(window_usage, stderr);
      return 2;
    case OptionsRead::run:
      break;
  }
  // VANDREL_THREADS is only checked after the options are read, so --help and --version work even
  // when it is bad.
  if (!read_thread_settings(std::getenv("VANDREL_THREADS"), run->threads)) {
    std::fputs(msg::bad_threads, stderr);
    return 1;
  }
  return count_list(*run);
}
