/*
 * Creates uniquely named temp directories, removes them again, and places the service's paths
 * inside one. TempServiceRoot builds its directory first, then the paths from it, then the scope
 * that puts them in force; destruction runs the other way, so the scope ends before the files go.
 * ReadAll and WriteAll move whole files as raw bytes.
 */
#include "support/temp_dir.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

namespace veltvpn::testing {
namespace {

std::filesystem::path MakeUniqueDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::ostringstream name;
    // The random number separates concurrent processes, and the counter separates calls within
    // this one.
    name << "veltvpn-test-" << rd() << "-" << counter.fetch_add(1);
    auto candidate = base / name.str();
    std::error_code ec;
    // False means either an existing directory or an error, and both lead to another name. After
    // 100 attempts the path comes back empty.
    if (std::filesystem::create_directory(candidate, ec)) {
      return candidate;
    }
  }
  return {};
}

std::u16string ChildPath(const std::filesystem::path& dir, const std::u16string& name) {
  return (dir / std::filesystem::path(name)).u16string();
}

}  // namespace

TempDir::TempDir() : path_(MakeUniqueDir()) {}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) {
    // The error_code overload reports a failed removal, such as a file still open, without
    // throwing from the destructor.
    std::filesystem::remove_all(path_, ec);
  }
}

std::u16string TempDir::Child(const std::u16string& name) const { return ChildPath(path_, name); }

namespace {

// Everything a test service touches stays inside its temp dir, the machine key too.
config::Paths TestPaths(const TempDir& dir) {
  config::Paths p = config::PathsUnderRoot(dir.Child(u"data"));
  // Child adds no trailing separator, so it is appended here.
  p.stageDir =
      dir.Child(u"stage") + static_cast<char16_t>(std::filesystem::path::preferred_separator);
  p.machineKeyFile = dir.Child(u"machine.key");
  return p;
}

}  // namespace

TempServiceRoot::TempServiceRoot() : paths_(TestPaths(dir_)), scope_(paths_) {}

std::string ReadAll(const std::filesystem::path& file) {
  // Binary mode keeps "\r\n" intact on Windows. A file that cannot be opened reads as an empty
  // string.
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace veltvpn::testing
