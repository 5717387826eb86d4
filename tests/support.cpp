/*
 * Builds TIFF files byte by byte from field lists and sample rows, runs the program as a child
 * process, and reads results back for comparison. Row packing feeds image_strips and image_tiles,
 * whose byte arrays image_tiff and tiled_image_tiff pair with directory fields for build_tiff to
 * lay out. Outputs are read three ways: raw strips and tags through libtiff, decoded scanlines
 * through libtiff, and whole images through the program's own band pipeline. TempDir and
 * ThreadsVariable undo their changes to the file system and the environment in their destructors.
 */
#include "tests/support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "reader/band_pipeline.h"
#include "reader/source_image.h"

extern char** environ;

// TIFF type 3 is SHORT, 4 is LONG and 2 is ASCII; an ASCII field carries its text as raw bytes, so
// its count is the byte count.
Field short_field(uint16_t tag, std::vector<uint32_t> values) { return Field{tag, 3, std::move(values), {}, {}, {}}; }
Field long_field(uint16_t tag, std::vector<uint32_t> values) { return Field{tag, 4, std::move(values), {}, {}, {}}; }
Field ascii_field(uint16_t tag, const std::string& text) {
  return Field{tag, 2, {}, Bytes(text.begin(), text.end()), {}, {}};
}

namespace {

// Keeps only the low 16 bits of v, in the file's byte order.
void put16(Bytes& out, bool little, uint32_t v) {
  if (little)
    out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8)});
  else
    out.insert(out.end(), {uint8_t(v >> 8), uint8_t(v)});
}

void put32(Bytes& out, bool little, uint32_t v) {
  if (little) {
    put16(out, true, v & 0xFFFF);
    put16(out, true, v >> 16);
  } else {
    put16(out, false, v >> 16);
    put16(out, false, v & 0xFFFF);
  }
}

// An offset or a count: 4 bytes, or 8 in BigTIFF.
void put_word(Bytes& out, bool little, bool big, uint64_t v) {
  // In a classic file the word is 4 bytes and v is cut to its low 32 bits.
  if (!big) {
    put32(out, little, uint32_t(v));
  } else if (little) {
    put32(out, true, uint32_t(v));
    put32(out, true, uint32_t(v >> 32));
  } else {
    put32(out, false, uint32_t(v >> 32));
    put32(out, false, uint32_t(v));
  }
}

// Non-empty raw bytes always win over values; types 16 and 18 are written 8 bytes per value, and
// any other type without raw bytes yields no data.
Bytes field_data(const Field& f, bool little) {
  Bytes data;
  if (!f.raw.empty())
    data = f.raw;
  else if (f.type == 3)
    for (uint32_t v : f.values) put16(data, little, v);
  else if (f.type == 4)
    for (uint32_t v : f.values) put32(data, little, v);
  else if (f.type == 16 || f.type == 18)
    for (uint32_t v : f.values) put_word(data, little, true, v);
  else
    data = f.raw;
  return data;
}

bool numeric(const Field& f) { return f.type == 3 || f.type == 4 || f.type == 16 || f.type == 18; }

// An explicit count overrides the one implied by the data, so a directory can declare a count that
// disagrees with what is stored.
uint32_t field_count(const Field& f) {
  if (f.count) return *f.count;
  return static_cast<uint32_t>(numeric(f) ? f.values.size() : f.raw.size());
}

}  // namespace

