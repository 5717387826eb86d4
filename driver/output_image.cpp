#include "driver/output_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "driver/signals.h"
#include "reader/block.h"
#include "sources/messages.h"

namespace {

constexpr char default_description[] = "convert image";
constexpr char artist[] = "Mavren";

bool write_all(OutputStream& out, const uint8_t* data, std::size_t count, uint64_t position) {
  while (count > 0) {
    ssize_t done = ::pwrite(out.fd, data, count, static_cast<off_t>(position));
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      if (out.error == 0) out.error = done < 0 ? errno : ENOSPC;
      return false;
    }
    data += done;
    count -= static_cast<std::size_t>(done);
    position += static_cast<uint64_t>(done);
  }
  return true;
}

bool flush(OutputStream& out) {
  bool ok = write_all(out, out.buffer, out.used, out.buffer_start);
  out.buffer_start += out.used;
  out.used = 0;
  return ok;
}

tmsize_t stream_write(thandle_t handle, void* data, tmsize_t size) {
  auto& out = *static_cast<OutputStream*>(handle);
  const auto count = static_cast<std::size_t>(size);
  const auto* bytes = static_cast<const uint8_t*>(data);
  bool ok = true;
  if (bytes == out.buffer + out.used && out.used + count <= output_buffer_size) {
    out.used += count;  // a row mapped in place (output_row_space): only counted
  } else if ((ok = out.used + count <= output_buffer_size || flush(out)) && count >= output_buffer_size) {
    ok = write_all(out, bytes, count, out.buffer_start);
    out.buffer_start += count;
  } else if (ok) {
    std::memcpy(out.buffer + out.used, bytes, count);
    out.used += count;
  }
  if (!ok) return -1;
  out.size = std::max(out.size, out.buffer_start + out.used);
  return size;
}

toff_t stream_seek(thandle_t handle, toff_t offset, int whence) {
  auto& out = *static_cast<OutputStream*>(handle);
  const uint64_t here = out.buffer_start + out.used;
  uint64_t target = offset;
  if (whence == SEEK_CUR) target = here + offset;
  if (whence == SEEK_END) target = out.size + offset;
  if (target != here) {
    if (!flush(out)) return static_cast<toff_t>(-1);
    out.buffer_start = target;
  }
  return target;
}

tmsize_t stream_read(thandle_t, void*, tmsize_t) { return -1; }
int stream_close(thandle_t) { return 0; }
toff_t stream_size(thandle_t handle) { return static_cast<OutputStream*>(handle)->size; }
int stream_map(thandle_t, void**, toff_t*) { return 0; }
void stream_unmap(thandle_t, void*, toff_t) {}

mode_t creation_mode = 0644;

std::string temporary_template(const char* output_name) {
  const char* slash = std::strrchr(output_name, '/');
  std::string path(output_name, slash ? static_cast<std::size_t>(slash - output_name + 1) : 0);
  return path + ".vandrel-XXXXXX";
}

bool set_fields(TIFF* tif, uint32_t width, uint32_t height, const char* description) {
  bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width) == 1;
  ok = ok && TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height) == 1;
  ok = ok && TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8) == 1;
  ok = ok && TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE) == 1;
  ok = ok && TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) == 1;
  ok = ok && TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1) == 1;
  ok = ok && TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1) == 1;
  ok = ok && TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1;
  if (description) ok = ok && TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, description) == 1;
  return ok && TIFFSetField(tif, TIFFTAG_ARTIST, artist) == 1;
}

// Reports a failure of the file system in libtiff's own format and through its handler.
void report_system_error(const char* module, const char* output_name, int error) {
  TIFFErrorExt(nullptr, module, msg::output_failure_format, output_name, std::strerror(error));
}

// libtiff's messages about an output, and the comment line, wait until the image's source has
// been read without fault: a faulty source then shows only its own line, as it would have had
// the output never been begun. Released in the order they came.
struct HeldMessage {
  enum Kind { error, warning, comment } kind;
  std::string module;  // empty when libtiff gave none
  bool has_module = false;
  std::string text;
};

struct HeldMessages {
  std::vector<HeldMessage> messages;
  TIFFErrorHandler error_handler = nullptr;  // libtiff's own, which prints them
  TIFFErrorHandler warning_handler = nullptr;
};

HeldMessages held;

// Names may be of any length, so the text is measured first.
void hold(HeldMessage::Kind kind, const char* module, const char* format, va_list arguments) {
  va_list measuring;
  va_copy(measuring, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, measuring);
  va_end(measuring);
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, arguments);
  held.messages.push_back({kind, module ? module : "", module != nullptr, std::move(text)});
}

void hold_error(const char* module, const char* format, va_list arguments) {
  hold(HeldMessage::error, module, format, arguments);
}

void hold_warning(const char* module, const char* format, va_list arguments) {
  hold(HeldMessage::warning, module, format, arguments);
}

void pass_on(TIFFErrorHandler handler, const char* module, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  if (handler) handler(module, format, arguments);
  va_end(arguments);
}

// The description handed to libtiff: the source's, else a copy of the default; null when that
// copy cannot be made, and the image is written without one.
std::unique_ptr<char[]> copy_default_description() {
  std::unique_ptr<char[]> copy(new (std::nothrow) char[sizeof default_description]);
  if (!copy) {
    held.messages.push_back({HeldMessage::comment, "", false, msg::comment_memory});
    return nullptr;
  }
  std::memcpy(copy.get(), default_description, sizeof default_description);
  return copy;
}

