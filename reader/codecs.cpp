#include "reader/codecs.h"

#include <iterator>

#include "sources/lzw_source.h"
#include "sources/packbits_source.h"
#include "sources/raw_source.h"
#include "sources/zip_source.h"

namespace {

template <StripSource Source>
void start_and_finish(SourceStream& stream, uint64_t offset, uint64_t byte_count) {
  Source::start(stream, offset, byte_count);
  Source::finish(stream);
}

template <StripSource Source>
Codec codec(uint16_t compression, bool (*reserve_state)(SourceStream&), std::size_t state_bytes, bool worth_workers) {
  return {compression, assemble_rows<Source>, assemble_tile_row<Source>, start_and_finish<Source>, reserve_state,
          state_bytes, worth_workers,         compression == 1};
}

// LZW's state is its table and its history (7.03 MiB at most, used only as far as strings reach);
// the inflater keeps its history and tables. Uncompressed and PackBits strips cost too little to
// decode for workers to pay (measured: see docs/speed.md).
const std::size_t lzw_state_bytes = sizeof(LzwState) + lzw_history_size;

const Codec codecs[] = {
    codec<RawSource>(1, nullptr, 0, false),
    codec<LzwSource>(5, lzw_reserve_state, lzw_state_bytes, true),
    codec<ZipSource>(8, zip_reserve_state, zip_state_size(), true),
    codec<ZipSource>(32946, zip_reserve_state, zip_state_size(), true),
    codec<PackBitsSource>(32773, nullptr, 0, false),
};

}  // namespace

const Codec* find_codec(uint16_t compression) {
  for (const Codec& c : codecs)
    if (c.compression == compression) return &c;
  return nullptr;
}
