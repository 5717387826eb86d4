#pragma once
// One source read the way the converter reads it, its samples counted instead of written.

#include <cstdint>
#include <optional>
#include <vector>

#include "driver/batch.h"
#include "window/histogram.h"

// GDAL's GDAL_NODATA field: the value of samples that hold no data, as ASCII text.
inline constexpr uint16_t gdal_nodata_tag = 42113;

struct CountedImage {
  int32_t bits_per_sample = 0;
  bool signed_samples = false;
  std::optional<int32_t> nodata;  // the GDAL_NODATA value, when the file has a usable one
};

// An image's counts: each reader counts the bands it decodes into tables of its own, on its own
// thread, and the workers' are added into the calling thread's at the end (pooling is
// addition). Kept for the whole run, so that no image pays for making them.
struct ReaderCounts {
  PatternCounts own;                   // the calling thread's, then the image's
  std::vector<PatternCounts> workers;  // one per worker, as many as an image has used so far
};

// Opens path with vandrel's reader, refuses it exactly as a conversion would (the same checks,
// the same memory bound, the same first fault), and counts every sample into counts.own, decoded
// on the same threads. Faults are thrown as SourceFault.
CountedImage count_image(const char* path, const ThreadSettings& threads, ReaderCounts& counts);
