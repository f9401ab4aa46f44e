#pragma once

#include <string>

#include "platform/resolve.h"

namespace veltvpn {

// Strict dotted-quad form: four decimal parts 0..255, no sign, no blanks, no
// leading zeros (the form the platforms' presentation parsers accept).
bool ParseIpv4Text(const std::u16string& text, platform::Ipv4Addr& out);
std::u16string FormatIpv4Text(const platform::Ipv4Addr& address);

}  // namespace veltvpn
