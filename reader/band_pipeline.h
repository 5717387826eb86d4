#pragma once
// Bands decoded ahead on worker threads and handed out strictly in band order, so that a large
// image keeps every core busy while the calling thread maps and writes. Each worker reads the
// file through a stream and decoder state of its own; a fault is a value carried with its band,
// and the calling thread reports the first fault in band order, exactly where reading the bands
// one after the other would have reported it.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "reader/block.h"
#include "reader/source_image.h"
#include "sources/source_file.h"

struct BandSlot {
  Block<uint16_t> rows;         // a full band of samples
  Block<uint16_t> scratch;      // tile padding, for a tiled image
  int32_t band = -1;            // the band decoded into it, -1 while none is ready
  int32_t count = 0;            // its rows, when decoded without fault
  const char* fault = nullptr;  // the fault that ended that band's decoding, or null
};

struct BandPipeline {
  const SourceImage* image = nullptr;
  const SourceFile* file = nullptr;  // the opening thread's record of the file
  IndependentBands plan;
  std::vector<BandSlot> slots;  // one per worker and one for the band being written
  std::vector<std::thread> workers;
  std::mutex lock;                  // guards everything below
  std::condition_variable changed;  // a band ready, a slot given back, a worker started, stop
  int32_t next_claim = 0;           // the next band a worker takes
  int32_t released = 0;             // bands whose slots the writer has given back
  int32_t writing = -1;             // the band the writer holds, -1 before the first
  int32_t first_fault = INT32_MAX;  // the earliest band known to fault
  int32_t started = 0;              // workers ready to decode
  int32_t failed = 0;               // workers that could not open the file or reserve memory
  bool stop = false;                // set when the writer is done or ends the run

  BandPipeline() = default;
  BandPipeline(const BandPipeline&) = delete;
  BandPipeline& operator=(const BandPipeline&) = delete;
  ~BandPipeline();
};

// The largest band decoded ahead: beyond it an image is read band by band on one thread, so
// that memory stays a few bands whatever strips a file claims.
inline constexpr uint64_t largest_pipeline_band_bytes = uint64_t{64} << 20;

// Starts up to `workers` threads decoding the bands of an image opened with its rows on the
// calling thread. False, with no thread left running, when the image is a single band (or its
// bands are larger than the bound above), or the threads or their memory cannot be had: the
// caller then reads the image with read_source_band. The threads start with the calling
// thread's signal mask.
bool start_band_pipeline(BandPipeline& pipeline, const SourceImage& image, int32_t workers);

// The next band in order, as read_source_band hands it out (count rows; null after the last,
// when every worker has stopped and the file is closed). It stays valid until the next call.
// A band's fault stops every worker, then goes through fail_source on the calling thread.
const uint16_t* next_pipeline_band(BandPipeline& pipeline, int32_t& count);
