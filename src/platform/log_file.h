#pragma once

#include <cstdint>
#include <string>

#include "platform/port.h"

namespace veltvpn::platform {

// The file operations of the service log. Nothing stays open between calls, so
// other writers and outside readers can use the file at any time.
class LogFilePort {
 public:
  virtual ~LogFilePort() = default;
  // Creates one directory reachable only by the system account and the
  // administrators (root), as the data directory is; 0 or a Win32 code (183 exists).
  virtual std::uint32_t CreateDirectory(const std::u16string& path) = 0;
  // Opens (creating when missing) for appending, shared for read, write and
  // delete, writes all bytes in one append and closes; a link or reparse point
  // at the path is refused, not followed. 0 or a Win32 code.
  virtual std::uint32_t AppendToFile(const std::u16string& path, const std::string& bytes) = 0;
  // Whether the log may live in this directory: a real directory (not a link or
  // reparse point) owned by the administrators, the system account (root) or
  // the account the process runs as, so nobody else can plant files in it.
  virtual bool IsTrustedDirectory(const std::u16string& path) {
    (void)path;
    return true;
  }
};

LogFilePort& NativeLogFile();
inline LogFilePort& LogFile() { return ResolvePort<LogFilePort>(&NativeLogFile); }

}  // namespace veltvpn::platform
