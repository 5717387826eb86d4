#pragma once
// The window as users are promised it, written out here once so that every test that predicts an
// output byte predicts it the same way, apart from the code under test.

#include <cstdint>
#include <string>

struct Window {
  int32_t low = 0, high = 0;
  bool invert = false;
};

inline std::string describe(const Window& w) {
  return std::to_string(w.low) + " " + std::to_string(w.high) + (w.invert ? " inverted" : "");
}

// The difference wraps as a 32-bit integer, the scale is taken before the product, inversion comes
// before clamping, and NaN gives 0.
inline uint8_t window_byte(int32_t v, const Window& w) {
  const int32_t d = int32_t(uint32_t(v) - uint32_t(w.low));
  double x = double(d) * (255.0 / double(int32_t(uint32_t(w.high) - uint32_t(w.low))));
  if (w.invert) x = 255.0 - x;
  if (x > 255.0) x = 255.0;
  if (x < 0.0) x = 0.0;
  return x >= 0.0 ? uint8_t(x) : 0;
}
