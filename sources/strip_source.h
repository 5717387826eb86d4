#pragma once
// The contract of every strip source. A source is a type whose static operations deliver the
// decoded bytes of one strip at a time through the stream that reads it:
//   start(stream, offset, byte_count)  position the stream, set strip_bytes_left, reset the state;
//   next_byte(stream)                  the next decoded byte, 0 to 255 (-1 only from test sources);
//   finish(stream)                     check that the stored data was used up exactly.
// The source is chosen once per image; row assembly is instantiated for it, so the per-byte
// call inlines.

#include <concepts>
#include <cstddef>
#include <cstdint>

#include "sources/source_stream.h"

template <class Source>
concept StripSource = requires(SourceStream& stream, uint64_t offset, uint64_t byte_count) {
  { Source::start(stream, offset, byte_count) } -> std::same_as<void>;
  { Source::next_byte(stream) } -> std::same_as<int32_t>;
  { Source::finish(stream) } -> std::same_as<void>;
};

// A source may also deliver a run of decoded bytes in one call: next_bytes(stream, out, n) is
// exactly n calls of next_byte, with the same stored bytes taken and the same faults.
template <class Source>
concept BulkStripSource = StripSource<Source> && requires(SourceStream& stream, uint8_t* out, std::size_t count) {
  { Source::next_bytes(stream, out, count) } -> std::same_as<void>;
};

// A source may decode a strip faster when told how many bytes its rows take in all; rows then ask
// exactly that many (fewer or more is the fault the strip's stream makes of it).
template <StripSource Source>
void start_sized(SourceStream& stream, uint64_t offset, uint64_t byte_count, uint64_t decoded_bytes) {
  if constexpr (requires { Source::start_sized(stream, offset, byte_count, decoded_bytes); })
    Source::start_sized(stream, offset, byte_count, decoded_bytes);
  else
    Source::start(stream, offset, byte_count);
}

// A source that holds stored bytes handed over but not yet taken (the inflater) lets go of them
// before its strip is set aside, so that the stream's position is where the strip goes on.
template <class Source>
void let_go_of_input(SourceStream& stream) {
  if constexpr (requires { Source::let_go_of_input(stream); }) Source::let_go_of_input(stream);
}
