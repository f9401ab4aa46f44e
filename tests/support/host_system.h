#pragma once

#include <cstdint>
#include <string>

namespace veltvpn::testing {

// True when the Windows build runs under Wine (ntdll exports wine_get_version).
// Only a test of a guarantee Windows gives and Wine lacks may skip on it.
bool RunningUnderWine();

// The system's own text for an error code as FormatMessageW gives it on Windows
// (and under Wine, whose texts differ); on Linux the English Windows text the
// backend reproduces. Line break included.
std::u16string SystemTextForCode(std::uint32_t code);

// A file opened for reading and kept open, sharing reading, writing and deletion
// as ReadFileBytes and an outside reader polling the file do.
class HeldReader {
 public:
  explicit HeldReader(const std::u16string& path);
  ~HeldReader();
  HeldReader(const HeldReader&) = delete;
  HeldReader& operator=(const HeldReader&) = delete;

  bool open() const;
  // Everything from the start of the file this handle refers to.
  std::string ReadAll();
  void Close();

 private:
  std::intptr_t handle_ = -1;
};

}  // namespace veltvpn::testing
