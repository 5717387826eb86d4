#include "sources/lzw_source.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "sources/messages.h"

// Set by the tests and the fuzzer to decode with the plain loop where the processor has BMI2
// (tests/read_knobs.h), so that both loops are checked on one machine.
bool lzw_plain_loop_only = false;

namespace {

// A string in history: its place and its length.
constexpr uint64_t lzw_string(uint32_t place, uint32_t length) { return uint64_t{length} << 32 | place; }

}  // namespace

void LzwStateRelease::operator()(LzwState* state) const { delete state; }

bool lzw_reserve_state(SourceStream& stream) {
  if (stream.lzw) return true;
  std::unique_ptr<LzwState, LzwStateRelease> made(new (std::nothrow) LzwState);
  if (!made) return false;
  LzwState& s = *made;
  s.history.reset(new (std::nothrow) uint8_t[lzw_history_size]);
  if (!s.history) return false;
  for (uint32_t c = 0; c < lzw_history_start; ++c) {
    s.history[c] = static_cast<uint8_t>(c);
    s.strings[c] = lzw_string(c, 1);
  }
  s.strings[lzw_clear_code] = s.strings[lzw_end_code] = 0;
  stream.lzw = std::move(made);
  return true;
}

namespace {

// --- The bit reader ---------------------------------------------------------------------------

// Takes stored bytes one at a time until width bits are unconsumed; false when the strip has no
// more. Used wherever the next 8 bytes are not all in the strip and the stream's buffer.
bool try_fill_bits(SourceStream& stream, LzwState& s, int32_t width) {
  while (s.bit_count < width) {
    if (stream.strip_bytes_left == 0) return false;
    --stream.strip_bytes_left;
    s.bits |= uint64_t{take_file_byte(stream)} << (56 - s.bit_count);
    s.bit_count += 8;
  }
  return true;
}

// The same, where a missing byte is a fault.
void fill_bits(SourceStream& stream, LzwState& s, int32_t width) {
  if (!try_fill_bits(stream, s, width)) raise_fault(msg::lzw_too_few_codes);
}

int32_t peek_code(const LzwState& s, int32_t width) { return static_cast<int32_t>(s.bits >> (64 - width)); }

void consume_bits(LzwState& s, int32_t width) {
  s.bits <<= width;
  s.bit_count -= width;
}

int32_t read_code(SourceStream& stream, LzwState& s, int32_t width) {
  fill_bits(stream, s, width);
  const int32_t code = peek_code(s, width);
  consume_bits(s, width);
  return code;
}

uint64_t load_big_endian_64(const uint8_t* bytes) {
  uint64_t value;
  std::memcpy(&value, bytes, sizeof value);
  if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap64(value);
  return value;
}

// --- Checks both decoders make ----------------------------------------------------------------

// After a Clear: the table emptied, then a single byte, never EndOfInformation or another Clear.
int32_t read_code_after_clear(SourceStream& stream, LzwState& s) {
  s.next_code = lzw_first_entry;
  const int32_t code = read_code(stream, s, 9);
  if (code == lzw_end_code) raise_fault(msg::lzw_unexpected_end);
  if (code > lzw_end_code - 2) raise_fault(msg::lzw_unknown_after_clear);
  return code;
}

// Reads the next code at the current width; EndOfInformation where data is wanted is a fault.
int32_t read_wanted_code(SourceStream& stream, LzwState& s) {
  const int32_t code = read_code(stream, s, lzw_code_width(s.next_code));
  if (code == lzw_end_code) raise_fault(msg::lzw_unexpected_end);
  return code;
}

// A data code must be in the table or be the entry being defined, and the table must have room.
void check_data_code(const LzwState& s, int32_t code) {
  if (code > s.next_code) raise_fault(msg::lzw_too_large_code);
  if (s.next_code == lzw_table_size) raise_fault(msg::lzw_table_overflow);
}

// --- Strings copied out of the history ----------------------------------------------------------

// The decoding state of next_bytes as locals, so that the loop keeps it in registers.
struct Dictionary {
  uint8_t* history;
  uint64_t* strings;
  uint64_t previous;
  uint32_t end;
};

Dictionary load_dictionary(LzwState& s) { return {s.history.get(), s.strings, s.previous, s.end}; }

void store_dictionary(LzwState& s, const Dictionary& d) {
  s.previous = d.previous;
  s.end = d.end;
}

// One block moved through a register: source and destination may overlap.
inline void copy_block(uint8_t* to, const uint8_t* from) {
  uint8_t block[lzw_copy_block];
  std::memcpy(block, from, sizeof block);
  std::memcpy(to, block, sizeof block);
}

// Appends the string of code (length bytes, 1 to 3840) to the history. A short string moves as
// one block, whose bytes past the string are overwritten by the strings after it; a long one
// with memcpy. Every string lies wholly before the end but one: the string of the entry being
// defined (code == entry), whose last byte is its own first, the first byte written. It is
// copied without that byte, which is written afterwards.
inline void append_string(Dictionary& d, uint32_t code, uint32_t entry, uint64_t string, uint32_t length) {
  const uint8_t* from = d.history + static_cast<uint32_t>(string);
  uint8_t* to = d.history + d.end;
  if (length <= lzw_copy_block)
    copy_block(to, from);
  else
    std::memcpy(to, from, code == entry ? length - 1 : length);
  if (code == entry) to[length - 1] = *from;
  d.previous = lzw_string(d.end, length);
  d.end += length;
}

// Entry `entry` is the previous string and the first byte of the string decoded next, which
// follows it in the history: the previous string's place, one byte longer.
inline void define_entry(Dictionary& d, uint32_t entry) { d.strings[entry] = d.previous + lzw_string(0, 1); }

// The first code after a Clear: the history starts again (everything before was delivered).
void append_first_code(LzwState& s, int32_t code) {
  s.delivered = s.end = lzw_history_start;
  s.history[s.end] = static_cast<uint8_t>(code);
  s.previous = lzw_string(s.end++, 1);
}

// One code with every check, its stored bytes taken one at a time: what the loop below leaves.
void decode_code_carefully(SourceStream& stream, LzwState& s) {
  const int32_t code = read_wanted_code(stream, s);
  if (code == lzw_clear_code) return append_first_code(s, read_code_after_clear(stream, s));
  check_data_code(s, code);
  Dictionary d = load_dictionary(s);
  const auto entry = static_cast<uint32_t>(s.next_code++);
  define_entry(d, entry);
  const uint64_t string = d.strings[code];
  append_string(d, static_cast<uint32_t>(code), entry, string, static_cast<uint32_t>(string >> 32));
  store_dictionary(s, d);
}

// The bit reader of the loop below, in registers.
struct CodeReader {
  uint64_t bits;       // as LzwState::bits
  int32_t bit_count;   // as LzwState::bit_count
  uint32_t next_code;  // as LzwState::next_code
  int32_t width;       // lzw_code_width(next_code)
  uint32_t step;       // lzw_width_step(next_code)
};

// Decodes one code into the history when it is a data code of the table and bytes are still
// wanted; false, with the code left unread, for anything else. Clear and EndOfInformation are
// told by their length, 0: one test for both. (The entry defined before that test is defined
// again when its code comes.) The caller has set the width and seen that the table has room.
inline bool decode_common_code(CodeReader& r, Dictionary& d, std::size_t target) {
  if (d.end >= target) return false;
  const auto code = static_cast<uint32_t>(r.bits >> (64 - r.width));
  if (code > r.next_code) return false;
  define_entry(d, r.next_code);
  const uint64_t string = d.strings[code];
  const auto length = static_cast<uint32_t>(string >> 32);
  if (length == 0) return false;
  r.bits <<= r.width;
  r.bit_count -= r.width;
  append_string(d, code, r.next_code++, string, length);
  return true;
}

// Raises the width when the next entry calls for it; false when the table is full.
inline bool width_for_next_code(CodeReader& r) {
  if (r.next_code != r.step) return true;
  if (r.step == lzw_table_size) return false;
  r.width = lzw_code_width(static_cast<int32_t>(r.next_code));
  r.step = static_cast<uint32_t>(lzw_width_step(static_cast<int32_t>(r.next_code)));
  return true;
}

// Decodes data codes into the history until `wanted` bytes wait there or a code needs the careful
// way: a Clear, EndOfInformation, a fault, a full table, fewer than 8 stored bytes at hand. That
// code is left unread.
//
// On entry bit_count is below 8: every earlier code is consumed and the leftover bits are part of
// a byte already taken. The one exception is a new strip, whose leading Clear is buffered but
// unread (9 bits or more); then a code after a Clear must be read first, which is the careful
// way's. Each turn loads the 8 bytes at `next` under the unconsumed bits, so at least 56 bits are
// at hand, enough for four codes; at the end the bytes no consumed code reached are given back,
// so the strip has yielded exactly the bytes that reading the codes one by one takes.
__attribute__((always_inline)) inline void decode_common_codes(SourceStream& source, LzwState& s, std::size_t wanted) {
  if (s.bit_count >= 8 || s.next_code == lzw_table_size) return;
  ByteStream& stream = source.bytes;
  const uint8_t* next = stream.next;
  const uint8_t* const limit =
      next + std::min<uint64_t>(source.strip_bytes_left, static_cast<uint64_t>(stream_buffered(stream)));
  CodeReader r{s.bits, s.bit_count, static_cast<uint32_t>(s.next_code), lzw_code_width(s.next_code),
               static_cast<uint32_t>(lzw_width_step(s.next_code))};
  Dictionary d = load_dictionary(s);
  const std::size_t target = s.delivered + std::min(wanted, lzw_longest_since_clear);
  while (limit - next >= 8) {
    r.bits |= load_big_endian_64(next) >> r.bit_count;
    next += (63 - r.bit_count) >> 3;
    r.bit_count |= 56;
    if (r.next_code + 4 <= r.step) {
      // Four codes at one width, the table with room for their entries.
      if (!decode_common_code(r, d, target) || !decode_common_code(r, d, target) || !decode_common_code(r, d, target) ||
          !decode_common_code(r, d, target))
        break;
    } else if (!width_for_next_code(r) || !decode_common_code(r, d, target)) {
      break;
    }
  }
  next -= r.bit_count >> 3;
  r.bit_count &= 7;
  s.bits = r.bit_count > 0 ? r.bits & ~(~uint64_t{0} >> r.bit_count) : 0;
  s.bit_count = r.bit_count;
  source.strip_bytes_left -= static_cast<uint64_t>(next - stream.next);
  stream.next = next;
  s.next_code = static_cast<int32_t>(r.next_code);
  store_dictionary(s, d);
}

// The loop of common codes compiled twice: for processors with BMI2 (shifts by any register,
// which the code widths need) and for any other; one is chosen once, by what the processor
// offers.
using DecodeCommonCodes = void (*)(SourceStream&, LzwState&, std::size_t);

__attribute__((target("bmi2"))) void decode_common_codes_bmi2(SourceStream& source, LzwState& s, std::size_t wanted) {
  decode_common_codes(source, s, wanted);
}

void decode_common_codes_plain(SourceStream& source, LzwState& s, std::size_t wanted) {
  decode_common_codes(source, s, wanted);
}

DecodeCommonCodes choose_common_codes() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("bmi2")) return decode_common_codes_bmi2;
#endif
  return decode_common_codes_plain;
}

