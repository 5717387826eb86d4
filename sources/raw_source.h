#pragma once
// Uncompressed strips: the stored bytes pass through unchanged.

#include <algorithm>

#include "sources/messages.h"
#include "sources/source_stream.h"

struct RawSource {
  static void start(SourceStream& s, uint64_t offset, uint64_t byte_count) { start_strip(s, offset, byte_count); }
  static int32_t next_byte(SourceStream& s) {
    if (s.strip_bytes_left == 0) raise_fault(msg::raw_too_few_codes);
    --s.strip_bytes_left;
    return take_file_byte(s);
  }
  static void finish(SourceStream& s) {
    if (s.strip_bytes_left != 0) raise_fault(msg::raw_too_many_codes);
  }
  // Exactly what count calls of next_byte deliver, read in one block: the same bytes, the same
  // fault at the same byte, the same count of stored bytes taken.
  static void next_bytes(SourceStream& s, uint8_t* out, std::size_t count) {
    const std::size_t within = std::min<std::size_t>(count, s.strip_bytes_left);
    const std::size_t got = stream_read_block(s.bytes, out, within);
    s.strip_bytes_left -= got;
    if (got < within) {
      --s.strip_bytes_left;
      raise_fault(msg::unexpected_end_of_file);
    }
    if (within < count) raise_fault(msg::raw_too_few_codes);
  }
};
