#include "reader/source_image.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>

#include "reader/directory.h"
#include "reader/row_assembly.h"
#include "sources/lzw_source.h"
#include "sources/messages.h"
#include "sources/packbits_source.h"
#include "sources/raw_source.h"
#include "sources/source_file.h"
#include "sources/zip_source.h"

// Set by the fuzzer to compare reading byte by byte with reading in runs (tests/read_knobs.h).
bool assemble_byte_by_byte = false;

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

// Row assembly instantiated for the image's source, for strips and for tiles.
struct Assembly {
  AssembleRows strips = nullptr;
  AssembleTileRow tiles = nullptr;
};

struct Attributes {
  uint64_t directory_offset = 0;
  RowLayout layout;
  Assembly assemble;
  bool uncompressed = false;            // Compression 1: a last strip may be stored whole
  bool (*reserve_decoder)() = nullptr;  // the memory its source's decoder needs, if any
  uint16_t compression = 1;
  bool signed_samples = false;  // SampleFormat 2
};

// Opens the file and checks the header, classic (42) or BigTIFF (43, then the offset size 8 and
// 0); installs the byte order and the directory form; returns the directory offset.
uint64_t open_and_read_header(const char* file_name, bool& little_endian) {
  source_file.file_name = file_name;
  source_file.strip_bytes_left = 0;
  source_file.big_tiff = false;
  ByteStream& stream = source_file.stream;
  if (!stream_open(stream, file_name)) fail_source(msg::file_not_found);
  const int32_t first = stream_read_byte(stream);
  if (first != 'I' && first != 'M') fail_source(msg::bad_magic_number);
  little_endian = first == 'I';
  install_byte_order(little_endian);
  if (stream_read_byte(stream) != first) fail_source(msg::bad_magic_number);
  // A file that ends inside the magic number is not a TIFF file at all.
  if (stream.file_size < 4) fail_source(msg::bad_magic_number);
  const uint16_t version = source_file.read_u16();
  if (version == 42) return source_file.read_u32();
  if (version != 43) fail_source(msg::bad_magic_number);
  if (source_file.read_u16() != 8 || source_file.read_u16() != 0) fail_source(msg::bad_magic_number);
  source_file.big_tiff = true;
  return source_file.read_u64();
}

// A source with its runs hidden: every byte through next_byte, the reference that every way of
// taking runs must equal. Only the fuzzer asks for it (assemble_byte_by_byte below).
template <class Source>
struct ByteByByte {
  static void start(uint64_t offset, uint64_t byte_count) { Source::start(offset, byte_count); }
  static int32_t next_byte() { return Source::next_byte(); }
  static void finish() { Source::finish(); }
};

template <class Source>
Assembly assembly_for() {
  if (assemble_byte_by_byte) return {assemble_rows<ByteByByte<Source>>, assemble_tile_row<ByteByByte<Source>>};
  return {assemble_rows<Source>, assemble_tile_row<Source>};
}

Assembly select_source(uint16_t compression) {
  if (compression == 1) return assembly_for<RawSource>();
  if (compression == 5) return assembly_for<LzwSource>();
  if (compression == 32773) return assembly_for<PackBitsSource>();
  if (compression == 8 || compression == 32946) return assembly_for<ZipSource>();
  fail_source(msg::unknown_compression);
}

// SampleFormat 1 (unsigned) and 4 (undefined) read as unsigned; floating-point and complex
// samples would convert to a silently wrong image, so every value but 2 (signed) is refused.
bool signed_sample_format(uint64_t directory_offset) {
  const uint16_t format = tag_short(directory_offset, sample_format_tag, 1);
  if (format == 1 || format == 4) return false;
  if (format == 2) return true;
  fail_source(msg::bad_sample_format);
}

// With one sample per pixel, chunky (1) and planar (2) describe the same bytes.
bool planar_configuration_read(uint64_t directory_offset) {
  const uint16_t planar = tag_short(directory_offset, planar_configuration, 1);
  return planar == 1 || planar == 2;
}

