#include "driver/batch.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "driver/list_reading.h"
#include "driver/output_image.h"
#include "driver/signals.h"
#include "driver/window.h"
#include "reader/band_pipeline.h"
#include "reader/block.h"
#include "reader/source_image.h"
#include "sources/messages.h"

namespace {

// The window table of an image: the run's unsigned table, or for signed samples one filled for
// the image's depth, kept while later images share that depth.
struct WindowTables {
  WindowTable unsigned_samples;
  WindowTable signed_samples;
  int32_t signed_bits = -1;  // depth signed_samples was filled for; -1 before the first
};

const WindowTable& table_for(const WindowSettings& settings, const SourceImage& image, WindowTables& tables) {
  if (!image.signed_samples) return tables.unsigned_samples;
  if (tables.signed_bits != image.bits_per_sample) {
    fill_signed_window_table(settings, image.bits_per_sample, tables.signed_samples);
    tables.signed_bits = image.bits_per_sample;
  }
  return tables.signed_samples;
}

// Each line goes out at once, so that a log holding both streams keeps the order of events
// and a pipe shows each image as it completes.
void print_progress(const std::string& name, const std::string& output_name) {
  std::printf(msg::progress_format, name.c_str(), output_name.c_str());
  std::fflush(stdout);
}

enum class Converted { written, output_failed, no_output_memory, source_fault };

// Readies the bands, with workers for an image worth them. They start with the ending signals
// blocked, so that the writing thread takes every such signal: its handler then removes the
// temporary the writing thread recorded, as with one thread. The synchronous signals stay with
// the thread that caused them: a SIGBUS of a vanished source marks the worker's stream, and its
// band faults like any other; SIGSEGV and the like end the whole process through a handler
// that calls only async-signal-safe functions, so the temporary is removed and nothing is
// written after it.
void start_bands(BandPipeline& pipeline, const SourceImage& image, BandReader& reader, const ThreadSettings& threads) {
  const EndingSignalsBlocked blocked;
  start_band_pipeline(pipeline, image, reader, decoding_workers(image, threads));
}

// Maps each band of rows as it is decoded and hands its rows to the output. A failed output
// stops the writing, not the reading: the source's faults come first.
void write_rows(OutputImage& out, const SourceImage& image, BandReader& reader, const WindowTable& table,
                const ThreadSettings& threads) {
  const auto width = static_cast<std::size_t>(image.width);
  BandPipeline pipeline;
  start_bands(pipeline, image, reader, threads);
  int32_t count = 0;
  while (const uint16_t* samples = next_band(pipeline, count)) {
    for (int32_t r = 0; out.writing && r < count; ++r) {
      uint8_t* row = output_row_space(out);
      map_samples(table, samples + static_cast<std::size_t>(r) * width, width, row);
      write_output_row(out, row);
    }
  }
}

// 0-bit samples are all 0, and their strips were checked when the image was opened: every row is
// the byte of sample 0, with nothing decoded. Once the output has failed there is nothing left
// to do.
void write_zero_sample_rows(OutputImage& out, const SourceImage& image, const WindowTable& table) {
  const auto width = static_cast<std::size_t>(image.width);
  for (int32_t r = 0; out.writing && r < image.height; ++r) {
    uint8_t* row = output_row_space(out);
    std::memset(row, table.byte[0], width);
    write_output_row(out, row);
  }
}

// Converts one image as it is read: each band of rows is decoded, mapped through the window and
// handed to the output at once, so memory does not grow with the image. When the output cannot
// be written (or its buffer cannot be had) the source is still read to its end, so that a
// faulty source ends the run as it always does, with its line alone. A fault of the source is
// thrown from here, the unfinished output removed on the way.
Converted convert_image(const std::string& name, const std::string& output_name, const WindowSettings& settings,
                        WindowTables& tables, bool have_output_buffer, const ThreadSettings& threads) {
  SourceImage image;
  BandReader reader;
  open_source_image(name.c_str(), image, reader);
  check_conversion_memory(image, reader);
  const WindowTable& table = table_for(settings, image, tables);
  OutputImage out;
  const bool have_memory = have_output_buffer && reserve_output_memory(out, image.width);
  if (have_memory) begin_output_image(out, output_name.c_str(), image.width, image.height, image.description.get());
  if (image.bits_per_sample == 0)
    write_zero_sample_rows(out, image, table);
  else
    write_rows(out, image, reader, table, threads);
  if (!have_memory) return Converted::no_output_memory;
  const bool written = finish_output_image(out);
  release_output_messages();
  return written ? Converted::written : Converted::output_failed;
}

// A fault of the source ends the run with its one line; what libtiff said about the output
// meanwhile is dropped, as if the output had never been begun.
Converted convert_or_report(const std::string& name, const std::string& output_name, const WindowSettings& settings,
                            WindowTables& tables, bool have_output_buffer, const ThreadSettings& threads) {
  try {
    return convert_image(name, output_name, settings, tables, have_output_buffer, threads);
  } catch (const SourceFault& fault) {
    drop_output_messages();
    std::fprintf(stderr, msg::fault_line_format, name.c_str(), fault.message);
    return Converted::source_fault;
  }
}

}  // namespace

int32_t parse_argument(const char* text) {
  const long value = std::strtol(text, nullptr, 10);
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

bool read_thread_settings(const char* value, ThreadSettings& settings) {
  if (!value) {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    settings.threads = static_cast<int32_t>(std::clamp<long>(online, 1, 64));
    settings.chosen = false;
    return true;
  }
  int32_t threads = 0;
  for (const char* c = value; *c; ++c) {
    if (*c < '0' || *c > '9' || threads > 64) return false;
    threads = threads * 10 + (*c - '0');
  }
  if (threads < 1 || threads > 64) return false;
  settings.threads = threads;
  settings.chosen = true;
  return true;
}

int run_vandrel(int argc, char** argv) {
  // Only this exact argument list is new: any other short one stays the usage fault it was.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("vandrel %s\n", VANDREL_VERSION);
    return 0;
  }
  if (argc < 4) {
    std::fputs(msg::usage, stderr);
    return 1;
  }
  ThreadSettings threads;
  if (!read_thread_settings(std::getenv("VANDREL_THREADS"), threads)) {
    std::fputs(msg::bad_threads, stderr);
    return 1;
  }
  const int32_t low = parse_argument(argv[2]);
  const int32_t high = parse_argument(argv[3]);
  const int32_t invert = argc == 5 ? parse_argument(argv[4]) : 0;
  ListFile list;
  if (!open_list(list, argv[1])) {
    std::printf(msg::cannot_open_format, argv[1]);
    std::fflush(stdout);
    return -10;
  }
  std::string name;
  if (!read_name(list.file, name)) return 0;
  const WindowSettings settings = make_window_settings(low, high, invert);
  auto tables = std::make_unique<WindowTables>();
  fill_window_table(settings, tables->unsigned_samples);
  const bool have_output_buffer = prepare_output_writing();
  int status = 0;
  do {
    const std::string output_name = "o-" + name;
    switch (convert_or_report(name, output_name, settings, *tables, have_output_buffer, threads)) {
      case Converted::written:
        print_progress(name, output_name);
        break;
      case Converted::output_failed:
        status = 1;
        break;
      case Converted::no_output_memory:
        std::fprintf(stderr, msg::fault_line_format, name.c_str(), msg::output_memory);
        return 1;
      case Converted::source_fault:
        return 1;
    }
  } while (read_name(list.file, name));
  return status;
}
