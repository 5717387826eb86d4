// libFuzzer target: the reader and the strip sources on arbitrary bytes, the very code the
// program runs. The first byte of an input chooses how the source is read (so that a finding
// replays exactly); the rest is written to an in-memory file and read as a source. A fault must
// come out as a SourceFault; anything else (a crash, a sanitizer report, a hang) is a finding.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "reader/band_pipeline.h"
#include "reader/source_image.h"
#include "sources/lzw_source.h"
#include "sources/packbits_source.h"
#include "sources/raw_source.h"
#include "sources/zip_source.h"
#include "tests/deflate_reference.h"
#include "tests/lzw_reference.h"
#include "tests/read_knobs.h"
#include "tests/source_harness.h"

namespace {

// Images whose streams hold more samples than this (the padding of edge tiles included) are
// only probed: decoding them would make the fuzzer slow, and the resource tests cover them.
constexpr uint64_t max_fuzzed_samples = uint64_t{1} << 22;
// Byte by byte, the inflater is called once a byte: beyond this many samples decoded (the padding
// of tiles included) that comparison would outlast the fuzzer's time limit.
constexpr uint64_t max_byte_by_byte_samples = uint64_t{1} << 20;

// Read modes, from the input's first byte: bit 0 reads through mapped spans, as large files
// are read; bit 1 makes the spans 8 KiB, so that strips and directories cross their edges in
// inputs of fuzzer size, and the outcome must equal that of the buffered way; bit 2 also reads
// every byte through a reference (each source's next_byte, one call a byte; for LZW the tests'
// decoder that links entries by prefix), which reading in runs must equal; bit 3 also has two
// workers decode the bands ahead, which must give the same outcome: the same samples, the same
// fault, the same rows handed out before it; bit 4 decodes LZW with the plain loop of common
// codes even where the processor has BMI2; bit 5 also reads with every Deflate strip inflated
// incrementally, which must give exactly the outcome of strips inflated whole where they can be
// (a strip that is not sound is inflated again incrementally, so the same fault). Either way the
// image is read band by band, as the driver reads it.
constexpr uint8_t mode_mapped = 1;
constexpr uint8_t mode_small_spans = 2;
constexpr uint8_t mode_byte_by_byte = 4;
constexpr uint8_t mode_workers = 8;
constexpr uint8_t mode_plain_lzw_loop = 16;
constexpr uint8_t mode_careful_deflate = 32;
constexpr std::size_t small_span_bytes = 8192;
constexpr std::size_t default_span_bytes = std::size_t{4} << 20;

const std::string& input_path() {
  static const std::string path = [] {
    int fd = memfd_create("vandrel-fuzz", 0);
    if (fd < 0) std::abort();
    return "/proc/self/fd/" + std::to_string(fd);
  }();
  return path;
}

void store_input(const uint8_t* data, size_t size) {
  std::FILE* file = std::fopen(input_path().c_str(), "wb");
  if (!file) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
}

// The samples of every band handed out, each right-aligned in its depth, and the fault.
struct Outcome {
  std::string fault;
  std::vector<uint16_t> samples;
  bool operator==(const Outcome&) const = default;
};

template <class Source>
Codec reference_codec(const Codec& codec) {
  Codec reference = codec;
  reference.assemble_strips = assemble_rows<Source>;
  reference.assemble_tile_row = assemble_tile_row<Source>;
  reference.check_empty_strip = [](SourceStream& stream, uint64_t offset, uint64_t byte_count) {
    Source::start(stream, offset, byte_count);
    Source::finish(stream);
  };
  return reference;
}

// The image's codec with every byte taken through its reference.
Codec byte_by_byte(const Codec& codec) {
  switch (codec.compression) {
    case 5:
      return reference_codec<LzwReference>(codec);
    case 8:
    case 32946:
      return reference_codec<OneByOne<ZipSource>>(codec);
    case 32773:
      return reference_codec<OneByOne<PackBitsSource>>(codec);
    default:
      return reference_codec<OneByOne<RawSource>>(codec);
  }
}

enum class Taking { in_runs, one_by_one };

// With workers, bands are decoded ahead when the image has several units.
Outcome read_bands(const char* path, int32_t workers = 0, Taking bytes = Taking::in_runs) {
  Outcome outcome;
  try {
    SourceImage image;
    BandReader reader;
    open_source_image(path, image, reader);
    Codec reference;
    if (bytes == Taking::one_by_one) {
      reference = byte_by_byte(*image.codec);
      image.codec = &reference;
    }
    const uint32_t limit = image.bits_per_sample == 16 ? 65535u : (1u << image.bits_per_sample) - 1;
    BandPipeline pipeline;
    start_band_pipeline(pipeline, image, reader, workers);
    int32_t count = 0;
    while (const uint16_t* band = next_band(pipeline, count)) {
      if (count < 1 || count > image.plan.band_rows) std::abort();
      const size_t samples = size_t(count) * size_t(image.width);
      for (size_t i = 0; i < samples; ++i)
        if (band[i] > limit) std::abort();
      outcome.samples.insert(outcome.samples.end(), band, band + samples);
    }
    if (outcome.samples.size() != size_t(image.width) * size_t(image.height)) std::abort();
  } catch (const SourceFault& fault) {
    outcome.fault = fault.message;
  }
  return outcome;
}

// Samples the streams of the image hold, the padding of edge tiles included; 0 when it cannot
// even be opened (then both ways fail at once alike).
uint64_t stored_samples(const char* path) {
  try {
    SourceImage image;
    BandReader reader;
    open_source_image(path, image, reader);
    const uint64_t width = uint64_t(image.width), height = uint64_t(image.height);
    if (!image.tiled) return width * height;
    const TileGrid& grid = image.tiles;
    const uint64_t down = (height + grid.tile_length - 1) / grid.tile_length;
    return grid.across * grid.tile_width * down * grid.tile_length;
  } catch (const SourceFault&) {
    return 0;
  }
}

void read_buffered() {
  stream_map_above = stream_buffer_size;
  stream_map_size = default_span_bytes;
}

// libdeflate decodes the codes the format reserves, which the incremental inflater refuses: a
// strip that needs one (and is otherwise sound) reads whole and is refused incrementally. That is
// the one difference allowed between the two ways.
bool uses_reserved_deflate_codes(const char* path) {
  try {
    SourceImage image;
    BandReader reader;
    open_source_image(path, image, reader);
    const std::vector<uint8_t> file = [&] {
      std::vector<uint8_t> bytes(image.file.file_size);
      std::FILE* f = std::fopen(path, "rb");
      if (!f) std::abort();
      bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
      std::fclose(f);
      return bytes;
    }();
    const uint64_t height = uint64_t(image.height);
    const uint64_t strips =
        image.tiled ? image.tiles.across * ((height + image.tiles.tile_length - 1) / image.tiles.tile_length)
                    : (height + image.layout.rows_per_strip - 1) / image.layout.rows_per_strip;
    for (uint64_t i = 0; i < strips; ++i) {
      const uint64_t at = image.offsets[i], count = image.byte_counts[i];
      if (at > file.size() || count > file.size() - at) continue;
      const ZlibReading strip = read_zlib_reference(file.data() + at, std::size_t(count));
      if (strip.sound && strip.reserved_codes) return true;
    }
  } catch (const SourceFault&) {
  }
  return false;
}

bool same_either_way(const Outcome& whole, const Outcome& careful, const char* path) {
  if (whole == careful) return true;
  return whole.fault.empty() && careful.fault == "ZIP data error." && uses_reserved_deflate_codes(path);
}

// Byte by byte, every Deflate strip is inflated incrementally; and the inflater decodes ahead of
// what it is asked for, so on a stream damaged beyond the rows' bytes it may find the damage
// ("ZIP data error.") where runs find the extra bytes first ("ZIP too many codes."): both are
// faults of the same stream.
bool same_outcome(const Outcome& runs, const Outcome& bytes, const char* path) {
  if (same_either_way(runs, bytes, path)) return true;
  return runs.fault.starts_with("ZIP") && bytes.fault.starts_with("ZIP");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  store_input(data + 1, size - 1);
  const bool mapped = (mode & mode_mapped) != 0;
  stream_map_above = mapped ? 0 : stream_buffer_size;
  stream_map_size = (mode & mode_small_spans) != 0 ? small_span_bytes : default_span_bytes;
  lzw_plain_loop_only = (mode & mode_plain_lzw_loop) != 0;
  const char* path = input_path().c_str();
  try {
    SourceImage probe;
    probe_source_image(path, probe);
    if (uint64_t(probe.width) * uint64_t(probe.height) > max_fuzzed_samples) return 0;
    if (stored_samples(path) > max_fuzzed_samples) return 0;
  } catch (const SourceFault&) {
    return 0;
  }
  // Mapped spans must read exactly as the buffered way does, runs as byte by byte.
  const Outcome outcome = read_bands(path);
  if ((mode & mode_byte_by_byte) != 0 && stored_samples(path) <= max_byte_by_byte_samples &&
      !same_outcome(outcome, read_bands(path, 0, Taking::one_by_one), path))
    std::abort();
  if ((mode & mode_workers) != 0 && !(read_bands(path, 2) == outcome)) std::abort();
  if ((mode & mode_careful_deflate) != 0) {
    zip_careful_only = true;
    const Outcome careful = read_bands(path);
    zip_careful_only = false;
    if (!same_either_way(outcome, careful, path)) std::abort();
  }
  if (mapped) {
    read_buffered();
    if (!(read_bands(path) == outcome)) std::abort();
  }
  return 0;
}
