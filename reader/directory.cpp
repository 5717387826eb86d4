#include "reader/directory.h"

#include <algorithm>
#include <bitset>
#include <memory>

#include "sources/messages.h"
#include "sources/source_stream.h"

namespace {

uint8_t take_byte(ByteStream& file) {
  const int32_t byte = stream_read_byte(file);
  if (byte < 0) raise_fault(msg::unexpected_end_of_file);
  return static_cast<uint8_t>(byte);
}

// A number of `size` bytes (1 to 8) from bytes, in the file's byte order.
uint64_t compose(const uint8_t* bytes, int size, bool little_endian) {
  uint64_t value = 0;
  for (int i = 0; i < size; ++i) {
    const int at = little_endian ? size - 1 - i : i;
    value = value << 8 | bytes[at];
  }
  return value;
}

uint64_t read_number(ByteStream& file, const Directory& d, int size) {
  uint8_t bytes[8];
  for (int i = 0; i < size; ++i) bytes[i] = take_byte(file);
  return compose(bytes, size, d.little_endian);
}

int count_bytes(const Directory& d) { return d.big_tiff ? 8 : 4; }
uint64_t entry_size(const Directory& d) { return d.big_tiff ? 20 : 12; }

// A number of `size` bytes at `at` within the entry (the tag at 0); the end of the file is a
// fault where the entry is cut short before it.
uint64_t entry_number(const Directory& d, const DirectoryEntry& entry, int at, int size) {
  if (entry.available < at + size) raise_fault(msg::unexpected_end_of_file);
  return compose(entry.bytes + at - 2, size, d.little_endian);
}

int value_size(uint16_t type) { return type == tiff_type_short ? 2 : type == tiff_type_long ? 4 : 8; }

bool fits_offset_or_count(const Directory& d, uint16_t type) {
  if (type == tiff_type_short || type == tiff_type_long) return true;
  return d.big_tiff && (type == tiff_type_long8 || type == tiff_type_ifd8);
}

// The entry count and the first entry of each tag. Entries follow one another, so those whose
// tag lies within the file are a prefix, counted without reading the rest; only their tags are
// read, and a whole entry where its tag comes first.
void read_entries(ByteStream& file, Directory& d) {
  const auto counted = static_cast<uint64_t>(d.big_tiff ? 8 : 2);
  if (d.offset > file.file_size || file.file_size - d.offset < counted) return;
  stream_seek(file, d.offset);
  d.entry_count = read_number(file, d, static_cast<int>(counted));
  d.count_read = true;
  const uint64_t first = d.offset + counted, room = file.file_size - first;
  d.tags_read = room < 2 ? 0 : std::min(d.entry_count, (room - 2) / entry_size(d) + 1);
  auto seen = std::make_unique<std::bitset<65536>>();
  for (uint64_t i = 0; i < d.tags_read; ++i) {
    DirectoryEntry entry;
    entry.position = first + i * entry_size(d);
    stream_seek(file, entry.position);
    entry.tag = static_cast<uint16_t>(read_number(file, d, 2));
    if ((*seen)[entry.tag]) continue;
    seen->set(entry.tag);
    const uint64_t in_file = std::min(entry_size(d), file.file_size - entry.position);
    entry.available = static_cast<uint8_t>(in_file);
    for (uint64_t b = 2; b < in_file; ++b) entry.bytes[b - 2] = take_byte(file);
    d.entries.push_back(entry);
  }
}

}  // namespace

uint16_t read_u16(ByteStream& file, const Directory& d) { return static_cast<uint16_t>(read_number(file, d, 2)); }
uint32_t read_u32(ByteStream& file, const Directory& d) { return static_cast<uint32_t>(read_number(file, d, 4)); }
uint64_t read_u64(ByteStream& file, const Directory& d) { return read_number(file, d, 8); }

void read_header_and_directory(ByteStream& file, Directory& d) {
  d = Directory{};
  d.file = &file;
  const int32_t first = stream_read_byte(file);
  if (first != 'I' && first != 'M') raise_fault(msg::bad_magic_number);
  d.little_endian = first == 'I';
  if (stream_read_byte(file) != first) raise_fault(msg::bad_magic_number);
  // A file that ends inside the magic number is not a TIFF file at all.
  if (file.file_size < 4) raise_fault(msg::bad_magic_number);
  const uint16_t version = read_u16(file, d);
  if (version == 42) {
    d.offset = read_u32(file, d);
  } else {
    if (version != 43) raise_fault(msg::bad_magic_number);
    if (read_u16(file, d) != 8 || read_u16(file, d) != 0) raise_fault(msg::bad_magic_number);
    d.big_tiff = true;
    d.offset = read_u64(file, d);
  }
  read_entries(file, d);
}

