#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace veltvpn {

// Small text pieces shared by the CP calls' error texts and log lines.

// Signed decimal digits as UTF-16.
std::u16string DecimalText(std::int64_t value);

// The first maxBytes of a response body for a log line, converted strictly
// (a cut inside a multi-byte character, or invalid UTF-8, gives empty), with
// secret values masked and control characters escaped.
std::u16string BodyHead(const std::string& body, std::size_t maxBytes);

}  // namespace veltvpn
