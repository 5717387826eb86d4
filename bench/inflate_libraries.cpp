// Inflating the Deflate strips of the benchmark corpus with each library a reader could take, in
// MB/s of decoded output (10^6 bytes of 8- or 16-bit samples a second), against libtiff's
// TIFFReadEncodedStrip as the baseline converter calls it (file opened "rm"; Debian's libtiff
// inflates whole strips with libdeflate).
//   inflate_libraries CORPUS [ROUNDS] [--raw]   (CORPUS as made by bench/run.sh; ROUNDS 5)
//
// Ways of inflating each strip (offsets and byte counts as libtiff reads them):
// - zlib's inflate, incrementally into a buffer of 16 KiB of whole rows, as a streaming reader
//   takes a band of rows;
// - ISA-L's isal_inflate (zlib header and Adler-32 checked), the same way, and once more into a
//   buffer of the whole strip;
// - libdeflate's libdeflate_zlib_decompress, which only inflates whole buffers, into the strip;
// - libtiff's TIFFReadEncodedStrip.
// Where the file has Predictor 2 each library's rows are undone with a plain running sum right
// after they are inflated, as a reader must (libtiff does it inside TIFFReadEncodedStrip), so
// every column does the same work; --raw leaves that out to time the inflaters alone. The
// running sum is timed by itself too, for reference, as those columns use it: on one chunk of
// rows still in cache, once for each chunk of the image (over the whole image at once it would
// measure the memory instead).
//
// The libraries inflate from the file read into memory beforehand; libtiff reads each strip with
// read(), as it does in the converter, which is a system call a strip more. Rounds take the
// ways in turn (the first of them changes each round), so the machine's drift falls on all of
// them alike. Printed: the best of ROUNDS in MB/s, whether all ways decode the same samples
// (compared with libtiff's, once, untimed), and the median and range of the per-round speed
// ratios to libtiff (above 1: faster than libtiff), read side by side: on a shared machine the
// single times move far more than these ratios do.
#include <tiffio.h>
#ifdef INFLATE_WITH_ZLIB
#include <zlib.h>
#endif
#ifdef INFLATE_WITH_ISAL
#include <isa-l.h>
#endif
#ifdef INFLATE_WITH_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// A streaming reader takes rows in bands of about this size.
constexpr uint32_t kChunkBytes = 16 * 1024;

struct Strip {
  const uint8_t* stored = nullptr;
  uint32_t stored_size = 0, decoded_size = 0;
};

struct Source {
  std::string set, name;
  TIFF* tif = nullptr;  // kept open over all rounds: opening a file is not what is measured
  uint32_t width = 0, height = 0;
  uint16_t predictor = 1, bits = 16;
  std::vector<uint8_t> file;
  std::vector<Strip> strips;
  uint64_t decoded = 0, stored = 0;
  uint32_t largest_strip = 0;
  uint32_t chunk = 0;  // whole rows, so Predictor 2 can be undone chunk by chunk
};

// Predictor 2 on 8- or 16-bit samples: each sample is stored as its difference from the one to
// its left in the row, so a running sum along the row gives it back. bytes is whole rows.
template <class Sample>
void running_sums(Sample* samples, size_t count, uint32_t width) {
  for (size_t row = 0; row < count; row += width) {
    Sample* r = samples + row;
    Sample sum = 0;
    for (uint32_t x = 0; x < width; ++x) {
      sum = Sample(sum + r[x]);
      r[x] = sum;
    }
  }
}

void undo_predictor(uint16_t* samples, size_t bytes, uint32_t width, uint16_t bits) {
  if (bits == 8)
    running_sums(reinterpret_cast<uint8_t*>(samples), bytes, width);
  else
    running_sums(samples, bytes / 2, width);
}

// Where the decoded rows go: the predictor undone when asked, copied into image only for the
// check (image is null while timing, so no copy is timed).
struct Sink {
  uint32_t width = 0;
  uint16_t bits = 16;
  bool undo = false;
  uint8_t* image = nullptr;
  size_t bytes = 0;
  void take(uint16_t* rows, size_t count) {  // count in bytes
    if (undo) undo_predictor(rows, count, width, bits);
    if (image) std::memcpy(image + bytes, rows, count);
    bytes += count;
  }
};

