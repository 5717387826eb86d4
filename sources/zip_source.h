#pragma once
// Deflate strips (Compression 8, and 32946, the old code): each strip's stored bytes hold one
// zlib stream (RFC 1950: a header, deflate blocks, the Adler-32 of the data), read strictly:
// the stream must end exactly where the strip's rows end, and its bytes exactly where the strip
// ends. Inflated incrementally into whatever the rows ask for, so a strip of the whole image
// costs no more memory than a band, and a small stream that would inflate to a huge amount
// costs no more than the rows it feeds.

#include <cstddef>
#include <cstdint>

#include "sources/source_stream.h"

// Makes the stream's inflater state; false when there is no memory for it.
bool zip_reserve_state(SourceStream& stream);
// Bytes of that state.
std::size_t zip_state_size();

struct ZipSource {
  static void start(SourceStream& stream, uint64_t offset, uint64_t byte_count);
  static int32_t next_byte(SourceStream& stream);
  static void finish(SourceStream& stream);
  // Exactly what count calls of next_byte deliver: the same bytes and the same faults.
  static void next_bytes(SourceStream& stream, uint8_t* out, std::size_t count);
  // Forgets the stored bytes handed to the inflater and not taken: they are the stream's next.
  static void let_go_of_input(SourceStream& stream);
};
