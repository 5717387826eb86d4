#include "window/counting.h"

#include <memory>
#include <vector>

#include "driver/list_reading.h"
#include "reader/band_pipeline.h"
#include "reader/directory.h"
#include "reader/source_image.h"
#include "window/options.h"

namespace {

// GDAL writes a number of a few characters; more is no value it wrote.
constexpr uint64_t longest_nodata_text = 64;

std::optional<int32_t> nodata_in(const Directory& dir) {
  const DirectoryEntry* entry = find_entry(dir, gdal_nodata_tag);
  if (!entry || entry_type(dir, *entry) != tiff_type_ascii) return std::nullopt;
  const uint64_t count = entry_count(dir, *entry);
  if (count > longest_nodata_text) return std::nullopt;
  const uint64_t position =
      count > entry_value_bytes(dir) ? entry_offset(dir, *entry) : entry_value_position(dir, *entry);
  char text[longest_nodata_text + 1] = {};
  stream_seek(*dir.file, position);
  stream_read_block(*dir.file, reinterpret_cast<uint8_t*>(text), static_cast<std::size_t>(count));
  return parse_nodata(text);
}

// The directory is read again from the opened image's own stream, which the bands never use.
// The converter never looks at this field, so whatever is wrong with it refuses nothing: a
// field it cannot read gives no value.
std::optional<int32_t> read_nodata(SourceImage& image) {
  try {
    Directory dir;
    stream_seek(image.file, 0);
    read_header_and_directory(image.file, dir);
    return nodata_in(dir);
  } catch (const SourceFault&) {
    return std::nullopt;
  }
}

// Counting a band costs the reading thread about what mapping it costs the converter, but with
// no output to write, decoding ahead pays for every codec, uncompressed too, from the same size
// on as for the converter's LZW and Deflate images.
int32_t counting_workers(const SourceImage& image, const ThreadSettings& threads) {
  const uint64_t samples = static_cast<uint64_t>(image.width) * static_cast<uint64_t>(image.height);
  const bool ahead = threads.threads >= 2 && (threads.chosen || samples >= parallel_samples_at_least);
  return ahead ? threads.threads : 0;
}

void count_band(void* context, int32_t reader, const uint16_t* samples, std::size_t count) {
  auto& counts = *static_cast<ReaderCounts*>(context);
  count_patterns(reader == 0 ? counts.own : counts.workers[static_cast<std::size_t>(reader - 1)], samples, count);
}

void count_bands(const SourceImage& image, BandReader& reader, const ThreadSettings& threads, ReaderCounts& counts) {
  const auto workers = static_cast<std::size_t>(counting_workers(image, threads));
  if (counts.workers.size() < workers) counts.workers.resize(workers);
  {
    BandPipeline pipeline;
    pipeline.visitor = {count_band, &counts};
    start_band_pipeline(pipeline, image, reader, static_cast<int32_t>(workers));
    int32_t rows = 0;
    while (next_band(pipeline, rows)) {
    }
  }  // every worker has stopped
  for (std::size_t w = 0; w < workers; ++w) add_pattern_counts(counts.own, counts.workers[w]);
}

}  // namespace

CountedImage count_image(const char* path, const ThreadSettings& threads, ReaderCounts& counts) {
  SourceImage image;
  BandReader reader;
  open_source_image(path, image, reader);
  check_conversion_memory(image, reader);
  CountedImage counted{image.bits_per_sample, image.signed_samples, read_nodata(image)};
  // 0-bit samples are all 0, their strips checked when the image was opened: nothing to decode.
  if (image.bits_per_sample == 0)
    count_pattern_repeated(counts.own, 0, static_cast<uint64_t>(image.width) * static_cast<uint64_t>(image.height));
  else
    count_bands(image, reader, threads, counts);
  return counted;
}
