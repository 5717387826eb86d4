#pragma once
// LZW strips as TIFF 6.0 defines them: 9- to 12-bit codes, high bit first, a leading Clear,
// early change of the width, and an EndOfInformation code right after the last data code.
//
// The strings decoded since the last Clear are kept in order in `history`, and a table entry is
// the place and length of its string there, so a code is one forward copy (a single 16-byte
// block for strings of up to 16 bytes). The tests check it against a decoder of their own that
// links entries by their prefix code (tests/lzw_reference.h).

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "sources/source_stream.h"

inline constexpr int32_t lzw_clear_code = 256;
inline constexpr int32_t lzw_end_code = 257;
inline constexpr int32_t lzw_first_entry = 258;
inline constexpr int32_t lzw_table_size = 4096;

// The history holds the 256 single bytes first (code c's string is at c), then what was decoded
// since the last Clear. That is bounded by the table: after a Clear come one single byte and at
// most one code per entry 258 to 4095, the code read while entry n is next being at most n - 256
// bytes long; 1 + 2 + ... + 3839 = 7,370,880 bytes in all (7.03 MiB with the rest), whatever the
// image. Its pages are taken only as strings reach them, and a strip never fills more than it
// decodes. Copies write up to 15 bytes past a string's end.
inline constexpr std::size_t lzw_history_start = 256;
inline constexpr std::size_t lzw_longest_since_clear = 3839 * 3840 / 2;
inline constexpr std::size_t lzw_copy_block = 16;
inline constexpr std::size_t lzw_history_size = lzw_history_start + lzw_longest_since_clear + lzw_copy_block;

struct LzwState {
  // The bit reader. Stored bytes enter at the top of `bits`, high bit first; the bits below the
  // bit_count unconsumed ones are zero. Between calls bit_count is below 8, except right after
  // start, when the strip's leading Clear (9 bits or more) is buffered but still unread.
  uint64_t bits = 0;
  int32_t bit_count = 0;                // unconsumed bits at the top of `bits`, 0 to 64
  int32_t next_code = lzw_first_entry;  // code of the next table entry, 258 to 4096 (full)

  // Each code's string as a place in history (low 32 bits, 0 to lzw_history_size) and a length
  // (high 32 bits, 1 to 3840; 0 for Clear and EndOfInformation, which have none). Decoded bytes
  // between `delivered` and `end` are still to be delivered.
  std::unique_ptr<uint8_t[]> history;      // lzw_history_size bytes; pages used only as reached
  uint64_t strings[lzw_table_size];        // code c: place and length of its string
  uint64_t previous = 0;                   // place and length of the string decoded last
  uint32_t delivered = lzw_history_start;  // history bytes before this one were delivered
  uint32_t end = lzw_history_start;        // one past the last decoded byte
};

// Makes the stream's LZW state and history (its pages are taken only as strings reach them);
// false when there is no memory for it.
bool lzw_reserve_state(SourceStream& stream);

struct LzwSource {
  static void start(SourceStream& stream, uint64_t offset, uint64_t byte_count);
  static void finish(SourceStream& stream);
  // Exactly what count one-byte requests deliver; the common codes are decoded in a loop that
  // keeps the state in registers, every rare case one code at a time with every check.
  static void next_bytes(SourceStream& stream, uint8_t* out, std::size_t count);
  static int32_t next_byte(SourceStream& stream) {
    uint8_t byte = 0;
    next_bytes(stream, &byte, 1);
    return byte;
  }
};

// The width of the next code while `next_code` is the next entry: 9 bits up to entry 510,
// one more from each of 511, 1023 and 2047 on (the early change).
inline int32_t lzw_code_width(int32_t next_code) {
  return std::clamp(static_cast<int32_t>(std::bit_width(static_cast<uint32_t>(next_code) + 1)), 9, 12);
}

// The next entry from which the width above changes (511, 1023, 2047), or 4096 from 2047 on.
inline int32_t lzw_width_step(int32_t next_code) {
  const int32_t width = lzw_code_width(next_code);
  return width < 12 ? (1 << width) - 1 : lzw_table_size;
}
