#pragma once

#include <cstdint>

#include "platform/port.h"

namespace veltvpn::platform {

// Bytes from the system's preferred cryptographic generator.
class RandomPort {
 public:
  static constexpr std::uint32_t kStatusSuccess = 0;
  static constexpr std::uint32_t kStatusUnsuccessful = 0xC0000001U;

  virtual ~RandomPort() = default;
  // Fills all `count` bytes; returns 0 or an NTSTATUS-style failure code.
  virtual std::uint32_t GenRandom(std::uint8_t* buffer, std::uint32_t count) = 0;
};

RandomPort& NativeRandom();
inline RandomPort& Random() { return ResolvePort<RandomPort>(&NativeRandom); }

}  // namespace veltvpn::platform
