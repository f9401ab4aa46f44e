#pragma once

#include <string>
#include <vector>

namespace veltvpn::testing {

// What a tool run by a test did. exitCode is -1 when it could not be started,
// died of a signal or outlived its four minutes and was killed.
struct ToolRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs args[0] (a full path) with the rest as its arguments, without a shell,
// stdin fed from `input`, both outputs captured. Linux only.
ToolRun RunTool(const std::vector<std::string>& args, const std::string& input = "");

// The same for a tool whose output does not matter: its exit code.
int RunToolQuiet(const std::vector<std::string>& args);

// A command line for /bin/sh, for the namespace tests whose commands are
// built from constants, the pid and generated keys only: its output with
// stderr joined, or its exit code.
std::string ShellOutput(const std::string& command);
int ShellQuiet(const std::string& command);

}  // namespace veltvpn::testing
