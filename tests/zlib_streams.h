#pragma once
// zlib streams made with zlib itself for the Deflate tests: each block kind on demand, a
// preset dictionary, and the stream's parts at known places.

#include <zlib.h>

#include <stdexcept>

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
