#include "reader/directory.h"

#include "sources/source_file.h"

namespace {

uint16_t read_u16_little() {
  uint16_t b0 = take_file_byte();
  uint16_t b1 = take_file_byte();
  return static_cast<uint16_t>(b0 | (b1 << 8));
}

uint16_t read_u16_big() {
  uint16_t b0 = take_file_byte();
  uint16_t b1 = take_file_byte();
  return static_cast<uint16_t>((b0 << 8) | b1);
}

uint32_t read_u32_little() {
  uint32_t low = read_u16_little();
  uint32_t high = read_u16_little();
  return low | (high << 16);
}

uint32_t read_u32_big() {
  uint32_t high = read_u16_big();
  uint32_t low = read_u16_big();
  return (high << 16) | low;
}

uint64_t read_u64_little() {
  uint64_t low = read_u32_little();
  uint64_t high = read_u32_little();
  return low | (high << 32);
}

uint64_t read_u64_big() {
  uint64_t high = read_u32_big();
  uint64_t low = read_u32_big();
  return (high << 32) | low;
}

void seek_to(uint64_t position) { stream_seek(source_file.stream, position); }

// An entry: tag (2 bytes), type (2), count (4 or 8), value or offset (4 or 8).
uint64_t entry_bytes_after_tag() { return source_file.big_tiff ? 18 : 10; }

uint64_t read_entry_total() { return source_file.big_tiff ? source_file.read_u64() : source_file.read_u16(); }

uint32_t value_size(uint16_t type) { return type == tiff_type_short ? 2 : type == tiff_type_long ? 4 : 8; }

bool fits_offset_or_count(uint16_t type) {
  if (type == tiff_type_short || type == tiff_type_long) return true;
  return source_file.big_tiff && (type == tiff_type_long8 || type == tiff_type_ifd8);
}

uint64_t read_value(uint16_t type) {
  if (type == tiff_type_short) return source_file.read_u16();
  if (type == tiff_type_long) return source_file.read_u32();
  return source_file.read_u64();
}

}  // namespace

void install_byte_order(bool little_endian) {
  source_file.read_u16 = little_endian ? read_u16_little : read_u16_big;
  source_file.read_u32 = little_endian ? read_u32_little : read_u32_big;
  source_file.read_u64 = little_endian ? read_u64_little : read_u64_big;
}

uint64_t read_entry_count() { return source_file.big_tiff ? source_file.read_u64() : source_file.read_u32(); }
uint64_t read_entry_offset() { return read_entry_count(); }
uint64_t entry_value_bytes() { return source_file.big_tiff ? 8 : 4; }

uint16_t find_tag(uint64_t directory_offset, uint16_t tag) {
  seek_to(directory_offset);
  const uint64_t entry_count = read_entry_total();
  for (uint64_t i = 0; i < entry_count; ++i) {
    if (source_file.read_u16() == tag) return source_file.read_u16();
    seek_to(stream_position(source_file.stream) + entry_bytes_after_tag());
  }
  return tiff_type_absent;
}

uint16_t tag_short(uint64_t directory_offset, uint16_t tag, uint16_t default_value) {
  if (find_tag(directory_offset, tag) != tiff_type_short) return default_value;
  if (read_entry_count() != 1) return default_value;
  return source_file.read_u16();
}

// Bio-Formats writes the sizes of BigTIFF files as LONG8: one such value that fits 32 bits is
// read as a LONG would be. A larger one, or a LONG8 in a classic file, is as unfit as any other
// type.
std::optional<uint32_t> tag_single_short_or_long(uint64_t directory_offset, uint16_t tag) {
  const uint16_t type = find_tag(directory_offset, tag);
  const bool long8 = source_file.big_tiff && type == tiff_type_long8;
  if (type != tiff_type_short && type != tiff_type_long && !long8) return std::nullopt;
  if (read_entry_count() != 1) return std::nullopt;
  if (type == tiff_type_short) return source_file.read_u16();
  if (type == tiff_type_long) return source_file.read_u32();
  const uint64_t value = source_file.read_u64();
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

uint32_t tag_short_or_long(uint64_t directory_offset, uint16_t tag, uint32_t default_value) {
  return tag_single_short_or_long(directory_offset, tag).value_or(default_value);
}

TagArrayResult tag_array(uint64_t directory_offset, uint16_t tag, uint64_t expected_count, uint64_t* values) {
  const uint16_t type = find_tag(directory_offset, tag);
  if (!fits_offset_or_count(type)) return TagArrayResult::absent_or_unfit;
  if (read_entry_count() != expected_count) return TagArrayResult::count_differs;
  // Values that do not fit the entry lie at the offset it holds.
  const uint64_t values_in_field = entry_value_bytes() / value_size(type);
  if (expected_count > values_in_field) seek_to(read_entry_offset());
  for (uint64_t i = 0; i < expected_count; ++i) values[i] = read_value(type);
  return TagArrayResult::stored;
}
