#pragma once
// zlib streams for the Deflate tests: made with zlib itself, each block kind on demand and a
// preset dictionary; and made here, where the test must choose every block edge and every match,
// true or not.

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <vector>

#include "tests/support.h"

enum class DeflateBlocks { stored, fixed, dynamic };

// One zlib stream of data, its blocks of the kind asked for; with a dictionary the stream
// announces it (FDICT) and may refer to it.
inline Bytes zlib_stream(const Bytes& data, DeflateBlocks blocks, const Bytes& dictionary = {}) {
  z_stream z{};
  const int level = blocks == DeflateBlocks::stored ? 0 : 9;
  const int strategy = blocks == DeflateBlocks::fixed ? Z_FIXED : Z_DEFAULT_STRATEGY;
  if (deflateInit2(&z, level, Z_DEFLATED, 15, 9, strategy) != Z_OK) throw std::runtime_error("deflateInit2");
  if (!dictionary.empty()) deflateSetDictionary(&z, dictionary.data(), uInt(dictionary.size()));
  Bytes out(deflateBound(&z, uLong(data.size())) + 16);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = uInt(data.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The same stream without its dictionary's announcement: a valid header (78 9C) before deflate
// data that refers back into a dictionary the reader never gets.
inline Bytes without_dictionary_header(const Bytes& with_dictionary) {
  Bytes out = {0x78, 0x9C};
  out.insert(out.end(), with_dictionary.begin() + 6, with_dictionary.end());
  return out;
}

// The trailer of a stream made here: the Adler-32 of the data, high byte first.
inline void put_adler(Bytes& stream, const Bytes& data) {
  const uLong adler = adler32(adler32(0, nullptr, 0), data.data(), uInt(data.size()));
  for (int shift : {24, 16, 8, 0}) stream.push_back(uint8_t(adler >> shift));
}

// Stored blocks of at most block bytes; data that ends on a block edge gets an empty final block.
inline Bytes stored_stream(const Bytes& data, size_t block) {
  Bytes out = {0x78, 0x01};
  for (size_t at = 0;;) {
    const size_t n = std::min(block, data.size() - at);
    const bool final = n < block || data.empty();
    const uint16_t len = uint16_t(n), nlen = uint16_t(~len);
    out.insert(out.end(), {uint8_t(final ? 1 : 0), uint8_t(len), uint8_t(len >> 8), uint8_t(nlen), uint8_t(nlen >> 8)});
    out.insert(out.end(), data.begin() + long(at), data.begin() + long(at + n));
    at += n;
    if (final) break;
  }
  put_adler(out, data);
  return out;
}

// Bits into bytes as Deflate packs them, and the symbols of its fixed Huffman code.
struct DeflateBitWriter {
  Bytes out;
  uint32_t acc = 0;
  int count = 0;
  void bits(uint32_t v, int n) {  // low bit first
    for (int i = 0; i < n; ++i) {
      acc |= ((v >> i) & 1u) << count;
      if (++count == 8) {
        out.push_back(uint8_t(acc));
        acc = 0;
        count = 0;
      }
    }
  }
  void code(uint32_t c, int n) {  // Huffman codes go high bit first
    for (int i = n - 1; i >= 0; --i) bits((c >> i) & 1u, 1);
  }
  void symbol(uint32_t s) {
    if (s < 144)
      code(0x30 + s, 8);
    else if (s < 256)
      code(0x190 + s - 144, 9);
    else if (s < 280)
      code(s - 256, 7);
    else
      code(0xC0 + s - 280, 8);
  }
};

// A match of 3 to 10 bytes (no extra length bits) from 1 to 32768 bytes back.
struct DeflateMatch {
  size_t at;  // where in the data the match stands
  uint32_t length, distance;
};

// One fixed-Huffman block: the data as literals, except where a match stands (and the bytes it
// covers). Matches need not be true: a damaged stream is one of them reaching too far back.
inline Bytes fixed_stream(const Bytes& data, const std::vector<DeflateMatch>& matches) {
  DeflateBitWriter w;
  w.out = {0x78, 0x01};
  w.bits(1, 1);
  w.bits(1, 2);
  for (size_t at = 0; at < data.size();) {
    const auto m = std::find_if(matches.begin(), matches.end(), [&](const DeflateMatch& x) { return x.at == at; });
    if (m == matches.end()) {
      w.symbol(data[at++]);
      continue;
    }
    w.symbol(257 + m->length - 3);
    const uint32_t d = m->distance - 1;
    if (d < 4) {
      w.code(d, 5);
    } else {  // each pair of codes above 3 takes one extra bit more than the pair before
      const int extra = int(std::bit_width(d)) - 2;
      w.code(2 * uint32_t(extra) + 2 + ((d >> extra) & 1u), 5);
      w.bits(d & ((1u << extra) - 1), extra);
    }
    at += m->length;
  }
  w.symbol(256);
  if (w.count) w.bits(0, 8 - w.count);
  put_adler(w.out, data);
  return w.out;
}

// Greedy matches of 3 to 10 bytes from up to 64 bytes back, the longest and of those the
// farthest, so that matches reaching back to the data's first byte are taken where they can be.
inline std::vector<DeflateMatch> true_matches(const Bytes& data) {
  std::vector<DeflateMatch> matches;
  for (size_t at = 0; at < data.size();) {
    DeflateMatch best{at, 0, 0};
    for (uint32_t d = 1; d <= 64 && d <= at; ++d) {
      uint32_t n = 0;
      while (n < 10 && at + n < data.size() && data[at + n] == data[at + n - d]) ++n;
      if (n >= best.length) best = {at, n, d};
    }
    if (best.length >= 3) {
      matches.push_back(best);
      at += best.length;
    } else {
      ++at;
    }
  }
  return matches;
}
