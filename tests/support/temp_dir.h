#pragma once

#include <filesystem>
#include <string>

#include "config/paths.h"

namespace veltvpn::testing {

// A fresh directory under the system temp folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::u16string u16() const { return path_.u16string(); }
  std::u16string Child(const std::u16string& name) const;

 private:
  std::filesystem::path path_;
};

// Roots every service path in a fresh temp dir for the life of the object.
class TempServiceRoot {
 public:
  TempServiceRoot();
  const TempDir& dir() const { return dir_; }
  const config::Paths& paths() const { return paths_; }

 private:
  TempDir dir_;
  config::Paths paths_;
  config::ScopedPathsForTesting scope_;
};

std::string ReadAll(const std::filesystem::path& file);
void WriteAll(const std::filesystem::path& file, const std::string& bytes);

}  // namespace veltvpn::testing
