// ISO-8601 date-times from the server catalog.
#include <cstdint>
#include <string>

#include "base/json.h"
#include "fuzz_input.h"
#include "fuzz_target.h"

namespace veltvpn::fuzz {
namespace {

int OneInput(const std::uint8_t* data, std::size_t size) {
  std::int64_t epoch = 0;
  ParseIsoUtcToEpoch(AsBytes(data, size), epoch);
  return 0;
}

const bool kRegistered = RegisterTarget("iso_time", &OneInput);

}  // namespace
}  // namespace veltvpn::fuzz
