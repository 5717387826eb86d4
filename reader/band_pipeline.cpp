#include "reader/band_pipeline.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <system_error>

#include "sources/messages.h"

namespace {

constexpr int worker_niceness = 10;
// A worker reads every few bands: a smaller span keeps fewer of the pages it passed mapped.
constexpr std::size_t worker_map_bytes = std::size_t{1} << 20;

int32_t slot_count(const BandPipeline& p) { return static_cast<int32_t>(p.slots.size()); }

BandSlot& slot_of(BandPipeline& p, int32_t band) { return p.slots[static_cast<std::size_t>(band % slot_count(p))]; }

void stop_workers(BandPipeline& p) {
  {
    const std::lock_guard<std::mutex> guard(p.lock);
    p.stop = true;
  }
  p.changed.notify_all();
  for (auto& worker : p.workers)
    if (worker->thread.joinable()) worker->thread.join();
  p.workers.clear();
}

void visit(const BandPipeline& p, int32_t reader, const uint16_t* rows, int32_t count) {
  if (p.visitor.visit)
    p.visitor.visit(p.visitor.context, reader, rows,
                    static_cast<std::size_t>(count) * static_cast<std::size_t>(p.image->width));
}

// Decodes one band on a worker; the fault that ended it, or null.
const char* decode_on_worker(BandPipeline& p, BandWorker& worker, int32_t band, BandSlot& slot) {
  try {
    slot.count = p.decode(worker.reader, *p.image, band, slot.rows.get());
    visit(p, worker.index, slot.rows.get(), slot.count);
    return nullptr;
  } catch (const SourceFault& fault) {
    return fault.message;
  } catch (const std::bad_alloc&) {
    return msg::cell_memory;
  }
}

// Band b may be decoded while its slot is free (the band slot_count before it was given back),
// and none past a band known to fault: nothing after the first fault is ever handed out.
bool may_decode(const BandPipeline& p, int32_t band) {
  return p.stop || (band < p.released + slot_count(p) && band <= p.first_fault);
}

bool no_more_units(const BandPipeline& p) {
  const BandPlan& plan = p.image->plan;
  return p.stop || p.next_unit >= plan.units || int64_t{p.next_unit} * plan.bands_per_unit > p.first_fault;
}

// Decodes the bands of one unit in order through the worker's reader; false once one faults.
bool decode_unit(BandPipeline& p, BandWorker& worker, int32_t unit) {
  const BandPlan& plan = p.image->plan;
  const auto first = static_cast<int32_t>(int64_t{unit} * plan.bands_per_unit);
  const auto end = static_cast<int32_t>(std::min<int64_t>(int64_t{first} + plan.bands_per_unit, plan.count));
  for (int32_t band = first; band < end; ++band) {
    std::unique_lock<std::mutex> guard(p.lock);
    p.changed.wait(guard, [&] { return may_decode(p, band); });
    if (p.stop || band > p.first_fault) return false;
    BandSlot& slot = slot_of(p, band);
    guard.unlock();
    const char* fault = decode_on_worker(p, worker, band, slot);
    guard.lock();
    slot.band = band;
    slot.fault = fault;
    if (fault) p.first_fault = std::min(p.first_fault, band);
    guard.unlock();
    p.changed.notify_all();
    if (fault) return false;
  }
  return true;
}

// Opens the file on this thread and makes its decoder state; reports whether it could.
bool get_ready(BandPipeline& p, BandWorker& worker) {
  // The writing thread maps and writes every band in turn: when it shares a core with a worker
  // it must not wait for its turn, or the bands pile up undelivered. A worker's lower priority
  // gives it the core whenever it has a band to write.
  setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), worker_niceness);
  const bool ready = reserve_band_reader(worker.reader, *p.image, worker_map_bytes);
  {
    const std::lock_guard<std::mutex> guard(p.lock);
    ++(ready ? p.started : p.failed);
  }
  p.changed.notify_all();
  return ready;
}

void run_worker(BandPipeline& p, BandWorker& worker) {
  if (!get_ready(p, worker)) return;
  for (;;) {
    std::unique_lock<std::mutex> guard(p.lock);
    if (no_more_units(p)) break;
    const int32_t unit = p.next_unit++;
    guard.unlock();
    if (!decode_unit(p, worker, unit)) break;
  }
  stream_close(worker.reader.stream.bytes);
}

// Every worker a unit of bands ahead, and the one being written.
int32_t slots_wanted(const SourceImage& image, int32_t workers) {
  const uint64_t band_bytes = band_samples(image) * sizeof(uint16_t);
  const uint64_t wanted = static_cast<uint64_t>(workers) * static_cast<uint64_t>(image.plan.bands_per_unit) + 1;
  const uint64_t affordable = std::max<uint64_t>(static_cast<uint64_t>(workers) + 1, pipeline_slots_bytes / band_bytes);
  return static_cast<int32_t>(std::min(wanted, affordable));
}

bool reserve_slots(BandPipeline& p, int32_t count) {
  p.slots.resize(static_cast<std::size_t>(count));
  for (BandSlot& slot : p.slots) {
    slot.rows = make_block<uint16_t>(band_samples(*p.image));
    if (!slot.rows) return false;
  }
  return true;
}

// Starts the workers and waits until each has opened the file and made its state.
bool start_workers(BandPipeline& p, int32_t workers) {
  try {
    for (int32_t w = 0; w < workers; ++w) {
      p.workers.push_back(std::make_unique<BandWorker>());
      BandWorker& worker = *p.workers.back();
      worker.index = w + 1;
      worker.thread = std::thread(run_worker, std::ref(p), std::ref(worker));
    }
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

void forget_workers(BandPipeline& p) {
  p.slots.clear();
  p.started = p.failed = 0;
  p.stop = false;
}

}  // namespace

BandPipeline::~BandPipeline() { stop_workers(*this); }

void start_band_pipeline(BandPipeline& p, const SourceImage& image, BandReader& own, int32_t workers) {
  p.image = &image;
  p.own = &own;
  const uint64_t band_bytes = band_samples(image) * sizeof(uint16_t);
  if (workers < 1 || image.plan.units < 2 || band_bytes > largest_pipeline_band_bytes) return;
  workers = std::min(workers, image.plan.units);
  if (!reserve_slots(p, slots_wanted(image, workers)) || !start_workers(p, workers)) forget_workers(p);
}

bool decoding_ahead(const BandPipeline& p) { return !p.workers.empty(); }

const uint16_t* next_band(BandPipeline& p, int32_t& count) {
  count = 0;
  if (p.writing + 1 >= p.image->plan.count) {
    p.writing = p.image->plan.count;
    stop_workers(p);
    return nullptr;
  }
  const int32_t band = ++p.writing;
  if (!decoding_ahead(p)) {
    if (!p.own->rows) p.own->rows = make_block<uint16_t>(band_samples(*p.image));
    if (!p.own->rows) raise_fault(msg::cell_memory);
    count = p.decode(*p.own, *p.image, band, p.own->rows.get());
    visit(p, 0, p.own->rows.get(), count);
    return p.own->rows.get();
  }
  std::unique_lock<std::mutex> guard(p.lock);
  if (band > 0) {
    slot_of(p, band - 1).band = -1;
    p.released = band;
    p.changed.notify_all();
  }
  BandSlot& slot = slot_of(p, band);
  p.changed.wait(guard, [&] { return slot.band == band; });
  if (const char* fault = slot.fault) {
    guard.unlock();
    stop_workers(p);
    raise_fault(fault);
  }
  count = slot.count;
  return slot.rows.get();
}
