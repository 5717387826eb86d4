#pragma once
// One open source file read through a buffer or a mapped span of its own: no stdio lock per
// byte, 64-bit positions. Files larger than the buffer are read through a mapped span of 4 MiB
// (1 MiB for a worker), which spares copying every byte; smaller ones through a buffer filled by
// pread. A seek inside the span costs nothing.
//
// A mapped file that another program shortens raises SIGBUS where its bytes are gone. The one
// signal handler (catch_vanished_sources) covers the rest of that span with zero pages and marks
// the stream vanished; reading goes on over the zeros, and the reader reports "unexpected end of
// file." at its next check (stream_vanished). Nothing jumps over a decoder's frames.

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>

struct ByteStream {
  int fd = -1;                        // open descriptor, -1 when closed
  std::unique_ptr<uint8_t[]> buffer;  // stream_buffer_size bytes, made at the first open
  uint8_t* map = nullptr;             // the mapped span, or null
  std::size_t map_length = 0;         // its length in bytes
  int map_slot = -1;                  // its entry among the mapped spans the signal handler knows
  bool mapped = false;                // the file is read through mapped spans
  const uint8_t* base = nullptr;      // the byte at buffer_position (in buffer or map)
  const uint8_t* next = nullptr;      // next unread byte
  const uint8_t* end = nullptr;       // one past the last valid byte
  uint64_t buffer_position = 0;       // file position of base
  uint64_t file_size = 0;             // size in bytes when the file was opened
  std::size_t map_size = 0;           // bytes of a mapped span; 0: the default, 4 MiB
  std::atomic<bool> vanished{false};  // set by the signal handler: mapped bytes are gone

  ByteStream() = default;
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;
  ~ByteStream();
};

inline constexpr std::size_t stream_buffer_size = 1 << 16;
inline constexpr std::size_t direct_read_bytes = 1 << 14;  // blocks read past the buffer

// Installs the SIGBUS handler once. A SIGBUS that is not a mapped source's vanished bytes (one
// sent by another process, say) goes to `otherwise`, which must be async-signal-safe, or when
// null takes the default action. Called by the driver first; stream_open calls it without one.
void catch_vanished_sources(void (*otherwise)(int signal_number) = nullptr);

// Opens path for reading; false when it cannot be opened or is a directory.
bool stream_open(ByteStream& stream, const char* path);
// Opens the file that `from` has open (the same open file, not the same name, which may be
// another file by now), read with spans of map_size bytes; false when it cannot be.
bool stream_open_again(ByteStream& stream, const ByteStream& from, std::size_t map_size);
void stream_close(ByteStream& stream);
// True once mapped bytes of the file have vanished under the stream (the file was shortened).
inline bool stream_vanished(const ByteStream& stream) { return stream.vanished.load(std::memory_order_relaxed); }

// Positions the stream at an absolute file position; a position beyond the end is allowed
// and makes the next read report the end of the file.
void stream_seek(ByteStream& stream, uint64_t position);
uint64_t stream_position(const ByteStream& stream);
// The count bytes of the file from position on, in place: in the stream's buffer or span. A
// mapped stream maps its span again at position, longer than usual when they need it; a buffer
// is refilled there when it can hold them. Null when it cannot, or the file (as opened) ends
// before them. The stream then stands after them.
const uint8_t* stream_in_place(ByteStream& stream, uint64_t position, std::size_t count);
// Copies up to count bytes; returns how many there were before the end of the file.
std::size_t stream_read_block(ByteStream& stream, uint8_t* destination, std::size_t count);
// Slow path of stream_read_byte: refills the buffer; -1 at the end of the file or on error.
int32_t stream_refill_and_read(ByteStream& stream);

// One byte 0 to 255, or -1 at the end of the file.
inline int32_t stream_read_byte(ByteStream& stream) {
  if (stream.next != stream.end) return *stream.next++;
  return stream_refill_and_read(stream);
}

// Bytes already in the buffer or span, and taking count of them (at most that many) at once.
inline std::size_t stream_buffered(const ByteStream& stream) {
  return static_cast<std::size_t>(stream.end - stream.next);
}
inline const uint8_t* stream_take_buffered(ByteStream& stream, std::size_t count) {
  const uint8_t* bytes = stream.next;
  stream.next += count;
  return bytes;
}
