#include <cstdio>
#include <cstdlib>

#include "sources/messages.h"
#include "sources/source_file.h"

// The driver's cleanup removes the output being written: a faulty source leaves no output.
void fail_source(const char* message) {
  clean_up_for_source_fault();
  std::fprintf(stderr, msg::fault_line_format, source_file.file_name.c_str(), message);
  std::exit(1);
}