// Lays out the header, then every strip, then out-of-line field values, then the directory, and
// only then patches the header's directory offset, since that position is known last.
Bytes build_tiff(const TiffSpec& tiff) {
  const bool le = tiff.little, big = tiff.big;
  const size_t word = big ? 8 : 4;
  Bytes out = {uint8_t(le ? 'I' : 'M'), uint8_t(le ? 'I' : 'M')};
  put16(out, le, big ? 43 : 42);
  if (big) {
    put16(out, le, 8);
    put16(out, le, 0);
  }
  // A zero placeholder for the first directory's offset, overwritten once the directory's position
  // is known.
  put_word(out, le, big, 0);
  std::vector<Field> fields = tiff.fields;
  std::vector<uint32_t> offsets, counts;
  for (const Bytes& strip : tiff.strips) {
    offsets.push_back(static_cast<uint32_t>(out.size()));
    counts.push_back(static_cast<uint32_t>(strip.size()));
    out.insert(out.end(), strip.begin(), strip.end());
    // Pads to an even length so that the next strip or value array starts on a word boundary.
    if (out.size() % 2) out.push_back(0);
  }
  // Tiled files get TileOffsets and TileByteCounts (324, 325), stripped ones StripOffsets and
  // StripByteCounts (273, 279); both are appended after the test's own fields.
  if (tiff.strip_fields) {
    Field offsets_field = long_field(tiff.tiles ? 324 : 273, offsets),
          counts_field = long_field(tiff.tiles ? 325 : 279, counts);
    // Offsets were gathered as 32-bit values, so even in BigTIFF they stay below 4 GiB.
    if (big) offsets_field.type = counts_field.type = 16;  // LONG8
    fields.push_back(offsets_field);
    fields.push_back(counts_field);
  }
  std::vector<Bytes> value_fields;
  for (const Field& f : fields) {
    Bytes data = field_data(f, le);
    Bytes value;
    // Data that fits the value field is stored inline, zero-padded; longer data goes to the end of
    // the file with its offset in the field. A classic SHORT field of two values (4 bytes) stays
    // inline, one of three values (6 bytes) moves out.
    if (data.size() <= word) {
      value = data;
      value.resize(word, 0);
    } else {
      put_word(value, le, big, out.size());
      out.insert(out.end(), data.begin(), data.end());
      if (out.size() % 2) out.push_back(0);
    }
    // Replaces the value field with a given number while any out-of-line data is still written.
    if (f.value_field) {
      value.clear();
      put_word(value, le, big, *f.value_field);
    }
    value_fields.push_back(value);
  }
  Bytes directory_offset;
  put_word(directory_offset, le, big, out.size());
  std::copy(directory_offset.begin(), directory_offset.end(), out.begin() + (big ? 8 : 4));
  // The entry count takes 8 bytes in BigTIFF and 2 in classic files; each entry then takes 20 or
  // 12 bytes.
  if (big)
    put_word(out, le, true, fields.size());
  else
    put16(out, le, static_cast<uint32_t>(fields.size()));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    put16(out, le, fields[i].tag);
    put16(out, le, fields[i].type);
    put_word(out, le, big, field_count(fields[i]));
    out.insert(out.end(), value_fields[i].begin(), value_fields[i].end());
  }
  // A next-directory offset of 0 ends the chain after this one directory.
  put_word(out, le, big, 0);
  return out;
}

// Each row is packed on its own, so every row starts on a byte boundary.
Bytes pack_row(const std::vector<uint16_t>& row, int32_t bits, uint16_t fill_order, bool little, uint16_t predictor) {
  std::vector<uint16_t> stored = row;
  // Horizontal differencing: each sample minus the original one before it, wrapped to the sample
  // width; 8-bit {10, 7} becomes {10, 253}.
  if (predictor == 2 && bits > 0) {
    const uint32_t mask = (1u << bits) - 1;
    for (std::size_t i = stored.size(); i-- > 1;) stored[i] = uint16_t((row[i] - row[i - 1]) & mask);
  }
  Bytes out;
  // 16-bit little-endian samples are written as byte pairs; every other case packs samples most
  // significant bit first, which also gives big-endian order at 16 bits.
  if (bits == 16 && little) {
    for (uint16_t s : stored) put16(out, true, s);
  } else {
    // At most 7 leftover bits plus one 16-bit sample are pending, so 32 bits suffice.
    uint32_t acc = 0;
    int n = 0;
    for (uint16_t s : stored) {
      acc = (acc << bits) | s;
      n += bits;
      while (n >= 8) {
        n -= 8;
        out.push_back(uint8_t(acc >> n));
      }
    }
    // The last partial byte is padded with zero bits: 4-bit {1, 2, 3} packs to 0x12, 0x30.
    if (n) out.push_back(uint8_t(acc << (8 - n)));
  }
  // FillOrder 2 reverses the bits of each byte, so 0x01 becomes 0x80.
  if (fill_order == 2)
    for (uint8_t& b : out) {
      uint8_t r = 0;
      for (int i = 0; i < 8; ++i)
        if (b & (1 << i)) r |= uint8_t(0x80 >> i);
      b = r;
    }
  return out;
}

