#include "sources/byte_stream.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

// Tuning that the tests and the fuzzer change to reach every way of reading with small files
// (declared for them in tests/read_knobs.h): files larger than stream_map_above are read through
// mapped spans of stream_map_size bytes (a multiple of the page size).
uint64_t stream_map_above = stream_buffer_size;
std::size_t stream_map_size = std::size_t{4} << 20;

ByteStream::~ByteStream() { stream_close(*this); }

namespace {

constexpr uint64_t page_bytes = 4096;

// --- The mapped spans the SIGBUS handler knows ------------------------------------------------
//
// One entry per live mapping: registered after mmap, withdrawn before munmap, so every entry the
// handler sees is a live mapping and no two overlap. Only the thread that reads a stream changes
// its entry, and a SIGBUS of vanished bytes is delivered to the thread that read them, so the
// entry the handler looks for is never changing under it; the sequence number (odd while an entry
// changes) keeps it from trusting a half-written entry of another thread. Every field is a
// lock-free atomic, readable in a signal handler.
struct MappedSpan {
  std::atomic<uint32_t> sequence{0};
  std::atomic<uintptr_t> begin{0}, end{0};
  std::atomic<ByteStream*> owner{nullptr};
};
static_assert(std::atomic<uintptr_t>::is_always_lock_free && std::atomic<ByteStream*>::is_always_lock_free);

// A writing thread and up to 64 workers hold one span each; the rest is room to spare. A stream
// that finds no free entry reads by pread instead.
constexpr int mapped_span_slots = 256;
MappedSpan mapped_spans[mapped_span_slots];
std::atomic<void (*)(int)> other_bus_errors{nullptr};
std::atomic<bool> handler_installed{false};

// An entry is claimed by moving its sequence from an even number to the odd one after it, which
// only one thread can do; it is published by the next even number.
int register_span(ByteStream& stream) {
  for (int slot = 0; slot < mapped_span_slots; ++slot) {
    MappedSpan& span = mapped_spans[slot];
    uint32_t sequence = span.sequence.load();
    if ((sequence & 1) != 0 || span.owner.load() != nullptr) continue;
    if (!span.sequence.compare_exchange_strong(sequence, sequence + 1)) continue;
    span.begin.store(reinterpret_cast<uintptr_t>(stream.map));
    span.end.store(reinterpret_cast<uintptr_t>(stream.map) + stream.map_length);
    span.owner.store(&stream);
    span.sequence.store(sequence + 2);
    return slot;
  }
  return -1;
}

void withdraw_span(int slot) {
  MappedSpan& span = mapped_spans[slot];
  span.sequence.fetch_add(1);
  span.owner.store(nullptr);
  span.sequence.fetch_add(1);
}

// Covers the vanished part of a registered span, from the page that faulted to its end, with
// zero pages, and marks its stream. mmap is not on POSIX's list of async-signal-safe functions,
// but on Linux it is the system call itself, holding no lock of the C library; it replaces the
// pages of our own span with MAP_FIXED, so no other mapping is touched. True when the address
// lay in such a span.
bool cover_vanished_bytes(const void* address) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  for (MappedSpan& span : mapped_spans) {
    const uint32_t before = span.sequence.load();
    ByteStream* owner = span.owner.load();
    const uintptr_t begin = span.begin.load(), end = span.end.load();
    if ((before & 1) != 0 || span.sequence.load() != before) continue;
    if (owner == nullptr || at < begin || at >= end) continue;
    const uintptr_t from = at & ~uintptr_t{page_bytes - 1};
    void* zeros =
        ::mmap(reinterpret_cast<void*>(from), end - from, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (zeros == MAP_FAILED) return false;
    owner->vanished.store(true);
    return true;
  }
  return false;
}

// The one signal handler of the reader. A SIGBUS raised by the kernel (si_code above 0) at an
// address of a mapped source is covered and the read goes on; any other is passed on.
extern "C" void on_bus_error(int signal_number, siginfo_t* info, void*) {
  if (info != nullptr && info->si_code > 0 && cover_vanished_bytes(info->si_addr)) return;
  if (void (*otherwise)(int) = other_bus_errors.load()) return otherwise(signal_number);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(signal_number, &default_action, nullptr);
  ::raise(signal_number);
}

void unmap(ByteStream& stream) {
  if (stream.map_slot >= 0) withdraw_span(stream.map_slot);
  stream.map_slot = -1;
  if (stream.map) ::munmap(stream.map, stream.map_length);
  stream.map = nullptr;
  stream.map_length = 0;
}

void empty_at(ByteStream& stream, uint64_t position, const uint8_t* base) {
  stream.buffer_position = position;
  stream.base = stream.next = stream.end = base;
}

bool make_buffer(ByteStream& stream) {
  if (!stream.buffer) stream.buffer.reset(new (std::nothrow) uint8_t[stream_buffer_size]);
  return stream.buffer != nullptr;
}

std::size_t span_size(const ByteStream& stream) {
  return stream.map_size > 0 ? std::min(stream.map_size, stream_map_size) : stream_map_size;
}

// Maps the span that holds position (below the end of the file), and at least `at_least` bytes
// from there on when the file has them; false when it cannot be.
bool map_span_at(ByteStream& stream, uint64_t position, std::size_t at_least = 0) {
  unmap(stream);
  const uint64_t start = position & ~(page_bytes - 1);
  const std::size_t size = std::max<std::size_t>(span_size(stream), (position - start) + at_least);
  const std::size_t length = static_cast<std::size_t>(std::min<uint64_t>(size, stream.file_size - start));
  void* span = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, stream.fd, static_cast<off_t>(start));
  if (span == MAP_FAILED) return false;
  stream.map = static_cast<uint8_t*>(span);
  stream.map_length = length;
  stream.map_slot = register_span(stream);
  if (stream.map_slot < 0) {
    unmap(stream);
    return false;
  }
  stream.buffer_position = start;
  stream.base = stream.map;
  stream.next = stream.base + (position - start);
  stream.end = stream.base + length;
  return true;
}

