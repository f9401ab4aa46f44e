#pragma once

#include <string>
#include <vector>

// Linux WireGuard tunnels as wg-quick tunnels: the install tool and the service
// manager backend share these so both read the same facts the same way.
namespace veltvpn::platform::wgquick {

// wg-quick's own rule for interface names: 1 to 15 of A-Z a-z 0-9 _ = + . -
bool ValidTunnelName(const std::string& name);

// wg-quick runs what the folder holds as root: one that others may write to or
// own is refused, not repaired, since whatever they put there may already be in
// it. False with the reason appended to output.
bool IsTrustedDirectory(const std::string& dir, std::string& output);

// The installed configuration (as handed to wg-quick, without DNS lines) and
// the DNS entries kept beside it.
std::string ConfPath(const std::string& name);
std::string DnsPath(const std::string& name);

// An installed configuration is what makes the tunnel service exist.
bool IsInstalled(const std::string& name);
// The names of the installed configurations, sorted.
std::vector<std::string> InstalledTunnels();
// The interface exists in this network namespace and is up.
bool IsInterfaceUp(const std::string& name);
// The WireGuard interfaces of this network namespace (kernel or wireguard-go).
std::vector<std::string> WireGuardInterfaces();

// Splits a configuration into what wg-quick gets (DNS lines removed) and the
// DNS entries. Refuses script hooks (PreUp, PostUp, PreDown, PostDown), which
// would run as root, and DNS entries that are neither addresses nor host names.
bool PrepareConfig(const std::string& text, std::string& wgQuickText, std::vector<std::string>& dns,
                   std::string& error);

// True when a peer's AllowedIPs hold 0.0.0.0/0 or ::/0 (wg-quick text).
bool IsFullTunnel(const std::string& wgQuickText);

// wg-quick up, for a full tunnel the table that blocks untunneled traffic, the
// firewall mark the kill switch lets out, then the DNS; on any failure the
// tunnel is taken down again. What the tools printed goes to output.
bool TunnelUp(const std::string& name, std::string& output);
// Restores the DNS, takes the interface down and removes the tunnel's block
// table; true when the interface is gone.
// Up, down and the two tool commands below wait for one another, in this
// process and across processes, so two of them never run wg-quick at once.
bool TunnelDown(const std::string& name, std::string& output);

// The two commands of the install tool. Install: the configuration at path
// (its base name is the tunnel name) is installed and brought up; a tunnel of
// that name already up is taken down first. Uninstall: down and removed.
// Both give the tool's exit code: 0 done, 1 failed (the reason in output).
int InstallTunnel(const std::string& configPath, std::string& output);
int UninstallTunnel(const std::string& name, std::string& output);

}  // namespace veltvpn::platform::wgquick
