#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process.h"

namespace veltvpn::sim {

// What one run of a scripted program gives.
struct SimProgramResult {
  bool launched = true;
  std::uint32_t exitCode = 0;
  std::string stdoutBytes;
  std::string stderrBytes;
};

// A table of scripted programs keyed by the exact command line. A program may
// answer with a fixed result, or through a function that sees the run number
// (from 0) and may change other simulated facilities first (the service manager,
// say). A command line nobody scripted is a program that cannot be started.
class SimProcess final : public platform::ProcessPort {
 public:
  using Handler = std::function<SimProgramResult(std::size_t runNumber)>;

  void SetProgram(const std::u16string& commandLine, SimProgramResult result);
  void SetProgram(const std::u16string& commandLine, Handler handler);
  void Remove(const std::u16string& commandLine);

  // Every command line run, scripted or not, in call order.
  std::vector<std::u16string> Runs() const;
  std::size_t RunCount(const std::u16string& commandLine) const;

  bool RunCaptured(const std::u16string& commandLine, std::uint32_t& exitCode,
                   std::string& stdoutBytes, std::string& stderrBytes) override;

 private:
  mutable std::mutex mutex_;
  std::map<std::u16string, Handler> programs_;
  std::vector<std::u16string> runs_;
};

}  // namespace veltvpn::sim
