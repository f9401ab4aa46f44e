#pragma once

#include <filesystem>
#include <string>

#include "platform/fs.h"

namespace veltvpn::files_test {

// The native file system with chosen steps made to fail, as a full disk or a
// locked target would.
class FaultyFileSystem final : public platform::FileSystemPort {
 public:
  // A failing write still leaves half of the bytes on disk, as a real one may.
  bool failWrite = false;
  bool failReplace = false;

  std::uint32_t CreateDirectory(const std::u16string& path) override {
    return Native().CreateDirectory(path);
  }
  bool Exists(const std::u16string& path) override { return Native().Exists(path); }
  bool ReadWholeFile(const std::u16string& path, std::uint64_t maxBytes,
                     std::string& out) override {
    return Native().ReadWholeFile(path, maxBytes, out);
  }
  bool WriteWholeFile(const std::u16string& path, const std::string& bytes) override {
    if (failWrite) {
      static_cast<void>(Native().WriteWholeFile(path, bytes.substr(0, bytes.size() / 2)));
      return false;
    }
    return Native().WriteWholeFile(path, bytes);
  }
  bool ReplaceFile(const std::u16string& from, const std::u16string& to) override {
    return !failReplace && Native().ReplaceFile(from, to);
  }
  bool DeleteFile(const std::u16string& path) override { return Native().DeleteFile(path); }
  bool ListDirectory(const std::u16string& path, std::vector<platform::DirEntry>& out) override {
    return Native().ListDirectory(path, out);
  }

 private:
  static platform::FileSystemPort& Native() { return platform::NativeFileSystem(); }
};

inline bool PathExists(const std::u16string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace veltvpn::files_test
