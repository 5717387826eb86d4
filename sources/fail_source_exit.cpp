#include <cstdio>
#include <cstdlib>

#include "sources/messages.h"
#include "sources/source_file.h"

void fail_source(const char* message) {
  std::fprintf(stderr, msg::fault_line_format, source_file.file_name.c_str(), message);
  std::exit(1);
}
