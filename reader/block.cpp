/*
 * Reserves and releases blocks by size: below 32 MiB through nothrow operator new, from 32 MiB on
 * through a private anonymous mapping without reserved swap. Release repeats the same size test,
 * so it needs the byte count the block was reserved with.
 */
#include "reader/block.h"

#include <sys/mman.h>

#include <new>

namespace {

constexpr std::size_t kernel_block_bytes = std::size_t{32} << 20;

bool from_kernel(std::size_t bytes) { return bytes >= kernel_block_bytes; }

}  // namespace

void* reserve_block(std::size_t bytes) {
  // Zero bytes are asked for as one, so that null still means only that the memory could not be
  // had.
  if (!from_kernel(bytes)) return ::operator new[](bytes == 0 ? 1 : bytes, std::nothrow);
  void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return block == MAP_FAILED ? nullptr : block;
}

void BlockRelease::operator()(void* block) const {
  if (!block) return;
  if (from_kernel(bytes)) {
    ::munmap(block, bytes);
  } else {
    ::operator delete[](block);
  }
}
