#pragma once

#include <string>
#include <vector>

namespace veltvpn {

// Dotted IPv4 texts of the host, sorted and without duplicates; empty on any failure.
std::vector<std::u16string> ResolveHostIPv4(const std::u16string& host);

}  // namespace veltvpn
