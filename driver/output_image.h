#pragma once
// The 8-bit output image, written through libtiff into a temporary file beside the output a
// band of rows at a time, as the source is read, and renamed over the output name only when
// complete.

#include <tiffio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "reader/block.h"

// A write-back buffer over the temporary file, so that libtiff's small writes (one row, one
// directory entry) become few large ones. The position is always the end of the buffered bytes.
struct OutputStream {
  int fd = -1;                // the temporary file, -1 before it exists and after it is closed
  uint8_t* buffer = nullptr;  // the run's write-back buffer, output_buffer_size bytes
  std::size_t used = 0;       // buffered bytes, 0 to output_buffer_size
  uint64_t buffer_start = 0;  // file position of buffer[0]
  uint64_t size = 0;          // file size including the buffered bytes
  int error = 0;              // first errno of a failed write, 0 while all went well
};

inline constexpr std::size_t output_buffer_size = std::size_t{1} << 20;

// One output being written. It must not move once begun: the signal handlers hold its
// temporary's name.
struct OutputImage {
  std::string name;                             // the output name
  std::string temporary;                        // the temporary file's name
  OutputStream stream;                          // the temporary file
  TIFF* tif = nullptr;                          // libtiff's handle on it, null when it failed to open
  std::unique_ptr<char[]> default_description;  // the copy of the default, when the source had none
  Block<uint8_t> row;                           // a row of width bytes, for rows the buffer cannot take
  int32_t width = 0;                            // bytes per row
  int64_t rows_written = 0;                     // rows handed to libtiff so far
  bool writing = false;                         // opened and no write has failed

  OutputImage() = default;
  OutputImage(const OutputImage&) = delete;
  OutputImage& operator=(const OutputImage&) = delete;
  ~OutputImage();
};

// Installs the signal handlers that remove an unfinished temporary file (driver/signals.h), has
// libtiff's messages held (see release_output_messages), notes the mode of new files and makes
// the write-back buffer; false when that buffer cannot be had. Call once before the first image.
bool prepare_output_writing();

// Begins the output: a temporary file beside output_name, opened through libtiff with every
// field, description (the default description when null) and the Artist text among them. When
// it cannot be begun, nothing more is written, and the cause waits with the held messages.
void begin_output_image(OutputImage& out, const char* output_name, int32_t width, int32_t height,
                        const char* description);

// Reserves what writing rows of width bytes needs beyond the run's write-back buffer: a row of
// its own; false when that memory (or the write-back buffer) cannot be had.
bool reserve_output_memory(OutputImage& out, int32_t width);

// Where the next row's width bytes are to be placed: the end of the buffered bytes, so that
// writing them costs no copy, or the output's own row when they do not fit there.
uint8_t* output_row_space(OutputImage& out);

// Appends the row placed at output_row_space as one uncompressed strip. After a failed write
// nothing more is written; the failure waits with the held messages.
void write_output_row(OutputImage& out, const uint8_t* row);

// Completes the output: closes it and renames it over the output name. False, and the temporary
// removed, when anything failed (libtiff reports its own failures, held).
bool finish_output_image(OutputImage& out);

// Prints the messages held since the last release, in their order: libtiff's errors and
// warnings about outputs on standard error, the comment line on standard output. Called once
// an image's source has been read without fault.
void release_output_messages();
// Forgets them: the image's source was faulty, and its line is all that is shown.
void drop_output_messages();
