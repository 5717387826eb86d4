#pragma once
// Byte-order reads and the queries of the first image file directory, classic or BigTIFF. Every
// query walks the directory afresh from its offset; none keeps state or reports a fault of its
// own, but a read beyond the end of the file ends the run ("unexpected end of file.").

#include <cstdint>
#include <optional>

inline constexpr uint16_t tiff_type_absent = 0;
inline constexpr uint16_t tiff_type_ascii = 2;
inline constexpr uint16_t tiff_type_short = 3;
inline constexpr uint16_t tiff_type_long = 4;
inline constexpr uint16_t tiff_type_long8 = 16;  // BigTIFF only
inline constexpr uint16_t tiff_type_ifd8 = 18;   // BigTIFF only

// Installs read_u16, read_u32 and read_u64 of the source file for the given byte order.
void install_byte_order(bool little_endian);

// Field type of the first entry with tag, or 0 when there is none; after a non-zero result
// the stream stands at that entry's count.
uint16_t find_tag(uint64_t directory_offset, uint16_t tag);

// With the stream at an entry's count: the count (4 bytes, 8 in BigTIFF), and then the value
// field read as the offset of the values (the same widths).
uint64_t read_entry_count();
uint64_t read_entry_offset();
// Bytes of values that lie in an entry itself: 4, or 8 in BigTIFF.
uint64_t entry_value_bytes();

// The value of a single SHORT, else default_value.
uint16_t tag_short(uint64_t directory_offset, uint16_t tag, uint16_t default_value);

// The value of a single SHORT (widened with zeros) or a single LONG, if the field is one; in
// BigTIFF also a single LONG8 of at most 2^32 - 1.
std::optional<uint32_t> tag_single_short_or_long(uint64_t directory_offset, uint16_t tag);

// The same, else default_value.
uint32_t tag_short_or_long(uint64_t directory_offset, uint16_t tag, uint32_t default_value);

enum class TagArrayResult { stored = 0, absent_or_unfit = 1, count_differs = 2 };

// Reads an array of exactly expected_count offsets or byte counts into values: SHORT or LONG,
// and in BigTIFF also LONG8 or IFD8.
TagArrayResult tag_array(uint64_t directory_offset, uint16_t tag, uint64_t expected_count, uint64_t* values);
