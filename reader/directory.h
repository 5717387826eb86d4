#pragma once
// The header and the first image file directory, classic or BigTIFF, read once into a table;
// the attribute checks look their fields up there. Lookups raise exactly the faults that walking
// the stored directory would meet: "unexpected end of file." where an entry or a value needed
// lies beyond the end of the file, nothing for an entry that is merely absent.

#include <cstdint>
#include <optional>
#include <vector>

#include "sources/byte_stream.h"

inline constexpr uint16_t tiff_type_absent = 0;
inline constexpr uint16_t tiff_type_ascii = 2;
inline constexpr uint16_t tiff_type_short = 3;
inline constexpr uint16_t tiff_type_long = 4;
inline constexpr uint16_t tiff_type_long8 = 16;  // BigTIFF only
inline constexpr uint16_t tiff_type_ifd8 = 18;   // BigTIFF only

// One entry as stored: tag (2 bytes), type (2), count (4, or 8 in BigTIFF), then the value
// itself when it fits, else the offset of the values (4 or 8 bytes).
struct DirectoryEntry {
  uint16_t tag = 0;
  uint64_t position = 0;   // file position of the entry
  uint8_t bytes[20] = {};  // the entry after its tag, as far as the file holds it
  uint8_t available = 0;   // bytes of the entry within the file, tag included (2 to 12 or 20)
};

struct Directory {
  ByteStream* file = nullptr;  // the source file, for values stored beyond the entries
  bool little_endian = false;
  bool big_tiff = false;                // 8-byte offsets and counts, 20-byte entries
  uint64_t offset = 0;                  // of the first directory
  bool count_read = false;              // its entry count lies within the file
  uint64_t entry_count = 0;             // as stored
  uint64_t tags_read = 0;               // entries whose tag lies within the file: a prefix of them
  std::vector<DirectoryEntry> entries;  // the first entry of each tag, in stored order
};

// Reads the header (the byte order, 42 or 43 with 8 and 0, the directory offset) and the
// directory's entries. Faults: "bad magic number.", "unexpected end of file." for a header cut
// short; the directory's own faults wait for the lookup that meets them.
void read_header_and_directory(ByteStream& file, Directory& directory);

// Numbers in the file's byte order at the stream's position; the end of the file is a fault.
uint16_t read_u16(ByteStream& file, const Directory& directory);
uint32_t read_u32(ByteStream& file, const Directory& directory);
uint64_t read_u64(ByteStream& file, const Directory& directory);

// The first entry of tag, or null when there is none; its type is readable.
const DirectoryEntry* find_entry(const Directory& directory, uint16_t tag);
// Field type of the first entry with tag, or 0 when there is none.
uint16_t tag_type(const Directory& directory, uint16_t tag);
// An entry's type, count (4 bytes, 8 in BigTIFF) and the value field read as an offset (the
// same widths).
uint16_t entry_type(const Directory& directory, const DirectoryEntry& entry);
uint64_t entry_count(const Directory& directory, const DirectoryEntry& entry);
uint64_t entry_offset(const Directory& directory, const DirectoryEntry& entry);
// File position of the value field, and its size: 4, or 8 in BigTIFF.
uint64_t entry_value_position(const Directory& directory, const DirectoryEntry& entry);
uint64_t entry_value_bytes(const Directory& directory);

// The value of a single SHORT, else default_value.
uint16_t tag_short(const Directory& directory, uint16_t tag, uint16_t default_value);

// The value of a single SHORT (widened with zeros) or a single LONG, if the field is one; in
// BigTIFF also a single LONG8 of at most 2^32 - 1.
std::optional<uint32_t> tag_single_short_or_long(const Directory& directory, uint16_t tag);

// The same, else default_value.
uint32_t tag_short_or_long(const Directory& directory, uint16_t tag, uint32_t default_value);

enum class TagArrayResult { stored = 0, absent_or_unfit = 1, count_differs = 2 };

// Reads an array of exactly expected_count offsets or byte counts into values: SHORT or LONG,
// and in BigTIFF also LONG8 or IFD8.
TagArrayResult tag_array(const Directory& directory, uint16_t tag, uint64_t expected_count, uint64_t* values);
