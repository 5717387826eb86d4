/*
 * Reads vandrel-window's command line into WindowOptions by walking argv once from left to right.
 * Each option's reader consumes its own values by advancing the shared index, '--' ends the
 * options, and help or version return at once. Percentages are parsed exactly into units of 10^-12
 * percent and printed back as the shortest decimal; -i values and GDAL nodata text are parsed onto
 * the sample axis.
 */
#include "window/options.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits of a whole number, at most nine (larger is out of every range here anyway).
std::optional<int64_t> parse_digits(const std::string& text) {
  // Nine digits keep the value below 10^9, so the int64 arithmetic cannot overflow.
  if (text.empty() || text.size() > 9) return std::nullopt;
  int64_t value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

constexpr std::size_t percentage_decimals = 12;

// Whether `name` takes the next argument; a missing one is a bad command line.
bool take_value(int argc, const char* const* argv, int& i, std::string& value, std::string& problem) {
  // i is on the option. On success it is left on the value, so the caller's loop steps past it.
  if (i + 1 >= argc) {
    problem = std::string(argv[i]) + " needs a value";
    return false;
  }
  value = argv[++i];
  return true;
}

bool read_percentiles(int argc, const char* const* argv, int& i, WindowOptions& options, std::string& problem) {
  std::string low, high;
  if (!take_value(argc, argv, i, low, problem)) return false;
  // A missing second value replaces take_value's message with one that asks for both.
  if (!take_value(argc, argv, i, high, problem)) {
    problem = "-p needs two percentages";
    return false;
  }
  const std::optional<Percentage> low_p = parse_percentage(low), high_p = parse_percentage(high);
  if (!low_p || !high_p) {
    // Names the low text when it failed, otherwise the high one.
    problem = "percentages are numbers from 0 to 100 with at most 12 decimals: '" + (low_p ? high : low) + "'";
    return false;
  }
  // Equal percentages are refused too.
  if (low_p->units >= high_p->units) {
    problem = "the low percentage must be below the high one";
    return false;
  }
  options.low_p = *low_p;
  options.high_p = *high_p;
  return true;
}

bool read_left_out(int argc, const char* const* argv, int& i, WindowOptions& options, std::string& problem) {
  std::string text;
  if (!take_value(argc, argv, i, text, problem)) return false;
  const std::optional<int32_t> value = parse_sample_value(text);
  if (!value) {
    problem = "-i takes a whole number from -32768 to 65535: '" + text + "'";
    return false;
  }
  options.left_out.push_back(*value);
  return true;
}

// One option at argv[i]; false with problem set when it is bad.
bool read_option(int argc, const char* const* argv, int& i, WindowOptions& options, std::string& problem) {
  const std::string arg = argv[i];
  if (arg == "-p" || arg == "--percentiles") return read_percentiles(argc, argv, i, options, problem);
  if (arg == "-i" || arg == "--ignore") return read_left_out(argc, argv, i, options, problem);
  if (arg == "--plot") {
    std::string file;
    if (!take_value(argc, argv, i, file, problem)) return false;
    options.plot = file;
    return true;
  }
  // Anything else must be a flag, which takes no value.
  bool* flag = arg == "--keep-nodata" ? &options.keep_nodata
               : arg == "--per-image" ? &options.per_image
               : arg == "--invert"    ? &options.invert
                                      : nullptr;
  if (!flag) {
    problem = "unknown option '" + arg + "'";
    return false;
  }
  *flag = true;
  return true;
}

}  // namespace

