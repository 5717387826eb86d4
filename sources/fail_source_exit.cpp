#include <cstdio>
#include <cstdlib>

#include "sources/messages.h"
#include "sources/source_file.h"

// The driver's cleanup removes the output being written: a faulty source leaves no output. A
// worker's fault travels with its band; only the writing thread ends the run.
void fail_source(const char* message) {
  if (source_faults_unwind) throw SourceFault{message};
  clean_up_for_source_fault();
  std::fprintf(stderr, msg::fault_line_format, source_file.file_name.c_str(), message);
  std::exit(1);
}
