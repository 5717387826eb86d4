#pragma once
// Writers' files patched without libtiff: a strip cut short, a Compression code changed, byte
// counts widened to LONG8.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "tests/support.h"

// A classic or BigTIFF file's first directory, read and patched byte by byte, so that a patch
// lands exactly where the test means it to and no library tidies the file on the way.
struct RawTiff {
  Bytes bytes;
  bool little = true, big = false;

  explicit RawTiff(Bytes file) : bytes(std::move(file)), little(bytes.at(0) == 'I'), big(get(2, 2) == 43) {}

  uint64_t get(size_t at, size_t size) const {
    uint64_t v = 0;
    for (size_t i = 0; i < size; ++i) v = (v << 8) | bytes.at(at + (little ? size - 1 - i : i));
    return v;
  }
  void put(size_t at, size_t size, uint64_t v) {
    for (size_t i = 0; i < size; ++i) bytes.at(at + i) = uint8_t(v >> (8 * (little ? i : size - 1 - i)));
  }
  // Offsets, counts and value fields are 4 bytes wide in classic files, 8 in BigTIFF.
  size_t word() const { return big ? 8 : 4; }
  size_t directory() const { return size_t(get(word(), word())); }
  size_t entries() const { return size_t(get(directory(), big ? 8 : 2)); }
  size_t entry_at(size_t i) const { return directory() + (big ? 8 : 2) + (big ? 20 : 12) * i; }
  size_t entry(uint16_t tag) const {
    for (size_t i = 0; i < entries(); ++i)
      if (get(entry_at(i), 2) == tag) return entry_at(i);
    return 0;
  }
  static size_t type_size(uint64_t type) {
    switch (type) {
      case 3:
      case 8:
        return 2;
      case 4:
      case 9:
      case 11:
      case 13:
        return 4;
      case 5:
      case 10:
      case 12:
      case 16:
      case 17:
      case 18:
        return 8;
      default:
        return 1;
    }
  }
  size_t type_size_at(size_t at) const { return type_size(get(at + 2, 2)); }
  size_t count_at(size_t at) const { return size_t(get(at + 4, word())); }
  size_t values_at(size_t at) const {
    const size_t field = at + 4 + word();
    return type_size_at(at) * count_at(at) <= word() ? field : size_t(get(field, word()));
  }
  std::vector<uint64_t> values(uint16_t tag) const {
    std::vector<uint64_t> out;
    const size_t at = entry(tag);
    for (size_t i = 0; at && i < count_at(at); ++i)
      out.push_back(get(values_at(at) + type_size_at(at) * i, type_size_at(at)));
    return out;
  }
  void set_value(uint16_t tag, size_t index, uint64_t v) {
    const size_t at = entry(tag);
    ASSERT_TRUE(at && index < count_at(at)) << "tag " << tag;
    put(values_at(at) + type_size_at(at) * index, type_size_at(at), v);
  }
  // The first byte after the directory and every value array it points to.
  size_t directory_end() const {
    size_t end = entry_at(entries()) + word();
    for (size_t i = 0; i < entries(); ++i) {
      const size_t at = entry_at(i);
      if (values_at(at) != at + 4 + word()) end = std::max(end, values_at(at) + type_size_at(at) * count_at(at));
    }
    return end;
  }
  // The entry for tag as LONG8, its values moved to the end of the file (or into the entry when
  // there is one).
  void widen(uint16_t tag) {
    const std::vector<uint64_t> old = values(tag);
    const size_t at = entry(tag);
    ASSERT_TRUE(big && at) << "tag " << tag;
    put(at + 2, 2, 16);
    if (old.size() == 1) {
      put(at + 12, 8, old[0]);
      return;
    }
    put(at + 12, 8, bytes.size());
    for (uint64_t v : old) {
      bytes.resize(bytes.size() + 8);
      put(bytes.size() - 8, 8, v);
    }
  }
};