uint16_t predictor_mask(uint64_t directory_offset, int32_t bits) {
  const uint16_t predictor = tag_short(directory_offset, predictor_tag, 1);
  if (predictor == 1) return 0;
  if (predictor == 2) return static_cast<uint16_t>((1u << bits) - 1);
  fail_source(msg::unknown_predictor);
}

// The presence and range checks, in the order in which their messages take precedence.
Attributes check_attributes(uint64_t dir, bool little_endian) {
  Attributes a;
  a.directory_offset = dir;
  const uint32_t width = tag_short_or_long(dir, image_width, 0);
  if (width == 0) fail_source(msg::primary_attribute_not_found);
  const uint32_t height = tag_short_or_long(dir, image_length, 0);
  if (height == 0) fail_source(msg::primary_attribute_not_found);
  const uint16_t photometric = tag_short(dir, photometric_tag, 65535);
  if (photometric == 65535) fail_source(msg::primary_attribute_not_found);
  if (width > 2147483647u || height > 2147483647u) fail_source(msg::too_large_image_size);
  if (photometric != 0 && photometric != 1 && photometric != 3 && photometric != 4) fail_source(msg::bad_photometric);
  if (tag_short(dir, samples_per_pixel, 1) > 1) fail_source(msg::too_many_samples_per_pixel);
  const uint16_t bits = tag_short(dir, bits_per_sample_tag, 1);
  if (bits > 16) fail_source(msg::too_many_bits_per_sample);
  a.signed_samples = signed_sample_format(dir);
  if (!planar_configuration_read(dir)) fail_source(msg::bad_planar_configuration);
  const uint16_t fill_order = tag_short(dir, fill_order_tag, 1);
  if (fill_order != 1 && fill_order != 2) fail_source(msg::bad_fill_order);
  const uint16_t compression = tag_short(dir, compression_tag, 1);
  a.assemble = select_source(compression);
  a.compression = compression;
  a.uncompressed = compression == 1;
  if (compression == 5) a.reserve_decoder = lzw_reserve_history;
  if (compression == 8 || compression == 32946) a.reserve_decoder = zip_reserve_state;
  a.layout.predictor_mask = predictor_mask(dir, bits);
  a.layout.width = static_cast<int32_t>(width);
  a.layout.height = static_cast<int32_t>(height);
  a.layout.bits_per_sample = bits;
  a.layout.fill_order = fill_order;
  a.layout.little_endian = little_endian;
  return a;
}

// The ImageDescription bytes and a NUL; null when the field is absent or not ASCII. A text cut
// short by the end of the file keeps the bytes that exist.
std::unique_ptr<char[]> read_description(uint64_t dir) {
  if (find_tag(dir, image_description) != tiff_type_ascii) return nullptr;
  const uint64_t count = read_entry_count();
  if (count > entry_value_bytes()) stream_seek(source_file.stream, read_entry_offset());
  // Bytes beyond the end of the file do not exist, so they get no memory either; kept + 1
  // cannot wrap, kept being at most the file's size.
  const uint64_t position = stream_position(source_file.stream);
  const uint64_t available = source_file.stream.file_size > position ? source_file.stream.file_size - position : 0;
  const uint64_t kept = count < available ? count : available;
  std::unique_ptr<char[]> text(new (std::nothrow) char[static_cast<std::size_t>(kept) + 1]);
  if (!text) fail_source(msg::description_memory);
  const std::size_t got =
      stream_read_block(source_file.stream, reinterpret_cast<uint8_t*>(text.get()), static_cast<std::size_t>(kept));
  text[got] = '\0';
  return text;
}

// Largest image, in bytes of 16-bit samples, that is read at all: beyond it no machine could
// hold the samples, and a file claiming more is damaged or hostile.
constexpr uint64_t max_sample_bytes = uint64_t{1} << 40;

// The size rule: an image of more than max_sample_bytes of samples is refused at once.
void check_image_size(const SourceImage& image) {
  const uint64_t samples = static_cast<uint64_t>(image.width) * static_cast<uint64_t>(image.height);
  if (samples > max_sample_bytes / sizeof(uint16_t)) fail_source(msg::cell_memory);
}

