#pragma once
// What one decoding thread holds to read the strips of an image: its own byte stream of the file,
// the stored bytes left in the strip being read, and the state of the image's codec. Every strip
// source takes it as its first argument, so any thread can decode any strip with a stream of its
// own and nothing is shared.
//
// Faults of the reader and the sources are thrown as a SourceFault carrying one message of
// sources/messages.h; the caller decides what a fault means (the converter prints the line,
// removes its unfinished output and ends the run).

#include <cstdint>
#include <memory>
#include <utility>

#include "sources/byte_stream.h"
#include "sources/messages.h"

struct SourceFault {
  const char* message;  // one of the messages of sources/messages.h
};

[[noreturn]] inline void raise_fault(const char* message) { throw SourceFault{message}; }

struct LzwState;
struct ZipState;
struct WholeStrip;
// Release the codec states, defined beside them, so that this header needs neither.
struct LzwStateRelease {
  void operator()(LzwState* state) const;
};
struct ZipStateRelease {
  void operator()(ZipState* state) const;
};
struct WholeStripRelease {
  void operator()(WholeStrip* strip) const;
};

struct PackBitsState {
  int32_t run_state = 0;    // 0: the next request reads a header; n > 0: n literal bytes to take;
                            // n < 0: -n more copies of repeat_byte; -127 to 128
  uint8_t repeat_byte = 0;  // the byte of the current repeat run
};

struct SourceStream {
  ByteStream bytes;               // the source file, read through a span or buffer of its own
  uint64_t strip_bytes_left = 0;  // stored bytes of the current strip or tile not yet taken
  // The codec's state, made for the image's codec only (reserve_codec_state).
  std::unique_ptr<LzwState, LzwStateRelease> lzw;  // about 50 KiB, and a history of up to 7 MiB
  std::unique_ptr<ZipState, ZipStateRelease> zip;  // the inflater, about 80 KiB
  PackBitsState packbits;
  // A Deflate strip inflated whole and its buffers, kept for the stream's strips; it stays with
  // the stream when a tile is set aside (a tile left part-way is never inflated whole).
  std::unique_ptr<WholeStrip, WholeStripRelease> whole;
};

// A stored byte of the file at the stream's position; the end of the file is a fault, so a
// truncated file never converts to a silently damaged image.
inline uint8_t take_file_byte(SourceStream& s) {
  const int32_t byte = stream_read_byte(s.bytes);
  if (byte < 0) raise_fault(msg::unexpected_end_of_file);
  return static_cast<uint8_t>(byte);
}

// Positions the stream at a strip of byte_count stored bytes.
inline void start_strip(SourceStream& s, uint64_t offset, uint64_t byte_count) {
  stream_seek(s.bytes, offset);
  s.strip_bytes_left = byte_count;
}

// A tile left part-way while the band moves on to the tiles beside it: where its stream stood,
// its stored bytes left and its codec's state, to be taken up again for the band below.
struct TileInProgress {
  uint64_t position = 0;
  uint64_t strip_bytes_left = 0;
  std::unique_ptr<LzwState, LzwStateRelease> lzw;
  std::unique_ptr<ZipState, ZipStateRelease> zip;
  PackBitsState packbits;
};

// Exchanges the codec's state between the stream and a tile: taken up, the tile's state works in
// the stream; set aside, it goes back to the tile and the stream has its own again.
inline void exchange_codec_state(SourceStream& s, TileInProgress& tile) {
  std::swap(s.lzw, tile.lzw);
  std::swap(s.zip, tile.zip);
  std::swap(s.packbits, tile.packbits);
}

inline void take_up_tile(SourceStream& s, TileInProgress& tile) {
  exchange_codec_state(s, tile);
  stream_seek(s.bytes, tile.position);
  s.strip_bytes_left = tile.strip_bytes_left;
}

inline void set_aside_tile(SourceStream& s, TileInProgress& tile) {
  tile.position = stream_position(s.bytes);
  tile.strip_bytes_left = s.strip_bytes_left;
  exchange_codec_state(s, tile);
}
