#pragma once
// Drives a strip source over stored bytes the way row assembly does, recording what it
// delivered, the fault it raised, and how many stored bytes it took.

#include <algorithm>
#include <string>

#include "sources/source_stream.h"
#include "sources/strip_source.h"
#include "tests/support.h"

// A source with its runs hidden: every byte through next_byte, the reference that every way of
// taking runs must equal.
template <class Source>
struct OneByOne {
  static void start(SourceStream& s, uint64_t offset, uint64_t count) { Source::start(s, offset, count); }
  static int32_t next_byte(SourceStream& s) { return Source::next_byte(s); }
  static void finish(SourceStream& s) { Source::finish(s); }
};

struct SourceRun {
  Bytes delivered;
  std::string fault;      // empty when start, every request and finish passed
  std::string raised_in;  // "start", "next_byte" or "finish"
  uint64_t taken = 0;     // stored bytes taken from the strip
};

// How a run starts its strip: without its size, or told that its rows take the requests' bytes
// (as row assembly tells it).
enum class Start { plain, sized };

// Opens a file holding stored, then runs start(0, byte_count), requests next_byte calls and
// finish. byte_count defaults to the stored size.
// With chunk above 0 the requests go through next_bytes in runs of chunk bytes.
template <class Source>
SourceRun run_source(const TempDir& dir, const Bytes& stored, int requests, long byte_count = -1, int chunk = 0,
                     Start how = Start::plain) {
  const std::string path = dir / "strip.bin";
  write_file(path, stored);
  SourceStream stream;
  stream_open(stream.bytes, path.c_str());
  const uint32_t count = byte_count < 0 ? uint32_t(stored.size()) : uint32_t(byte_count);
  SourceRun run;
  try {
    run.raised_in = "start";
    if (how == Start::sized)
      start_sized<Source>(stream, 0, count, uint64_t(requests));
    else
      Source::start(stream, 0, count);
    run.raised_in = "next_byte";
    if constexpr (requires(uint8_t * out) { Source::next_bytes(stream, out, std::size_t{1}); }) {
      for (int done = 0; chunk > 0 && done < requests; done += chunk) {
        Bytes part(size_t(std::min(chunk, requests - done)));
        Source::next_bytes(stream, part.data(), part.size());
        run.delivered.insert(run.delivered.end(), part.begin(), part.end());
      }
    }
    if (chunk == 0)
      for (int i = 0; i < requests; ++i) run.delivered.push_back(uint8_t(Source::next_byte(stream)));
    run.raised_in = "finish";
    Source::finish(stream);
    run.raised_in.clear();
  } catch (const SourceFault& fault) {
    run.fault = fault.message;
  }
  run.taken = count - stream.strip_bytes_left;
  return run;
}
