#pragma once
// One source read the way the converter reads it, its samples counted instead of written.

#include <cstdint>
#include <optional>

#include "driver/batch.h"
#include "window/histogram.h"

// GDAL's GDAL_NODATA field: the value of samples that hold no data, as ASCII text.
inline constexpr uint16_t gdal_nodata_tag = 42113;

struct CountedImage {
  int32_t bits_per_sample = 0;
  bool signed_samples = false;
  std::optional<int32_t> nodata;  // the GDAL_NODATA value, when the file has a usable one
};

// Opens path with vandrel's reader, refuses it exactly as a conversion would (the same checks,
// the same memory bound, the same first fault), and counts every sample into counts, decoded on
// the same threads. Faults are thrown as SourceFault.
CountedImage count_image(const char* path, const ThreadSettings& threads, PatternCounts& counts);