std::vector<Bytes> image_strips(const ImageSpec& image) {
  // A RowsPerStrip of 0 puts the whole image in one strip; a new strip starts at every multiple of
  // per_strip.
  const uint32_t per_strip = image.rows_per_strip == 0 ? uint32_t(image.height) : image.rows_per_strip;
  std::vector<Bytes> strips;
  for (int32_t r = 0; r < image.height; ++r) {
    if (uint32_t(r) % per_strip == 0) strips.emplace_back();
    Bytes row = pack_row(image.rows[size_t(r)], image.bits, image.fill_order, image.little, image.predictor);
    strips.back().insert(strips.back().end(), row.begin(), row.end());
  }
  return strips;
}

// Tiles come row by row, left to right, each a full tile_width by tile_length; samples beyond the
// image's right or bottom edge are 0.
std::vector<Bytes> image_tiles(const ImageSpec& image, uint32_t tile_width, uint32_t tile_length) {
  std::vector<Bytes> tiles;
  for (uint32_t top = 0; top < uint32_t(image.height); top += tile_length)
    for (uint32_t left = 0; left < uint32_t(image.width); left += tile_width) {
      Bytes tile;
      for (uint32_t r = top; r < top + tile_length; ++r) {
        std::vector<uint16_t> row(tile_width, 0);
        for (uint32_t c = left; r < uint32_t(image.height) && c < left + tile_width && c < uint32_t(image.width); ++c)
          row[c - left] = image.rows[r][c];
        Bytes packed = pack_row(row, image.bits, image.fill_order, image.little, image.predictor);
        tile.insert(tile.end(), packed.begin(), packed.end());
      }
      tiles.push_back(tile);
    }
  return tiles;
}

TiffSpec tiled_image_tiff(const ImageSpec& image, uint32_t tile_width, uint32_t tile_length) {
  TiffSpec tiff = image_tiff(image);
  // RowsPerStrip (278) is dropped and TileWidth (322) and TileLength (323) added, since a tiled
  // directory describes its layout by those.
  std::erase_if(tiff.fields, [](const Field& f) { return f.tag == 278; });
  tiff.fields.push_back(long_field(322, {tile_width}));
  tiff.fields.push_back(long_field(323, {tile_length}));
  tiff.strips = image_tiles(image, tile_width, tile_length);
  tiff.tiles = true;
  return tiff;
}

// An uncompressed (Compression 1) single-sample image; the description is stored with its
// terminating NUL, and Predictor is written only when it is not 1.
TiffSpec image_tiff(const ImageSpec& image) {
  TiffSpec tiff;
  tiff.little = image.little;
  tiff.fields = {long_field(256, {uint32_t(image.width)}), long_field(257, {uint32_t(image.height)}),
                 short_field(258, {uint32_t(image.bits)}), short_field(259, {1}),
                 short_field(262, {image.photometric}),    short_field(266, {image.fill_order})};
  if (image.description) tiff.fields.push_back(ascii_field(270, *image.description + std::string(1, '\0')));
  tiff.fields.push_back(short_field(277, {1}));
  if (image.rows_per_strip) tiff.fields.push_back(long_field(278, {image.rows_per_strip}));
  if (image.predictor != 1) tiff.fields.push_back(short_field(317, {image.predictor}));
  tiff.strips = image_strips(image);
  return tiff;
}

ImageSpec uniform_image(int32_t width, int32_t height, uint16_t value) {
  ImageSpec image;
  image.width = width;
  image.height = height;
  image.rows.assign(size_t(height), std::vector<uint16_t>(size_t(width), value));
  return image;
}

// Tolerates entries that vanish while it looks: a running vandrel renames its temporary away.
std::vector<std::string> temporary_outputs(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    if (it->path().filename().string().starts_with(".vandrel-")) names.push_back(it->path().string());
  return names;
}

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A missing or unreadable file yields no bytes.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vandrel-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so pattern holds the created path.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  path = pattern;
}

