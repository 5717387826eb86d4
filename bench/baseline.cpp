// The strongest simple alternative: a streaming converter written in an afternoon on libtiff.
// The source is read with read() rather than mapped ("rm"), one strip at a time into one buffer
// of TIFFStripSize bytes; each strip goes through a 65536-entry table into a buffer of the same
// rows in 8 bits as soon as it is decoded, and those rows are written at once, one
// TIFFWriteEncodedStrip per row. Nothing the size of the whole image is held, unless the source
// is one compressed strip (an uncompressed one libtiff reads as strips of about 8 KiB, as it
// does by default). Its outputs are byte for byte those of vandrel (same window arithmetic,
// fields and strips); it writes "b-NAME" where vandrel writes "o-NAME". 8- and 16-bit sources
// only.
//   baseline LIST LOW HIGH [INVERT]
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

static uint8_t window(int32_t low, double scale, int32_t invert, uint16_t s) {
  double x = double(int32_t(uint32_t(s) - uint32_t(low))) * scale;
  if (invert) x = 255.0 - x;
  if (x > 255.0) x = 255.0;
  if (x < 0.0) x = 0.0;
  return x >= 0.0 ? uint8_t(x) : 0;
}

static TIFF* open_output(const std::string& output, uint32_t width, uint32_t height, const char* description) {
  TIFF* o = TIFFOpen(output.c_str(), "wl");
  if (!o) return nullptr;
  TIFFSetField(o, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(o, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(o, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(o, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(o, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(o, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(o, TIFFTAG_ROWSPERSTRIP, 1);
  TIFFSetField(o, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(o, TIFFTAG_IMAGEDESCRIPTION, description);
  TIFFSetField(o, TIFFTAG_ARTIST, "Mavren");
  return o;
}

static bool convert(const char* name, const uint8_t* table) {
  TIFF* in = TIFFOpen(name, "rm");
  if (!in) return false;
  uint32_t width = 0, height = 0, rows_per_strip = 0;
  uint16_t bits = 1;
  TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(in, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(in, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(in, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  char* text = nullptr;
  const char* description = TIFFGetField(in, TIFFTAG_IMAGEDESCRIPTION, &text) ? text : "convert image";
  if ((bits != 8 && bits != 16) || width == 0) {
    std::fprintf(stderr, "%s: %u bits per sample, only 8 and 16 are converted\n", name, unsigned(bits));
    TIFFClose(in);
    return false;
  }
  const std::string output = std::string("b-") + name;
  TIFF* o = open_output(output, width, height, description);
  if (!o) {
    TIFFClose(in);
    return false;
  }
  std::vector<uint8_t> strip(size_t(TIFFStripSize(in)));
  std::vector<uint8_t> rows(size_t(std::min(rows_per_strip, height)) * width);
  uint32_t row = 0;
  bool ok = true;
  for (uint32_t s = 0; ok && s < TIFFNumberOfStrips(in); ++s) {
    // libtiff hands 16-bit samples over in this machine's byte order, predictor undone.
    const tmsize_t got = TIFFReadEncodedStrip(in, s, strip.data(), tmsize_t(strip.size()));
    if (got < 0) break;
    const size_t samples = std::min(size_t(got) / (bits / 8u), rows.size());
    if (bits == 16) {
      const uint16_t* wide = reinterpret_cast<const uint16_t*>(strip.data());
      for (size_t i = 0; i < samples; ++i) rows[i] = table[wide[i]];
    } else {
      for (size_t i = 0; i < samples; ++i) rows[i] = table[strip[i]];
    }
    for (size_t r = 0; ok && r < samples / width && row < height; ++r, ++row)
      ok = TIFFWriteEncodedStrip(o, row, rows.data() + r * width, tmsize_t(width)) >= 0;
  }
  TIFFClose(in);
  TIFFClose(o);
  // A strip that failed or came short would leave rows out: that is not a conversion.
  if (!ok || row != height) return false;
  std::printf("%s -> %s \n", name, output.c_str());
  return true;
}

int main(int argc, char** argv) {
  if (argc < 4) return 1;
  const int32_t low = int32_t(std::strtol(argv[2], nullptr, 10)), high = int32_t(std::strtol(argv[3], nullptr, 10));
  const int32_t invert = argc == 5 ? int32_t(std::strtol(argv[4], nullptr, 10)) : 0;
  const double scale = 255.0 / double(int32_t(uint32_t(high) - uint32_t(low)));
  static uint8_t table[65536];
  for (uint32_t s = 0; s < 65536; ++s) table[s] = window(low, scale, invert, uint16_t(s));
  std::FILE* list = std::fopen(argv[1], "r");
  if (!list) return 246;
  char name[4096];
  while (std::fscanf(list, "%4095s", name) == 1)
    if (!convert(name, table)) return 1;
  return 0;
}
