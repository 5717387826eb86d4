#include "reader/source_image.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>

#include "reader/directory.h"
#include "sources/messages.h"

namespace {

enum Tag : uint16_t {
  image_width = 256,
  image_length = 257,
  bits_per_sample_tag = 258,
  compression_tag = 259,
  photometric_tag = 262,
  fill_order_tag = 266,
  image_description = 270,
  strip_offsets_tag = 273,
  samples_per_pixel = 277,
  rows_per_strip_tag = 278,
  strip_byte_counts_tag = 279,
  planar_configuration = 284,
  predictor_tag = 317,
  tile_width_tag = 322,
  tile_length_tag = 323,
  tile_offsets_tag = 324,
  tile_byte_counts_tag = 325,
  sample_format_tag = 339,
};

struct Attributes {
  RowLayout layout;
  const Codec* codec = nullptr;
  bool signed_samples = false;  // SampleFormat 2
};

// SampleFormat 1 (unsigned) and 4 (undefined) read as unsigned; floating-point and complex
// samples would convert to a silently wrong image, so every value but 2 (signed) is refused.
bool signed_sample_format(const Directory& directory) {
  const uint16_t format = tag_short(directory, sample_format_tag, 1);
  if (format == 1 || format == 4) return false;
  if (format == 2) return true;
  raise_fault(msg::bad_sample_format);
}

// With one sample per pixel, chunky (1) and planar (2) describe the same bytes.
bool planar_configuration_read(const Directory& directory) {
  const uint16_t planar = tag_short(directory, planar_configuration, 1);
  return planar == 1 || planar == 2;
}

uint16_t predictor_mask(const Directory& directory, int32_t bits) {
  const uint16_t predictor = tag_short(directory, predictor_tag, 1);
  if (predictor == 1) return 0;
  if (predictor == 2) return static_cast<uint16_t>((1u << bits) - 1);
  raise_fault(msg::unknown_predictor);
}

// The presence and range checks, in the order in which their messages take precedence.
Attributes check_attributes(const Directory& dir) {
  Attributes a;
  const uint32_t width = tag_short_or_long(dir, image_width, 0);
  if (width == 0) raise_fault(msg::primary_attribute_not_found);
  const uint32_t height = tag_short_or_long(dir, image_length, 0);
  if (height == 0) raise_fault(msg::primary_attribute_not_found);
  const uint16_t photometric = tag_short(dir, photometric_tag, 65535);
  if (photometric == 65535) raise_fault(msg::primary_attribute_not_found);
  if (width > 2147483647u || height > 2147483647u) raise_fault(msg::too_large_image_size);
  if (photometric != 0 && photometric != 1 && photometric != 3 && photometric != 4) raise_fault(msg::bad_photometric);
  if (tag_short(dir, samples_per_pixel, 1) > 1) raise_fault(msg::too_many_samples_per_pixel);
  const uint16_t bits = tag_short(dir, bits_per_sample_tag, 1);
  if (bits > 16) raise_fault(msg::too_many_bits_per_sample);
  a.signed_samples = signed_sample_format(dir);
  if (!planar_configuration_read(dir)) raise_fault(msg::bad_planar_configuration);
  const uint16_t fill_order = tag_short(dir, fill_order_tag, 1);
  if (fill_order != 1 && fill_order != 2) raise_fault(msg::bad_fill_order);
  a.codec = find_codec(tag_short(dir, compression_tag, 1));
  if (!a.codec) raise_fault(msg::unknown_compression);
  a.layout.predictor_mask = predictor_mask(dir, bits);
  a.layout.width = static_cast<int32_t>(width);
  a.layout.height = static_cast<int32_t>(height);
  a.layout.bits_per_sample = bits;
  a.layout.fill_order = fill_order;
  a.layout.little_endian = dir.little_endian;
  return a;
}

// The ImageDescription bytes and a NUL; null when the field is absent or not ASCII. A text cut
// short by the end of the file keeps the bytes that exist.
std::unique_ptr<char[]> read_description(const Directory& dir) {
  const DirectoryEntry* entry = find_entry(dir, image_description);
  if (!entry || entry_type(dir, *entry) != tiff_type_ascii) return nullptr;
  const uint64_t count = entry_count(dir, *entry);
  const uint64_t position =
      count > entry_value_bytes(dir) ? entry_offset(dir, *entry) : entry_value_position(dir, *entry);
  ByteStream& file = *dir.file;
  // Bytes beyond the end of the file do not exist, so they get no memory either; kept + 1
  // cannot wrap, kept being at most the file's size.
  const uint64_t available = file.file_size > position ? file.file_size - position : 0;
  const uint64_t kept = count < available ? count : available;
  std::unique_ptr<char[]> text(new (std::nothrow) char[static_cast<std::size_t>(kept) + 1]);
  if (!text) raise_fault(msg::description_memory);
  stream_seek(file, position);
  const std::size_t got =
      stream_read_block(file, reinterpret_cast<uint8_t*>(text.get()), static_cast<std::size_t>(kept));
  text[got] = '\0';
  return text;
}

// Largest image, in bytes of 16-bit samples, that is read at all: beyond it no machine could
// hold the samples, and a file claiming more is damaged or hostile.
constexpr uint64_t max_sample_bytes = uint64_t{1} << 40;

// The size rule: an image of more than max_sample_bytes of samples is refused at once.
void check_image_size(const SourceImage& image) {
  const uint64_t samples = static_cast<uint64_t>(image.width) * static_cast<uint64_t>(image.height);
  if (samples > max_sample_bytes / sizeof(uint16_t)) raise_fault(msg::cell_memory);
}

// Rows of one unit cut into bands of nearly equal rows, each within target bytes of samples (at
// least a row).
void cut_unit(const SourceImage& image, uint64_t unit_rows, uint64_t target, BandPlan& plan) {
  const uint64_t row_bytes = static_cast<uint64_t>(image.width) * sizeof(uint16_t);
  const uint64_t target_rows = std::max<uint64_t>(1, target / row_bytes);
  const uint64_t bands = (unit_rows + target_rows - 1) / target_rows;
  plan.unit_rows = static_cast<int32_t>(unit_rows);
  plan.bands_per_unit = static_cast<int32_t>(bands);
  plan.band_rows = static_cast<int32_t>((unit_rows + bands - 1) / bands);
}

// The bands of strips: whole strips together up to the band target; a strip taller than that
// is a unit of its own, cut into bands.
void plan_strip_bands(const SourceImage& image, BandPlan& plan) {
  const auto height = static_cast<uint64_t>(image.height);
  const uint64_t row_bytes = static_cast<uint64_t>(image.width) * sizeof(uint16_t);
  const uint64_t strip_rows = std::min<uint64_t>(image.layout.rows_per_strip, height);
  const uint64_t strip_bytes = strip_rows * row_bytes;
  if (strip_bytes <= band_target_bytes) {
    plan.unit_rows = static_cast<int32_t>(std::min(strip_rows * (band_target_bytes / strip_bytes), height));
    plan.band_rows = plan.unit_rows;
    return;
  }
  cut_unit(image, strip_rows, band_target_bytes, plan);
}

// The bands of tiles: a row of tiles, the rows below the image left out, in bands of at most
// tile_band_bytes of samples: whole while it fits (256 x 256 tiles up to 8192 columns), cut into
// nearly equal bands where it is taller, each tile set aside part-way from one band to the next.
// Bands that large keep that rare: each one brings every tile's decoder state back into the
// caches and its bytes back into a mapped span.
void plan_tile_bands(const SourceImage& image, BandPlan& plan) {
  cut_unit(image, std::min<uint64_t>(image.tiles.tile_length, static_cast<uint64_t>(image.height)), tile_band_bytes,
           plan);
}

BandPlan plan_bands(const SourceImage& image) {
  BandPlan plan;
  if (image.tiled)
    plan_tile_bands(image, plan);
  else
    plan_strip_bands(image, plan);
  const auto height = static_cast<int64_t>(image.height);
  plan.units = static_cast<int32_t>((height + plan.unit_rows - 1) / plan.unit_rows);
  const int64_t last_unit_rows = height - static_cast<int64_t>(plan.units - 1) * plan.unit_rows;
  plan.count = (plan.units - 1) * plan.bands_per_unit +
               static_cast<int32_t>((last_unit_rows + plan.band_rows - 1) / plan.band_rows);
  return plan;
}

// Reserves a band of rows: its pages are used only as rows are decoded, so a huge row claimed
// by a tiny file costs only what it really decodes to.
Block<uint16_t> reserve_rows(const SourceImage& image) { return make_block<uint16_t>(band_samples(image)); }

constexpr uint64_t largest_tiles_across = uint64_t{1} << 20;

// A tiled image's padding row, and where a row of tiles takes several bands, a place for each
// tile across to be set aside.
bool reserve_scratch(BandReader& reader, const SourceImage& image) {
  if (!image.tiled) return true;
  reader.scratch =
      make_block<uint16_t>(static_cast<std::size_t>(tile_scratch_samples(static_cast<uint64_t>(image.width))));
  if (!reader.scratch) return false;
  // 0-bit tiles are never decoded; more than a million tiles across, each with a place to be set
  // aside, is no image but a claim.
  if (image.plan.bands_per_unit == 1 || image.bits_per_sample == 0) return true;
  if (image.tiles.across > largest_tiles_across) return false;
  try {
    reader.tiles.resize(static_cast<std::size_t>(image.tiles.across));
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

// The codec's state, in a stream of the reader's own.
bool reserve_stream(BandReader& reader, const SourceImage& image, std::size_t map_size) {
  if (!stream_open_again(reader.stream.bytes, image.file, map_size)) return false;
  return !image.codec->reserve_state || image.codec->reserve_state(reader.stream);
}

// A row of tiles in samples, its padding row included, must stay within what is read at all.
void check_tile_band_size(const SourceImage& image) {
  const uint64_t rows = static_cast<uint64_t>(image.plan.band_rows);
  const uint64_t width = static_cast<uint64_t>(image.width);
  if (rows * width + tile_scratch_samples(width) > max_sample_bytes / sizeof(uint16_t)) raise_fault(msg::cell_memory);
}

// Reserved, not touched: a table that a tiny file claims costs only the entries really read.
Block<uint64_t> allocate_table(uint64_t entries, const char* message) {
  if (entries > SIZE_MAX / sizeof(uint64_t)) raise_fault(message);
  Block<uint64_t> table = make_block<uint64_t>(entries == 0 ? 1 : static_cast<std::size_t>(entries));
  if (!table) raise_fault(message);
  return table;
}

// The messages of one table: memory, absent or unfit, a count that differs.
struct TableMessages {
  const char* memory;
  const char* absent;
  const char* count_differs;
};

constexpr TableMessages strip_offset_messages{msg::strip_offset_memory, msg::strip_offset_not_found,
                                              msg::bad_strip_offset_count};
constexpr TableMessages strip_bytes_messages{msg::strip_bytes_memory, msg::strip_bytes_not_found,
                                             msg::bad_strip_bytes_count};
constexpr TableMessages tile_offset_messages{msg::tile_offset_memory, msg::tile_offset_not_found,
                                             msg::bad_tile_offset_count};
constexpr TableMessages tile_bytes_messages{msg::tile_bytes_memory, msg::tile_bytes_not_found,
                                            msg::bad_tile_bytes_count};

Block<uint64_t> read_table(const Directory& dir, uint16_t tag, uint64_t entries, const TableMessages& messages) {
  Block<uint64_t> table = allocate_table(entries, messages.memory);
  const TagArrayResult result = tag_array(dir, tag, entries, table.get());
  if (result == TagArrayResult::absent_or_unfit) raise_fault(messages.absent);
  if (result == TagArrayResult::count_differs) raise_fault(messages.count_differs);
  return table;
}

// Many writers store the last strip of an uncompressed image whole, rows beyond the image as
// padding, as tiles always are. That byte count is read as the rows' own: the padding is never
// read, and every other count keeps its exact check.
void accept_whole_last_strip(const RowLayout& layout, uint64_t strips, uint64_t* strip_byte_counts) {
  const uint64_t row_bytes =
      (static_cast<uint64_t>(layout.width) * static_cast<uint64_t>(layout.bits_per_sample) + 7) / 8;
  const uint64_t rows_in_last = static_cast<uint64_t>(layout.height) - (strips - 1) * layout.rows_per_strip;
  const uint64_t whole_strip_bytes = uint64_t{layout.rows_per_strip} * row_bytes;
  if (strip_byte_counts[strips - 1] == whole_strip_bytes) strip_byte_counts[strips - 1] = rows_in_last * row_bytes;
}

// RowsPerStrip: absent, unfit or 0, the whole image is one strip.
uint32_t rows_per_strip(const Directory& dir, const SourceImage& image) {
  const auto height = static_cast<uint32_t>(image.height);
  const uint32_t per_strip = tag_short_or_long(dir, rows_per_strip_tag, height);
  return per_strip == 0 ? height : per_strip;
}

// The same for planning the bands, before the band is reserved: a directory cut short there
// faults only where the strip tables are read, after the band, as it always has.
uint32_t rows_per_strip_for_plan(const Directory& dir, const SourceImage& image) {
  try {
    return rows_per_strip(dir, image);
  } catch (const SourceFault&) {
    return static_cast<uint32_t>(image.height);
  }
}

void read_strip_tables(const Directory& dir, SourceImage& image) {
  const auto height = static_cast<uint32_t>(image.height);
  const uint32_t per_strip = rows_per_strip(dir, image);
  image.layout.rows_per_strip = per_strip;
  const uint64_t strips = height / per_strip + (height % per_strip != 0 ? 1 : 0);
  image.offsets = read_table(dir, strip_offsets_tag, strips, strip_offset_messages);
  image.byte_counts = read_table(dir, strip_byte_counts_tag, strips, strip_bytes_messages);
  if (image.codec->whole_last_strip) accept_whole_last_strip(image.layout, strips, image.byte_counts.get());
}

// Tiled when TileWidth and TileLength are both there, as one SHORT or LONG each. Sizes of 2^31
// and more could not be decoded row by row and are refused with 0.
bool read_tile_grid(const Directory& dir, SourceImage& image) {
  const std::optional<uint32_t> tile_width = tag_single_short_or_long(dir, tile_width_tag);
  const std::optional<uint32_t> tile_length = tag_single_short_or_long(dir, tile_length_tag);
  if (!tile_width || !tile_length) return false;
  const auto usable = [](uint32_t size) { return size != 0 && size <= 2147483647u; };
  if (!usable(*tile_width) || !usable(*tile_length)) raise_fault(msg::bad_tile_size);
  image.tiles.tile_width = *tile_width;
  image.tiles.tile_length = *tile_length;
  image.tiles.across = (static_cast<uint64_t>(image.width) + *tile_width - 1) / *tile_width;
  return true;
}

void read_tile_tables(const Directory& dir, SourceImage& image) {
  const uint64_t down = (static_cast<uint64_t>(image.height) + image.tiles.tile_length - 1) / image.tiles.tile_length;
  const uint64_t tiles = image.tiles.across * down;  // at most 2^62: no wrap-around
  image.offsets = read_table(dir, tile_offsets_tag, tiles, tile_offset_messages);
  image.byte_counts = read_table(dir, tile_byte_counts_tag, tiles, tile_bytes_messages);
}

// Samples of 0 bits take no byte: every row is zeros. What is left to check are the ends of the
// strips or tiles (a strip of rows that need no byte must store none, or one empty stream), in
// the order reading them would meet their faults; then nothing is left that could fault.
void check_empty_strips(BandReader& reader, const SourceImage& image) {
  const uint64_t count =
      image.tiled
          ? image.tiles.across *
                ((static_cast<uint64_t>(image.height) + image.tiles.tile_length - 1) / image.tiles.tile_length)
          : (static_cast<uint64_t>(image.height) + image.layout.rows_per_strip - 1) / image.layout.rows_per_strip;
  for (uint64_t i = 0; i < count; ++i)
    image.codec->check_empty_strip(reader.stream, image.offsets[i], image.byte_counts[i]);
}

// The header and every attribute check in order, and the description.
void open_and_check(const char* path, SourceImage& image, Directory& dir) {
  if (!stream_open(image.file, path)) raise_fault(msg::file_not_found);
  read_header_and_directory(image.file, dir);
  const Attributes a = check_attributes(dir);
  image.width = a.layout.width;
  image.height = a.layout.height;
  image.bits_per_sample = a.layout.bits_per_sample;
  image.signed_samples = a.signed_samples;
  image.layout = a.layout;
  image.codec = a.codec;
  image.description = read_description(dir);
}

// The rows of the image's file as read so far, faults included, are worth nothing once mapped
// bytes of it vanished: the file was shortened, and that is the fault.
template <class Step>
void reading_file(ByteStream& file, Step step) {
  try {
    step();
  } catch (const SourceFault&) {
    if (stream_vanished(file)) raise_fault(msg::unexpected_end_of_file);
    throw;
  }
  if (stream_vanished(file)) raise_fault(msg::unexpected_end_of_file);
}

}  // namespace

void probe_source_image(const char* path, SourceImage& image) {
  reading_file(image.file, [&] {
    Directory dir;
    open_and_check(path, image, dir);
  });
  stream_close(image.file);
}

void open_source_image(const char* path, SourceImage& image, BandReader& reader) {
  reading_file(image.file, [&] {
    Directory dir;
    open_and_check(path, image, dir);
    check_image_size(image);
    image.tiled = read_tile_grid(dir, image);
    if (!image.tiled) image.layout.rows_per_strip = rows_per_strip_for_plan(dir, image);
    image.plan = plan_bands(image);
    if (image.tiled) check_tile_band_size(image);
    // 0-bit samples need no band of the reader's own: their rows are zeros wherever wanted.
    if (image.bits_per_sample != 0) reader.rows = reserve_rows(image);
    if ((image.bits_per_sample != 0 && !reader.rows) || !reserve_scratch(reader, image)) raise_fault(msg::cell_memory);
    if (!reserve_stream(reader, image, 0)) raise_fault(msg::cell_memory);
    if (image.tiled)
      read_tile_tables(dir, image);
    else
      read_strip_tables(dir, image);
  });
  if (image.bits_per_sample == 0) reading_file(reader.stream.bytes, [&] { check_empty_strips(reader, image); });
}

bool reserve_band_reader(BandReader& reader, const SourceImage& image, std::size_t map_size) {
  return reserve_scratch(reader, image) && reserve_stream(reader, image, map_size);
}

std::size_t band_samples(const SourceImage& image) {
  return static_cast<std::size_t>(static_cast<uint64_t>(image.plan.band_rows) * static_cast<uint64_t>(image.width));
}

int64_t band_first_row(const SourceImage& image, int32_t band) {
  const BandPlan& plan = image.plan;
  const int64_t unit = band / plan.bands_per_unit, part = band % plan.bands_per_unit;
  return unit * plan.unit_rows + part * plan.band_rows;
}

int32_t band_row_count(const SourceImage& image, int32_t band) {
  const BandPlan& plan = image.plan;
  const int64_t first = band_first_row(image, band);
  const int64_t unit_end =
      std::min<int64_t>((band / plan.bands_per_unit + 1) * static_cast<int64_t>(plan.unit_rows), image.height);
  return static_cast<int32_t>(std::min<int64_t>(plan.band_rows, unit_end - first));
}

namespace {

TileRows tile_rows_of_band(const SourceImage& image, int32_t band) {
  const BandPlan& plan = image.plan;
  const int64_t unit = band / plan.bands_per_unit;
  const int64_t unit_first = unit * plan.unit_rows;
  TileRows tile_rows;
  tile_rows.tile_row = static_cast<uint64_t>(unit);
  tile_rows.first = static_cast<uint32_t>(band_first_row(image, band) - unit_first);
  tile_rows.rows = static_cast<uint32_t>(band_row_count(image, band));
  tile_rows.image_rows = static_cast<uint32_t>(std::min<int64_t>(plan.unit_rows, image.height - unit_first));
  return tile_rows;
}

}  // namespace

int32_t read_band(BandReader& reader, const SourceImage& image, int32_t band, uint16_t* rows) {
  const auto first = static_cast<uint64_t>(band_first_row(image, band));
  const auto count = static_cast<uint32_t>(band_row_count(image, band));
  if (image.bits_per_sample == 0) {
    std::fill_n(rows, static_cast<std::size_t>(count) * static_cast<std::size_t>(image.width), uint16_t{0});
    return static_cast<int32_t>(count);
  }
  reading_file(reader.stream.bytes, [&] {
    if (image.tiled)
      image.codec->assemble_tile_row(reader.stream, image.layout, image.tiles, image.offsets.get(),
                                     image.byte_counts.get(), tile_rows_of_band(image, band), rows,
                                     reader.scratch.get(), reader.tiles.empty() ? nullptr : reader.tiles.data());
    else
      image.codec->assemble_strips(reader.stream, image.layout, image.offsets.get(), image.byte_counts.get(),
                                   static_cast<uint32_t>(first), count, rows);
  });
  return static_cast<int32_t>(count);
}
