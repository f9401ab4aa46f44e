#pragma once

// The machine scripts/wine-isolated-run.sh gives these tests: a network namespace
// with loopback and one veth pair, of which "vv12a" carries 10.12.0.2/24 and the
// routes below, and a stand-in control plane on loopback.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace veltvpn::testing {

inline constexpr const char16_t* kIsolatedAdapter = u"vv12a";

// Fails the test when it does not run inside that machine: its expectations
// would be about whatever host it ran on.
inline void RequireIsolatedHost() {
  const char* marker = std::getenv("VELTVPN_ISOLATED");
  ASSERT_TRUE(marker != nullptr && std::string(marker) == "1")
      << "run this program through scripts/wine-isolated-run.sh (ctest --preset mingw does)";
}

inline std::string IsolatedEnv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace veltvpn::testing
