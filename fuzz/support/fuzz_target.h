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

// Log lines go nowhere and the process has a fixed protection key; safe to call
// from every input, it acts once.
void PrepareEnvironment();

}  // namespace veltvpn::fuzz