// Output buffers are uint16_t so the rows can be undone in place without aliasing tricks; one
// sample more than needed leaves a byte to spare at the end (see inflate_chunks).
std::vector<uint16_t> samples_for(uint32_t bytes) { return std::vector<uint16_t>(bytes / 2 + 1); }

// The decoded size of each strip is known, so an inflater is given exactly the bytes of each
// chunk and, for the last one, a byte more: the stream must end there, with its checksum read,
// and that byte must stay unused. Anything short, long or unchecked is a failure.
template <class Step>
bool inflate_chunks(const Source& source, Sink& sink, uint32_t chunk, Step step) {
  std::vector<uint16_t> out = samples_for(chunk);
  for (const Strip& strip : source.strips) {
    if (!step(strip, nullptr, 0, false)) return false;  // start a strip
    for (uint32_t done = 0; done < strip.decoded_size;) {
      const uint32_t want = std::min(strip.decoded_size - done, chunk);
      const bool last = done + want == strip.decoded_size;
      if (!step(strip, reinterpret_cast<uint8_t*>(out.data()), want, last)) return false;
      sink.take(out.data(), want);
      done += want;
    }
  }
  return true;
}

#ifdef INFLATE_WITH_ZLIB
bool zlib_incremental(const Source& source, Sink& sink) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  const bool ok =
      inflate_chunks(source, sink, source.chunk, [&z](const Strip& strip, uint8_t* out, uint32_t want, bool last) {
        if (!out) {
          if (inflateReset(&z) != Z_OK) return false;
          z.next_in = const_cast<Bytef*>(strip.stored);
          z.avail_in = strip.stored_size;
          return true;
        }
        z.next_out = out;
        z.avail_out = want + (last ? 1u : 0u);
        // All of the strip's input is there: inflate returns with the output full or the stream ended.
        const int result = inflate(&z, Z_NO_FLUSH);
        return last ? result == Z_STREAM_END && z.avail_out == 1 && z.avail_in == 0
                    : result == Z_OK && z.avail_out == 0;
      });
  inflateEnd(&z);
  return ok;
}
#endif

#ifdef INFLATE_WITH_ISAL
bool isal_chunks(const Source& source, Sink& sink, uint32_t chunk) {
  // About 100 KiB of tables and history: on the heap.
  const auto state = std::make_unique<inflate_state>();
  isal_inflate_init(state.get());
  return inflate_chunks(source, sink, chunk, [&state](const Strip& strip, uint8_t* out, uint32_t want, bool last) {
    inflate_state& s = *state;
    if (!out) {
      isal_inflate_reset(&s);
      s.crc_flag = ISAL_ZLIB;  // parse the zlib header, check the Adler-32 at the end
      s.next_in = const_cast<uint8_t*>(strip.stored);
      s.avail_in = strip.stored_size;
      return true;
    }
    s.next_out = out;
    s.avail_out = want + (last ? 1u : 0u);
    if (isal_inflate(&s) != ISAL_DECOMP_OK) return false;
    // ISA-L may take bytes past the end of the stream into its bit buffer; given exactly the
    // strip's bytes, all of them must be gone by the end.
    return last ? s.block_state == ISAL_BLOCK_FINISH && s.avail_out == 1 && s.avail_in == 0 : s.avail_out == 0;
  });
}

bool isal_incremental(const Source& source, Sink& sink) { return isal_chunks(source, sink, source.chunk); }
bool isal_whole_strip(const Source& source, Sink& sink) { return isal_chunks(source, sink, source.largest_strip); }
#endif

#ifdef INFLATE_WITH_LIBDEFLATE
bool libdeflate_whole_strip(const Source& source, Sink& sink) {
  libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
  if (!inflater) return false;
  std::vector<uint16_t> out = samples_for(source.largest_strip);
  bool ok = true;
  for (const Strip& strip : source.strips) {
    size_t got = 0;
    // Given actual_out_nbytes_ret libdeflate accepts a shorter stream: the size is checked here.
    ok = libdeflate_zlib_decompress(inflater, strip.stored, strip.stored_size, out.data(), strip.decoded_size, &got) ==
             LIBDEFLATE_SUCCESS &&
         got == strip.decoded_size;
    if (!ok) break;
    sink.take(out.data(), got);
  }
  libdeflate_free_decompressor(inflater);
  return ok;
}
#endif

