/*
 * Answers program launches from a table of handlers and logs each command line it is asked to run.
 * The log also supplies the run number, so replacing or removing a program does not restart its
 * count.
 */
#include "sim/sim_process.h"

#include <algorithm>
#include <utility>

namespace veltvpn::sim {

void SimProcess::SetProgram(const std::u16string& commandLine, SimProgramResult result) {
  // The lambda returns a copy, so the stored result serves any number of runs.
  SetProgram(commandLine, [result = std::move(result)](std::size_t) { return result; });
}

void SimProcess::SetProgram(const std::u16string& commandLine, Handler handler) {
  const std::lock_guard<std::mutex> lock(mutex_);
  programs_[commandLine] = std::move(handler);
}

void SimProcess::Remove(const std::u16string& commandLine) {
  const std::lock_guard<std::mutex> lock(mutex_);
  programs_.erase(commandLine);
}

std::vector<std::u16string> SimProcess::Runs() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return runs_;
}

std::size_t SimProcess::RunCount(const std::u16string& commandLine) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<std::size_t>(std::count(runs_.begin(), runs_.end(), commandLine));
}

bool SimProcess::RunCaptured(const std::u16string& commandLine, std::uint32_t& exitCode,
                             std::string& stdoutBytes, std::string& stderrBytes) {
  exitCode = 0;
  stdoutBytes.clear();
  stderrBytes.clear();
  Handler handler;
  std::size_t runNumber = 0;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Counted before the push, so the first run gets 0 and the third gets 2.
    runNumber = static_cast<std::size_t>(std::count(runs_.begin(), runs_.end(), commandLine));
    runs_.push_back(commandLine);
    const auto it = programs_.find(commandLine);
    if (it == programs_.end()) {
      return false;
    }
    // A copy, so the handler may replace or remove its own entry while it runs.
    handler = it->second;
  }
  // Outside the lock: the handler may drive other simulated facilities.
  SimProgramResult result = handler(runNumber);
  // Looks the same to the caller as an unscripted command: false, exit code 0 and empty output.
  if (!result.launched) {
    return false;
  }
  exitCode = result.exitCode;
  stdoutBytes = std::move(result.stdoutBytes);
  stderrBytes = std::move(result.stderrBytes);
  return true;
}

}  // namespace veltvpn::sim