// Reserves rows of width samples for the band. Its pages are used only as rows are decoded, so
// a huge row claimed by a tiny file costs only what it really decodes to.
void reserve_band_rows(SourceImage& image, uint64_t rows) {
  image.band = make_block<uint16_t>(static_cast<std::size_t>(rows * static_cast<uint64_t>(image.width)));
  if (!image.band) fail_source(msg::cell_memory);
  image.band_rows = static_cast<int32_t>(rows);
}

// Strips: rows of a narrow image together, at least one row of a wide one.
void reserve_strip_band(SourceImage& image) {
  const uint64_t row_bytes = static_cast<uint64_t>(image.width) * sizeof(uint16_t);
  reserve_band_rows(image, std::clamp<uint64_t>(band_target_bytes / row_bytes, 1, static_cast<uint64_t>(image.height)));
}

// Tiles: a row of tiles, the rows below the image left out, and a tile row for the padding.
void reserve_tile_band(SourceImage& image) {
  const uint64_t rows = std::min<uint64_t>(image.tiles.tile_length, static_cast<uint64_t>(image.height));
  const uint64_t samples =
      rows * static_cast<uint64_t>(image.width) + tile_scratch_samples(static_cast<uint64_t>(image.width));
  if (samples > max_sample_bytes / sizeof(uint16_t)) fail_source(msg::cell_memory);
  reserve_band_rows(image, rows);
  image.tile_scratch =
      make_block<uint16_t>(static_cast<std::size_t>(tile_scratch_samples(static_cast<uint64_t>(image.width))));
  if (!image.tile_scratch) fail_source(msg::cell_memory);
}

