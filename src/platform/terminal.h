#pragma once

#include <string>

#include "platform/port.h"

namespace veltvpn::platform {

// The interactive terminal of a command-line program, for secrets that must
// neither echo nor come from the command line.
class TerminalPort {
 public:
  virtual ~TerminalPort() = default;
  virtual bool StdinIsTerminal() = 0;
  // Shows the prompt on the error stream and reads one line (UTF-8, without
  // its line end) with echo off; false when the input ends or fails.
  virtual bool ReadHiddenLine(const std::string& prompt, std::string& line) = 0;
};

TerminalPort& NativeTerminal();
inline TerminalPort& Terminal() { return ResolvePort<TerminalPort>(&NativeTerminal); }

}  // namespace veltvpn::platform