const DirectoryEntry* find_entry(const Directory& d, uint16_t tag) {
  if (!d.count_read) raise_fault(msg::unexpected_end_of_file);
  const auto found = std::find_if(d.entries.begin(), d.entries.end(), [tag](const auto& e) { return e.tag == tag; });
  if (found == d.entries.end()) {
    // Looking for it passes every entry, and some lie beyond the end of the file.
    if (d.tags_read < d.entry_count) raise_fault(msg::unexpected_end_of_file);
    return nullptr;
  }
  entry_type(d, *found);
  return &*found;
}

uint16_t entry_type(const Directory& d, const DirectoryEntry& entry) {
  return static_cast<uint16_t>(entry_number(d, entry, 2, 2));
}

uint16_t tag_type(const Directory& d, uint16_t tag) {
  const DirectoryEntry* entry = find_entry(d, tag);
  return entry ? entry_type(d, *entry) : tiff_type_absent;
}

uint64_t entry_count(const Directory& d, const DirectoryEntry& entry) {
  return entry_number(d, entry, 4, count_bytes(d));
}

uint64_t entry_offset(const Directory& d, const DirectoryEntry& entry) {
  return entry_number(d, entry, 4 + count_bytes(d), count_bytes(d));
}

uint64_t entry_value_position(const Directory& d, const DirectoryEntry& entry) {
  return entry.position + 4 + static_cast<uint64_t>(count_bytes(d));
}

uint64_t entry_value_bytes(const Directory& d) { return static_cast<uint64_t>(count_bytes(d)); }

uint16_t tag_short(const Directory& d, uint16_t tag, uint16_t default_value) {
  const DirectoryEntry* entry = find_entry(d, tag);
  if (!entry || entry_type(d, *entry) != tiff_type_short) return default_value;
  if (entry_count(d, *entry) != 1) return default_value;
  return static_cast<uint16_t>(entry_number(d, *entry, 4 + count_bytes(d), 2));
}

// Bio-Formats writes the sizes of BigTIFF files as LONG8: one such value that fits 32 bits is
// read as a LONG would be. A larger one, or a LONG8 in a classic file, is as unfit as any other
// type.
std::optional<uint32_t> tag_single_short_or_long(const Directory& d, uint16_t tag) {
  const DirectoryEntry* entry = find_entry(d, tag);
  if (!entry) return std::nullopt;
  const uint16_t type = entry_type(d, *entry);
  const bool long8 = d.big_tiff && type == tiff_type_long8;
  if (type != tiff_type_short && type != tiff_type_long && !long8) return std::nullopt;
  if (entry_count(d, *entry) != 1) return std::nullopt;
  const uint64_t value = entry_number(d, *entry, 4 + count_bytes(d), value_size(type));
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

uint32_t tag_short_or_long(const Directory& d, uint16_t tag, uint32_t default_value) {
  return tag_single_short_or_long(d, tag).value_or(default_value);
}

TagArrayResult tag_array(const Directory& d, uint16_t tag, uint64_t expected_count, uint64_t* values) {
  const DirectoryEntry* entry = find_entry(d, tag);
  if (!entry || !fits_offset_or_count(d, entry_type(d, *entry))) return TagArrayResult::absent_or_unfit;
  if (entry_count(d, *entry) != expected_count) return TagArrayResult::count_differs;
  const int size = value_size(entry_type(d, *entry));
  // Values that do not fit the entry lie at the offset it holds.
  const auto values_in_field = static_cast<uint64_t>(count_bytes(d) / size);
  if (expected_count <= values_in_field) {
    for (uint64_t i = 0; i < expected_count; ++i)
      values[i] = entry_number(d, *entry, 4 + count_bytes(d) + static_cast<int>(i) * size, size);
    return TagArrayResult::stored;
  }
  ByteStream& file = *d.file;
  stream_seek(file, entry_offset(d, *entry));
  for (uint64_t i = 0; i < expected_count; ++i) values[i] = read_number(file, d, size);
  return TagArrayResult::stored;
}
