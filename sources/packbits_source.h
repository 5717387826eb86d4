#pragma once
// PackBits strips: a header byte announces h + 1 literal bytes (h 0 to 127), 257 - h copies of
// one byte (h 129 to 255), or nothing (h 128). Runs may continue from one row to the next but
// not beyond the strip.

#include <algorithm>
#include <cstring>

#include "sources/messages.h"
#include "sources/source_stream.h"

// The state (run_state, repeat_byte) is the stream's PackBitsState.
struct PackBitsSource {
  static uint8_t take_stored_byte(SourceStream& stream) {
    if (stream.strip_bytes_left == 0) raise_fault(msg::mpb_too_few_codes);
    --stream.strip_bytes_left;
    return take_file_byte(stream);
  }
  static void start(SourceStream& stream, uint64_t offset, uint64_t byte_count) {
    start_strip(stream, offset, byte_count);
    stream.packbits.run_state = 0;
  }
  static int32_t next_byte(SourceStream& stream) {
    PackBitsState& s = stream.packbits;
    if (s.run_state < 0) {
      ++s.run_state;
      return s.repeat_byte;
    }
    if (s.run_state > 0) {
      --s.run_state;
      return take_stored_byte(stream);
    }
    uint8_t header = take_stored_byte(stream);
    while (header == 128) header = take_stored_byte(stream);
    if (header > 128) {
      s.run_state = static_cast<int32_t>(header) - 256;
      s.repeat_byte = take_stored_byte(stream);
      return s.repeat_byte;
    }
    s.run_state = header;
    return take_stored_byte(stream);
  }
  static void finish(SourceStream& stream) {
    if (stream.packbits.run_state != 0 || stream.strip_bytes_left != 0) raise_fault(msg::mpb_too_many_codes);
  }
  // Exactly what count calls of next_byte deliver: runs are decoded straight from the stream's
  // buffer while a whole run (header, up to 128 literal bytes) is at hand there and in the strip;
  // near either end every byte goes through next_byte with its checks.
  static void next_bytes(SourceStream& source, uint8_t* out, std::size_t count) {
    PackBitsState& s = source.packbits;
    ByteStream& stream = source.bytes;
    std::size_t i = 0;
    while (i < count) {
      if (s.run_state < 0) {
        const std::size_t run = std::min(count - i, static_cast<std::size_t>(-s.run_state));
        std::memset(out + i, s.repeat_byte, run);
        s.run_state += static_cast<int32_t>(run);
        i += run;
        continue;
      }
      const std::size_t at_hand = std::min<std::size_t>(source.strip_bytes_left, stream_buffered(stream));
      if (s.run_state > 0 && at_hand > 0) {
        const std::size_t run = std::min({count - i, static_cast<std::size_t>(s.run_state), at_hand});
        std::memcpy(out + i, stream_take_buffered(stream, run), run);
        s.run_state -= static_cast<int32_t>(run);
        source.strip_bytes_left -= run;
        i += run;
        continue;
      }
      if (s.run_state > 0 || at_hand < longest_run + 1) {
        out[i++] = static_cast<uint8_t>(next_byte(source));
        continue;
      }
      // The loop may stop after taking only no-operation headers: then the bytes at hand are
      // counted again before a run is decoded from them.
      const uint8_t* const before = stream.next;
      i += decode_whole_runs(source, out + i, count - i);
      if (stream.next == before) i += decode_run_at_hand(source, out + i, count - i);
    }
  }

 private:
  static constexpr std::size_t longest_run = 128;

  // Whole runs, as long as the longest run would fit the room left and a header and the longest
  // run are at hand: the common case, in a loop that keeps its place in registers. Every run
  // is copied or filled as 128 bytes (a fixed size, stored inline); bytes past the run are
  // rewritten by the runs after it. Returns the bytes delivered.
  static std::size_t decode_whole_runs(SourceStream& source, uint8_t* out, std::size_t room) {
    ByteStream& stream = source.bytes;
    const uint8_t* next = stream.next;
    const uint8_t* const limit = next + std::min<std::size_t>(source.strip_bytes_left, stream_buffered(stream));
    uint8_t repeat_byte = source.packbits.repeat_byte;
    std::size_t i = 0;
    while (room - i >= longest_run && static_cast<std::size_t>(limit - next) > longest_run) {
      const uint8_t header = *next;
      if (header < 128) {
        std::memcpy(out + i, next + 1, longest_run);
        i += header + 1u;
        next += header + 2u;
      } else if (header > 128) {
        repeat_byte = next[1];
        std::memset(out + i, repeat_byte, longest_run);
        i += 257u - header;
        next += 2;
      } else {
        ++next;
      }
    }
    source.strip_bytes_left -= static_cast<uint64_t>(next - stream.next);
    stream.next = next;
    source.packbits.repeat_byte = repeat_byte;
    return i;
  }

  // Decodes the run whose header is next, all of it at hand, delivering at most room bytes and
  // leaving the rest of the run open as next_byte would; returns the bytes delivered.
  static std::size_t decode_run_at_hand(SourceStream& source, uint8_t* out, std::size_t room) {
    PackBitsState& s = source.packbits;
    const uint8_t* stored = stream_take_buffered(source.bytes, 1);
    const uint8_t header = stored[0];
    if (header == 128) {
      --source.strip_bytes_left;
      return 0;
    }
    if (header > 128) {
      const std::size_t run = 257u - header, delivered = std::min(run, room);
      s.repeat_byte = *stream_take_buffered(source.bytes, 1);
      source.strip_bytes_left -= 2;
      if (room >= longest_run)
        std::memset(out, s.repeat_byte, longest_run);  // a fixed size: stored inline
      else
        std::memset(out, s.repeat_byte, delivered);
      s.run_state = -static_cast<int32_t>(run - delivered);
      return delivered;
    }
    const std::size_t run = header + 1u, delivered = std::min(run, room);
    const uint8_t* literal = stream_take_buffered(source.bytes, delivered);
    source.strip_bytes_left -= 1 + delivered;
    if (room >= longest_run)
      std::memcpy(out, literal, longest_run);  // a fixed size: copied inline; bytes past the run are rewritten later
    else
      std::memcpy(out, literal, delivered);
    s.run_state = static_cast<int32_t>(run - delivered);
    return delivered;
  }
};
