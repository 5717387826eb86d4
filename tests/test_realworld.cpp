// vandrel over a folder of real TIFF files taken from other projects' test suites (the shared
// realworld folder beside the repository, or VANDREL_REALWORLD): every file either converts, each
// output byte matching libtiff's decoding of the source through the window 0 .. 2^bits - 1, or is
// refused with the message that tests/realworld-refusals.tsv lists for it. The folder is not part
// of the repository; without it the comparison is skipped.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support.h"
#include "tests/window_reference.h"
#include "tests/writer_tools.h"

namespace {

namespace fs = std::filesystem;

// Sanitizer builds convert only the images of at most 4 Mi samples (468 of the 483 files that
// convert today): the larger ones, 300 million samples between them, would take minutes under
// ThreadSanitizer. Every refusal is still checked.
#ifdef VANDREL_SANITIZED
constexpr uint64_t sample_limit = uint64_t(1) << 22;
#else
constexpr uint64_t sample_limit = UINT64_MAX;
#endif

std::string realworld_folder() {
  const char* chosen = std::getenv("VANDREL_REALWORLD");
  return chosen && *chosen ? chosen : VANDREL_REALWORLD_DEFAULT;
}

// The first directory of a file, as stored.
struct Directory {
  std::map<uint16_t, uint64_t> first_values;  // the first value of each SHORT, LONG or LONG8 field
  std::optional<uint64_t> get(uint16_t tag) const {
    const auto it = first_values.find(tag);
    return it == first_values.end() ? std::nullopt : std::optional<uint64_t>(it->second);
  }
  uint64_t get_or(uint16_t tag, uint64_t absent) const { return get(tag).value_or(absent); }
};

bool is_in(uint64_t v, std::initializer_list<uint64_t> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// The reasons a refusal may give, and for those that the directory shows, the check that the
// file's first directory really is so: the table's reasons cannot drift from the files.
const std::map<std::string, bool (*)(const Directory&)> reasons = {
    {"more-than-16-bits", [](const Directory& d) { return d.get_or(258, 1) > 16; }},
    {"floating-point",
     [](const Directory& d) {
       return is_in(d.get_or(339, 1), {3, 5, 6});
     }},
    {"ccitt",
     [](const Directory& d) {
       return is_in(d.get_or(259, 1), {2, 3, 4, 32771});
     }},
    {"jpeg",
     [](const Directory& d) {
       return is_in(d.get_or(259, 1), {6, 7});
     }},
    {"other-compression",
     [](const Directory& d) {
       return !is_in(d.get_or(259, 1), {1, 5, 8, 32773, 32946, 2, 3, 4, 32771, 6, 7});
     }},
    {"photometric",
     [](const Directory& d) {
       return !is_in(d.get_or(262, 0), {0, 1, 3, 4});
     }},
    {"samples-per-pixel", [](const Directory& d) { return d.get_or(277, 1) > 1; }},
    {"fillorder-2-compressed",
     [](const Directory& d) {
       return d.get_or(266, 1) == 2 && is_in(d.get_or(259, 1), {5, 8, 32773, 32946});
     }},
    {"padded-last-strip", nullptr},
    {"defect", nullptr},
};

// The first directory's SHORT, LONG and LONG8 fields, read byte by byte (libtiff refuses some of
// the fuzzing cases outright); empty when the header or the directory is cut short.
Directory first_directory(const std::string& path) {
  Directory d;
  const Bytes b = read_file(path);
  if (b.size() < 8 || (b[0] != 'I' && b[0] != 'M')) return d;
  const bool little = b[0] == 'I';
  auto number = [&](uint64_t at, unsigned size) -> std::optional<uint64_t> {
    if (at > b.size() || size > b.size() - at) return std::nullopt;
    uint64_t v = 0;
    for (unsigned i = 0; i < size; ++i) v |= uint64_t(b[size_t(at) + (little ? i : size - 1 - i)]) << (8 * i);
    return v;
  };
  const bool big = number(2, 2) == 43u;
  const auto start = big ? number(8, 8) : number(4, 4);
  const unsigned count_size = big ? 8 : 2, entry_size = big ? 20 : 12, field_size = big ? 8 : 4;
  const auto entries = start ? number(*start, count_size) : std::nullopt;
  if (!entries) return d;
  for (uint64_t i = 0; i < *entries; ++i) {
    const uint64_t at = *start + count_size + i * entry_size;
    const auto tag = number(at, 2), type = number(at + 2, 2);
    if (!tag || !type) break;
    const unsigned size = *type == 3 ? 2 : *type == 4 ? 4 : *type == 16 ? 8 : 0;
    const auto count = number(at + 4, field_size);
    if (size == 0 || !count || *count == 0 || d.first_values.count(uint16_t(*tag))) continue;
    const auto value =
        size * *count <= field_size ? number(at + 4 + field_size, size) : [&]() -> std::optional<uint64_t> {
      const auto offset = number(at + 4 + field_size, field_size);
      return offset ? number(*offset, size) : std::nullopt;
    }();
    if (value) d.first_values[uint16_t(*tag)] = *value;
  }
  return d;
}

// A row of one of the tables: the file, relative to the folder, then its other columns.
struct Row {
  std::vector<std::string> columns;
  int line = 0;
};

// A table of tests/: one file a line, its columns separated by tabs, # starting a comment line.
// Rows without `count` columns, empty ones or files listed twice go to `problems`.
std::map<std::string, Row> read_table(const std::string& name, size_t count, std::vector<std::string>& problems) {
  std::map<std::string, Row> table;
  std::ifstream in(std::string(VANDREL_SOURCE_DIR) + "/tests/" + name);
  if (!in) problems.push_back("tests/" + name + ": cannot be read");
  std::string text;
  for (int line = 1; std::getline(in, text); ++line) {
    if (text.empty() || text[0] == '#') continue;
    Row row{{}, line};
    std::stringstream split(text);
    for (std::string column; std::getline(split, column, '\t');) row.columns.push_back(column);
    const std::string where = "tests/" + name + ":" + std::to_string(line) + ": ";
    if (row.columns.size() != count || std::count(row.columns.begin(), row.columns.end(), ""))
      problems.push_back(where + "not " + std::to_string(count) + " tab-separated columns");
    else if (table.count(row.columns[0]))
      problems.push_back(where + row.columns[0] + " is listed twice");
    else
      table[row.columns[0]] = row;
  }
  return table;
}

// The refusals: file, message (after "NAME : "), reason, what the reason is in that file.
std::map<std::string, Row> read_refusals(std::vector<std::string>& problems) {
  auto table = read_table("realworld-refusals.tsv", 4, problems);
  for (const auto& [file, row] : table) {
    const std::string where = "tests/realworld-refusals.tsv:" + std::to_string(row.line) + ": ";
    if (!reasons.count(row.columns[2])) problems.push_back(where + "unknown reason " + row.columns[2]);
    if (row.columns[1].back() != '.') problems.push_back(where + "the message does not end with a full stop");
  }
  return table;
}

// Files that convert, but whose reference is not libtiff's samples as they come: file, the
// adjustment, why. The one adjustment: libtiff ignores Predictor on uncompressed images and hands
// out the differences as stored; vandrel, and the writers of such files, undo them.
const std::string undo_predictor_2 = "undo-predictor-2";

std::map<std::string, Row> read_differences(std::vector<std::string>& problems) {
  auto table = read_table("realworld-differences.tsv", 3, problems);
  for (const auto& [file, row] : table)
    if (row.columns[1] != undo_predictor_2)
      problems.push_back("tests/realworld-differences.tsv:" + std::to_string(row.line) + ": unknown adjustment " +
                         row.columns[1]);
  return table;
}

// Every file below the folder but its notes (*.md), as paths relative to it, sorted.
std::vector<std::string> realworld_files(const std::string& folder) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder, fs::directory_options::follow_directory_symlink))
    if (entry.is_regular_file() && entry.path().extension() != ".md")
      files.push_back(entry.path().lexically_relative(folder).generic_string());
  std::sort(files.begin(), files.end());
  return files;
}

