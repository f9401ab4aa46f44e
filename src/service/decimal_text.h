#pragma once

#include <cstdint>
#include <string>

namespace veltvpn {

// The value in decimal digits, as the log lines and breadcrumbs show codes.
inline std::u16string DecimalText(std::uint64_t value) {
  const std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

}  // namespace veltvpn
