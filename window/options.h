#pragma once
// The command line of vandrel-window.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "window/histogram.h"

struct WindowOptions {
  std::string list;
  Percentage low_p{175000000000};     // 0.175
  Percentage high_p{99825000000000};  // 99.825
  std::vector<int32_t> left_out;      // -i values
  bool keep_nodata = false;
  bool per_image = false;
  bool invert = false;
  std::optional<std::string> plot;  // --plot FILE
};

enum class OptionsRead { run, help, version, bad };

// Reads argv. When bad, problem holds what was wrong, for the line before the usage.
OptionsRead read_window_options(int argc, const char* const* argv, WindowOptions& options, std::string& problem);

// A percentage as written: digits, a point and up to 12 decimals, an optional '%'; from 0 to 100.
std::optional<Percentage> parse_percentage(const std::string& text);

// A whole number from -32768 to 65535, as -i takes it.
std::optional<int32_t> parse_sample_value(const std::string& text);

// The nodata text of a file as a sample value: an integer within the sample axis, written as
// GDAL writes it (leading and trailing blanks, a sign, digits, an optional ".0..."); none for
// anything else (nan, a fraction, a value no sample can hold).
std::optional<int32_t> parse_nodata(const char* text);

// The percentage as the shortest decimal text ("0.175", "100").
std::string percentage_text(Percentage p);

inline constexpr char window_usage[] =
    "usage: vandrel-window [-p LOW% HIGH%] [-i VALUE]... [--keep-nodata] [--per-image] [--plot FILE.svg] "
    "[--invert] LIST\n";