bool libtiff_strips(const Source& source, Sink& sink) {
  std::vector<uint16_t> out = samples_for(source.largest_strip);
  for (uint32_t s = 0; s < source.strips.size(); ++s) {
    const tmsize_t size = tmsize_t(source.strips[s].decoded_size);
    if (TIFFReadEncodedStrip(source.tif, s, out.data(), size) != size) return false;
    sink.take(out.data(), size_t(size));
  }
  return true;
}

struct Way {
  const char* name;
  std::function<bool(const Source&, Sink&)> run;
  bool undoes_predictor;  // libtiff does it itself
};

std::vector<Way> ways() {
  std::vector<Way> all;
#ifdef INFLATE_WITH_ZLIB
  all.push_back({"zlib 16 KiB", zlib_incremental, false});
#endif
#ifdef INFLATE_WITH_ISAL
  all.push_back({"ISA-L 16 KiB", isal_incremental, false});
  all.push_back({"ISA-L strip", isal_whole_strip, false});
#endif
#ifdef INFLATE_WITH_LIBDEFLATE
  all.push_back({"libdeflate strip", libdeflate_whole_strip, false});
#endif
  all.push_back({"libtiff", libtiff_strips, true});
  return all;
}

bool read_file(const std::string& path, std::vector<uint8_t>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  bytes.resize(size_t(in.tellg()));
  in.seekg(0);
  return bool(in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size())));
}

// Opens a Deflate source of the corpus; false (with the reason on stderr, unless it is simply
// not Deflate) for anything else.
bool open_source(const std::filesystem::path& path, Source& source) {
  TIFF* tif = TIFFOpen(path.c_str(), "rm");
  if (!tif) return false;
  uint16_t compression = 1, bits = 0, samples = 1, planar = 1;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  if (compression != COMPRESSION_ADOBE_DEFLATE && compression != COMPRESSION_DEFLATE) {
    TIFFClose(tif);
    return false;
  }
  uint32_t rows_per_strip = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &source.width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &source.height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &source.predictor);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  // The running sum and the comparison with libtiff's samples assume 8- or 16-bit samples in
  // this machine's order, one per pixel, in strips; tiled Deflate sets are left out here.
  if ((bits != 8 && bits != 16) || samples != 1 || TIFFIsTiled(tif) || TIFFIsByteSwapped(tif) || source.width == 0 ||
      (source.predictor != 1 && source.predictor != 2) || !read_file(path, source.file)) {
    std::fprintf(stderr, "%s: not an 8- or 16-bit little-endian grayscale strip image, left out\n", path.c_str());
    TIFFClose(tif);
    return false;
  }
  uint64_t *offsets = nullptr, *counts = nullptr;
  TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets);
  TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts);
  source.bits = bits;
  const uint64_t row_bytes = uint64_t(source.width) * (bits / 8);
  rows_per_strip = std::min(rows_per_strip, source.height);
  for (uint32_t s = 0; s < TIFFNumberOfStrips(tif); ++s) {
    const uint64_t rows = std::min<uint64_t>(rows_per_strip, source.height - uint64_t(s) * rows_per_strip);
    if (!offsets || !counts || offsets[s] > source.file.size() || counts[s] > source.file.size() - offsets[s] ||
        rows * row_bytes > UINT32_MAX - 2) {
      std::fprintf(stderr, "%s: strip %u out of the file or too large, left out\n", path.c_str(), s);
      TIFFClose(tif);
      return false;
    }
    source.strips.push_back({source.file.data() + offsets[s], uint32_t(counts[s]), uint32_t(rows * row_bytes)});
    source.decoded += rows * row_bytes;
    source.stored += counts[s];
    source.largest_strip = std::max(source.largest_strip, uint32_t(rows * row_bytes));
  }
  source.chunk = uint32_t(std::max<uint64_t>(row_bytes, kChunkBytes / row_bytes * row_bytes));
  source.chunk = std::min(source.chunk, source.largest_strip);
  source.tif = tif;
  return true;
}

