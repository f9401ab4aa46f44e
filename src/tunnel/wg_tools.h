#pragma once

#include <string>

namespace veltvpn {

// The tunnel of this build: configuration file base name, interface name, and
// the suffix of the tunnel service name.
std::u16string TunnelName();

// The install/uninstall tool ("wireguard.exe") and the query tool ("wg.exe").
std::u16string WireguardExePath();
std::u16string WgExePath();
// The install tool is where the build expects it (the filters name it too).
bool WireguardExeExists();

// Arguments of the command lines, exactly as the tools expect them.
std::u16string InstallTunnelServiceArgs(const std::u16string& configFilePath);
std::u16string UninstallTunnelServiceArgs(const std::u16string& tunnelName);
std::u16string WgLatestHandshakesArgs(const std::u16string& interfaceName);
std::u16string WgTransferArgs(const std::u16string& interfaceName);
std::u16string WgDumpArgs(const std::u16string& interfaceName);

}  // namespace veltvpn
