#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The fuzz targets, one per parser of outside input. Each target registers its
// entry function under its name; libFuzzer builds link one target with the
// shared main, the replay test links them all and runs each corpus through them.
namespace veltvpn::fuzz {

using EntryFunction = int (*)(const std::uint8_t* data, std::size_t size);

struct Target {
  std::string name;
  EntryFunction entry = nullptr;
};

bool RegisterTarget(const char* name, EntryFunction entry);
const std::vector<Target>& Targets();

// Aborts with the message when the condition fails: a broken invariant is a
// finding just like a crash.
void Require(bool condition, const char* what);

// What the service wrote to its log since the target last reset it. Lines go
// nowhere; a line with a break before its end is one a remote text could forge.
struct LogStats {
  std::size_t lines = 0;
  bool brokenLine = false;
};
LogStats& Logged();

// Log lines go nowhere and the process has a fixed protection key; safe to call
// from every input, it acts once.
void PrepareEnvironment();

}  // namespace veltvpn::fuzz