// The first image as libtiff reads it.
struct Layout {
  uint32_t width = 0, height = 0;
  uint16_t bits = 1, format = 1, samples = 1;
};

std::string last_libtiff_error;
void record_error(const char* module, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  last_libtiff_error = std::string(module ? module : "libtiff") + ": " + text;
}

// Appends the first `count` samples of one image row or tile row from libtiff's decoded bytes, as
// values (two's complement ones when SampleFormat is 2). With `undo_differencing`, Predictor 2
// is undone on them, which libtiff does not do for uncompressed images.
void unpack_row(const uint8_t* bytes, uint32_t count, const Layout& layout, bool undo_differencing,
                std::vector<int32_t>& out) {
  uint32_t previous = 0;
  for (uint32_t c = 0; c < count; ++c) {
    uint32_t v = 0;
    if (layout.bits == 16) {
      uint16_t native = 0;
      std::memcpy(&native, bytes + 2 * size_t(c), 2);  // libtiff hands out 16-bit samples in native order
      v = native;
    } else if (layout.bits == 8) {
      v = bytes[c];
    } else {
      for (uint64_t bit = uint64_t(c) * layout.bits, end = bit + layout.bits; bit < end; ++bit)
        v = (v << 1) | ((uint32_t(bytes[bit / 8]) >> (7 - bit % 8)) & 1u);
    }
    if (undo_differencing) v = previous = (v + previous) & ((1u << layout.bits) - 1);
    const bool negative = layout.format == 2 && (v >> (layout.bits - 1)) != 0;
    out.push_back(negative ? int32_t(int64_t(v) - (int64_t(1) << layout.bits)) : int32_t(v));
  }
}

