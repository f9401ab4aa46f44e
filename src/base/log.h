#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace veltvpn {

// The service log: the only log sink. Every writer opens, appends one whole line
// and closes; failures lose the line silently and never reach the caller.
void Log(const std::u16string& message);
void WfpLog(const std::u16string& message);
void LogWin32Error(const std::u16string& label, std::uint32_t code);
void WfpLogError(const std::optional<std::u16string>& label, std::uint32_t code);

// Resolved afresh on every call; creates the log folder when it is missing.
std::u16string GetServiceLogPath();

}  // namespace veltvpn