std::optional<Percentage> parse_percentage(const std::string& written) {
  std::string text = written;
  if (!text.empty() && text.back() == '%') text.pop_back();
  const std::size_t point = text.find('.');
  const std::string whole = text.substr(0, point);
  std::string decimals = point == std::string::npos ? "" : text.substr(point + 1);
  // Trailing zeros say nothing more; only the decimals that count are limited.
  while (!decimals.empty() && decimals.back() == '0') decimals.pop_back();
  // Rejects text with no digits: empty text, a lone '%', or a lone point.
  if (whole.empty() && (point == std::string::npos || text.size() == 1)) return std::nullopt;
  if (decimals.size() > percentage_decimals) return std::nullopt;
  // Checks the decimals as written, trailing zeros included; the whole part is checked by
  // parse_digits, which also refuses signs.
  for (const char c : text.substr(point == std::string::npos ? text.size() : point + 1))
    if (!is_digit(c)) return std::nullopt;
  const std::optional<int64_t> units_whole = whole.empty() ? std::optional<int64_t>{0} : parse_digits(whole);
  if (!units_whole || *units_whole > 100) return std::nullopt;
  uint64_t units = static_cast<uint64_t>(*units_whole) * percentage_units_per_percent;
  uint64_t place = percentage_units_per_percent;
  // Each decimal is worth a tenth of the one before: the first is 10^11 units, the twelfth 1.
  // '0.175%' gives 100,000,000,000 + 70,000,000,000 + 5,000,000,000 = 175,000,000,000.
  for (const char c : decimals) {
    place /= 10;
    units += static_cast<uint64_t>(c - '0') * place;
  }
  // Catches a whole part of 100 with non-zero decimals, such as '100.5'.
  if (units > percentage_units_whole) return std::nullopt;
  return Percentage{units};
}

std::optional<int32_t> parse_sample_value(const std::string& text) {
  const bool negative = !text.empty() && text[0] == '-';
  const bool sign = !text.empty() && (text[0] == '-' || text[0] == '+');
  // A sign alone leaves no digits and is refused; '+5' gives 5.
  const std::optional<int64_t> magnitude = parse_digits(sign ? text.substr(1) : text);
  if (!magnitude) return std::nullopt;
  const int64_t value = negative ? -*magnitude : *magnitude;
  // '-32769' and '65536' fall outside the axis.
  if (value < lowest_value || value > highest_value) return std::nullopt;
  return static_cast<int32_t>(value);
}

std::optional<int32_t> parse_nodata(const char* text) {
  std::string s = text;
  const std::size_t first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  s = s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
  // "-9999.0" is the integer -9999; "0.5" no integer at all.
  const std::size_t point = s.find('.');
  if (point != std::string::npos) {
    // Any character after the point other than '0', digit or not, refuses the text. '-9999.000'
    // becomes '-9999', while '0.5' and '1.5e3' give none.
    if (s.find_first_not_of('0', point + 1) != std::string::npos) return std::nullopt;
    s.erase(point);
  }
  return parse_sample_value(s);
}

std::string percentage_text(Percentage p) {
  std::string text = std::to_string(p.units / percentage_units_per_percent);
  // Adding 10^12 makes a thirteen-digit number whose leading 1 is dropped, leaving twelve
  // zero-padded decimals. For example, 175,000,000,000 gives '175000000000', trimmed to '175', so
  // the text is '0.175'.
  std::string decimals =
      std::to_string(p.units % percentage_units_per_percent + percentage_units_per_percent).substr(1);
  while (!decimals.empty() && decimals.back() == '0') decimals.pop_back();
  return decimals.empty() ? text : text + "." + decimals;
}

OptionsRead read_window_options(int argc, const char* const* argv, WindowOptions& options, std::string& problem) {
  std::vector<std::string> operands;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone '-', anything not starting with '-', and everything after '--' are operands.
    if (options_end || arg.size() < 2 || arg[0] != '-') {
      operands.push_back(arg);
    } else if (arg == "--") {
      options_end = true;
    } else if (arg == "--help" || arg == "-h") {
      // Help and version win over every argument not yet read, including a bad option later on.
      return OptionsRead::help;
    } else if (arg == "--version") {
      return OptionsRead::version;
    } else if (!read_option(argc, argv, i, options, problem)) {
      return OptionsRead::bad;
    }
  }
  if (operands.size() != 1) {
    problem = operands.empty() ? "no list file named" : "one list file only";
    return OptionsRead::bad;
  }
  options.list = operands[0];
  return OptionsRead::run;
}
