#pragma once
// The command line and the batch loop over the list file.

#include <cstdint>

// Runs the whole program; the result is the exit status (0, 1, or -10).
int run_vandrel(int argc, char** argv);

// An argument as the standard base-10 conversion reads it, clamped to the signed 32-bit range.
int32_t parse_argument(const char* text);

// The threads that decode one image: VANDREL_THREADS when set, else the online cores.
struct ThreadSettings {
  int32_t threads = 1;  // 1 to 64; 1: bands are decoded on the writing thread, no worker
  bool chosen = false;  // set by VANDREL_THREADS, which applies to every image
};

// Reads VANDREL_THREADS (null: unset); false when it is set to anything but a whole number from
// 1 to 64.
bool read_thread_settings(const char* value, ThreadSettings& settings);

// Unset, workers start only for LZW and Deflate images of at least this many samples (512 x
// 512): below it, and for sources that cost little to decode (uncompressed, PackBits), starting
// and feeding them costs about what they save or more (measured; see the README).
inline constexpr uint64_t parallel_samples_at_least = uint64_t{1} << 18;