// Classic TIFF reaches 4 GiB. An output whose bytes, strip tables (two 4-byte entries per row)
// and directory could pass that is written as BigTIFF; every other stays classic, byte for byte.
const char* output_mode(int32_t width, int32_t height, const char* description) {
  const uint64_t rows = static_cast<uint64_t>(height);
  const uint64_t bytes = static_cast<uint64_t>(width) * rows + 8 * rows + (description ? std::strlen(description) : 0);
  constexpr uint64_t header_and_directory = 4096;
  return bytes + header_and_directory > UINT32_MAX ? "wl8" : "wl";
}

// The write-back buffer, one for the run.
std::unique_ptr<uint8_t[]> output_buffer;

// Creates the temporary beside the output and records it for removal; false (reported) when
// it cannot be created.
bool create_temporary(OutputImage& out) {
  out.temporary = temporary_template(out.name.c_str());
  int create_error = 0;
  {
    // No signal may end the process between creating the temporary and recording it.
    const EndingSignalsBlocked blocked(true);
    out.stream.fd = ::mkstemp(out.temporary.data());
    create_error = errno;
    if (out.stream.fd >= 0) set_pending_temporary(out.temporary.c_str());
  }
  if (out.stream.fd < 0) {
    report_system_error("TIFFOpen", out.name.c_str(), create_error);
    return false;
  }
  ::fchmod(out.stream.fd, creation_mode);
  return true;
}

}  // namespace

bool prepare_output_writing() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  creation_mode = static_cast<mode_t>(0666 & ~mask);
  install_signal_handlers();
  held.error_handler = TIFFSetErrorHandler(hold_error);
  held.warning_handler = TIFFSetWarningHandler(hold_warning);
  output_buffer.reset(new (std::nothrow) uint8_t[output_buffer_size]);
  return output_buffer != nullptr;
}

void release_output_messages() {
  for (const HeldMessage& m : held.messages) {
    const char* module = m.has_module ? m.module.c_str() : nullptr;
    if (m.kind == HeldMessage::comment) {
      std::fputs(m.text.c_str(), stdout);
      std::fflush(stdout);
    } else {
      pass_on(m.kind == HeldMessage::error ? held.error_handler : held.warning_handler, module, "%s", m.text.c_str());
    }
  }
  held.messages.clear();
}

void drop_output_messages() { held.messages.clear(); }

void begin_output_image(OutputImage& out, const char* output_name, int32_t width, int32_t height,
                        const char* description) {
  out.name = output_name;
  out.stream.buffer = output_buffer.get();
  out.stream.used = 0;
  out.width = width;
  if (!description) {
    out.default_description = copy_default_description();
    description = out.default_description.get();
  }
  if (!create_temporary(out)) return;
  out.tif = TIFFClientOpen(output_name, output_mode(width, height, description), &out.stream, stream_read, stream_write,
                           stream_seek, stream_close, stream_size, stream_map, stream_unmap);
  out.writing =
      out.tif && set_fields(out.tif, static_cast<uint32_t>(width), static_cast<uint32_t>(height), description);
}

bool reserve_output_memory(OutputImage& out, int32_t width) {
  out.row = make_block<uint8_t>(static_cast<std::size_t>(width));
  return output_buffer && out.row;
}

uint8_t* output_row_space(OutputImage& out) {
  const OutputStream& stream = out.stream;
  if (stream.used + static_cast<std::size_t>(out.width) <= output_buffer_size) return stream.buffer + stream.used;
  return out.row.get();  // written the ordinary way, which flushes the buffer first
}

void write_output_row(OutputImage& out, const uint8_t* row) {
  if (!out.writing) return;
  const auto row_bytes = static_cast<tmsize_t>(out.width);
  out.writing = TIFFWriteRawStrip(out.tif, static_cast<uint32_t>(out.rows_written), const_cast<uint8_t*>(row),
                                  row_bytes) == row_bytes;
  ++out.rows_written;
}

bool finish_output_image(OutputImage& out) {
  if (out.stream.fd < 0) return false;
  bool ok = out.writing;
  if (out.tif) TIFFClose(out.tif);
  out.tif = nullptr;
  flush(out.stream);
  // libtiff's messages about failed writes do not name the file, and the last buffered bytes
  // fail where libtiff cannot see it: one line names the output and the cause.
  if (out.stream.error != 0) TIFFErrorExt(nullptr, out.name.c_str(), "%s", std::strerror(out.stream.error));
  ok = ok && out.stream.error == 0;
  if (::close(out.stream.fd) != 0 && ok) {
    report_system_error("TIFFClose", out.name.c_str(), errno);
    ok = false;
  }
  out.stream.fd = -1;
  if (ok && ::rename(out.temporary.c_str(), out.name.c_str()) != 0) {
    report_system_error("TIFFClose", out.name.c_str(), errno);
    ok = false;
  }
  if (!ok) ::unlink(out.temporary.c_str());
  set_pending_temporary(nullptr);
  return ok;
}

OutputImage::~OutputImage() {
  // An output not finished (the run ends for want of memory) leaves nothing behind.
  if (tif) TIFFCleanup(tif);
  if (stream.fd >= 0) {
    ::close(stream.fd);
    ::unlink(temporary.c_str());
    set_pending_temporary(nullptr);
  }
}
