#include "tunnel/wg_tools.h"

#include "config/build_constants.h"
#include "config/paths.h"
#include "platform/fs.h"

namespace veltvpn {

std::u16string TunnelName() { return config::kTunnelName; }

std::u16string WireguardExePath() { return config::ActivePaths().wireguardExe; }

std::u16string WgExePath() { return config::ActivePaths().wgExe; }

bool WireguardExeExists() { return platform::FileSystem().Exists(WireguardExePath()); }

std::u16string InstallTunnelServiceArgs(const std::u16string& configFilePath) {
  // The quotes keep a path that contains spaces together as one argument.
  return u"/installtunnelservice \"" + configFilePath + u"\"";
}

std::u16string UninstallTunnelServiceArgs(const std::u16string& tunnelName) {
  return u"/uninstalltunnelservice " + tunnelName;
}

std::u16string WgLatestHandshakesArgs(const std::u16string& interfaceName) {
  return u"show \"" + interfaceName + u"\" latest-handshakes";
}

std::u16string WgTransferArgs(const std::u16string& interfaceName) {
  return u"show " + interfaceName + u" transfer";
}

std::u16string WgDumpArgs(const std::u16string& interfaceName) {
  return u"show \"" + interfaceName + u"\" dump";
}

}  // namespace veltvpn