// libtiff's decoding of the first image, strip by strip or tile row by tile row: `row` gets each
// image row's values in turn and returns false to stop. "" or what libtiff could not do.
template <class RowFunction>
std::string libtiff_rows(const std::string& path, bool undo_differencing, Layout& layout, RowFunction row) {
  last_libtiff_error.clear();
  const TIFFErrorHandler before_error = TIFFSetErrorHandler(record_error);
  const TIFFErrorHandler before_warning = TIFFSetWarningHandler(nullptr);
  std::string error;
  auto fail = [&](const std::string& what) {
    error = what + (last_libtiff_error.empty() ? "" : " (" + last_libtiff_error + ")");
  };
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) {
    fail("libtiff cannot open it");
  } else {
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &layout.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &layout.height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &layout.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &layout.format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &layout.samples);
    std::vector<int32_t> values;
    if (layout.samples != 1 || layout.bits == 0 || layout.bits > 16) {
      fail("libtiff reads " + std::to_string(layout.samples) + " samples of " + std::to_string(layout.bits) + " bits");
    } else if (TIFFIsTiled(tif)) {
      uint32_t tile_width = 0, tile_length = 0;
      TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_width);
      TIFFGetField(tif, TIFFTAG_TILELENGTH, &tile_length);
      const size_t tile_bytes = size_t(TIFFTileSize(tif)), row_bytes = size_t(TIFFTileRowSize(tif));
      Bytes tiles(tile_bytes * ((layout.width + tile_width - 1) / tile_width));
      for (uint32_t y = 0; y < layout.height && error.empty(); y += tile_length) {
        for (uint32_t x = 0; x < layout.width && error.empty(); x += tile_width)
          if (TIFFReadEncodedTile(tif, TIFFComputeTile(tif, x, y, 0, 0), tiles.data() + x / tile_width * tile_bytes,
                                  -1) < 0)
            fail("libtiff cannot read the tile at " + std::to_string(x) + ", " + std::to_string(y));
        for (uint32_t r = 0; r < tile_length && y + r < layout.height && error.empty(); ++r) {
          values.clear();
          for (uint32_t x = 0; x < layout.width; x += tile_width)
            unpack_row(tiles.data() + x / tile_width * tile_bytes + r * row_bytes,
                       std::min(tile_width, layout.width - x), layout, undo_differencing, values);
          if (!row(y + r, values)) y = layout.height;
        }
      }
    } else {
      uint32_t rows_per_strip = 0;
      TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
      rows_per_strip = std::max(1u, std::min(rows_per_strip, layout.height));
      const size_t row_bytes = size_t(TIFFScanlineSize(tif));
      Bytes strip(size_t(TIFFStripSize(tif)));
      for (uint32_t y = 0; y < layout.height && error.empty(); y += rows_per_strip) {
        if (TIFFReadEncodedStrip(tif, y / rows_per_strip, strip.data(), -1) < 0)
          fail("libtiff cannot read strip " + std::to_string(y / rows_per_strip));
        for (uint32_t r = 0; r < rows_per_strip && y + r < layout.height && error.empty(); ++r) {
          values.clear();
          unpack_row(strip.data() + r * row_bytes, layout.width, layout, undo_differencing, values);
          if (!row(y + r, values)) y = layout.height;
        }
      }
    }
    TIFFClose(tif);
  }
  TIFFSetErrorHandler(before_error);
  TIFFSetWarningHandler(before_warning);
  return error;
}

