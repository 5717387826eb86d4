#pragma once
// What the interop tests share: the other programs that write their fixtures, the window as
// users are promised it, and running vandrel over a list of names through one window.

#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support.h"

namespace writer_tools {

// The system's interpreter and ImageMagick: the first ones on PATH may lack the modules or be
// stand-ins.
inline const std::string python = "/usr/bin/python3";
inline const std::string magick = "/usr/bin/convert";

inline bool executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// libtiff's tiffcp, its messages dropped; false when it fails.
inline bool tiffcp(const std::string& options, const std::string& from, const std::string& to) {
  const std::string command = "tiffcp " + options + " '" + from + "' '" + to + "' 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

struct Window {
  int32_t low = 0, high = 0;
  bool invert = false;
};

inline std::string describe(const Window& w) {
  return std::to_string(w.low) + " " + std::to_string(w.high) + (w.invert ? " inverted" : "");
}

// The window as users are promised it: the difference wraps as a 32-bit integer, the scale is
// taken before the product, inversion comes before clamping, and NaN gives 0.
inline uint8_t window_byte(int32_t v, const Window& w) {
  const int32_t d = int32_t(uint32_t(v) - uint32_t(w.low));
  double x = double(d) * (255.0 / double(int32_t(uint32_t(w.high) - uint32_t(w.low))));
  if (w.invert) x = 255.0 - x;
  if (x > 255.0) x = 255.0;
  if (x < 0.0) x = 0.0;
  return x >= 0.0 ? uint8_t(x) : 0;
}

// The directory facts a fixture stands for, read back with libtiff, so that a writer that changed
// its ways shows up as such and not as a reader fault.
inline std::string layout_of(const std::string& path) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return "unreadable";
  uint16_t bits = 1, format = 1, compression = 1, predictor = 1, planar = 1, fill = 1;
  uint32_t rows_per_strip = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetField(tif, TIFFTAG_PREDICTOR, &predictor);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fill);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  const std::string text = std::string(TIFFIsBigEndian(tif) ? "MM " : "II ") + std::to_string(bits) + " bits, format " +
                           std::to_string(format) + ", compression " + std::to_string(compression) + ", predictor " +
                           std::to_string(predictor) + ", planar " + std::to_string(planar) + ", fill order " +
                           std::to_string(fill) + ", rows per strip " + std::to_string(rows_per_strip) + ", strips " +
                           std::to_string(TIFFNumberOfStrips(tif));
  TIFFClose(tif);
  return text;
}

// An image by its values (two's complement ones when signed).
struct Image {
  int32_t width = 0, height = 0, bits = 0;
  bool is_signed = false;
  std::vector<int32_t> values;
};

// The values where a window or a wrong reading shows: both ends of the depth's range and their
// neighbours, -1, 0 and 1, and each window's edges and their neighbours; those the depth holds.
inline std::vector<int32_t> telling_values(int32_t bits, bool is_signed, const std::vector<Window>& windows) {
  const int32_t min = is_signed ? -(1 << (bits - 1)) : 0, max = min + (1 << bits) - 1;
  std::vector<int32_t> values = {min, max, min + 1, max - 1, -1, 0, 1};
  for (const Window& w : windows)
    for (int32_t v : {w.low - 1, w.low, w.low + 1, w.high - 1, w.high, w.high + 1}) values.push_back(v);
  std::erase_if(values, [&](int32_t v) { return v < min || v > max; });
  return values;
}

// The stored bit patterns of an image given by its values (two's complement ones when signed),
// row by row, as libtiff hands them out.
template <class Image>
std::vector<std::vector<uint16_t>> patterns(const Image& image) {
  const uint32_t mask = (1u << image.bits) - 1;
  std::vector<std::vector<uint16_t>> rows(size_t(image.height));
  for (size_t i = 0; i < image.values.size(); ++i)
    rows[i / size_t(image.width)].push_back(uint16_t(uint32_t(image.values[i]) & mask));
  return rows;
}

// The stored patterns as raw little-endian bytes (one byte a sample up to 8 bits, two above),
// for a writer in another language to read with numpy.
inline Bytes raw_little(const Image& image) {
  Bytes raw;
  for (const auto& row : patterns(image))
    for (uint16_t p : row) {
      raw.push_back(uint8_t(p & 0xFF));
      if (image.bits > 8) raw.push_back(uint8_t(p >> 8));
    }
  return raw;
}

// An uncompressed source in strips of 16 rows, for the writers that copy one.
inline void write_source(const std::string& path, const Image& image, bool little) {
  ImageSpec made;
  made.width = image.width;
  made.height = image.height;
  made.bits = image.bits;
  made.little = little;
  made.rows_per_strip = 16;
  made.rows = patterns(image);
  TiffSpec tiff = image_tiff(made);
  if (image.is_signed) tiff.fields.push_back(short_field(339, {2}));
  write_file(path, build_tiff(tiff));
}

// A binary graymap of the values (two bytes, high first, above 8 bits), for ImageMagick to read.
inline void write_graymap(const std::string& path, const Image& image) {
  const std::string head = "P5\n" + std::to_string(image.width) + " " + std::to_string(image.height) + "\n" +
                           std::to_string((1 << image.bits) - 1) + "\n";
  Bytes pgm(head.begin(), head.end());
  for (int32_t v : image.values) {
    if (image.bits > 8) pgm.push_back(uint8_t(v >> 8));
    pgm.push_back(uint8_t(v & 0xFF));
  }
  write_file(path, pgm);
}

// The progress lines of converting names, in order.
inline std::string progress(const std::vector<std::string>& names) {
  std::string lines;
  for (const std::string& name : names) lines += name + " -> o-" + name + " \n";
  return lines;
}

// vandrel over a list of the names, through the window.
inline ProgramResult run_vandrel(const TempDir& dir, const std::vector<std::string>& names, const Window& w) {
  std::string list;
  for (const std::string& name : names) list += name + "\n";
  write_file(dir / "list.txt", Bytes(list.begin(), list.end()));
  std::vector<std::string> args = {vandrel_binary(), "list.txt", std::to_string(w.low), std::to_string(w.high)};
  if (w.invert) args.push_back("1");
  return run_program(args, dir.path);
}

// name refused with message: status 1, that line alone, no output and no temporary left.
inline void expect_refused(const TempDir& dir, const std::string& name, const std::string& message) {
  SCOPED_TRACE(name);
  ProgramResult r = run_vandrel(dir, {name}, {0, 255, false});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, name + " : " + message + "\n");
  EXPECT_FALSE(file_exists(dir / ("o-" + name)));
  EXPECT_TRUE(temporary_outputs(dir.path).empty());
}

}  // namespace writer_tools
