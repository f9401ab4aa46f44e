#pragma once

#include <cstdint>
#include <string>

namespace veltvpn {

// The log's last lines as JSON log entries; limit is clamped to 1..2000. The
// file is read from its end, so the cost follows the limit, not the file size.
std::string BuildRecentLogsJson(std::int32_t limit);

// A log line as UTF-8: valid sequences stay, every other byte is taken as the
// character of that value (the log writes characters up to U+00FF as one byte).
std::string LogLineToUtf8(const std::string& line);

}  // namespace veltvpn
