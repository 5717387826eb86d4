// The runs that row assembly takes from sources that offer them (runs decoded or copied in one
// call) give exactly what one next_byte call per byte gives: the same samples, the same fault,
// the same stored bytes taken. Checked against a wrapper that hides everything but the three
// operations, and for LZW against the tests' reference decoder.
#include <gtest/gtest.h>

#include "reader/row_assembly.h"
#include "sources/lzw_source.h"
#include "sources/packbits_source.h"
#include "sources/raw_source.h"
#include "sources/zip_source.h"
#include "tests/lzw_encoder.h"
#include "tests/lzw_reference.h"
#include "tests/read_knobs.h"
#include "tests/source_harness.h"
#include "tests/zlib_streams.h"

namespace {

struct Outcome {
  std::vector<uint16_t> samples;
  std::string fault;
  uint64_t bytes_left = 0;
  bool operator==(const Outcome&) const = default;
};

template <class Source>
Outcome assemble_file(const std::string& path, const RowLayout& layout, uint32_t byte_count) {
  SourceStream stream;
  stream_open(stream.bytes, path.c_str());
  std::vector<uint16_t> rows(size_t(layout.width) * size_t(layout.height), 0xAAAA);
  const uint64_t offsets[] = {0}, counts[] = {byte_count};
  Outcome outcome;
  try {
    assemble_rows<Source>(stream, layout, offsets, counts, 0, uint32_t(layout.height), rows.data());
  } catch (const SourceFault& fault) {
    outcome.fault = fault.message;
  }
  outcome.bytes_left = stream.strip_bytes_left;
  outcome.samples = rows;
  return outcome;
}

Bytes noise(size_t count, uint32_t seed) {
  Bytes bytes;
  for (size_t i = 0; i < count; ++i) bytes.push_back(uint8_t((seed = seed * 1103515245u + 12345u) >> 23));
  return bytes;
}

// PackBits with every kind of run, lengths drawn from the seed.
Bytes packbits_stream(size_t decoded, uint32_t seed) {
  Bytes out;
  size_t made = 0;
  while (made < decoded) {
    seed = seed * 1664525u + 1013904223u;
    const uint32_t kind = (seed >> 28) % 4, length = 1 + (seed >> 8) % 128;
    if (kind == 0) {
      out.push_back(0x80);
    } else if (kind == 1 && length >= 2) {
      out.push_back(uint8_t(257 - length));
      out.push_back(uint8_t(seed));
      made += length;
    } else {
      out.push_back(uint8_t(length - 1));
      Bytes literal = noise(length, seed);
      out.insert(out.end(), literal.begin(), literal.end());
      made += length;
    }
  }
  return out;
}

// The inflater reads ahead of what it delivers, so where a stream is damaged the stored bytes it
// took depend on the sizes of the requests; everything else must be the same.
template <class Source>
constexpr bool reads_ahead = std::is_same_v<Source, ZipSource>;

// The reference a source is checked against: its own next_byte, one call per byte; for LZW the
// tests' decoder, which links its entries by prefix.
template <class Source>
using Reference = std::conditional_t<std::is_same_v<Source, LzwSource>, LzwReference, OneByOne<Source>>;

template <class Source>
void expect_same(const TempDir& dir, const Bytes& stored, const RowLayout& layout, long byte_count = -1) {
  const std::string path = dir / "strip.bin";
  write_file(path, stored);
  const uint32_t count = byte_count < 0 ? uint32_t(stored.size()) : uint32_t(byte_count);
  const Outcome fast = assemble_file<Source>(path, layout, count);
  const Outcome slow = assemble_file<Reference<Source>>(path, layout, count);
  EXPECT_EQ(fast.fault, slow.fault);
  if (!reads_ahead<Source> || fast.fault.empty()) {
    EXPECT_EQ(fast.bytes_left, slow.bytes_left);
  }
  if (slow.fault.empty()) {
    EXPECT_EQ(first_difference(fast.samples, slow.samples), "");
  }
}

// Whole-byte rows, taken in runs straight into the row, and rows of other depths and of the
// other FillOrder, whose bytes are taken in runs of exactly the row's bytes.
std::vector<RowLayout> layouts() {
  std::vector<RowLayout> all;
  for (int32_t bits : {1, 4, 8, 12, 16})
    for (uint16_t fill_order : {uint16_t{1}, uint16_t{2}})
      for (bool little : {false, true})
        for (int32_t width : {1, 3, 700, 5000}) {
          if ((bits == 1 || bits == 4) && little) continue;  // byte order means nothing below 16 bits
          all.push_back({width, 7, bits, fill_order, little, 0, 7});
        }
  return all;
}

// The stored bytes the rows of a layout take.
size_t row_bytes_needed(const RowLayout& layout) {
  return size_t(layout.height) * ((size_t(layout.width) * size_t(layout.bits_per_sample) + 7) / 8);
}

}  // namespace