TempDir::~TempDir() {
  // Errors from removal are ignored so the destructor never throws.
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

std::string vandrel_binary() { return VANDREL_BINARY; }

// Returns at once with the child's pid, which the caller must wait for; the child runs in dir with
// its progress and errors captured to files there.
pid_t start_vandrel(const TempDir& dir, const std::vector<int>& defaults, const std::vector<int>& ignored) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path.c_str()) != 0) _exit(127);
    if (!freopen(".progress", "w", stdout) || !freopen(".errors", "w", stderr)) _exit(127);
    struct rlimit no_core {};
    // A zero core-file limit keeps crashes under test from leaving core files.
    setrlimit(RLIMIT_CORE, &no_core);
    // Signal dispositions set to ignore and the signal mask survive exec, so the child sets them
    // to exactly what the test asks instead of inheriting the test runner's.
    for (int n : defaults) signal(n, SIG_DFL);
    for (int n : ignored) signal(n, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The program reads list.txt from dir, as the child has changed into it; exit status 127 marks
    // a failed chdir, redirect or exec.
    execl(vandrel_binary().c_str(), "vandrel", "list.txt", "0", "255", nullptr);
    _exit(127);
  }
  return pid;
}

bool wait_for_temporary(const TempDir& dir) {
  // Polls every millisecond, for 30000 rounds or more than 30 seconds in all, until some temporary
  // output appears.
  for (int i = 0; i < 30000; ++i) {
    if (!temporary_outputs(dir.path).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

namespace {

void set_threads_variable(const std::optional<std::string>& value) {
  if (value)
    setenv("VANDREL_THREADS", value->c_str(), 1);
  else
    unsetenv("VANDREL_THREADS");
}

}  // namespace

// Records any previous value so the destructor can restore it, or unset the variable when there
// was none.
ThreadsVariable::ThreadsVariable(const std::optional<std::string>& value) {
  if (const char* now = std::getenv("VANDREL_THREADS")) before = now;
  set_threads_variable(value);
}

ThreadsVariable::~ThreadsVariable() { set_threads_variable(before); }

ProgramResult run_program(const std::vector<std::string>& argv, const std::string& directory, double timeout_seconds,
                          const std::string& shell_prefix) {
  ProgramResult result;
  const std::string out_path = directory + "/.stdout", err_path = directory + "/.stderr";
  std::vector<std::string> args = argv;
  // With a shell prefix the program runs as /bin/sh -c "prefix exec \"$0\" \"$@\"", the program
  // path becoming $0 and its arguments $@, so the prefix's shell settings apply to the program
  // itself.
  if (!shell_prefix.empty()) {
    std::string command = shell_prefix + " exec \"$0\" \"$@\"";
    args.insert(args.begin(), {"/bin/sh", "-c", command});
  }
  std::vector<char*> cargs;
  // The pointers point into args, which lives past execv.
  for (std::string& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(directory.c_str()) != 0) _exit(127);
    // Standard input is /dev/null so that the program never waits on input.
    int in = open("/dev/null", O_RDONLY), out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
        err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // execv does not search PATH, so argv[0] must be a path.
    execv(cargs[0], cargs.data());
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  int wstatus = 0;
  struct rusage usage {};
  // Non-blocking waits every 2 ms until the child ends; past the deadline it is killed and then
  // reaped, so no zombie remains.
  for (;;) {
    pid_t done = wait4(pid, &wstatus, WNOHANG, &usage);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      wait4(pid, &wstatus, 0, &usage);
      result.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Exactly one of status and signal is set, depending on how the child ended.
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  // ru_maxrss is the peak resident size, which Linux reports in kibibytes.
  result.max_rss_kib = usage.ru_maxrss;
  Bytes out = read_file(out_path), err = read_file(err_path);
  result.out.assign(out.begin(), out.end());
  result.err.assign(err.begin(), err.end());
  std::remove(out_path.c_str());
  std::remove(err_path.c_str());
  return result;
}

// opened stays false when libtiff cannot open the file; pixels are the raw strip bytes joined,
// still compressed when the file is.
OutputTiff read_output(const std::string& path) {
  OutputTiff t;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return t;
  t.opened = true;
  t.little = !TIFFIsBigEndian(tif);
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &t.width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &t.height);
  TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &t.bits);
  TIFFGetField(tif, TIFFTAG_COMPRESSION, &t.compression);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &t.photometric);
  TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &t.samples);
  TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &t.rows_per_strip);
  TIFFGetField(tif, TIFFTAG_PLANARCONFIG, &t.planar);
  char* text = nullptr;
  if (TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &text)) t.description = text;
  if (TIFFGetField(tif, TIFFTAG_ARTIST, &text)) t.artist = text;
  t.strips = TIFFNumberOfStrips(tif);
  // libtiff hands byte counts out as 64-bit values.
  uint64_t* counts = nullptr;
  TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts);
  for (uint32_t s = 0; s < t.strips; ++s) {
    t.strip_bytes.push_back(counts ? counts[s] : 0);
    Bytes strip(counts ? counts[s] : 0);
    if (!strip.empty()) TIFFReadRawStrip(tif, s, strip.data(), tmsize_t(strip.size()));
    t.pixels.insert(t.pixels.end(), strip.begin(), strip.end());
  }
  TIFFClose(tif);
  return t;
}

