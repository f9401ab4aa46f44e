#pragma once

#include <string>

// Sends one round of every kind of leak to V4 and V6 every INTERVAL_MS until
// SIGTERM/SIGINT or MAX_SECONDS, then prints "rounds N". See lab_tool.cpp.
int RunLeakSender(const std::string& v4, const std::string& v6, const std::string& intervalMs,
                  const std::string& maxSeconds);