// Reserved, not touched: a table that a tiny file claims costs only the entries really read.
Block<uint64_t> allocate_table(uint64_t entries, const char* message) {
  if (entries > SIZE_MAX / sizeof(uint64_t)) fail_source(message);
  Block<uint64_t> table = make_block<uint64_t>(entries == 0 ? 1 : static_cast<std::size_t>(entries));
  if (!table) fail_source(message);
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

Block<uint64_t> read_table(uint64_t dir, uint16_t tag, uint64_t entries, const TableMessages& messages) {
  Block<uint64_t> table = allocate_table(entries, messages.memory);
  const TagArrayResult result = tag_array(dir, tag, entries, table.get());
  if (result == TagArrayResult::absent_or_unfit) fail_source(messages.absent);
  if (result == TagArrayResult::count_differs) fail_source(messages.count_differs);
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

void read_strip_tables(const Attributes& a, SourceImage& image) {
  const uint64_t dir = a.directory_offset;
  const uint32_t height = static_cast<uint32_t>(image.height);
  uint32_t per_strip = tag_short_or_long(dir, rows_per_strip_tag, height);
  if (per_strip == 0) per_strip = height;  // no rows per strip at all: the image is one strip
  image.layout.rows_per_strip = per_strip;
  const uint64_t strips = height / per_strip + (height % per_strip != 0 ? 1 : 0);
  image.offsets = read_table(dir, strip_offsets_tag, strips, strip_offset_messages);
  image.byte_counts = read_table(dir, strip_byte_counts_tag, strips, strip_bytes_messages);
  if (a.uncompressed) accept_whole_last_strip(image.layout, strips, image.byte_counts.get());
}

// Tiled when TileWidth and TileLength are both there, as one SHORT or LONG each. Sizes of 2^31
// and more could not be decoded row by row and are refused with 0.
bool read_tile_grid(uint64_t dir, SourceImage& image) {
  const std::optional<uint32_t> tile_width = tag_single_short_or_long(dir, tile_width_tag);
  const std::optional<uint32_t> tile_length = tag_single_short_or_long(dir, tile_length_tag);
  if (!tile_width || !tile_length) return false;
  const auto usable = [](uint32_t size) { return size != 0 && size <= 2147483647u; };
  if (!usable(*tile_width) || !usable(*tile_length)) fail_source(msg::bad_tile_size);
  image.tiles.tile_width = *tile_width;
  image.tiles.tile_length = *tile_length;
  image.tiles.across = (static_cast<uint64_t>(image.width) + *tile_width - 1) / *tile_width;
  return true;
}

void read_tile_tables(uint64_t dir, SourceImage& image) {
  const uint64_t down = (static_cast<uint64_t>(image.height) + image.tiles.tile_length - 1) / image.tiles.tile_length;
  const uint64_t tiles = image.tiles.across * down;  // at most 2^62: no wrap-around
  image.offsets = read_table(dir, tile_offsets_tag, tiles, tile_offset_messages);
  image.byte_counts = read_table(dir, tile_byte_counts_tag, tiles, tile_bytes_messages);
}

}  // namespace

void open_source_image(const char* file_name, SourceImage& image, bool with_description, bool with_rows) {
  bool little_endian = false;
  const uint64_t dir = open_and_read_header(file_name, little_endian);
  const Attributes a = check_attributes(dir, little_endian);
  image.width = a.layout.width;
  image.height = a.layout.height;
  image.bits_per_sample = a.layout.bits_per_sample;
  image.signed_samples = a.signed_samples;
  image.layout = a.layout;
  image.assemble = a.assemble.strips;
  image.assemble_tiles = a.assemble.tiles;
  image.next_row = 0;
  image.description = with_description ? read_description(dir) : nullptr;
  if (!with_rows) {
    stream_close(source_file.stream);
    return;
  }
  check_image_size(image);
  image.tiled = read_tile_grid(dir, image);
  if (image.tiled)
    reserve_tile_band(image);
  else
    reserve_strip_band(image);
  image.reserve_decoder = a.reserve_decoder;
  image.compression = a.compression;
  if (image.reserve_decoder && !image.reserve_decoder()) fail_source(msg::cell_memory);
  if (image.tiled)
    read_tile_tables(dir, image);
  else
    read_strip_tables(a, image);
}

const uint16_t* read_source_band(SourceImage& image, int32_t& count) {
  count = std::min(image.band_rows, image.height - image.next_row);
  if (count == 0) return nullptr;
  const auto first_row = static_cast<uint32_t>(image.next_row);
  if (image.tiled) {
    image.assemble_tiles(image.layout, image.tiles, image.offsets.get(), image.byte_counts.get(),
                         first_row / image.tiles.tile_length, static_cast<uint32_t>(count), image.band.get(),
                         image.tile_scratch.get());
  } else {
    image.assemble(image.layout, image.offsets.get(), image.byte_counts.get(), first_row, static_cast<uint32_t>(count),
                   image.band.get());
  }
  image.next_row += count;
  if (image.next_row == image.height) stream_close(source_file.stream);
  return image.band.get();
}

IndependentBands plan_independent_bands(const SourceImage& image) {
  const auto height = static_cast<uint64_t>(image.height);
  uint64_t rows = std::min<uint64_t>(image.tiles.tile_length, height);
  if (!image.tiled) {
    const uint64_t strip_rows = std::min<uint64_t>(image.layout.rows_per_strip, height);
    const uint64_t strip_bytes = strip_rows * static_cast<uint64_t>(image.width) * sizeof(uint16_t);
    rows = std::min(strip_rows * std::max<uint64_t>(1, band_target_bytes / strip_bytes), height);
  }
  return {static_cast<int32_t>(rows), static_cast<int32_t>((height + rows - 1) / rows)};
}

int32_t read_independent_band(const SourceImage& image, const IndependentBands& plan, int32_t index, uint16_t* rows,
                              uint16_t* scratch) {
  const uint64_t first_row = static_cast<uint64_t>(index) * static_cast<uint64_t>(plan.rows);
  const auto count = static_cast<uint32_t>(
      std::min<uint64_t>(static_cast<uint64_t>(plan.rows), static_cast<uint64_t>(image.height) - first_row));
  if (image.tiled)
    image.assemble_tiles(image.layout, image.tiles, image.offsets.get(), image.byte_counts.get(),
                         first_row / image.tiles.tile_length, count, rows, scratch);
  else
    image.assemble(image.layout, image.offsets.get(), image.byte_counts.get(), static_cast<uint32_t>(first_row), count,
                   rows);
  return static_cast<int32_t>(count);
}
