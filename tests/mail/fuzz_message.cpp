// libFuzzer target: arbitrary bytes parsed as a mail message. The parser must not
// crash, hang or leak, and must hand out only valid UTF-8 with header fields free of
// control characters (mailharness.h).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "mailharness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string problem = mailharness::messageProblem(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!problem.empty()) {
    fprintf(stderr, "%s\n", problem.c_str());
    abort();
  }
  return 0;
}
