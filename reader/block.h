#pragma once
// Blocks of uninitialised memory whose pages are used only when first written. Blocks of 32 MiB
// and more come straight from the kernel, reserved without being counted against memory, so a
// block reserved for a row that a hostile file claims costs only what is really decoded into it.

#include <cstddef>
#include <memory>

struct BlockRelease {
  std::size_t bytes = 0;  // size as reserved; tells how the block was made
  void operator()(void* block) const;
};

template <class T>
using Block = std::unique_ptr<T[], BlockRelease>;

// Null when the memory cannot be had.
void* reserve_block(std::size_t bytes);

template <class T>
Block<T> make_block(std::size_t count) {
  const std::size_t bytes = count * sizeof(T);
  return Block<T>(static_cast<T*>(reserve_block(bytes)), BlockRelease{bytes});
}
