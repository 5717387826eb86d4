#pragma once
// What the interop tests share: the other programs that write their fixtures, found on PATH; the
// images they are given; the window as users are promised it; and the checks every writer's
// files go through, libtiff's reading first and then vandrel's outputs through each window.

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support.h"
#include "tests/window_reference.h"

namespace writer_tools {

// Every executable file called name in the folders of PATH, in PATH's order.
std::vector<std::string> all_on_path(const std::string& name);

// The first of them, or "" when there is none.
std::string on_path(const std::string& name);

// The first python3 on PATH that imports tifffile and numpy: the first on PATH may be an
// interpreter of its own (pyenv, a virtual environment) without them. "" when none does.
const std::string& tifffile_python();
inline const char* const no_tifffile = "no python3 on PATH imports tifffile and numpy";

// The first convert on PATH that is ImageMagick's (GraphicsMagick installs one too); "" when none.
const std::string& imagemagick();
inline const char* const no_imagemagick = "ImageMagick's convert is not on PATH";

// GDAL's gdal_translate; "" when it is not on PATH.
const std::string& gdal_translate();
inline const char* const no_gdal = "gdal_translate (GDAL) is not on PATH";

// libtiff's tiffcp, its messages dropped; false when it fails or is not on PATH.
bool tiffcp(const std::string& options, const std::string& from, const std::string& to);

// How an open file's samples are stored: "16 bits, format 2, compression 8, predictor 2".
std::string coding_of(TIFF* tif);

// The directory facts a fixture stands for, read back with libtiff, so that a writer that changed
// its ways shows up as such and not as a reader fault.
std::string layout_of(const std::string& path);

// An image by its values (two's complement ones when signed).
struct Image {
  int32_t width = 0, height = 0, bits = 0;
  bool is_signed = false;
  std::vector<int32_t> values;
};

// The whole range, and a narrower inverted one whose edges fall inside it.
std::vector<Window> windows_for(int32_t bits, bool is_signed);

// The values where a window or a wrong reading shows: both ends of the depth's range and their
// neighbours, -1, 0 and 1, and each window's edges and their neighbours; those the depth holds.
std::vector<int32_t> telling_values(int32_t bits, bool is_signed, const std::vector<Window>& windows);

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

// The expected output: the window over the image's values, or, for a signed image its writer
// labels unsigned, over its stored patterns.
Bytes window_bytes(const Image& image, const Window& w, bool as_signed = true);

// An uncompressed source in strips of 16 rows, for the writers that copy one.
void write_source(const std::string& path, const Image& image, bool little);

// What libtiff's own encoders are asked to write.
struct LibtiffFile {
  int32_t bits = 16;
  bool little = true;
  uint16_t format = 1;
  uint16_t compression = 1;
  uint16_t predictor = 1;
  uint32_t rows_per_strip = 0;  // 0: one strip
  uint16_t planar = 1;
};

// A file open for writing with every field of f set; null when libtiff cannot create it.
TIFF* open_for_writing(const std::string& path, const LibtiffFile& f, uint32_t width, uint32_t height);

// Through libtiff's own encoders, row by row: its byte order, its strips, its predictor (8 and 16
// bits only).
bool write_scanlines(const std::string& path, const std::vector<std::vector<uint16_t>>& rows, const LibtiffFile& f);

// tifffile runs script in dir (its arguments after it) once the images' patterns are there as raw
// little-endian files NAME.raw (one byte a sample up to 8 bits, two above): the values live in the
// test only. The test skips first when tifffile_python() is "".
void run_tifffile(const TempDir& dir, const char* script, const std::vector<std::pair<std::string, const Image*>>& raws,
                  const std::vector<std::string>& arguments);

// ImageMagick's convert from a binary graymap of the image's patterns to output, options between:
// ImageMagick keeps the patterns of its input, and labels them signed when asked to.
ProgramResult run_imagemagick(const TempDir& dir, const Image& image, const std::vector<std::string>& options,
                              const std::string& output);

// gdal_translate from one file of dir to another, with each of the creation options.
ProgramResult run_gdal_translate(const TempDir& dir, const std::vector<std::string>& creation_options,
                                 const std::string& from, const std::string& to);

// The progress lines of converting names, in order.
std::string progress(const std::vector<std::string>& names);

// vandrel over a list of the names, through the window.
ProgramResult run_vandrel(const TempDir& dir, const std::vector<std::string>& names, const Window& w);

// name refused with message: status 1, that line alone, no output and no temporary left.
void expect_refused(const TempDir& dir, const std::string& name, const std::string& message);

// A copy of a writer's file, "cut-" + name, that ends in the middle of the strip or tile stored
// last, refused as such. Writers that put the directory after the data would lose it to a cut:
// there the first half of that piece goes to the end of the file instead, and the piece points
// there.
void expect_cut_short(const TempDir& dir, const std::string& name);

// A file to convert and the image its output must follow.
struct Source {
  std::string name;
  const Image* image;
  bool as_signed = true;  // false: a signed image its writer labelled unsigned
};

// One run per window over the sources, in their order; every output against the window applied
// to its image.
void expect_outputs(const TempDir& dir, const std::vector<Source>& sources, const std::vector<Window>& windows);

// A writer's file, the layout libtiff must find in it, and the image written.
struct Fixture {
  std::string name;
  const Image* image;
  std::string layout;
  // A writer that rounds may store samples up to this much below the image's; the output then
  // follows what it stored, as libtiff decodes it.
  int32_t shortfall = 0;
};

// How libtiff reads a fixture back: its layout in words and its samples.
struct Readback {
  std::string (*layout)(const std::string& path) = layout_of;
  std::vector<std::vector<uint16_t>> (*samples)(const std::string& path) = libtiff_samples;
};

// The fixture's layout and libtiff's samples of it against the image; returns the image its output
// must follow (what a rounding writer stored, within its shortfall).
Image expect_read_back(const TempDir& dir, const Fixture& f, const Readback& readback = {});

// Each fixture read back first; then one run per window of windows_for over the fixtures of each
// depth and signedness.
void expect_conversions(const TempDir& dir, const std::vector<Fixture>& fixtures, const Readback& readback = {});

}  // namespace writer_tools
