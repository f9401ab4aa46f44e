/*
 * Converts between 32-byte arrays and hex text, so tests can write keys and expected results as
 * plain strings.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace veltvpn::testing {

inline std::array<std::uint8_t, 32> Hex32(const std::string& hex) {
  std::array<std::uint8_t, 32> out{};
  auto nibble = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') {
      return static_cast<std::uint8_t>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
      return static_cast<std::uint8_t>(c - 'a' + 10);
    }
    return static_cast<std::uint8_t>(c - 'A' + 10);
  };
  // Stops at whichever ends first: a short string leaves the remaining bytes zero, and an odd last
  // digit is dropped.
  for (std::size_t i = 0; i < out.size() && 2 * i + 1 < hex.size(); ++i) {
    out[i] = static_cast<std::uint8_t>((nibble(hex[2 * i]) << 4) | nibble(hex[2 * i + 1]));
  }
  return out;
}

inline std::string ToHex(const std::array<std::uint8_t, 32>& bytes) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    // High digit first, so 0x4a becomes "4a".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace veltvpn::testing
