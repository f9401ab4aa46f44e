#pragma once

#include <cstdint>
#include <string>

namespace veltvpn::ctl {

// Human-readable forms of results, each ending with a line feed.
std::string FormatStatus(const std::string& statusResult);
std::string FormatLocations(const std::string& locationsResult);
std::string FormatLogs(const std::string& logsResult);
std::string FormatBytes(std::uint64_t bytes);

}  // namespace veltvpn::ctl
