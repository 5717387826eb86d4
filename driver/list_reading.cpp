#include "driver/list_reading.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>

#include "sources/messages.h"

namespace {

bool worth_workers(const SourceImage& image) {
  const uint64_t samples = static_cast<uint64_t>(image.width) * static_cast<uint64_t>(image.height);
  return image.codec->worth_workers && samples >= parallel_samples_at_least;
}

// What the machine can give an image: its physical memory, and under an address-space limit
// (ulimit -v) what the limit leaves beside what the process has mapped already.
struct MemoryAvailable {
  uint64_t physical = UINT64_MAX;
  uint64_t address_space = UINT64_MAX;
};

MemoryAvailable memory_available() {
  MemoryAvailable available;
  const long pages = ::sysconf(_SC_PHYS_PAGES), page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && page_size > 0) available.physical = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return available;
  uint64_t mapped_pages = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%" SCNu64, &mapped_pages) != 1) mapped_pages = 0;
    std::fclose(statm);
  }
  const uint64_t mapped = mapped_pages * static_cast<uint64_t>(page_size > 0 ? page_size : 4096);
  available.address_space = limit.rlim_cur > mapped ? limit.rlim_cur - mapped : 0;
  return available;
}

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

// A directory cannot be read as one and counts as not openable.
bool open_list(ListFile& list, const char* path) {
  list.file = std::fopen(path, "r");
  if (!list.file) return false;
  struct stat status {};
  return ::fstat(fileno(list.file), &status) == 0 && !S_ISDIR(status.st_mode);
}

bool read_name(std::FILE* list, std::string& name) {
  name.clear();
  int c = getc_unlocked(list);
  while (c != EOF && is_space(c)) c = getc_unlocked(list);
  while (c != EOF && !is_space(c)) {
    name.push_back(static_cast<char>(c));
    c = getc_unlocked(list);
  }
  return !name.empty();
}

int32_t decoding_workers(const SourceImage& image, const ThreadSettings& threads) {
  const bool ahead = threads.threads >= 2 && (threads.chosen || worth_workers(image));
  return ahead ? threads.threads : 0;
}

// Everything converting the image will hold, known before anything is written: the band and
// the states of tiles set aside (reserved already, its pages used as rows are decoded), the
// output's row, and libtiff's table of the output's strips, 16 bytes a row. An image that cannot
// fit is a size fault, as one no machine could hold: nothing is written. Workers are left out:
// without their memory the image is read on one thread.
void check_conversion_memory(const SourceImage& image, const BandReader& reader) {
  const auto width = static_cast<uint64_t>(image.width), height = static_cast<uint64_t>(image.height);
  const uint64_t tables = 16 * height, output_row = width;
  const uint64_t band = image.bits_per_sample == 0 ? 0 : band_samples(image) * sizeof(uint16_t);
  const uint64_t tile_states = reader.tiles.size() * image.codec->state_bytes;
  const MemoryAvailable available = memory_available();
  if (band + tile_states + output_row + tables > available.physical) raise_fault(msg::cell_memory);
  if (output_row + tables > available.address_space) raise_fault(msg::cell_memory);
}
