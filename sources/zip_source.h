#pragma once
// Deflate strips (Compression 8, and 32946, the old code): each strip's stored bytes hold one
// zlib stream (RFC 1950: a header, deflate blocks, the Adler-32 of the data), read strictly:
// the stream must end exactly where the strip's rows end, and its bytes exactly where the strip
// ends.
//
// Two ways of inflating, one result. A strip whose rows take at most whole_strip_bound bytes,
// started with that size (start_sized), is inflated whole in one call (libdeflate, the fastest
// inflater measured on every kind of content) into a buffer the stream keeps, and its rows are
// handed out from there. Only a stream that ends exactly with the rows' bytes and the strip's
// stored bytes, its checksum right, is taken that way; anything else (a larger strip, a damaged
// or short or long stream, a strip past the end of the file) goes the careful way: inflated
// incrementally (ISA-L) into whatever the rows ask for, which names the first fault as rows
// meet it. So a strip of the whole image costs no more memory than a band, a small stream that
// would inflate to a huge amount costs no more than the rows it feeds, and only a damaged strip
// is inflated twice. The two differ in one thing only: libdeflate decodes the codes Deflate
// reserves (length symbols 286 and 287, distance symbols 30 and 31), ISA-L refuses them; no
// writer makes them.

#include <cstddef>
#include <cstdint>

#include "sources/source_stream.h"

// Rows of at most this many bytes in one strip or tile are inflated whole (measured: see
// docs/speed.md).
inline constexpr std::size_t whole_strip_bound = std::size_t{8} << 20;

// Makes the stream's incremental inflater state; false when there is no memory for it.
bool zip_reserve_state(SourceStream& stream);
// Bytes of that state; it is set aside with a tile left part-way.
std::size_t zip_state_size();

// True while the stream's current strip is handed out from a whole inflation.
bool zip_strip_inflated_whole(const SourceStream& stream);

struct ZipSource {
  // The careful way, for a strip whose rows' size the caller does not give.
  static void start(SourceStream& stream, uint64_t offset, uint64_t byte_count);
  // A strip whose rows take exactly decoded_bytes bytes: inflated whole when it can be.
  static void start_sized(SourceStream& stream, uint64_t offset, uint64_t byte_count, uint64_t decoded_bytes);
  static int32_t next_byte(SourceStream& stream);
  static void finish(SourceStream& stream);
  // Exactly what count calls of next_byte deliver: the same bytes and the same faults.
  static void next_bytes(SourceStream& stream, uint8_t* out, std::size_t count);
  // Forgets the stored bytes handed to the inflater and not taken: they are the stream's next.
  static void let_go_of_input(SourceStream& stream);
};
