#pragma once
// PackBits made by the tests themselves: runs of literal bytes only. Valid, if not small, and with
// no repeat runs a decoder cannot take one kind of run for the other.

#include <algorithm>
#include <cstddef>
#include <limits>

#include "tests/support.h"

// Runs of at most 128 literal bytes; none crosses a multiple of row_bytes, for readers (libtiff)
// that unpack each row by itself. The default lets runs cross rows.
inline Bytes packbits_literals(const Bytes& data, size_t row_bytes = std::numeric_limits<size_t>::max()) {
  Bytes out;
  for (size_t row = 0; row < data.size(); row += row_bytes) {
    const size_t row_end = row + std::min(row_bytes, data.size() - row);
    for (size_t at = row; at < row_end; at += 128) {
      const size_t n = std::min(size_t{128}, row_end - at);
      out.push_back(uint8_t(n - 1));
      out.insert(out.end(), data.begin() + long(at), data.begin() + long(at + n));
    }
  }
  return out;
}
