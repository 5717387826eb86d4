#include "reader/source_image.h"

#include <algorithm>
#include <new>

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
  sample_format_tag = 339,
};

struct Attributes {
  uint32_t directory_offset = 0;
  RowLayout layout;
  AssembleRows assemble = nullptr;  // row assembly instantiated for the strip source
  bool uncompressed = false;        // Compression 1: a last strip may be stored whole
  bool signed_samples = false;      // SampleFormat 2
};

// Opens the file and checks the header; installs the byte order; returns the directory offset.
uint32_t open_and_read_header(const char* file_name, bool& little_endian) {
  source_file.file_name = file_name;
  source_file.strip_bytes_left = 0;
  ByteStream& stream = source_file.stream;
  if (!stream_open(stream, file_name)) fail_source(msg::file_not_found);
  const int32_t first = stream_read_byte(stream);
  if (first != 'I' && first != 'M') fail_source(msg::bad_magic_number);
  little_endian = first == 'I';
  install_byte_order(little_endian);
  if (stream_read_byte(stream) != first) fail_source(msg::bad_magic_number);
  // A file that ends inside the magic number is not a TIFF file at all.
  if (stream.file_size < 4 || source_file.read_u16() != 42) fail_source(msg::bad_magic_number);
  return source_file.read_u32();
}

// A source with its runs hidden: every byte through next_byte, the reference that every way of
// taking runs must equal. Only the fuzzer asks for it (assemble_byte_by_byte below).
template <class Source>
struct ByteByByte {
  static void start(uint32_t offset, uint32_t byte_count) { Source::start(offset, byte_count); }
  static int32_t next_byte() { return Source::next_byte(); }
  static void finish() { Source::finish(); }
};

template <class Source>
AssembleRows assembly_for() {
  return assemble_byte_by_byte ? assemble_rows<ByteByByte<Source>> : assemble_rows<Source>;
}

AssembleRows select_source(uint16_t compression) {
  if (compression == 1) return assembly_for<RawSource>();
  if (compression == 5) return assembly_for<LzwSource>();
  if (compression == 32773) return assembly_for<PackBitsSource>();
  if (compression == 8 || compression == 32946) return assembly_for<ZipSource>();
  fail_source(msg::unknown_compression);
}

// SampleFormat 1 (unsigned) and 4 (undefined) read as unsigned; floating-point and complex
// samples would convert to a silently wrong image, so every value but 2 (signed) is refused.
bool signed_sample_format(uint32_t directory_offset) {
  const uint16_t format = tag_short(directory_offset, sample_format_tag, 1);
  if (format == 1 || format == 4) return false;
  if (format == 2) return true;
  fail_source(msg::bad_sample_format);
}

// With one sample per pixel, chunky (1) and planar (2) describe the same bytes.
bool planar_configuration_read(uint32_t directory_offset) {
  const uint16_t planar = tag_short(directory_offset, planar_configuration, 1);
  return planar == 1 || planar == 2;
}

uint16_t predictor_mask(uint32_t directory_offset, int32_t bits) {
  const uint16_t predictor = tag_short(directory_offset, predictor_tag, 1);
  if (predictor == 1) return 0;
  if (predictor == 2) return static_cast<uint16_t>((1u << bits) - 1);
  fail_source(msg::unknown_predictor);
}

