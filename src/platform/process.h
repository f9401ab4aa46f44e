#pragma once

#include <cstdint>
#include <string>

#include "platform/port.h"

namespace veltvpn::platform {

// Starts a hidden child process and captures what it writes.
class ProcessPort {
 public:
  virtual ~ProcessPort() = default;
  // Runs the command line (a quoted program path, a blank, the arguments), waits
  // for the child without a time limit and hands back its exit code and the raw
  // bytes of its stdout and stderr, both drained at the same time so a child that
  // fills one pipe cannot block. False when the child could not be started (or
  // the pipes could not be made); the outputs are then empty and the code 0.
  virtual bool RunCaptured(const std::u16string& commandLine, std::uint32_t& exitCode,
                           std::string& stdoutBytes, std::string& stderrBytes) = 0;
};

ProcessPort& NativeProcess();
inline ProcessPort& Process() { return ResolvePort<ProcessPort>(&NativeProcess); }

}  // namespace veltvpn::platform
