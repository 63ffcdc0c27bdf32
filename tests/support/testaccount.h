// The settings record of an account on a local test server, for tests and benchmarks
// that drive the mail operations.
#pragma once

#include <cstdint>

#include "tables.h"

namespace testsupport {

// First-run settings pointing at 127.0.0.1:`port` in plain POP3, as the test servers
// speak it. The strings are used in place: they must outlive the record's insertion.
inline Config testAccountConfig(uint16_t port, const char* user, const char* password) {
  Config config = firstRunConfig();
  config.server = "127.0.0.1";
  config.port = int16_t(port);  // ports above 32767 are stored as their 16 bits
  config.username = user;
  config.password = password;
  config.security = "None";
  return config;
}

}  // namespace testsupport
