/*
 * Builds the set of file locations from a data root and the build constants, and hands out the set
 * in force. ActivePaths returns a set built once, unless a test object has put its own behind an
 * atomic pointer. Such objects nest by restoring the pointer they replaced, so they must be
 * destroyed in reverse order of creation.
 */
#include "config/paths.h"

#include <atomic>
#include <utility>

#include "config/build_constants.h"

namespace veltvpn::config {
namespace {

std::atomic<const Paths*> gPathsOverride{nullptr};

}  // namespace

// An empty dir gives the bare name, so no leading separator turns it into a rooted path.
std::u16string JoinPath(const std::u16string& dir, const std::u16string& name) {
  if (dir.empty()) {
    return name;
  }
  if (dir.back() == kPathSeparator) {
    return dir + name;
  }
  return dir + kPathSeparator + name;
}

Paths PathsUnderRoot(const std::u16string& dataRoot) {
  Paths p;
  p.dataRoot = dataRoot;
  // authDir and wgDir have to be filled before the files below that are joined to them.
  p.authDir = JoinPath(dataRoot, u"auth");
  p.wgDir = JoinPath(dataRoot, u"wg");
  p.sessionFile = JoinPath(p.authDir, u"session.dat");
  p.ownerFile = JoinPath(p.authDir, u"owner.txt");
  p.tokenFile = JoinPath(p.authDir, u"token.txt");
  p.deviceIdFile = JoinPath(p.authDir, u"device_id.txt");
  p.wgPrivateKeyFile = JoinPath(p.authDir, u"wg_client_privatekey.txt");
  p.wgPublicKeyFile = JoinPath(p.authDir, u"wg_client_publickey.txt");
  p.wgConfigFile = JoinPath(p.wgDir, std::u16string(kTunnelName) + u".conf");
  p.splitTunnelListFile = JoinPath(dataRoot, u"runtime.dat");
  p.cppExceptionFile = JoinPath(dataRoot, u"cpp_exception.txt");
  p.cppExceptionUnknownFile = JoinPath(dataRoot, u"cpp_exception_unknown.txt");
  p.stageDir = kStageDir;
  p.wireguardExe = kWireguardExe;
  p.wgExe = kWgExe;
  p.pipeName = kPipeName;
  p.machineKeyFile = kMachineKeyFile;
  p.cpCaFile = kCpCaFile;
  return p;
}

Paths BuildPaths() { return PathsUnderRoot(kDataRoot); }

const Paths& ActivePaths() {
  static const Paths buildPaths = BuildPaths();
  // Acquire pairs with the release in the test object's exchange, so a reader that sees the
  // pointer also sees the finished Paths behind it.
  const Paths* override = gPathsOverride.load(std::memory_order_acquire);
  return override != nullptr ? *override : buildPaths;
}

ScopedPathsForTesting::ScopedPathsForTesting(Paths paths)
    : previous_(nullptr), paths_(std::move(paths)) {
  previous_ = gPathsOverride.exchange(&paths_, std::memory_order_acq_rel);
}

ScopedPathsForTesting::~ScopedPathsForTesting() {
  gPathsOverride.store(previous_, std::memory_order_release);
}

}  // namespace veltvpn::config
