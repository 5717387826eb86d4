#pragma once
// A small, slow reader of zlib streams (RFC 1950 and 1951) for the tests and the fuzzer: whether
// a stream is sound, what it inflates to, how many stored bytes it takes, and whether it uses a
// code the format reserves: literal/length symbols 286 and 287 and distance symbols 30 and 31,
// which the fixed code and oversized dynamic headers give lengths to. libdeflate decodes those
// codes (286 and 287 as matches of 258 bytes); the incremental inflater refuses them, as zlib
// does. Everything else is checked as zlib checks it: header, block types, stored lengths,
// complete codes (an incomplete one only of a single code of one bit), an end-of-block code in
// every dynamic block, distances within the data, the Adler-32.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

struct ZlibReading {
  bool sound = false;            // a whole stream and its checksum; bytes after it are not read
  bool reserved_codes = false;   // it needed a reserved code (or a header giving one a length)
  std::size_t stored_bytes = 0;  // bytes of the stream, its checksum included, when sound
  std::vector<uint8_t> data;
};

namespace deflate_reference_detail {

struct Unsound {};

struct BitReader {
  const uint8_t* bytes;
  std::size_t count;
  std::size_t at = 0;  // the next byte
  uint32_t bits = 0;   // bits taken from bytes and not used, lowest first
  int held = 0;

  uint32_t take(int n) {
    while (held < n) {
      if (at == count) throw Unsound{};
      bits |= uint32_t{bytes[at++]} << held;
      held += 8;
    }
    const uint32_t value = bits & ((uint32_t{1} << n) - 1);
    bits >>= n;
    held -= n;
    return value;
  }
  void to_byte_boundary() {
    bits >>= held % 8;
    held -= held % 8;
  }
};

// A canonical code as counts per length and symbols in code order; decoded a bit at a time.
struct Code {
  std::array<uint16_t, 16> count{};
  std::vector<uint16_t> symbols;
};

enum class Completeness { complete, single_bit_allowed };

Code make_code(const uint8_t* lengths, std::size_t n, Completeness rule) {
  Code code;
  for (std::size_t s = 0; s < n; ++s) ++code.count[lengths[s]];
  int left = 1, used = 0;
  for (int len = 1; len < 16; ++len) {
    left = left * 2 - code.count[std::size_t(len)];
    used += code.count[std::size_t(len)];
    if (left < 0) throw Unsound{};  // over-subscribed
  }
  if (left > 0 && !(rule == Completeness::single_bit_allowed && used == 1 && code.count[1] == 1)) throw Unsound{};
  code.count[0] = 0;
  std::array<uint16_t, 16> first{};
  for (std::size_t len = 1; len < 16; ++len) first[len] = uint16_t(first[len - 1] + code.count[len - 1]);
  code.symbols.assign(std::size_t(used), 0);
  for (std::size_t s = 0; s < n; ++s)
    if (lengths[s] != 0) code.symbols[first[lengths[s]]++] = uint16_t(s);
  return code;
}

int decode(BitReader& in, const Code& code) {
  int value = 0, first = 0, index = 0;
  for (std::size_t len = 1; len < 16; ++len) {
    value |= int(in.take(1));
    const int count = code.count[len];
    if (value - first < count) return code.symbols[std::size_t(index + value - first)];
    index += count;
    first = (first + count) << 1;
    value <<= 1;
  }
  throw Unsound{};  // a code the lengths leave unassigned
}

constexpr std::array<uint16_t, 31> length_base = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,  15,  17,  19,  23,  27, 31,
                                                  35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 258, 258};
constexpr std::array<uint8_t, 31> length_extra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
                                                  3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, 0, 0};
