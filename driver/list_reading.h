#pragma once
// What every command that reads the sources of a list file shares with the converter: the list's
// names, the threads that decode an image, and the memory an image is allowed before anything
// is read from it. A command that reads a list as vandrel converts it then refuses and accepts
// exactly the same images.

#include <cstdint>
#include <cstdio>
#include <string>

#include "driver/batch.h"
#include "reader/source_image.h"

struct ListFile {
  std::FILE* file = nullptr;
  ListFile() = default;
  ListFile(const ListFile&) = delete;
  ListFile& operator=(const ListFile&) = delete;
  ~ListFile() {
    if (file) std::fclose(file);
  }
};

// Opens the list file; false when it cannot be opened or is a directory.
bool open_list(ListFile& list, const char* path);

// The next white-space separated name, of any length, as "%s" takes it; false at the end of
// the list (a read error counts as its end).
bool read_name(std::FILE* list, std::string& name);

// The workers that decode an opened image ahead of its reader: 0, or the settings' threads when
// they were chosen or the image is worth them.
int32_t decoding_workers(const SourceImage& image, const ThreadSettings& threads);

// Refuses, as a size fault ("cell memory allocation error."), an image whose conversion could
// not fit in what the machine has; see the definition for what is counted.
void check_conversion_memory(const SourceImage& image, const BandReader& reader);
