#pragma once
// The reader's tuning that the tests and the fuzzer change, so that small files reach every way
// of reading that large ones take. Defined in the reader; production code never changes them.

#include <cstddef>
#include <cstdint>

extern uint64_t stream_map_above;       // files larger than this are read through mapped windows
extern std::size_t stream_window_size;  // bytes of one mapped window, a multiple of the page size
extern bool assemble_byte_by_byte;      // rows take every byte through next_byte, never in runs