// The window's byte for every value from -32768 to 65535, at value + 32768.
std::vector<uint8_t> window_table(const Window& window) {
  std::vector<uint8_t> table;
  for (int32_t v = -32768; v <= 65535; ++v) table.push_back(window_byte(v, window));
  return table;
}

// Standard error as one line, its line end dropped, after the exit status.
std::string said(const ProgramResult& run) {
  std::string text = run.err;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return (run.signal ? "signal " + std::to_string(run.signal) : "status " + std::to_string(run.status)) + ", \"" +
         text + "\"";
}

// What is wrong with the output of a file vandrel converted through the window (whose bytes are
// `table`), or "".
std::string check_output(const std::string& output, const std::string& source, const Window& window,
                         const std::vector<uint8_t>& table, bool undo_differencing) {
  const OutputTiff out = read_output(output);
  if (!out.opened) return "no output";
  Layout layout;
  std::string difference;
  const std::string error = libtiff_rows(source, undo_differencing, layout, [&](uint32_t y, const auto& values) {
    if (y == 0 && (out.width != layout.width || out.height != layout.height ||
                   out.pixels.size() != size_t(layout.width) * layout.height)) {
      difference = "output " + std::to_string(out.width) + " x " + std::to_string(out.height) + " in " +
                   std::to_string(out.pixels.size()) + " bytes, libtiff reads " + std::to_string(layout.width) + " x " +
                   std::to_string(layout.height);
      return false;
    }
    if (y == 0 && window.high != int32_t((1u << layout.bits) - 1)) {
      difference =
          "converted through " + describe(window) + ", but libtiff reads " + std::to_string(layout.bits) + " bits";
      return false;
    }
    const uint8_t* got = out.pixels.data() + size_t(y) * layout.width;
    for (uint32_t c = 0; c < layout.width; ++c)
      if (got[c] != table[size_t(values[c] + 32768)]) {
        difference = "row " + std::to_string(y) + ", column " + std::to_string(c) + ": byte " + std::to_string(got[c]) +
                     " where libtiff's sample " + std::to_string(values[c]) + " gives " +
                     std::to_string(table[size_t(values[c] + 32768)]) + " through the window " + describe(window);
        return false;
      }
    return true;
  });
  if (!error.empty()) return "converted, but " + error;
  return difference;
}

std::string check_refusal(const TempDir& dir, const std::string& name, const ProgramResult& run,
                          const std::string& message) {
  if (run.status == 0) return "converted, but listed as refused with \"" + message + "\"";
  if (run.status != 1 || run.err != name + " : " + message + "\n" || !run.out.empty())
    return "refused with " + said(run) + ", listed as \"" + message + "\"";
  if (file_exists(dir / ("o-" + name))) return "refused, yet an output is left";
  return "";
}

// The tables stand on their own: they are read, and their rows are well formed, in a fresh clone too.
TEST(RealWorld, TablesAreWellFormed) {
  std::vector<std::string> problems;
  const auto refusals = read_refusals(problems);
  const auto differences = read_differences(problems);
  for (const std::string& p : problems) ADD_FAILURE() << p;
  EXPECT_FALSE(refusals.empty());
  for (const auto& [file, row] : differences)
    if (refusals.count(file)) ADD_FAILURE() << file << " is listed as refused and as converted";
}