struct Result {
  std::string set, name;
  uint16_t predictor = 1;
  double stored_ratio = 0;
  size_t strips = 0;
  std::vector<std::vector<double>> seconds;  // per way (the predictor loop last), per round
  std::vector<std::string> failed;           // per way: why it is left out, or empty
  double megabytes = 0;
};

double seconds_of(const std::function<bool()>& run, bool& ok) {
  const auto start = std::chrono::steady_clock::now();
  ok = run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

Result measure(Source& source, const std::vector<Way>& all, int rounds, bool raw) {
  Result result{source.set,
                source.name,
                source.predictor,
                double(source.decoded) / double(source.stored),
                source.strips.size(),
                {},
                {},
                double(source.decoded) / 1e6};
  const size_t count = size_t(source.decoded);  // bytes
  result.seconds.resize(all.size() + 1);
  result.failed.resize(all.size() + 1);
  // The check, untimed: libtiff's samples, and each library's, predictor undone, against them.
  std::vector<uint8_t> reference(count), image(count);
  for (size_t w = all.size(); w-- > 0;) {  // libtiff, the last, first
    Sink sink{source.width, source.bits, source.predictor == 2 && !all[w].undoes_predictor,
              all[w].undoes_predictor ? reference.data() : image.data()};
    if (!all[w].run(source, sink) || sink.bytes != count)
      result.failed[w] = "fails";
    else if (!all[w].undoes_predictor && result.failed[all.size() - 1].empty() && reference != image)
      result.failed[w] = "differs";
    if (!all[w].undoes_predictor) std::fill(image.begin(), image.end(), uint8_t(0));
  }
  const size_t ways_and_loop = all.size() + 1;
  std::vector<uint16_t> chunk = samples_for(source.chunk);
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < ways_and_loop; ++k) {
      const size_t w = (k + size_t(r)) % ways_and_loop;
      if (!result.failed[w].empty()) continue;
      bool ok = true;
      double seconds = 0;
      if (w == all.size()) {
        // The running sum costs the same whatever the samples, so one chunk is summed again and
        // again.
        seconds = seconds_of(
            [&] {
              for (size_t done = 0; done < count; done += source.chunk)
                undo_predictor(chunk.data(), std::min<size_t>(source.chunk, count - done), source.width, source.bits);
              return true;
            },
            ok);
      } else {
        Sink sink{source.width, source.bits, source.predictor == 2 && !raw && !all[w].undoes_predictor, nullptr};
        seconds = seconds_of([&] { return all[w].run(source, sink) && sink.bytes == count; }, ok);
      }
      if (!ok) {
        result.failed[w] = "fails";
        result.seconds[w].clear();
      } else {
        result.seconds[w].push_back(seconds);
      }
    }
  }
  return result;
}

