#pragma once

#include <string>

namespace veltvpn::config {

// Every file location the service uses, derived from the build constants.
struct Paths {
  std::u16string dataRoot;
  std::u16string authDir;
  std::u16string wgDir;
  std::u16string sessionFile;
  std::u16string ownerFile;  // who signed in: uid (Linux) or user SID (Windows)
  std::u16string tokenFile;
  std::u16string deviceIdFile;
  std::u16string wgPrivateKeyFile;
  std::u16string wgPublicKeyFile;
  std::u16string wgConfigFile;
  std::u16string splitTunnelListFile;
  std::u16string cppExceptionFile;
  std::u16string cppExceptionUnknownFile;
  std::u16string stageDir;
  std::u16string wireguardExe;
  std::u16string wgExe;
  std::u16string pipeName;
  std::u16string machineKeyFile;
  std::u16string cpCaFile;
};

// The paths of this build: fixed, with no run-time configuration.
Paths BuildPaths();

// Paths for a service rooted at dataRoot, with the other build constants unchanged.
Paths PathsUnderRoot(const std::u16string& dataRoot);

// The paths in force; the build's own unless a test has rooted them elsewhere.
const Paths& ActivePaths();

// The one seam for tests that need several data roots in one process.
class ScopedPathsForTesting {
 public:
  explicit ScopedPathsForTesting(Paths paths);
  ~ScopedPathsForTesting();
  ScopedPathsForTesting(const ScopedPathsForTesting&) = delete;
  ScopedPathsForTesting& operator=(const ScopedPathsForTesting&) = delete;

 private:
  const Paths* previous_;
  Paths paths_;
};

// Joins a directory and a name with the platform's separator.
std::u16string JoinPath(const std::u16string& dir, const std::u16string& name);

}  // namespace veltvpn::config
