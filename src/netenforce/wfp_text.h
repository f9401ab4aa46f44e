/*
 * Builds decimal text from the last digit forward: 120 grows as 0, 20, 120.
 */
#pragma once

#include <cstdint>
#include <string>

namespace veltvpn {

inline std::u16string WfpDecimal(std::uint64_t value) {
  std::u16string digits;
  // Testing last gives 0 its one digit.
  do {
    digits.insert(digits.begin(), static_cast<char16_t>(u'0' + value % 10));
    value /= 10;
  } while (value != 0);
  return digits;
}

}  // namespace veltvpn