double best(const std::vector<double>& s) { return *std::min_element(s.begin(), s.end()); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void print_tables(const std::vector<Result>& results, const std::vector<Way>& all, bool raw) {
  const size_t libtiff = all.size() - 1, loop = all.size();
  std::printf("\nMB/s of decoded samples, best of the rounds%s:\n\n",
              raw ? " (--raw: the libraries without Predictor 2 undone, libtiff with it)" : "");
  std::printf("| set | file | predictor | stored ratio | strips |");
  for (const Way& way : all) std::printf(" %s |", way.name);
  std::printf(" Predictor 2 loop alone, 16 KiB in cache | identical to libtiff |\n|");
  for (size_t c = 0; c < 5 + all.size() + 2; ++c) std::printf("---|");
  std::printf("\n");
  for (const Result& r : results) {
    std::printf("| %s | %s | %u | %.2f | %zu |", r.set.c_str(), r.name.c_str(), unsigned(r.predictor), r.stored_ratio,
                r.strips);
    std::string same = "yes";
    for (size_t w = 0; w <= loop; ++w) {
      if (!r.failed[w].empty()) {
        std::printf(" %s |", r.failed[w].c_str());
        if (w < libtiff) same = "no";
      } else {
        std::printf(" %.0f |", r.megabytes / best(r.seconds[w]));
      }
    }
    std::printf(" %s |\n", same.c_str());
  }

  std::printf(
      "\nSpeed relative to libtiff (libtiff's time / the library's, above 1 is faster), median and range of "
      "the per-round ratios:\n\n| set | file |");
  for (size_t w = 0; w < libtiff; ++w) std::printf(" %s |", all[w].name);
  std::printf("\n|");
  for (size_t c = 0; c < 2 + libtiff; ++c) std::printf("---|");
  std::printf("\n");
  for (const Result& r : results) {
    std::printf("| %s | %s |", r.set.c_str(), r.name.c_str());
    for (size_t w = 0; w < libtiff; ++w) {
      if (!r.failed[w].empty() || !r.failed[libtiff].empty()) {
        std::printf(" - |");
        continue;
      }
      std::vector<double> ratios;
      for (size_t i = 0; i < std::min(r.seconds[w].size(), r.seconds[libtiff].size()); ++i)
        ratios.push_back(r.seconds[libtiff][i] / r.seconds[w][i]);
      std::printf(" %.2f (%.2f-%.2f) |", median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                  *std::max_element(ratios.begin(), ratios.end()));
    }
    std::printf("\n");
  }

  // The noise as this run saw it: how far each way's slowest round was from its best.
  std::printf("\nSpread, slowest round / best round - 1, median over files:");
  for (size_t w = 0; w <= loop; ++w) {
    std::vector<double> spreads;
    for (const Result& r : results)
      if (r.failed[w].empty())
        spreads.push_back(*std::max_element(r.seconds[w].begin(), r.seconds[w].end()) / best(r.seconds[w]) - 1);
    if (!spreads.empty())
      std::printf(" %s %.0f%%%s", w == loop ? "Predictor 2 loop" : all[w].name, 100 * median(spreads),
                  w == loop ? "\n" : ",");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  bool raw = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--raw") == 0)
      raw = true;
    else
      args.emplace_back(argv[i]);
  }
  const int rounds = args.size() == 2 ? std::atoi(args[1].c_str()) : 5;
  if (args.empty() || args.size() > 2 || rounds < 1) {
    std::fprintf(stderr, "usage: inflate_libraries CORPUS [ROUNDS] [--raw]\n");
    return 2;
  }
  std::vector<std::filesystem::path> sets;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(args[0], error))
    if (std::filesystem::exists(entry.path() / "list.txt")) sets.push_back(entry.path());
  if (error) {
    std::fprintf(stderr, "%s: %s\n", args[0].c_str(), error.message().c_str());
    return 2;
  }
  std::sort(sets.begin(), sets.end());
  const std::vector<Way> all = ways();
  // Which versions were measured: the figures change with them.
  std::string versions = TIFFGetVersion();
  versions = versions.substr(0, versions.find('\n'));
#ifdef INFLATE_WITH_ZLIB
  versions += std::string(", zlib ") + zlibVersion();
#endif
#ifdef INFLATE_WITH_ISAL
  versions += ", ISA-L " + std::to_string(ISAL_MAJOR_VERSION) + "." + std::to_string(ISAL_MINOR_VERSION) + "." +
              std::to_string(ISAL_PATCH_VERSION);
#endif
#ifdef INFLATE_WITH_LIBDEFLATE
  versions += ", libdeflate " LIBDEFLATE_VERSION_STRING;
#endif
  std::vector<Result> results;
  for (const auto& set : sets) {
    std::ifstream list(set / "list.txt");
    for (std::string name; list >> name;) {
      Source source;
      source.set = set.filename().string();
      source.name = name;
      if (!open_source(set / name, source)) continue;
      std::fprintf(stderr, "%s/%s\n", source.set.c_str(), name.c_str());
      results.push_back(measure(source, all, rounds, raw));
      TIFFClose(source.tif);
    }
  }
  if (results.empty()) {
    std::fprintf(stderr, "%s: no Deflate images (run bench/run.sh first)\n", args[0].c_str());
    return 1;
  }
  std::printf("%s; %d rounds\n", versions.c_str(), rounds);
  print_tables(results, all, raw);
  for (const Result& r : results)
    for (const std::string& why : r.failed)
      if (!why.empty()) return 1;
  return 0;
}
