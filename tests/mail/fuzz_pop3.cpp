// libFuzzer target: a POP3 session against a server whose side of the conversation is
// the input, sent in pieces (mailharness.h). The client must not crash, hang, leak or
// hold more than its bounded replies.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "mailharness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string problem = mailharness::pop3Problem(data, size);
  if (!problem.empty()) {
    fprintf(stderr, "%s\n", problem.c_str());
    abort();
  }
  return 0;
}