// Decodes through the program's own reader and band pipeline with the given number of workers;
// next_band returns null at the end and sets count to the band's rows.
WholeImage read_whole_image(const std::string& path, int32_t workers) {
  SourceImage image;
  BandReader reader;
  open_source_image(path.c_str(), image, reader);
  WholeImage whole;
  whole.width = image.width;
  whole.height = image.height;
  whole.bits_per_sample = image.bits_per_sample;
  whole.signed_samples = image.signed_samples;
  whole.description = std::move(image.description);
  BandPipeline pipeline;
  start_band_pipeline(pipeline, image, reader, workers);
  int32_t count = 0;
  while (const uint16_t* band = next_band(pipeline, count))
    whole.samples.insert(whole.samples.end(), band, band + size_t(count) * size_t(image.width));
  return whole;
}

// Splits the flat samples into height rows of width samples each.
std::vector<std::vector<uint16_t>> WholeImage::rows() const {
  std::vector<std::vector<uint16_t>> all;
  for (int32_t r = 0; r < height; ++r)
    all.emplace_back(samples.begin() + long(r) * width, samples.begin() + long(r + 1) * width);
  return all;
}

std::vector<std::vector<uint16_t>> libtiff_samples(const std::string& path) {
  std::vector<std::vector<uint16_t>> rows;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return rows;
  uint32_t width = 0, height = 0;
  uint16_t bits = 1;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  // The defaulted form gives the TIFF default when BitsPerSample is absent.
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  Bytes line(size_t(TIFFScanlineSize(tif)));
  for (uint32_t r = 0; r < height; ++r) {
    // A scanline that fails to read ends the image early, so fewer rows come back, which
    // first_difference then reports.
    if (TIFFReadScanline(tif, line.data(), r) < 0) break;
    std::vector<uint16_t> row(width);
    if (bits == 16) {
      std::memcpy(row.data(), line.data(), 2 * size_t(width));  // libtiff hands out native order
    } else {
      uint64_t bit = 0;
      for (uint32_t c = 0; c < width; ++c) {
        uint32_t v = 0;
        // Unpacks one sample per pixel, most significant bit first, from a running bit position
        // across the scanline.
        for (int i = 0; i < bits; ++i, ++bit) v = (v << 1) | ((line[bit / 8] >> (7 - bit % 8)) & 1);
        row[c] = uint16_t(v);
      }
    }
    rows.push_back(row);
  }
  TIFFClose(tif);
  return rows;
}

// An empty string means equal; a row count mismatch is reported before any row's content.
std::string first_difference(const std::vector<std::vector<uint16_t>>& got,
                             const std::vector<std::vector<uint16_t>>& expected) {
  if (got.size() != expected.size())
    return std::to_string(got.size()) + " rows where " + std::to_string(expected.size()) + " were expected";
  for (size_t r = 0; r < got.size(); ++r) {
    const std::string difference = first_difference(got[r], expected[r]);
    if (!difference.empty()) return "row " + std::to_string(r) + ": " + difference;
  }
  return "";
}

// 0 when the file cannot be opened or has no ImageLength.
uint32_t output_height(const std::string& path) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return 0;
  uint32_t height = 0;
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  TIFFClose(tif);
  return height;
}
