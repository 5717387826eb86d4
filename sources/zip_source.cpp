#include "sources/zip_source.h"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <memory>
#include <new>

#include "sources/messages.h"

// The inflater's state, made with the stream and kept for its images (about 80 KiB: its history
// and decoding tables); start resets it for every strip.
struct ZipState {
  inflate_state inflater{};  // ISA-L's stream state, zlib framing, Adler-32 checked
  bool header_seen = false;  // the zlib header's first byte has been checked
};

void ZipStateRelease::operator()(ZipState* state) const { delete state; }

namespace {

// RFC 1950 allows LZ77 histories of at most 2^15 bytes (CINFO 7); the inflater takes CINFO 8 as well,
// so that byte is checked here. CM, FCHECK and FDICT the inflater checks itself.
void check_header_byte(uint8_t cmf) {
  if ((cmf >> 4) > 7) raise_fault(msg::zip_data_error);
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
// bits it has used) are taken from the strip and the stream. A damaged stream or a preset
// dictionary is a data error. True when the step made headway: output, input taken, or a new
// state or bit count.
bool inflate_step(SourceStream& source, inflate_state& st) {
  const uint32_t given = st.avail_in, room = st.avail_out;
  const auto state = st.block_state;
  const int32_t bits = st.read_in_length;
  const int result = isal_inflate(&st);
  const uint32_t taken = given - st.avail_in;
  stream_take_buffered(source.bytes, taken);
  source.strip_bytes_left -= taken;
  if (result != ISAL_DECOMP_OK) raise_fault(msg::zip_data_error);
  return taken > 0 || st.avail_out != room || st.block_state != state || st.read_in_length != bits;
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
    // Given stored bytes the inflater always makes headway; without, the strip stops short.
    if (!inflate_step(source, st)) raise_fault(msg::zip_too_few_codes);
  }
}

}  // namespace

std::size_t zip_state_size() { return sizeof(ZipState); }

bool zip_reserve_state(SourceStream& stream) {
  if (!stream.zip) stream.zip.reset(new (std::nothrow) ZipState);
  return stream.zip != nullptr;
}

void ZipSource::start(SourceStream& stream, uint64_t offset, uint64_t byte_count) {
  if (!zip_reserve_state(stream)) raise_fault(msg::cell_memory);
  inflate_state& st = stream.zip->inflater;
  isal_inflate_init(&st);
  st.crc_flag = ISAL_ZLIB;
  st.next_in = nullptr;
  st.avail_in = 0;
  stream.zip->header_seen = false;
  start_strip(stream, offset, byte_count);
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
  inflate_into(stream, &byte, 1);
  return byte;
}

void ZipSource::next_bytes(SourceStream& stream, uint8_t* out, std::size_t count) {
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
  inflate_state& st = stream.zip->inflater;
  uint8_t extra = 0;
  st.next_out = &extra;
  st.avail_out = 1;
  while (!stream_ended(st)) {
    give_input(stream, *stream.zip);
    const bool headway = inflate_step(stream, st);
    if (st.avail_out == 0) raise_fault(msg::zip_too_many_codes);
    if (!headway) raise_fault(msg::zip_too_few_codes);
  }
  // strip_bytes_left still counts the bytes handed to the inflater but not taken.
  const uint64_t left_over = static_cast<uint64_t>(st.read_in_length / 8) + stream.strip_bytes_left;
  if (left_over != 0) raise_fault(msg::zip_too_many_codes);
}