// The presence and range checks, in the order in which their messages take precedence.
Attributes check_attributes(uint32_t dir, bool little_endian) {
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
  a.uncompressed = compression == 1;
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
std::unique_ptr<char[]> read_description(uint32_t dir) {
  if (find_tag(dir, image_description) != tiff_type_ascii) return nullptr;
  const uint32_t count = source_file.read_u32();
  if (count > 4) stream_seek(source_file.stream, source_file.read_u32());
  // Bytes beyond the end of the file do not exist, so they get no memory either; the
  // count + 1 is formed in 64 bits and cannot wrap.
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

// Reserves the band the rows are decoded into: rows of a narrow image together, at least one
// row of a wide one. Its pages are used only as rows are decoded, so a huge row claimed by a
// tiny file costs only what it really decodes to.
void reserve_band(SourceImage& image) {
  const uint64_t width = static_cast<uint64_t>(image.width);
  const uint64_t samples = width * static_cast<uint64_t>(image.height);
  if (samples > max_sample_bytes / sizeof(uint16_t)) fail_source(msg::cell_memory);
  const uint64_t rows =
      std::clamp<uint64_t>(band_target_bytes / (width * sizeof(uint16_t)), 1, static_cast<uint64_t>(image.height));
  image.band = make_block<uint16_t>(static_cast<std::size_t>(rows * width));
  if (!image.band) fail_source(msg::cell_memory);
  image.band_rows = static_cast<int32_t>(rows);
}

std::unique_ptr<uint32_t[]> allocate_table(uint32_t entries, const char* message) {
  std::unique_ptr<uint32_t[]> table(new (std::nothrow) uint32_t[entries == 0 ? 1 : entries]);
  if (!table) fail_source(message);
  return table;
}

void read_strip_table(uint32_t dir, uint16_t tag, uint32_t strips, uint32_t* table, const char* absent,
                      const char* count_differs) {
  const TagArrayResult result = tag_array(dir, tag, strips, table);
  if (result == TagArrayResult::absent_or_unfit) fail_source(absent);
  if (result == TagArrayResult::count_differs) fail_source(count_differs);
}

// Many writers store the last strip of an uncompressed image whole, rows beyond the image as
// padding, as tiles always are. That byte count is read as the rows' own: the padding is never
// read, and every other count keeps its exact check.
void accept_whole_last_strip(const RowLayout& layout, uint32_t strips, uint32_t* strip_byte_counts) {
  const uint64_t row_bytes =
      (static_cast<uint64_t>(layout.width) * static_cast<uint64_t>(layout.bits_per_sample) + 7) / 8;
  const uint64_t rows_in_last = static_cast<uint64_t>(layout.height) - uint64_t{strips - 1} * layout.rows_per_strip;
  const uint64_t whole_strip_bytes = uint64_t{layout.rows_per_strip} * row_bytes;
  if (strip_byte_counts[strips - 1] == whole_strip_bytes)
    strip_byte_counts[strips - 1] = static_cast<uint32_t>(rows_in_last * row_bytes);
}

void read_strip_tables(const Attributes& a, SourceImage& image) {
  const uint32_t dir = a.directory_offset;
  const uint32_t height = static_cast<uint32_t>(image.height);
  uint32_t per_strip = tag_short_or_long(dir, rows_per_strip_tag, height);
  if (per_strip == 0) per_strip = height;  // no rows per strip at all: the image is one strip
  image.layout.rows_per_strip = per_strip;
  const uint32_t strips = height / per_strip + (height % per_strip != 0 ? 1 : 0);
  image.strip_offsets = allocate_table(strips, msg::strip_offset_memory);
  read_strip_table(dir, strip_offsets_tag, strips, image.strip_offsets.get(), msg::strip_offset_not_found,
                   msg::bad_strip_offset_count);
  image.strip_byte_counts = allocate_table(strips, msg::strip_bytes_memory);
  read_strip_table(dir, strip_byte_counts_tag, strips, image.strip_byte_counts.get(), msg::strip_bytes_not_found,
                   msg::bad_strip_bytes_count);
  if (a.uncompressed) accept_whole_last_strip(image.layout, strips, image.strip_byte_counts.get());
}

}  // namespace

void open_source_image(const char* file_name, SourceImage& image, bool with_description, bool with_rows) {
  bool little_endian = false;
  const uint32_t dir = open_and_read_header(file_name, little_endian);
  const Attributes a = check_attributes(dir, little_endian);
  image.width = a.layout.width;
  image.height = a.layout.height;
  image.bits_per_sample = a.layout.bits_per_sample;
  image.signed_samples = a.signed_samples;
  image.layout = a.layout;
  image.assemble = a.assemble;
  image.next_row = 0;
  image.description = with_description ? read_description(dir) : nullptr;
  if (!with_rows) {
    stream_close(source_file.stream);
    return;
  }
  reserve_band(image);
  read_strip_tables(a, image);
}

const uint16_t* read_source_band(SourceImage& image, int32_t& count) {
  count = std::min(image.band_rows, image.height - image.next_row);
  if (count == 0) return nullptr;
  image.assemble(image.layout, image.strip_offsets.get(), image.strip_byte_counts.get(),
                 static_cast<uint32_t>(image.next_row), static_cast<uint32_t>(count), image.band.get());
  image.next_row += count;
  if (image.next_row == image.height) stream_close(source_file.stream);
  return image.band.get();
}