TEST(RealWorld, EveryFileConvertsOrIsRefusedAsListed) {
  const std::string folder = realworld_folder();
  if (!fs::is_directory(folder))
    GTEST_SKIP() << "no realworld folder at " << folder << " (set VANDREL_REALWORLD to point at one)";
  std::vector<std::string> problems;
  const auto refusals = read_refusals(problems);
  const auto differences = read_differences(problems);
  for (const std::string& p : problems) ADD_FAILURE() << p;
  const std::vector<std::string> files = realworld_files(folder);
  ASSERT_FALSE(files.empty()) << folder << " holds no file";

  // Names are relative to a temporary folder that links to the sources, so that each output
  // o-rw/DIR/FILE lands in a folder made here (an absolute name would give o-/...).
  TempDir dir;
  fs::create_directory_symlink(fs::absolute(folder), dir / "rw");
  std::set<std::string> seen;
  std::map<int32_t, std::vector<std::string>> to_convert;  // by the top of their window
  size_t refused = 0, left_out = 0;
  for (const std::string& file : files) {
    seen.insert(file);
    const std::string name = "rw/" + file;
    fs::create_directories(fs::path(dir / ("o-" + name)).parent_path());
    const Directory directory = first_directory(dir / name);
    const uint64_t bits = directory.get_or(258, 1);
    const int32_t high = bits >= 1 && bits <= 16 ? int32_t((1u << bits) - 1) : 255;
    const auto refusal = refusals.find(file);
    if (refusal == refusals.end()) {
      if (directory.get_or(256, 0) * directory.get_or(257, 0) > sample_limit) {
        ++left_out;
        continue;
      }
      to_convert[high].push_back(file);
      if (differences.count(file) && (directory.get_or(259, 1) != 1 || directory.get_or(317, 1) != 2))
        ADD_FAILURE() << file << ": listed with " << undo_predictor_2
                      << ", but it is not an uncompressed image with Predictor 2";
      continue;
    }
    // A refusal ends the run: one run for each.
    ++refused;
    const auto& [message, reason] = std::pair(refusal->second.columns[1], refusal->second.columns[2]);
    std::string problem = check_refusal(dir, name, writer_tools::run_vandrel(dir, {name}, {0, high, false}), message);
    const auto holds = reasons.find(reason);
    if (problem.empty() && holds != reasons.end() && holds->second && !holds->second(directory))
      problem = "listed for reason " + reason + ", which its first directory does not show";
    if (!problem.empty()) ADD_FAILURE() << file << ": " << problem;
    std::error_code ignored;
    fs::remove(dir / ("o-" + name), ignored);
  }

  // The files to convert, in lists of up to 50 that share a window; a file refused in a list
  // ends its run, and the list goes on after it.
  size_t converted = 0;
  for (const auto& [high, group] : to_convert) {
    const Window window{0, high, false};
    const std::vector<uint8_t> table = window_table(window);
    for (size_t at = 0; at < group.size();) {
      std::vector<std::string> names;
      for (size_t i = at; i < std::min(group.size(), at + 50); ++i) names.push_back("rw/" + group[i]);
      const ProgramResult run = writer_tools::run_vandrel(dir, names, window);
      std::stringstream lines(run.out);
      size_t done = 0;
      for (std::string line;
           done < names.size() && std::getline(lines, line) && line + "\n" == writer_tools::progress({names[done]});)
        ++done;
      for (size_t i = 0; i < done; ++i) {
        const std::string output = dir / ("o-" + names[i]);
        const std::string problem =
            check_output(output, dir / names[i], window, table, differences.count(group[at + i]));
        if (!problem.empty()) ADD_FAILURE() << group[at + i] << ": " << problem;
        std::error_code ignored;
        fs::remove(output, ignored);
      }
      converted += done;
      if (done == names.size()) {
        if (run.status != 0 || !run.err.empty())
          ADD_FAILURE() << "a list from " << group[at] << " converted every file, but ended with " << said(run);
      } else {
        ADD_FAILURE() << group[at + done] << ": expected to convert, but " << said(run);
        ++done;
      }
      at += done;
    }
  }
  for (const auto* table : {&refusals, &differences})
    for (const auto& [file, row] : *table)
      if (!seen.count(file)) ADD_FAILURE() << file << ": listed on line " << row.line << ", but not in " << folder;
  std::cout << "[          ] " << files.size() << " files: " << converted << " converted, " << refused
            << " listed as refused";
  if (left_out) std::cout << ", " << left_out << " of more than " << sample_limit << " samples left out";
  std::cout << "\n";
}

}  // namespace
