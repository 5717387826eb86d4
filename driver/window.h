#pragma once
// The intensity window: a linear map of low..high onto 0..255, optionally reversed, clamped and
// truncated, in double precision exactly as written.

#include <cstddef>
#include <cstdint>
#include <vector>

struct WindowSettings {
  int32_t low = 0;     // sample value that maps to 0 (to 255 when inverted)
  int32_t high = 0;    // sample value that maps to 255 (to 0 when inverted)
  int32_t invert = 0;  // nonzero reverses the output scale
  double scale = 0.0;  // 255.0 / (high - low), the difference wrapping modulo 2^32
};

WindowSettings make_window_settings(int32_t low, int32_t high, int32_t invert);

// The byte of a sample value: 0 to 65535 for unsigned samples, -32768 to 32767 for signed ones.
uint8_t map_window(const WindowSettings& settings, int32_t value);

// map_window of every stored sample pattern, indexed by the 16-bit sample as the reader delivers it.
struct WindowTable {
  uint8_t byte[65536];
  uint8_t spare[3] = {};  // read, never used, by lookups that fetch four bytes at a time
};

// Unsigned samples: the pattern is the value. Filled once per run.
void fill_window_table(const WindowSettings& settings, WindowTable& table);

// Signed samples of bits bits (0 to 16): each pattern read as two's complement of that width.
// Filled for each signed image whose depth differs from the table's last.
void fill_signed_window_table(const WindowSettings& settings, int32_t bits, WindowTable& table);

// The value of a bits-wide two's complement pattern; 0 for 0 bits.
int32_t signed_sample_value(uint16_t pattern, int32_t bits);

// Maps count samples to their bytes (sixteen at a time where the processor gathers, as x86-64
// processors with AVX-512 do; one at a time elsewhere, to the same bytes).
void map_samples(const WindowTable& table, const uint16_t* samples, std::size_t count, uint8_t* bytes);

// The ways of mapping this processor can run, the one map_samples takes first; each must give
// the same bytes (the tests run them all).
struct SampleMapper {
  const char* name;
  void (*map)(const WindowTable& table, const uint16_t* samples, std::size_t count, uint8_t* bytes);
};
const std::vector<SampleMapper>& sample_mappers();
