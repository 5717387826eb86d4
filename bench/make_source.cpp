// Writes a 16-bit little-endian grayscale benchmark source: smooth regions, texture and noise of
// about 12 significant bits, the same samples for the same seed whatever the layout.
//   make_source OUTPUT WIDTH HEIGHT SEED [rows | rows-packbits]
// By default through libtiff, uncompressed with libtiff's default strip size and the directory
// after the image data, as libtiff always places it. "rows" and "rows-packbits" write the file
// by hand the way other writers (Python's tifffile among them) lay it out: the directory and its
// arrays first, then one strip per row, uncompressed or PackBits, byte counts as SHORT when
// they fit. A reader that finds everything it needs before the samples may stream them.
#include <tiffio.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

static uint16_t sample_at(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint32_t& noise) {
  const double u = double(x) / width, v = double(y) / height;
  double value = 800 + 1800 * u + 600 * v;  // smooth ramps
  const double dx = u - 0.5, dy = v - 0.45;
  if (dx * dx / 0.12 + dy * dy / 0.16 < 1) value += 900;  // a bright region
  if ((dx + 0.15) * (dx + 0.15) + (dy - 0.1) * (dy - 0.1) < 0.004) value -= 1200;
  value += 180 * std::sin(u * 90) * std::cos(v * 70);  // texture
  noise = noise * 1664525u + 1013904223u;
  value += double(noise >> 26) - 32;  // noise, ~6 bits
  if (value < 0) value = 0;
  if (value > 4095) value = 4095;
  return uint16_t(value);  // 12 significant bits
}

static void put16(std::vector<uint8_t>& out, uint32_t value) {
  out.push_back(uint8_t(value));
  out.push_back(uint8_t(value >> 8));
}

static void put32(std::vector<uint8_t>& out, uint32_t value) {
  put16(out, value & 0xffff);
  put16(out, value >> 16);
}

// PackBits: repeats of two or more bytes as one count and the byte, everything else as literal
// runs of up to 128 bytes.
static void pack_bits(const uint8_t* in, size_t size, std::vector<uint8_t>& out) {
  for (size_t i = 0; i < size;) {
    size_t run = 1;
    while (i + run < size && run < 128 && in[i + run] == in[i]) ++run;
    if (run >= 2) {
      out.push_back(uint8_t(257 - run));  // 1 - run as a signed byte
      out.push_back(in[i]);
      i += run;
      continue;
    }
    const size_t start = i;
    while (i < size && i - start < 128 && (i + 1 >= size || in[i + 1] != in[i])) ++i;
    out.push_back(uint8_t(i - start - 1));
    out.insert(out.end(), in + start, in + i);
  }
}

static int write_rows_first(const char* path, uint32_t width, uint32_t height, uint32_t noise, bool packbits) {
  const size_t row_bytes = size_t(width) * 2;
  // PackBits adds at most one count byte per 128 literal bytes.
  const bool short_counts = row_bytes + (row_bytes + 127) / 128 < 65536;
  const uint32_t entries = 9, directory = 8;
  const uint64_t offsets_at = directory + 2 + entries * 12 + 4, counts_at = offsets_at + 4 * uint64_t(height);
  uint64_t at = counts_at + (short_counts ? 2 : 4) * uint64_t(height);
  std::FILE* file = std::fopen(path, "wb");
  if (!file || std::fseek(file, long(at), SEEK_SET) != 0) return 1;
  std::vector<uint32_t> offsets(height), counts(height);
  std::vector<uint8_t> bytes(row_bytes), packed;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const uint16_t sample = sample_at(x, y, width, height, noise);
      bytes[2 * size_t(x)] = uint8_t(sample);
      bytes[2 * size_t(x) + 1] = uint8_t(sample >> 8);
    }
    const std::vector<uint8_t>* strip = &bytes;
    if (packbits) {
      packed.clear();
      pack_bits(bytes.data(), bytes.size(), packed);
      strip = &packed;
    }
    if (at + strip->size() > UINT32_MAX) return 1;  // beyond what a classic TIFF can address
    offsets[y] = uint32_t(at);
    counts[y] = uint32_t(strip->size());
    if (std::fwrite(strip->data(), 1, strip->size(), file) != strip->size()) return 1;
    at += strip->size();
  }
  std::vector<uint8_t> head{'I', 'I', 42, 0};
  put32(head, directory);
  put16(head, entries);
  const auto entry = [&head](uint32_t tag, uint32_t type, uint32_t count, uint32_t value) {
    put16(head, tag);
    put16(head, type);
    put32(head, count);
    put32(head, value);  // a SHORT value sits in the first two bytes, little-endian
  };
  enum : uint32_t { SHORT = 3, LONG = 4 };
  entry(256, LONG, 1, width);
  entry(257, LONG, 1, height);
  entry(258, SHORT, 1, 16);
  entry(259, SHORT, 1, packbits ? 32773 : 1);
  entry(262, SHORT, 1, 1);  // BlackIsZero
  entry(273, LONG, height, uint32_t(offsets_at));
  entry(277, SHORT, 1, 1);
  entry(278, LONG, 1, 1);
  entry(279, short_counts ? SHORT : LONG, height, uint32_t(counts_at));
  put32(head, 0);  // no next directory
  for (uint32_t offset : offsets) put32(head, offset);
  for (uint32_t count : counts) short_counts ? put16(head, count) : put32(head, count);
  if (std::fseek(file, 0, SEEK_SET) != 0 || std::fwrite(head.data(), 1, head.size(), file) != head.size()) return 1;
  return std::fclose(file) == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  const bool rows = argc == 6 && std::strcmp(argv[5], "rows") == 0;
  const bool rows_packbits = argc == 6 && std::strcmp(argv[5], "rows-packbits") == 0;
  if (argc != 5 && !rows && !rows_packbits) {
    std::fprintf(stderr, "usage: make_source OUTPUT WIDTH HEIGHT SEED [rows | rows-packbits]\n");
    return 2;
  }
  const uint32_t width = uint32_t(std::atol(argv[2])), height = uint32_t(std::atol(argv[3]));
  uint32_t noise = uint32_t(std::atol(argv[4]));
  // The directory's arrays are written apart from it, which takes at least three rows.
  if (rows || rows_packbits) return height < 3 ? 2 : write_rows_first(argv[1], width, height, noise, rows_packbits);
  TIFF* tif = TIFFOpen(argv[1], "wl");
  if (!tif) return 1;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
  std::vector<uint16_t> row(width);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) row[x] = sample_at(x, y, width, height, noise);
    if (TIFFWriteScanline(tif, row.data(), y, 0) < 0) return 1;
  }
  TIFFClose(tif);
  return 0;
}
