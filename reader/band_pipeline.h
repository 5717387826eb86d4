#pragma once
// The bands of an image handed out strictly in order. Without workers the calling thread
// decodes each band as it asks for it; with workers they decode units of bands ahead, each
// through a reader of its own, and the calling thread maps and writes. Either way the same bands
// come out and a fault is the first in band order: the bands before it are handed out, then the
// fault is thrown on the calling thread, whichever worker met which fault first.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "reader/block.h"
#include "reader/source_image.h"

// Decodes one band into rows; read_band, or a test's stand-in that wraps it.
using DecodeBand = int32_t (*)(BandReader& reader, const SourceImage& image, int32_t band, uint16_t* rows);

// Looks at a band on the thread that decoded it, right after decoding and before it is handed
// out: a tool that only reads the samples (a histogram, say) does its work there, spread over
// the workers as decoding is. reader is 0 for the calling thread's reader, w + 1 for worker w
// (so at most the workers asked of start_band_pipeline); each reader's calls come one at a time.
// Bands after a fault may be visited although they are never handed out.
struct BandVisitor {
  void (*visit)(void* context, int32_t reader, const uint16_t* samples, std::size_t count) = nullptr;
  void* context = nullptr;
};

struct BandSlot {
  Block<uint16_t> rows;         // a full band of samples
  int32_t band = -1;            // the band decoded into it, -1 while none is ready
  int32_t count = 0;            // its rows, when decoded without fault
  const char* fault = nullptr;  // the fault that ended that band's decoding, or null
};

struct BandWorker {
  BandReader reader;
  std::thread thread;
  int32_t index = 0;  // 1 for the first worker: the visitor's reader number
};

struct BandPipeline {
  const SourceImage* image = nullptr;
  BandReader* own = nullptr;      // the calling thread's reader, for bands decoded there
  DecodeBand decode = read_band;  // a test may delay chosen bands through it
  BandVisitor visitor;            // none unless set before start_band_pipeline
  std::vector<BandSlot> slots;    // bands decoded ahead, band b in slot b % slots
  std::vector<std::unique_ptr<BandWorker>> workers;
  std::mutex lock;                  // guards everything below
  std::condition_variable changed;  // a band ready, a slot given back, a worker started, stop
  int32_t next_unit = 0;            // the next unit a worker takes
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
// What the slots may take together beyond one band per thread: each worker would hold a whole
// unit ahead, but units of tall strips or tiles may be large, and a few bands ahead keep the
// cores busy as well.
inline constexpr uint64_t pipeline_slots_bytes = uint64_t{16} << 20;

// Readies the bands of an image opened with `own`, the calling thread's reader. With workers
// above 0, starts up to that many threads decoding units ahead, when the image has two units or
// more and its bands are not larger than the bound above; the threads start with the calling
// thread's signal mask. When they cannot start (threads or memory cannot be had), the bands are
// decoded on the calling thread: the same bands, the same outcome.
void start_band_pipeline(BandPipeline& pipeline, const SourceImage& image, BandReader& own, int32_t workers);

// True when workers decode ahead.
bool decoding_ahead(const BandPipeline& pipeline);

// The next band in order (count rows of width samples; null after the last, when every worker
// has stopped). It stays valid until the next call. A band's fault stops every worker and is
// thrown here.
const uint16_t* next_band(BandPipeline& pipeline, int32_t& count);