const DecodeCommonCodes common_codes_chosen = choose_common_codes();

DecodeCommonCodes common_codes() { return lzw_plain_loop_only ? decode_common_codes_plain : common_codes_chosen; }

bool is_clear_or_end(int32_t code) { return code == lzw_clear_code || code == lzw_end_code; }

// Some encoders (tifffile's, through imagecodecs) flush the EndOfInformation code with eight more
// zero bits: when that code ends on a byte boundary, one stored byte 0 follows it. That byte,
// and nothing else, is taken as the stream's end: it must be the strip's last, and the code must
// have ended on a byte boundary (no unconsumed bits left of its last byte).
bool flush_byte_follows(SourceStream& stream, const LzwState& s) {
  if (s.bit_count != 0 || stream.strip_bytes_left != 1) return false;
  --stream.strip_bytes_left;
  return take_file_byte(stream) == 0;
}

}  // namespace

void LzwSource::start(SourceStream& stream, uint64_t offset, uint64_t byte_count) {
  if (!lzw_reserve_state(stream)) raise_fault(msg::cell_memory);
  LzwState& s = *stream.lzw;
  start_strip(stream, offset, byte_count);
  s.bits = 0;
  s.bit_count = 0;
  s.next_code = lzw_first_entry;
  s.delivered = s.end = lzw_history_start;
  fill_bits(stream, s, 9);
  if (peek_code(s, 9) != lzw_clear_code) raise_fault(msg::lzw_missing_first_clear);
}

