// Micro-benchmarks in decoded MB/s: each strip source by itself, the reader (every band of an
// image through row assembly), and libtiff decoding the same strips.
//   micro CORPUS [FILE.tif ...] [benchmark options]   (CORPUS as made by bench/run.sh)
// Each FILE (an LZW file of the content classes, say) is measured as the reader and libtiff read
// it, and through the LZW source when it is LZW in strips. The outputs that bench/run.sh leaves
// beside the sources (o-*, b-*) are passed over, so that a set's folder can be given whole.
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <string>
#include <vector>

#include "reader/band_pipeline.h"
#include "reader/source_image.h"
#include "sources/lzw_source.h"
#include "sources/packbits_source.h"
#include "sources/raw_source.h"
#include "sources/zip_source.h"

namespace {

// Each strip's place in the file and the bytes its rows take, and the file opened as the source.
struct StripPlan {
  std::vector<uint64_t> offsets, counts, decoded;
  uint64_t total = 0;
};

StripPlan open_strips(const std::string& path, SourceStream& stream) {
  StripPlan plan;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  uint64_t *offsets = nullptr, *counts = nullptr;
  TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets);
  TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts);
  uint32_t height = 0, per_strip = 0;
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &per_strip);
  const uint64_t row_size = uint64_t(TIFFScanlineSize64(tif));
  for (uint32_t s = 0; s < TIFFNumberOfStrips(tif); ++s) {
    plan.offsets.push_back(offsets[s]);
    plan.counts.push_back(counts[s]);
    plan.decoded.push_back(std::min<uint64_t>(per_strip, height - s * per_strip) * row_size);
    plan.total += plan.decoded.back();
  }
  TIFFClose(tif);
  stream_open(stream.bytes, path.c_str());
  return plan;
}

// Every strip through next_byte, one request per byte.
template <class Source>
void decode_strips(benchmark::State& state, std::string path) {
  SourceStream stream;
  const StripPlan plan = open_strips(path, stream);
  for (auto _ : state) {
    for (size_t s = 0; s < plan.offsets.size(); ++s) {
      Source::start(stream, plan.offsets[s], plan.counts[s]);
      int32_t sink = 0;
      for (uint64_t i = 0; i < plan.decoded[s]; ++i) sink += Source::next_byte(stream);
      Source::finish(stream);
      benchmark::DoNotOptimize(sink);
    }
  }
  state.SetBytesProcessed(int64_t(plan.total) * state.iterations());
}

// The same strips through next_bytes, in runs of 4096 bytes, as row assembly takes them.
template <class Source>
void decode_strip_runs(benchmark::State& state, std::string path) {
  SourceStream stream;
  const StripPlan plan = open_strips(path, stream);
  std::vector<uint8_t> chunk(4096);
  for (auto _ : state) {
    for (size_t s = 0; s < plan.offsets.size(); ++s) {
      Source::start(stream, plan.offsets[s], plan.counts[s]);
      for (uint64_t left = plan.decoded[s]; left > 0;) {
        const uint64_t run = std::min<uint64_t>(left, chunk.size());
        Source::next_bytes(stream, chunk.data(), run);
        left -= run;
      }
      Source::finish(stream);
      benchmark::DoNotOptimize(chunk.data());
    }
  }
  state.SetBytesProcessed(int64_t(plan.total) * state.iterations());
}

// The reader as the driver takes it: every band of the image, decoded into 16-bit samples.
void read_image_bands(benchmark::State& state, std::string path) {
  int64_t bytes = 0;
  for (auto _ : state) {
    SourceImage image;
    BandReader reader;
    open_source_image(path.c_str(), image, reader);
    BandPipeline pipeline;
    start_band_pipeline(pipeline, image, reader, 0);
    int32_t count = 0;
    while (const uint16_t* band = next_band(pipeline, count)) benchmark::DoNotOptimize(band);
    bytes = int64_t(image.width) * image.height * 2;
  }
  state.SetBytesProcessed(bytes * state.iterations());
}

void libtiff_strips(benchmark::State& state, std::string path) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  std::vector<uint8_t> strip(size_t(TIFFStripSize(tif)));
  int64_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (uint32_t s = 0; s < TIFFNumberOfStrips(tif); ++s)
      bytes += TIFFReadEncodedStrip(tif, s, strip.data(), tmsize_t(strip.size()));
  }
  TIFFClose(tif);
  state.SetBytesProcessed(bytes * state.iterations());
}

bool is_lzw_in_strips(const std::string& path) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return false;
  uint16_t compression = 1;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  const bool strips = !TIFFIsTiled(tif);
  TIFFClose(tif);
  return compression == COMPRESSION_LZW && strips;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: micro CORPUS [benchmark options]\n");
    return 2;
  }
  const std::string corpus = argv[1];
  const std::string file = "/2048x2048-1.tif";
  const std::vector<std::pair<std::string, std::string>> sets = {
      {"none", corpus + "/2048-none" + file},
      {"lzw", corpus + "/2048-lzw" + file},
      {"lzw-predictor", corpus + "/2048-lzw-predictor" + file},
      {"packbits", corpus + "/2048-packbits" + file},
      {"deflate", corpus + "/2048-deflate" + file},
      {"deflate-predictor", corpus + "/2048-deflate-predictor" + file}};
  for (const auto& [name, path] : sets) {
    if (name == "none") benchmark::RegisterBenchmark(("source/raw/" + name).c_str(), decode_strips<RawSource>, path);
    if (name == "packbits") {
      benchmark::RegisterBenchmark(("source/packbits/" + name).c_str(), decode_strips<PackBitsSource>, path);
      benchmark::RegisterBenchmark(("source_runs/packbits/" + name).c_str(), decode_strip_runs<PackBitsSource>, path);
    }
    if (name.starts_with("lzw")) {
      benchmark::RegisterBenchmark(("source/lzw/" + name).c_str(), decode_strips<LzwSource>, path);
      benchmark::RegisterBenchmark(("source_runs/lzw/" + name).c_str(), decode_strip_runs<LzwSource>, path);
    }
    if (name.starts_with("deflate"))
      benchmark::RegisterBenchmark(("source_runs/zip/" + name).c_str(), decode_strip_runs<ZipSource>, path);
    benchmark::RegisterBenchmark(("read_bands/" + name).c_str(), read_image_bands, path);
    benchmark::RegisterBenchmark(("libtiff_strips/" + name).c_str(), libtiff_strips, path);
  }
  for (int a = 2; a < argc; ++a) {
    const std::string path = argv[a];
    const std::string name = path.substr(path.find_last_of('/') + 1);
    if (name.starts_with("o-") || name.starts_with("b-")) continue;
    if (is_lzw_in_strips(path))
      benchmark::RegisterBenchmark(("source_runs/lzw/" + name).c_str(), decode_strip_runs<LzwSource>, path);
    benchmark::RegisterBenchmark(("read_bands/" + name).c_str(), read_image_bands, path);
    benchmark::RegisterBenchmark(("libtiff_strips/" + name).c_str(), libtiff_strips, path);
  }
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
