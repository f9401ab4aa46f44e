// libFuzzer's entry for a program built from exactly one target.
#include <cstdio>
#include <cstdlib>

#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const veltvpn::fuzz::EntryFunction entry = [] {
    const auto& targets = veltvpn::fuzz::Targets();
    if (targets.size() != 1) {
      static_cast<void>(std::fprintf(stderr, "a fuzz program holds exactly one target\n"));
      std::abort();
    }
    return targets.front().entry;
  }();
  return entry(data, size);
}
