/*
 * Makes UTF-16 pieces for messages; decimal digits and the minus sign are ASCII, so each char
 * widens directly to one unit.
 */
#include "base/cp_base_url_text.h"

#include "base/log_redact.h"
#include "base/text.h"

namespace veltvpn {

std::u16string DecimalText(std::int64_t value) {
  const std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

std::u16string BodyHead(const std::string& body, std::size_t maxBytes) {
  return LogSafeRemoteText(Utf8ToWide(body.substr(0, maxBytes)));
}

}  // namespace veltvpn
