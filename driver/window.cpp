#include "driver/window.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// Differences wrap modulo 2^32: formed in unsigned arithmetic, then read as signed.
static int32_t wrapping_difference(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

WindowSettings make_window_settings(int32_t low, int32_t high, int32_t invert) {
  WindowSettings settings{low, high, invert, 0.0};
  settings.scale = 255.0 / static_cast<double>(wrapping_difference(high, low));
  return settings;
}

uint8_t map_window(const WindowSettings& settings, int32_t value) {
  double x = static_cast<double>(wrapping_difference(value, settings.low)) * settings.scale;
  if (settings.invert != 0) x = 255.0 - x;
  if (x > 255.0) x = 255.0;
  if (x < 0.0) x = 0.0;
  // Only 0 times an infinite scale is not a number; it passes both clamps and gives 0.
  if (!(x >= 0.0)) return 0;
  return static_cast<uint8_t>(x);
}

void fill_window_table(const WindowSettings& settings, WindowTable& table) {
  for (uint32_t sample = 0; sample < 65536; ++sample)
    table.byte[sample] = map_window(settings, static_cast<int32_t>(sample));
}

int32_t signed_sample_value(uint16_t pattern, int32_t bits) {
  if (bits == 0) return 0;
  const uint32_t sign = 1u << (bits - 1);
  const uint32_t magnitude_bits = pattern & ((sign << 1) - 1);
  // Flipping the sign bit and subtracting its weight sign-extends without a signed shift.
  return static_cast<int32_t>(magnitude_bits ^ sign) - static_cast<int32_t>(sign);
}

void fill_signed_window_table(const WindowSettings& settings, int32_t bits, WindowTable& table) {
  for (uint32_t pattern = 0; pattern < 65536; ++pattern)
    table.byte[pattern] = map_window(settings, signed_sample_value(static_cast<uint16_t>(pattern), bits));
}

namespace {

void map_samples_one_by_one(const WindowTable& table, const uint16_t* samples, std::size_t count, uint8_t* bytes) {
  for (std::size_t i = 0; i < count; ++i) bytes[i] = table.byte[samples[i]];
}

#if defined(__x86_64__)
// gcc 12 takes the undefined vectors inside its own intrinsics for uninitialised values.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Sixteen lookups in one gather: each sample, widened to 32 bits, is the byte offset of a 4-byte
// read from the table (the spare bytes after it keep the last read inside), of which the low
// byte is the entry. Mapping is most of a large uncompressed conversion's own work.
__attribute__((target("avx512f,avx512bw"))) void map_samples_gathered(const WindowTable& table, const uint16_t* samples,
                                                                      std::size_t count, uint8_t* bytes) {
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m512i offsets = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples + i)));
    const __m512i entries = _mm512_i32gather_epi32(offsets, table.byte, 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + i), _mm512_cvtepi32_epi8(entries));
  }
  map_samples_one_by_one(table, samples + i, count - i, bytes + i);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

// Every way of mapping, best first; the ones the processor cannot run are left out at the start.
constexpr SampleMapper all_mappers[] = {
#if defined(__x86_64__)
    {"gathered", map_samples_gathered},
#endif
    {"one by one", map_samples_one_by_one},
};

std::vector<SampleMapper> usable_mappers() {
  std::vector<SampleMapper> usable;
  for (const SampleMapper& mapper : all_mappers) {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (mapper.map == map_samples_gathered &&
        !(__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")))
      continue;
#endif
    usable.push_back(mapper);
  }
  return usable;
}

// Chosen once for the run by what the processor offers.
const std::vector<SampleMapper> mappers = usable_mappers();

}  // namespace

const std::vector<SampleMapper>& sample_mappers() { return mappers; }

void map_samples(const WindowTable& table, const uint16_t* samples, std::size_t count, uint8_t* bytes) {
  mappers.front().map(table, samples, count, bytes);
}
