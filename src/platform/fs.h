#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/port.h"

namespace veltvpn::platform {

// Win32 error codes the core branches on; the linux backend maps errno to them.
inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorPathNotFound = 3;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorAlreadyExists = 183;

struct DirEntry {
  std::u16string name;
  bool isDirectory = false;
  // A symbolic link or other reparse point: walks over the tree must not follow it.
  bool isLink = false;
};

// Whole-file operations over the OS file API. Every handle is opened and closed
// within one call.
class FileSystemPort {
 public:
  virtual ~FileSystemPort() = default;

  // 0 on success, else a Win32 code (183 exists, 3 parent missing, ...).
  virtual std::uint32_t CreateDirectory(const std::u16string& path) = 0;
  virtual bool Exists(const std::u16string& path) = 0;
  // True only for a real directory: false for a link or other reparse point at
  // the path itself (whatever it points to), a file, or nothing at all.
  virtual bool IsPlainDirectory(const std::u16string& path) = 0;
  // Reads the whole file; fails when it cannot be opened or is larger than maxBytes.
  virtual bool ReadWholeFile(const std::u16string& path, std::uint64_t maxBytes,
                             std::string& out) = 0;
  // Creates or truncates the file, writes every byte in one call and flushes it
  // to the device. False unless every byte was written and flushed.
  virtual bool WriteWholeFile(const std::u16string& path, const std::string& bytes) = 0;
  // Replaces `to` with `from` in one step and makes the rename durable.
  virtual bool ReplaceFile(const std::u16string& from, const std::u16string& to) = 0;
  virtual bool DeleteFile(const std::u16string& path) = 0;
  // The entries of the directory other than "." and "..". On a listing error the
  // entries read so far stay in `out` and the result is false.
  virtual bool ListDirectory(const std::u16string& path, std::vector<DirEntry>& out) = 0;
};

FileSystemPort& NativeFileSystem();
inline FileSystemPort& FileSystem() { return ResolvePort<FileSystemPort>(&NativeFileSystem); }

}  // namespace veltvpn::platform