void LzwSource::next_bytes(SourceStream& stream, uint8_t* out, std::size_t count) {
  LzwState& s = *stream.lzw;
  const DecodeCommonCodes decode_common = common_codes();
  while (count > 0) {
    if (s.delivered == s.end) {
      decode_common(stream, s, count);
      if (s.delivered == s.end) decode_code_carefully(stream, s);
    }
    const std::size_t run = std::min<std::size_t>(s.end - s.delivered, count);
    std::memcpy(out, s.history.get() + s.delivered, run);
    s.delivered += static_cast<uint32_t>(run);
    out += run;
    count -= run;
  }
}

// Encoders differ in the width of the EndOfInformation code after a last data code that raised
// the width: the width before that code's entry is tried first, then the raised one. The two
// readings cannot both be Clear or EndOfInformation, so the choice is never ambiguous.
void LzwSource::finish(SourceStream& stream) {
  LzwState& s = *stream.lzw;
  const int32_t raised_width = lzw_code_width(s.next_code);
  const int32_t narrow_width = lzw_code_width(s.next_code - 1);
  int32_t width = narrow_width;
  fill_bits(stream, s, width);
  int32_t code = peek_code(s, width);
  if (!is_clear_or_end(code) && narrow_width < raised_width && try_fill_bits(stream, s, raised_width) &&
      is_clear_or_end(peek_code(s, raised_width))) {
    width = raised_width;
    code = peek_code(s, width);
  }
  consume_bits(s, width);
  if (code == lzw_clear_code) code = read_code(stream, s, 9);
  if (code != lzw_end_code) raise_fault(msg::lzw_missing_end);
  if (s.delivered != s.end) raise_fault(msg::lzw_too_many_codes);
  if (stream.strip_bytes_left != 0 && !flush_byte_follows(stream, s)) raise_fault(msg::lzw_too_many_codes);
}
