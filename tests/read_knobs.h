#pragma once
// The reader's tuning that the tests and the fuzzer change, so that small files reach every way
// of reading that large ones take. Defined in the reader; production code never changes them.

#include <cstddef>
#include <cstdint>

extern uint64_t stream_map_above;    // files larger than this are read through mapped spans
extern std::size_t stream_map_size;  // bytes of one mapped span, a multiple of the page size
extern bool lzw_plain_loop_only;     // LZW's loop of common codes without BMI2, whatever the processor
extern bool zip_careful_only;        // every Deflate strip inflated incrementally, none whole