TEST(FastPaths, RawRunsEqualOneByOne) {
  TempDir dir;
  for (const RowLayout& layout : layouts()) {
    SCOPED_TRACE(std::to_string(layout.width) + " x " + std::to_string(layout.bits_per_sample));
    const size_t needed = row_bytes_needed(layout);
    const Bytes stored = noise(needed + 3, uint32_t(needed));
    for (long count : {long(needed), long(needed) - 1, long(needed) + 1})
      expect_same<RawSource>(dir, stored, layout, count);
    // A strip that runs past the end of the file.
    expect_same<RawSource>(dir, Bytes(stored.begin(), stored.begin() + long(needed / 2)), layout, long(needed));
  }
}

TEST(FastPaths, PackBitsRunsEqualOneByOne) {
  TempDir dir;
  for (const RowLayout& layout : layouts())
    for (uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(std::to_string(layout.width) + " x " + std::to_string(layout.bits_per_sample));
      const size_t needed = row_bytes_needed(layout);
      const Bytes stored = packbits_stream(needed + seed * 5, seed);
      expect_same<PackBitsSource>(dir, stored, layout);
      expect_same<PackBitsSource>(dir, Bytes(stored.begin(), stored.begin() + long(stored.size() / 2)), layout);
    }
}

// Both loops of common codes, the one for processors with BMI2 and the plain one, whichever
// this processor runs by itself.
TEST(FastPaths, LzwRunsEqualOneByOne) {
  TempDir dir;
  for (bool plain : {false, true})
    for (const RowLayout& layout : layouts())
      for (uint32_t seed : {1u, 2u}) {
        lzw_plain_loop_only = plain;
        SCOPED_TRACE(std::to_string(layout.width) + " x " + std::to_string(layout.bits_per_sample) +
                     (plain ? ", plain loop" : ""));
        const size_t needed = row_bytes_needed(layout);
        Bytes data = noise(needed, seed);
        // Runs of repeats make long strings and codes defined at their arrival.
        for (size_t i = 0; i + 40 < data.size(); i += 97)
          std::fill(data.begin() + long(i), data.begin() + long(i) + 40, data[i]);
        for (bool wide : {false, true}) {
          const Bytes stored = lzw_encode(data, {wide, false, 4096}).bytes;
          expect_same<LzwSource>(dir, stored, layout);
          expect_same<LzwSource>(dir, Bytes(stored.begin(), stored.begin() + long(stored.size() / 2)), layout);
          Bytes damaged = stored;
          damaged[damaged.size() / 3] ^= 0x5A;
          expect_same<LzwSource>(dir, damaged, layout);
        }
        // The decoded data followed by more: bytes left pending at the end.
        expect_same<LzwSource>(dir, lzw_encode(noise(needed + 9, seed)).bytes, layout);
        lzw_plain_loop_only = false;
      }
}

TEST(FastPaths, ZipRunsEqualOneByOne) {
  TempDir dir;
  for (const RowLayout& layout : layouts()) {
    SCOPED_TRACE(std::to_string(layout.width) + " x " + std::to_string(layout.bits_per_sample));
    const size_t needed = row_bytes_needed(layout);
    Bytes data = noise(needed, uint32_t(needed));
    for (size_t i = 0; i + 40 < data.size(); i += 97) std::fill(data.begin() + long(i), data.begin() + long(i) + 40, 7);
    for (DeflateBlocks blocks : {DeflateBlocks::stored, DeflateBlocks::dynamic}) {
      const Bytes stored = zlib_stream(data, blocks);
      expect_same<ZipSource>(dir, stored, layout);
      expect_same<ZipSource>(dir, Bytes(stored.begin(), stored.begin() + long(stored.size() / 2)), layout);
      Bytes damaged = stored;
      damaged[damaged.size() / 3] ^= 0x5A;
      expect_same<ZipSource>(dir, damaged, layout);
    }
    // The rows' data followed by more: bytes left over at the end.
    expect_same<ZipSource>(dir, zlib_stream(noise(needed + 9, 3), DeflateBlocks::dynamic), layout);
  }
}
