#pragma once

#include <cstdint>
#include <string>

#include "platform/port.h"

namespace veltvpn::platform {

// Piecewise reads of a file that may be far larger than memory (the service
// log). Each call opens and closes the file.
class FileRangePort {
 public:
  virtual ~FileRangePort() = default;
  // The file's size in bytes; false when it cannot be opened.
  virtual bool FileSize(const std::u16string& path, std::uint64_t& size) = 0;
  // Up to `length` bytes from `offset` (fewer at the end of the file).
  virtual bool ReadRange(const std::u16string& path, std::uint64_t offset, std::uint32_t length,
                         std::string& out) = 0;
};

FileRangePort& NativeFileRange();
inline FileRangePort& FileRange() { return ResolvePort<FileRangePort>(&NativeFileRange); }

}  // namespace veltvpn::platform