// Reads at most count bytes at position; returns the count read, 0 at the end or on error.
std::size_t read_at(int fd, uint64_t position, uint8_t* destination, std::size_t count) {
  if (fd < 0) return 0;
  for (;;) {
    ssize_t got = ::pread(fd, destination, count, static_cast<off_t>(position));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return 0;
  }
}

}  // namespace

void catch_vanished_sources(void (*otherwise)(int signal_number)) {
  if (otherwise) other_bus_errors.store(otherwise);
  if (handler_installed.exchange(true)) return;
  struct sigaction action {};
  action.sa_sigaction = on_bus_error;
  action.sa_flags = SA_SIGINFO;
  ::sigaction(SIGBUS, &action, nullptr);
}

bool stream_open(ByteStream& stream, const char* path) {
  stream_close(stream);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || S_ISDIR(status.st_mode) || !make_buffer(stream)) {
    ::close(fd);
    return false;
  }
  stream.fd = fd;
  stream.file_size = status.st_size > 0 ? static_cast<uint64_t>(status.st_size) : 0;
  stream.mapped = S_ISREG(status.st_mode) && stream.file_size > stream_map_above && stream.file_size > 0;
  if (stream.mapped) catch_vanished_sources();
  empty_at(stream, 0, stream.buffer.get());
  return true;
}

bool stream_open_again(ByteStream& stream, const ByteStream& from, std::size_t map_size) {
  stream_close(stream);
  if (!make_buffer(stream)) return false;
  // Every read is a pread or a mapping, so the two descriptors share no position.
  const int fd = ::fcntl(from.fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return false;
  stream.fd = fd;
  stream.file_size = from.file_size;
  stream.mapped = from.mapped;
  stream.map_size = map_size;
  empty_at(stream, 0, stream.buffer.get());
  return true;
}

void stream_close(ByteStream& stream) {
  if (stream.fd >= 0) ::close(stream.fd);
  stream.fd = -1;
  unmap(stream);
  stream.mapped = false;
  stream.vanished.store(false);
  empty_at(stream, 0, stream.buffer.get());
}

uint64_t stream_position(const ByteStream& stream) {
  return stream.buffer_position + static_cast<uint64_t>(stream.next - stream.base);
}

void stream_seek(ByteStream& stream, uint64_t position) {
  const uint64_t filled = static_cast<uint64_t>(stream.end - stream.base);
  if (position >= stream.buffer_position && position <= stream.buffer_position + filled) {
    stream.next = stream.base + (position - stream.buffer_position);
    return;
  }
  empty_at(stream, position, stream.base);
}

int32_t stream_refill_and_read(ByteStream& stream) {
  const uint64_t position = stream_position(stream);
  if (stream.mapped) {
    if (position >= stream.file_size) {
      empty_at(stream, position, stream.base);
      return -1;
    }
    if (map_span_at(stream, position)) return *stream.next++;
    stream.mapped = false;  // the file cannot be mapped after all: read it by pread
  }
  const std::size_t got = read_at(stream.fd, position, stream.buffer.get(), stream_buffer_size);
  empty_at(stream, position, stream.buffer.get());
  stream.end = stream.base + got;
  if (got == 0) return -1;
  return *stream.next++;
}

const uint8_t* stream_in_place(ByteStream& stream, uint64_t position, std::size_t count) {
  if (position > stream.file_size || count > stream.file_size - position) return nullptr;
  stream_seek(stream, position);
  if (stream_buffered(stream) < count) {
    if (stream.mapped) {
      if (!map_span_at(stream, position, count)) return nullptr;
    } else {
      if (count > stream_buffer_size) return nullptr;
      empty_at(stream, position, stream.buffer.get());
      if (stream_refill_and_read(stream) < 0) return nullptr;
      --stream.next;
    }
  }
  if (stream_buffered(stream) < count) return nullptr;
  return stream_take_buffered(stream, count);
}

std::size_t stream_read_block(ByteStream& stream, uint8_t* destination, std::size_t count) {
  std::size_t copied = 0;
  while (copied < count) {
    if (stream.next == stream.end) {
      // A large block goes straight to its destination rather than through the buffer.
      if (!stream.mapped && count - copied >= direct_read_bytes) {
        const uint64_t position = stream_position(stream);
        const std::size_t got = read_at(stream.fd, position, destination + copied, count - copied);
        empty_at(stream, position + got, stream.buffer.get());
        copied += got;
        if (got == 0) break;
        continue;
      }
      if (stream_refill_and_read(stream) < 0) break;
      --stream.next;
    }
    const std::size_t chunk = std::min(count - copied, static_cast<std::size_t>(stream.end - stream.next));
    std::copy_n(stream.next, chunk, destination + copied);
    stream.next += chunk;
    copied += chunk;
  }
  return copied;
}
