#include "sources/zip_source.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "sources/messages.h"

// Tuning that the tests and the fuzzer change (declared for them in tests/read_knobs.h): every
// strip the careful way, so that both ways can be compared on the same files.
bool zip_careful_only = false;

// The inflater's state, made with the stream and kept for its images (about 80 KiB: its history
// and decoding tables); start resets it for every strip.
struct ZipState {
  inflate_state inflater{};  // ISA-L's stream state, zlib framing, Adler-32 checked
  bool header_seen = false;  // the zlib header's first byte has been checked
};

void ZipStateRelease::operator()(ZipState* state) const { delete state; }

namespace {

struct DecompressorRelease {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// A buffer that grows to the largest size asked of it and is kept.
struct GrowingBuffer {
  std::unique_ptr<uint8_t[]> bytes;
  std::size_t capacity = 0;

  // False when there is no memory for count bytes.
  bool reserve(std::size_t count) {
    if (count <= capacity) return true;
    bytes.reset(new (std::nothrow) uint8_t[count]);
    capacity = bytes ? count : 0;
    return bytes != nullptr;
  }
};

}  // namespace

// The strip inflated whole and its buffers, made at the stream's first such strip.
struct WholeStrip {
  std::unique_ptr<libdeflate_decompressor, DecompressorRelease> inflater;  // libdeflate's, about 32 KiB
  GrowingBuffer rows;             // the strip's rows' bytes, up to whole_strip_bound
  const uint8_t* next = nullptr;  // the next byte to hand out; null: the strip goes the careful way
  const uint8_t* end = nullptr;   // one past its last byte
};

void WholeStripRelease::operator()(WholeStrip* strip) const { delete strip; }

namespace {

// RFC 1950 allows LZ77 histories of at most 2^15 bytes (CINFO 7); both inflaters take larger
// ones, so that byte is checked here. CM, FCHECK and FDICT they check themselves.
bool window_too_large(uint8_t cmf) { return (cmf >> 4) > 7; }

void check_header_byte(uint8_t cmf) {
  if (window_too_large(cmf)) raise_fault(msg::zip_data_error);
}

// Hands the inflater the next stored bytes of the strip that the stream's buffer holds,
// bringing more in when it holds none; nothing when the strip has no stored bytes left. A strip
// lying beyond the end of the file ends there.
void give_input(SourceStream& source, ZipState& zip) {
  inflate_state& st = zip.inflater;
  if (st.avail_in > 0 || source.strip_bytes_left == 0) return;
  ByteStream& stream = source.bytes;
  if (stream_buffered(stream) == 0) {
    if (stream_refill_and_read(stream) < 0) raise_fault(msg::unexpected_end_of_file);
    --stream.next;  // only brought in, not taken
  }
  const std::size_t at_hand = std::min<std::size_t>(source.strip_bytes_left, stream_buffered(stream));
  if (!zip.header_seen) {
    check_header_byte(*stream.next);
    zip.header_seen = true;
  }
  st.next_in = const_cast<uint8_t*>(stream.next);
  st.avail_in = static_cast<uint32_t>(std::min<std::size_t>(at_hand, UINT32_MAX));
}

// One step of the inflater; the stored bytes it took (into its bit buffer, perhaps ahead of the
// bits it has used) are taken from the strip and the stream. Made headway: output, input taken,
// or a new state or bit count. Unsound: the stream is damaged or wants a preset dictionary; what
// that means depends on what the step also did, so the caller decides.
struct Step {
  bool sound;
  bool headway;
};

Step inflate_step(SourceStream& source, inflate_state& st) {
  const uint32_t given = st.avail_in, room = st.avail_out;
  const auto state = st.block_state;
  const int32_t bits = st.read_in_length;
  const int result = isal_inflate(&st);
  const uint32_t taken = given - st.avail_in;
  stream_take_buffered(source.bytes, taken);
  source.strip_bytes_left -= taken;
  return {result == ISAL_DECOMP_OK,
          taken > 0 || st.avail_out != room || st.block_state != state || st.read_in_length != bits};
}

bool stream_ended(const inflate_state& st) { return st.block_state == ISAL_BLOCK_FINISH; }

// Inflates exactly count bytes into out. The stream ending first, or the strip's stored bytes
// running out, leaves the rows incomplete.
void inflate_into(SourceStream& source, uint8_t* out, std::size_t count) {
  ZipState& zip = *source.zip;
  inflate_state& st = zip.inflater;
  st.next_out = out;
  st.avail_out = static_cast<uint32_t>(count);
  while (st.avail_out > 0) {
    if (stream_ended(st)) raise_fault(msg::zip_too_few_codes);
    give_input(source, zip);
    const Step step = inflate_step(source, st);
    if (!step.sound) raise_fault(msg::zip_data_error);
    // Given stored bytes the inflater always makes headway; without, the strip stops short.
    if (!step.headway) raise_fault(msg::zip_too_few_codes);
  }
}

// --- Strips inflated whole ----------------------------------------------------------------

// Deflate's densest code, a 258-byte match in two bits, gives at most 1032 bytes per stored
// byte; a strip whose rows want more than that cannot fill them and goes the careful way at
// once, so a tiny strip claiming a huge size costs no buffer. At the other end the loosest usual
// code (fixed Huffman codes over noise) takes 9 bits a byte; a strip of far more stored bytes
// than that is padded or damaged, and is not inflated whole either.
constexpr uint64_t most_bytes_per_stored_byte = 1032;
constexpr uint64_t least_stored_bytes_for(uint64_t decoded_bytes) {
  return (decoded_bytes + most_bytes_per_stored_byte - 1) / most_bytes_per_stored_byte;
}
constexpr uint64_t most_stored_bytes_for(uint64_t decoded_bytes) { return decoded_bytes + decoded_bytes / 8 + 1024; }

// decoded_bytes is checked against the bound first, so nothing below overflows.
bool worth_inflating_whole(uint64_t byte_count, uint64_t decoded_bytes) {
  return !zip_careful_only && decoded_bytes > 0 && decoded_bytes <= whole_strip_bound && byte_count >= 2 &&
         byte_count >= least_stored_bytes_for(decoded_bytes) && byte_count <= most_stored_bytes_for(decoded_bytes);
}

bool reserve_whole_strip(SourceStream& source) {
  if (!source.whole) source.whole.reset(new (std::nothrow) WholeStrip);
  if (!source.whole) return false;
  if (!source.whole->inflater) source.whole->inflater.reset(libdeflate_alloc_decompressor());
  return source.whole->inflater != nullptr;
}

// Inflates the strip whole; true when the stream is sound and ends exactly with the rows' bytes
// and the strip's stored bytes, the rows then handed out from the buffer.
bool inflate_whole(SourceStream& source, uint64_t offset, uint64_t byte_count, uint64_t decoded_bytes) {
  if (!reserve_whole_strip(source)) return false;
  WholeStrip& whole = *source.whole;
  const auto count = static_cast<std::size_t>(byte_count), wanted = static_cast<std::size_t>(decoded_bytes);
  if (!whole.rows.reserve(wanted)) return false;
  // The stored bytes in place: a mapped file's span reaches over them. When they cannot be (the
  // file ends before them, or is read through a buffer too small), the careful way says why.
  const uint8_t* in = stream_in_place(source.bytes, offset, count);
  if (!in || window_too_large(in[0])) return false;  // the careful way says so
  std::size_t taken = 0, given = 0;
  const libdeflate_result result =
      libdeflate_zlib_decompress_ex(whole.inflater.get(), in, count, whole.rows.bytes.get(), wanted, &taken, &given);
  if (result != LIBDEFLATE_SUCCESS || taken != count || given != wanted) return false;
  whole.next = whole.rows.bytes.get();
  whole.end = whole.next + wanted;
  return true;
}

// Hands out count bytes of the strip inflated whole. Rows that want more than it holds find its
// stream ended: too few codes, as the careful way says.
void take_whole(WholeStrip& whole, uint8_t* out, std::size_t count) {
  if (count > static_cast<std::size_t>(whole.end - whole.next)) raise_fault(msg::zip_too_few_codes);
  std::memcpy(out, whole.next, count);
  whole.next += count;
}

}  // namespace

std::size_t zip_state_size() { return sizeof(ZipState); }

bool zip_strip_inflated_whole(const SourceStream& stream) { return stream.whole && stream.whole->next; }

bool zip_reserve_state(SourceStream& stream) {
  if (!stream.zip) stream.zip.reset(new (std::nothrow) ZipState);
  return stream.zip != nullptr;
}

void ZipSource::start(SourceStream& stream, uint64_t offset, uint64_t byte_count) {
  if (stream.whole) stream.whole->next = stream.whole->end = nullptr;
  if (!zip_reserve_state(stream)) raise_fault(msg::cell_memory);
  inflate_state& st = stream.zip->inflater;
  isal_inflate_init(&st);
  st.crc_flag = ISAL_ZLIB;
  st.next_in = nullptr;
  st.avail_in = 0;
  stream.zip->header_seen = false;
  start_strip(stream, offset, byte_count);
}

void ZipSource::start_sized(SourceStream& stream, uint64_t offset, uint64_t byte_count, uint64_t decoded_bytes) {
  if (worth_inflating_whole(byte_count, decoded_bytes)) {
    if (stream.whole) stream.whole->next = stream.whole->end = nullptr;
    if (inflate_whole(stream, offset, byte_count, decoded_bytes)) {
      stream.strip_bytes_left = 0;
      return;
    }
  }
  start(stream, offset, byte_count);
}

// The caller's row assembly asks bytes of 8- and 16-bit rows in runs (next_bytes); bytes one at
// a time come from rows of other depths through the runs of a row's bytes, and from the tests.
void ZipSource::let_go_of_input(SourceStream& stream) {
  if (!stream.zip) return;
  stream.zip->inflater.next_in = nullptr;
  stream.zip->inflater.avail_in = 0;
}

int32_t ZipSource::next_byte(SourceStream& stream) {
  uint8_t byte = 0;
  next_bytes(stream, &byte, 1);
  return byte;
}

void ZipSource::next_bytes(SourceStream& stream, uint8_t* out, std::size_t count) {
  if (zip_strip_inflated_whole(stream)) return take_whole(*stream.whole, out, count);
  // The inflater counts its room in 32 bits.
  constexpr std::size_t largest_step = std::size_t{1} << 30;
  for (std::size_t done = 0; done < count;) {
    const std::size_t step = std::min(count - done, largest_step);
    inflate_into(stream, out + done, step);
    done += step;
  }
}

// The stream must end here: one more byte out of it is one too many; its end (the Adler-32
// checked) must be the strip's last stored byte. The inflater reads whole bytes ahead of the
// bits it has used, so those it holds unread at the end are stored bytes left over as well.
void ZipSource::finish(SourceStream& stream) {
  if (zip_strip_inflated_whole(stream)) {
    // The stream ended exactly with the strip's rows; rows that took fewer leave some over.
    if (stream.whole->next != stream.whole->end) raise_fault(msg::zip_too_many_codes);
    return;
  }
  inflate_state& st = stream.zip->inflater;
  uint8_t extra = 0;
  st.next_out = &extra;
  st.avail_out = 1;
  while (!stream_ended(st)) {
    give_input(stream, *stream.zip);
    const Step step = inflate_step(stream, st);
    // A byte beyond the rows is met before any damage after it (the inflater may have gone on to
    // a wrong checksum in the same step).
    if (st.avail_out == 0) raise_fault(msg::zip_too_many_codes);
    if (!step.sound) raise_fault(msg::zip_data_error);
    if (!step.headway) raise_fault(msg::zip_too_few_codes);
  }
  // strip_bytes_left still counts the bytes handed to the inflater but not taken.
  const uint64_t left_over = static_cast<uint64_t>(st.read_in_length / 8) + stream.strip_bytes_left;
  if (left_over != 0) raise_fault(msg::zip_too_many_codes);
}
