#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace veltvpn::files_test {

// The native file system with chosen steps made to fail, as a full disk or a
// locked target would.
class FaultyFileSystem final : public platform::FileSystemPort {
 public:
  // A failing write still leaves half of the bytes on disk, as a real one may.
  bool failWrite = false;
  // The file cannot even be created; nothing reaches the disk.
  bool failCreate = false;
  bool failReplace = false;

  std::uint32_t CreateDirectory(const std::u16string& path) override {
    return Native().CreateDirectory(path);
  }
  bool Exists(const std::u16string& path) override { return Native().Exists(path); }
  bool IsPlainDirectory(const std::u16string& path) override {
    return Native().IsPlainDirectory(path);
  }
  bool ReadWholeFile(const std::u16string& path, std::uint64_t maxBytes,
                     std::string& out) override {
    return Native().ReadWholeFile(path, maxBytes, out);
  }
  bool WriteWholeFile(const std::u16string& path, const std::string& bytes) override {
    if (failCreate) {
      return false;
    }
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

// Answers directory creation from a script and records every call; no file is
// touched, so results the real file system rarely gives can be tried.
class ScriptedDirFileSystem final : public platform::FileSystemPort {
 public:
  // One result per CreateDirectory call; calls past the end get access denied.
  std::vector<std::uint32_t> createResults;
  // Paths that exist but are links; every other path is a plain directory.
  std::vector<std::u16string> links;
  // The directory `listed` holds `entries`; every other one is empty.
  std::u16string listed;
  std::vector<platform::DirEntry> entries;

  const std::vector<std::u16string>& createCalls() const { return createCalls_; }

  std::uint32_t CreateDirectory(const std::u16string& path) override {
    const std::size_t call = createCalls_.size();
    createCalls_.push_back(path);
    return call < createResults.size() ? createResults[call] : platform::kErrorAccessDenied;
  }
  bool Exists(const std::u16string& /*path*/) override { return true; }
  bool IsPlainDirectory(const std::u16string& path) override {
    return std::find(links.begin(), links.end(), path) == links.end();
  }
  bool ReadWholeFile(const std::u16string& /*path*/, std::uint64_t /*maxBytes*/,
                     std::string& out) override {
    out.clear();
    return false;
  }
  bool WriteWholeFile(const std::u16string& /*path*/, const std::string& /*bytes*/) override {
    return false;
  }
  bool ReplaceFile(const std::u16string& /*from*/, const std::u16string& /*to*/) override {
    return false;
  }
  bool DeleteFile(const std::u16string& /*path*/) override { return false; }
  const std::vector<std::u16string>& listCalls() const { return listCalls_; }

  bool ListDirectory(const std::u16string& path, std::vector<platform::DirEntry>& out) override {
    listCalls_.push_back(path);
    out.clear();
    if (path == listed) {
      out = entries;
    }
    return true;
  }

 private:
  std::vector<std::u16string> createCalls_;
  std::vector<std::u16string> listCalls_;
};

inline bool PathExists(const std::u16string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace veltvpn::files_test
