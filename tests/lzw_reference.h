#pragma once
// The reference LZW decoder that the program's decoder is checked against, in the tests and the
// fuzzer: table entries linked by their prefix code, each string walked backwards onto a stack
// and delivered a byte at a time, stored bytes taken one at a time as codes need them. It makes
// every check the program's decoder makes, in the same order, with the same messages; it raises
// "LZW too long string." where a string would outgrow its stack, which a table built by the
// rules never makes.
//
// Its state is one record for the process: it decodes one strip at a time on one thread.

#include <algorithm>
#include <bit>
#include <cstdint>

#include "sources/lzw_source.h"
#include "sources/messages.h"
#include "sources/source_stream.h"

struct LzwReferenceState {
  uint32_t bits = 0;        // stored bits, the last taken lowest; the low bit_count are unconsumed
  int32_t bit_count = 0;    // 0 to 19
  int32_t next_code = 258;  // the next table entry, 258 to 4096
  int32_t prev_code = 0;    // the data code decoded last
  int32_t stack_count = 0;  // bytes of the last string still to deliver
  uint16_t prefix[4096] = {};
  uint8_t suffix[4096] = {};
  uint8_t stack[4097] = {};  // the last string reversed: its last byte at index 0
};

inline LzwReferenceState lzw_reference_state;

struct LzwReference {
  // Stored bytes one at a time, each below the bits before it, while fewer than width wait.
  static bool try_fill(SourceStream& stream, int32_t width) {
    LzwReferenceState& s = lzw_reference_state;
    for (; s.bit_count < width; s.bit_count += 8) {
      if (stream.strip_bytes_left == 0) return false;
      --stream.strip_bytes_left;
      s.bits = s.bits << 8 | take_file_byte(stream);
    }
    return true;
  }
  static int32_t peek(int32_t width) {
    const LzwReferenceState& s = lzw_reference_state;
    return static_cast<int32_t>(s.bits >> (s.bit_count - width) & ((1u << width) - 1));
  }
  static void consume(int32_t width) {
    LzwReferenceState& s = lzw_reference_state;
    s.bit_count -= width;
    s.bits &= (1u << s.bit_count) - 1;
  }
  static int32_t read(SourceStream& stream, int32_t width) {
    if (!try_fill(stream, width)) raise_fault(msg::lzw_too_few_codes);
    const int32_t code = peek(width);
    consume(width);
    return code;
  }
  static int32_t push_chain(int32_t code, int32_t depth) {
    LzwReferenceState& s = lzw_reference_state;
    while (code >= lzw_first_entry) {
      s.stack[depth++] = s.suffix[code];
      if (depth == 4097) raise_fault(msg::lzw_too_long_string);
      code = s.prefix[code];
    }
    s.stack[depth++] = static_cast<uint8_t>(code);
    return depth;
  }

  static void start(SourceStream& stream, uint64_t offset, uint64_t byte_count) {
    LzwReferenceState& s = lzw_reference_state;
    start_strip(stream, offset, byte_count);
    s.bits = 0;
    s.bit_count = 0;
    s.next_code = lzw_first_entry;
    s.stack_count = 0;
    if (!try_fill(stream, 9)) raise_fault(msg::lzw_too_few_codes);
    if (peek(9) != lzw_clear_code) raise_fault(msg::lzw_missing_first_clear);
  }

  static int32_t next_byte(SourceStream& stream) {
    LzwReferenceState& s = lzw_reference_state;
    if (s.stack_count > 0) return s.stack[--s.stack_count];
    int32_t code = read(stream, lzw_code_width(s.next_code));
    if (code == lzw_end_code) raise_fault(msg::lzw_unexpected_end);
    if (code == lzw_clear_code) {
      s.next_code = lzw_first_entry;
      code = read(stream, 9);
      if (code == lzw_end_code) raise_fault(msg::lzw_unexpected_end);
      if (code > lzw_end_code - 2) raise_fault(msg::lzw_unknown_after_clear);
      return s.prev_code = code;
    }
    if (code > s.next_code) raise_fault(msg::lzw_too_large_code);
    if (s.next_code == lzw_table_size) raise_fault(msg::lzw_table_overflow);
    int32_t length = 0;
    if (code == s.next_code) {
      // The code being defined: the previous string followed by its own first byte.
      length = push_chain(s.prev_code, 1);
      s.stack[0] = s.stack[length - 1];
    } else {
      length = push_chain(code, 0);
    }
    const uint8_t first_byte = s.stack[length - 1];
    s.prefix[s.next_code] = static_cast<uint16_t>(s.prev_code);
    s.suffix[s.next_code] = first_byte;
    ++s.next_code;
    s.prev_code = code;
    s.stack_count = length - 1;
    return first_byte;
  }

  // The end code at the width before the last code's entry or one bit wider, at most one Clear
  // before it; then nothing pending, and no stored byte left but one byte 0 after an end code
  // that ends on a byte boundary.
  static void finish(SourceStream& stream) {
    LzwReferenceState& s = lzw_reference_state;
    const int32_t raised = lzw_code_width(s.next_code), narrow = lzw_code_width(s.next_code - 1);
    const auto clear_or_end = [](int32_t c) { return c == lzw_clear_code || c == lzw_end_code; };
    if (!try_fill(stream, narrow)) raise_fault(msg::lzw_too_few_codes);
    int32_t width = narrow;
    if (!clear_or_end(peek(narrow)) && narrow < raised && try_fill(stream, raised) && clear_or_end(peek(raised)))
      width = raised;
    int32_t code = peek(width);
    consume(width);
    if (code == lzw_clear_code) code = read(stream, 9);
    if (code != lzw_end_code) raise_fault(msg::lzw_missing_end);
    if (s.stack_count != 0) raise_fault(msg::lzw_too_many_codes);
    if (stream.strip_bytes_left == 0) return;
    if (s.bit_count != 0 || stream.strip_bytes_left != 1) raise_fault(msg::lzw_too_many_codes);
    --stream.strip_bytes_left;
    if (take_file_byte(stream) != 0) raise_fault(msg::lzw_too_many_codes);
  }
};