constexpr std::array<uint16_t, 32> distance_base = {
    1,   2,   3,   4,   5,    7,    9,    13,   17,   25,   33,   49,    65,    97,    129,   193,
    257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<uint8_t, 32> distance_extra = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                                    7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

void inflate_codes(BitReader& in, const Code& lengths, const Code& distances, ZlibReading& out) {
  for (;;) {
    const int symbol = decode(in, lengths);
    if (symbol < 256) {
      out.data.push_back(uint8_t(symbol));
      continue;
    }
    if (symbol == 256) return;
    const std::size_t l = std::size_t(symbol - 257);
    if (symbol >= 286) out.reserved_codes = true;
    const std::size_t length = length_base[l] + in.take(length_extra[l]);
    const std::size_t d = std::size_t(decode(in, distances));
    if (d >= 30) out.reserved_codes = true;
    const std::size_t distance = distance_base[d] + in.take(distance_extra[d]);
    if (distance > out.data.size()) throw Unsound{};
    for (std::size_t i = 0; i < length; ++i) out.data.push_back(out.data[out.data.size() - distance]);
  }
}

void fixed_block(BitReader& in, ZlibReading& out) {
  uint8_t lengths[288 + 32];
  for (std::size_t s = 0; s < 288; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
  for (std::size_t s = 288; s < 320; ++s) lengths[s] = 5;
  inflate_codes(in, make_code(lengths, 288, Completeness::complete),
                make_code(lengths + 288, 32, Completeness::complete), out);
}

void dynamic_block(BitReader& in, ZlibReading& out) {
  const std::size_t nlen = in.take(5) + 257, ndist = in.take(5) + 1, ncode = in.take(4) + 4;
  if (nlen > 286 || ndist > 30) out.reserved_codes = true;
  static constexpr uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  uint8_t code_lengths[19] = {};
  for (std::size_t i = 0; i < ncode; ++i) code_lengths[order[i]] = uint8_t(in.take(3));
  const Code lengths_code = make_code(code_lengths, 19, Completeness::complete);
  uint8_t lengths[288 + 32] = {};
  for (std::size_t i = 0; i < nlen + ndist;) {
    const int symbol = decode(in, lengths_code);
    if (symbol < 16) {
      lengths[i++] = uint8_t(symbol);
      continue;
    }
    if (symbol == 16 && i == 0) throw Unsound{};
    const uint8_t repeated = symbol == 16 ? lengths[i - 1] : 0;
    const std::size_t times = symbol == 16 ? 3 + in.take(2) : symbol == 17 ? 3 + in.take(3) : 11 + in.take(7);
    if (i + times > nlen + ndist) throw Unsound{};
    for (std::size_t k = 0; k < times; ++k) lengths[i++] = repeated;
  }
  if (lengths[256] == 0) throw Unsound{};  // no end of block
  inflate_codes(in, make_code(lengths, nlen, Completeness::single_bit_allowed),
                make_code(lengths + nlen, ndist, Completeness::single_bit_allowed), out);
}

void stored_block(BitReader& in, ZlibReading& out) {
  in.to_byte_boundary();
  const uint32_t length = in.take(16), check = in.take(16);
  if ((length ^ 0xFFFF) != check) throw Unsound{};
  for (uint32_t i = 0; i < length; ++i) out.data.push_back(uint8_t(in.take(8)));
}

uint32_t adler32(const std::vector<uint8_t>& data) {
  uint32_t a = 1, b = 0;
  for (uint8_t byte : data) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  return b << 16 | a;
}

}  // namespace deflate_reference_detail

inline ZlibReading read_zlib_reference(const uint8_t* bytes, std::size_t count) {
  using namespace deflate_reference_detail;
  ZlibReading out;
  try {
    BitReader in{bytes, count};
    const uint32_t cmf = in.take(8), flags = in.take(8);
    if ((cmf & 15) != 8 || (cmf >> 4) > 7 || (cmf * 256 + flags) % 31 != 0 || (flags & 0x20) != 0) throw Unsound{};
    for (bool last = false; !last;) {
      last = in.take(1) != 0;
      switch (in.take(2)) {
        case 0:
          stored_block(in, out);
          break;
        case 1:
          fixed_block(in, out);
          break;
        case 2:
          dynamic_block(in, out);
          break;
        default:
          throw Unsound{};
      }
    }
    in.to_byte_boundary();
    uint32_t stored_check = 0;
    for (int i = 0; i < 4; ++i) stored_check = stored_check << 8 | in.take(8);
    if (stored_check != adler32(out.data)) throw Unsound{};
    out.sound = true;
    out.stored_bytes = in.at - std::size_t(in.held / 8);
  } catch (const Unsound&) {
    out.sound = false;
  }
  return out;
}
