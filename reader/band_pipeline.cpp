#include "reader/band_pipeline.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <system_error>

#include "sources/messages.h"
#include "sources/source_file.h"

namespace {

constexpr int worker_niceness = 10;

int32_t slot_count(const BandPipeline& p) { return static_cast<int32_t>(p.slots.size()); }

void stop_workers(BandPipeline& p) {
  {
    const std::lock_guard<std::mutex> guard(p.lock);
    p.stop = true;
  }
  p.changed.notify_all();
  for (std::thread& worker : p.workers) worker.join();
  p.workers.clear();
}

struct BandJob {
  const BandPipeline* pipeline;
  int32_t band;
  BandSlot* slot;
};

void decode_job(void* context) {
  const BandJob& job = *static_cast<const BandJob*>(context);
  const BandPipeline& p = *job.pipeline;
  job.slot->count = read_independent_band(*p.image, p.plan, job.band, job.slot->rows.get(), job.slot->scratch.get());
}

// Decodes one band on the calling worker; the fault that ended it, or null.
const char* decode_band(const BandPipeline& p, int32_t band, BandSlot& slot) {
  try {
    BandJob job{&p, band, &slot};
    return decode_catching_vanished_source(decode_job, &job);
  } catch (const SourceFault& fault) {
    return fault.message;
  } catch (const std::bad_alloc&) {
    return msg::cell_memory;
  }
}

// A band may be taken while its slot is free (the band slot_count before it was given back),
// and none past a band known to fault: nothing after the first fault is ever written.
bool may_claim(const BandPipeline& p) {
  return p.next_claim < p.released + slot_count(p) && p.next_claim <= p.first_fault;
}

bool no_more_claims(const BandPipeline& p) {
  return p.stop || p.next_claim >= p.plan.count || p.next_claim > p.first_fault;
}

// Opens the file on this thread and makes its decoder state; reports whether it could.
bool get_ready(BandPipeline& p) {
  source_faults_unwind = true;
  // The writing thread maps and writes every band in turn: when it shares a core with a worker
  // it must not wait for its turn, or the bands pile up undelivered. A worker's lower priority
  // gives it the core whenever it has a band to write.
  setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), worker_niceness);
  const bool ready = open_source_like(*p.file) && (!p.image->reserve_decoder || p.image->reserve_decoder());
  {
    const std::lock_guard<std::mutex> guard(p.lock);
    ++(ready ? p.started : p.failed);
  }
  p.changed.notify_all();
  return ready;
}

void run_worker(BandPipeline& p) {
  if (get_ready(p)) {
    for (;;) {
      std::unique_lock<std::mutex> guard(p.lock);
      p.changed.wait(guard, [&] { return no_more_claims(p) || may_claim(p); });
      if (no_more_claims(p)) break;
      const int32_t band = p.next_claim++;
      BandSlot& slot = p.slots[static_cast<std::size_t>(band % slot_count(p))];
      guard.unlock();
      const char* fault = decode_band(p, band, slot);
      guard.lock();
      slot.band = band;
      slot.fault = fault;
      if (fault) p.first_fault = std::min(p.first_fault, band);
      guard.unlock();
      p.changed.notify_all();
    }
  }
  stream_close(source_file.stream);
}

bool reserve_slots(BandPipeline& p, int32_t count) {
  const uint64_t width = static_cast<uint64_t>(p.image->width);
  p.slots.resize(static_cast<std::size_t>(count));
  const auto samples = static_cast<std::size_t>(static_cast<uint64_t>(p.plan.rows) * width);
  for (BandSlot& slot : p.slots) {
    slot.rows = make_block<uint16_t>(samples);
    if (!slot.rows) return false;
    if (!p.image->tiled) continue;
    slot.scratch = make_block<uint16_t>(static_cast<std::size_t>(tile_scratch_samples(width)));
    if (!slot.scratch) return false;
  }
  return true;
}

// Starts the workers and waits until each has opened the file and made its state.
bool start_workers(BandPipeline& p, int32_t workers) {
  try {
    for (int32_t w = 0; w < workers; ++w) p.workers.emplace_back(run_worker, std::ref(p));
  } catch (const std::system_error&) {
    stop_workers(p);
    return false;
  }
  std::unique_lock<std::mutex> guard(p.lock);
  p.changed.wait(guard, [&] { return p.started + p.failed == workers; });
  const bool all_ready = p.failed == 0;
  guard.unlock();
  if (!all_ready) stop_workers(p);
  return all_ready;
}

}  // namespace

BandPipeline::~BandPipeline() { stop_workers(*this); }

bool start_band_pipeline(BandPipeline& p, const SourceImage& image, int32_t workers) {
  p.image = &image;
  p.file = &source_file;
  p.plan = plan_independent_bands(image);
  const uint64_t band_bytes =
      static_cast<uint64_t>(p.plan.rows) * static_cast<uint64_t>(image.width) * sizeof(uint16_t);
  if (workers < 1 || p.plan.count < 2 || band_bytes > largest_pipeline_band_bytes) return false;
  workers = std::min(workers, p.plan.count);
  return reserve_slots(p, workers + 1) && start_workers(p, workers);
}

const uint16_t* next_pipeline_band(BandPipeline& p, int32_t& count) {
  std::unique_lock<std::mutex> guard(p.lock);
  if (p.writing >= 0) {
    p.slots[static_cast<std::size_t>(p.writing % slot_count(p))].band = -1;
    p.released = p.writing + 1;
    p.changed.notify_all();
  }
  const int32_t band = ++p.writing;
  if (band == p.plan.count) {
    guard.unlock();
    stop_workers(p);
    stream_close(source_file.stream);
    count = 0;
    return nullptr;
  }
  BandSlot& slot = p.slots[static_cast<std::size_t>(band % slot_count(p))];
  p.changed.wait(guard, [&] { return slot.band == band; });
  if (const char* fault = slot.fault) {
    guard.unlock();
    stop_workers(p);
    fail_source(fault);
  }
  count = slot.count;
  return slot.rows.get();
}
