#include "platform/linux/wg_quick_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "config/build_constants.h"
#include "platform/linux/fd_io.h"
#include "platform/linux/filter_nftables_lib.h"
#include "platform/linux/filter_nftables_text.h"
#include "platform/linux/linux_text.h"
#include "platform/process.h"
#include "platform/wg_device.h"

namespace veltvpn::platform::wgquick {
namespace {

using fd_io::UniqueFd;

constexpr const char* kFwmark = "0xca6c";
constexpr std::uint32_t kFwmarkValue = 0xca6c;
constexpr const char* kResolvConf = "/etc/resolv.conf";
constexpr const char* kResolvectl = "/usr/bin/resolvectl";
// ApplyDns uses resolvectl only if this socket exists too, since the program can be installed
// while the daemon is not running.
constexpr const char* kResolvedSocket = "/run/systemd/resolve/io.systemd.Resolve";

std::string Narrow(const char16_t* text) { return linux_text::ToUtf8Lenient(text); }

bool PathExists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link counts as present even when its target is
  // missing. A path that cannot be examined counts as absent.
  return ::lstat(path.c_str(), &st) == 0;
}

std::string IpTool() { return PathExists("/usr/sbin/ip") ? "/usr/sbin/ip" : "/sbin/ip"; }

// Every argument here is a validated tunnel name, a fixed word or a path made
// from them, so none holds a blank or a quote.
bool Run(const std::string& program, const std::vector<std::string>& args, std::string& output) {
  // Only the program is quoted here; a caller that wants an argument quoted adds the quotes
  // itself, as TunnelUp does for the configuration path. Deleting wg0 gives the line
  // "/usr/sbin/ip" link delete dev wg0, with the program part in quotes.
  std::string line = "\"" + program + "\"";
  for (const std::string& arg : args) {
    line += " " + arg;
  }
  std::u16string wide;
  (void)linux_text::FromUtf8Strict(line, wide);
  std::uint32_t code = 0;
  std::string out;
  std::string err;
  if (!NativeProcess().RunCaptured(wide, code, out, err)) {
    output += line + ": could not be started\n";
    return false;
  }
  // Standard output comes first, then standard error, so the order in which the tool mixed the two
  // is not kept. Both are appended on success as well, which leaves warnings visible to the
  // caller.
  output += out + err;
  if (code != 0) {
    output += line + ": exit code " + std::to_string(code) + "\n";
  }
  return code == 0;
}

std::string Trim(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) {
    return {};
  }
  const auto end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

std::string Lower(std::string text) {
  for (char& c : text) {
    // The cast matters because tolower is undefined for negative values, which a plain char can
    // hold for bytes above 127.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

bool IsAddress(const std::string& text) {
  // Sixteen bytes hold the larger of the two results, an IPv6 address; only the success of the
  // parse is used.
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

bool IsHostName(const std::string& text) {
  return !text.empty() && text.size() <= 253 && text.front() != '-' && text.front() != '.' &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.';
         });
}

bool IsTrustedDirectoryImpl(const std::string& dir, std::string& output) {
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    output += "refusing " + dir + ": not a directory (a link is not followed)\n";
    return false;
  }
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8] = {};
    (void)std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    output += "refusing " + dir + ": owned by uid " + std::to_string(st.st_uid) + " with mode " +
              mode + "; it must be owned by root and writable by root alone (chown root:root " +
              dir + "; chmod 0700 " + dir + ")\n";
    return false;
  }
  return true;
}

bool ReadWhole(const std::string& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return false;
  }
  std::ostringstream all;
  all << in.rdbuf();
  bytes = all.str();
  return true;
}

// In place: /etc/resolv.conf may be a bind mount (a namespace's own file),
// which a rename could not replace.
bool WriteInPlace(const std::string& path, const std::string& bytes) {
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link. The mode
  // applies only when the file is created; an existing file keeps its own.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  return fd.valid() && fd_io::WriteAll(fd.get(), bytes.data(), bytes.size()) && fd.Close();
}

// Replaces a file so that readers see either the old content or the complete new one. The data
// goes to a neighbouring .tmp file readable by its owner alone, and the rename happens only after
// writing and closing succeeded. On failure the temporary file is unlinked and the old file stays
// as it was.
bool WritePrivate(const std::string& path, const std::string& bytes) {
  const std::string temp = path + ".tmp";
  ::unlink(temp.c_str());
  // O_EXCL insists on creating a new file, which is why a leftover from an interrupted run is
  // unlinked first.
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid() || !fd_io::WriteAll(fd.get(), bytes.data(), bytes.size()) || !fd.Close()) {
    ::unlink(temp.c_str());
    return false;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

std::string SavedResolvPath(const std::string& name) { return ConfPath(name) + ".resolv"; }

// A missing side file simply means that there is no DNS for this tool to apply, so it gives an
// empty list rather than an error. Each line is checked again on reading, and lines that are
// neither an address nor a host name are skipped.
std::vector<std::string> ReadDns(const std::string& name) {
  std::string text;
  std::vector<std::string> entries;
  if (!ReadWhole(DnsPath(name), text)) {
    return entries;
  }
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    line = Trim(line);
    if (IsAddress(line) || IsHostName(line)) {
      entries.push_back(line);
    }
  }
  return entries;
}

bool ApplyDns(const std::string& name, std::string& output) {
  const std::vector<std::string> entries = ReadDns(name);
  if (entries.empty()) {
    return true;
  }
  std::vector<std::string> servers;
  std::vector<std::string> domains;
  for (const std::string& e : entries) {
    (IsAddress(e) ? servers : domains).push_back(e);
  }
  if (PathExists(kResolvectl) && PathExists(kResolvedSocket)) {
    std::vector<std::string> dnsArgs{"dns", name};
    dnsArgs.insert(dnsArgs.end(), servers.begin(), servers.end());
    // The domain "~." tells systemd-resolved to route lookups for all names to this link. Without
    // it, another link's servers could still be asked.
    std::vector<std::string> domainArgs{"domain", name, "~."};
    domainArgs.insert(domainArgs.end(), domains.begin(), domains.end());
    return Run(kResolvectl, dnsArgs, output) && Run(kResolvectl, domainArgs, output);
  }
  // No resolver daemon: the tunnel's servers replace resolv.conf until it goes
  // down; the first saved copy is kept so a second up cannot lose the original.
  const std::string saved = SavedResolvPath(name);
  // The copy must be on disk before resolv.conf is overwritten, because RestoreDns has no other
  // source for the old content.
  if (!PathExists(saved)) {
    std::string original;
    if (!ReadWhole(kResolvConf, original) || !WritePrivate(saved, original)) {
      output += "cannot save /etc/resolv.conf\n";
      return false;
    }
  }
  std::string text = "# written by the veltvpn tunnel " + name + "\n";
  for (const std::string& s : servers) {
    text += "nameserver " + s + "\n";
  }
  if (!domains.empty()) {
    text += "search";
    for (const std::string& d : domains) {
      text += " " + d;
    }
    text += "\n";
  }
  if (!WriteInPlace(kResolvConf, text)) {
    output += "cannot write /etc/resolv.conf: errno " + std::to_string(errno) + "\n";
    return false;
  }
  return true;
}

// Undoes the resolv.conf branch of ApplyDns. With no saved copy there is nothing to put back, so
// calling it for a tunnel without DNS, or a second time, does nothing. The copy is deleted only
// after the write succeeded, so a later call can try again.
void RestoreDns(const std::string& name, std::string& output) {
  const std::string saved = SavedResolvPath(name);
  std::string original;
  if (!ReadWhole(saved, original)) {
    return;
  }
  if (WriteInPlace(kResolvConf, original)) {
    ::unlink(saved.c_str());
  } else {
    output += "cannot restore /etc/resolv.conf\n";
  }
}

bool InterfaceExists(const std::string& name) { return ::if_nametoindex(name.c_str()) != 0; }

bool DriverOf(const std::string& name, std::string& driver) {
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // IFNAMSIZ includes the closing zero byte. Refusing longer names keeps the memcpy below within
  // the field, and the zeroed request supplies the terminator.
  if (!sock.valid() || name.size() >= IFNAMSIZ) {
    return false;
  }
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  ifreq request{};
  std::memcpy(request.ifr_name, name.c_str(), name.size());
  request.ifr_data = reinterpret_cast<char*>(&info);  // NOLINT: the ioctl's own layout
  if (::ioctl(sock.get(), SIOCETHTOOL, &request) != 0) {
    return false;
  }
  // The driver name is a fixed-size field, so strnlen stops at its end even if no zero byte is
  // found.
  driver.assign(info.driver, strnlen(info.driver, sizeof(info.driver)));
  return true;
}

// The kernel module reports the driver "wireguard". A userspace implementation shows up as an
// ordinary tun device, so that case also needs its control socket to tell it from other VPNs.
bool IsWireGuardInterface(const std::string& name) {
  std::string driver;
  if (!DriverOf(name, driver)) {
    return false;
  }
  return driver == "wireguard" ||
         (driver == "tun" && PathExists("/run/wireguard/" + name + ".sock"));
}

// The values of every `key = a, b` line (key in lower case) in the sections
// headed `section` (lower case too); comments after a `#` left out.
std::vector<std::string> ListValues(const std::string& wgQuickText, const std::string& key,
                                    const std::string& section) {
  std::vector<std::string> values;
  std::istringstream lines(wgQuickText);
  std::string line;
  bool inSection = false;
  while (std::getline(lines, line)) {
    const std::string trimmed = Trim(line.substr(0, line.find('#')));
    if (!trimmed.empty() && trimmed.front() == '[') {
      // The header must match in full after trimming and lowering, brackets included. Any other
      // header ends the section.
      inSection = Lower(trimmed) == section;
      continue;
    }
    const auto eq = trimmed.find('=');
    if (!inSection || eq == std::string::npos || Lower(Trim(trimmed.substr(0, eq))) != key) {
      continue;
    }
    std::istringstream entries(trimmed.substr(eq + 1));
    std::string entry;
    while (std::getline(entries, entry, ',')) {
      if (!Trim(entry).empty()) {
        values.push_back(Trim(entry));
      }
    }
  }
  return values;
}

// IPv4 hosts the main table routes over a gateway by a /32 route of their
// own: the bypass routes put in place to go around the tunnel.
std::vector<std::string> BypassHosts(const std::string& tunnel) {
  std::vector<std::string> hosts;
  std::ifstream routes("/proc/net/route");
  std::string line;
  std::getline(routes, line);  // the header
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string iface;
    std::string destination;
    std::string gateway;
    std::string flags;
    std::string refCount;
    std::string use;
    std::string metric;
    std::string mask;
    // Rows that do not parse are skipped along with the tunnel's own routes. Mask FFFFFFFF is a
    // /32, and gateway 00000000 marks a directly attached host, which is not a bypass route.
    if (!(fields >> iface >> destination >> gateway >> flags >> refCount >> use >> metric >>
          mask) ||
        iface == tunnel || mask != "FFFFFFFF" || gateway == "00000000" || destination.size() != 8) {
      continue;
    }
    char* end = nullptr;
    const unsigned long value = std::strtoul(destination.c_str(), &end, 16);
    if (end != destination.c_str() + destination.size()) {
      continue;
    }
    in_addr address{};
    // The kernel prints the address word as a host-order number, so storing the parsed value
    // restores the original bytes. On a little-endian machine 0101A8C0 becomes the bytes C0 A8 01
    // 01, which is 192.168.1.1.
    address.s_addr = static_cast<in_addr_t>(value);  // already in network order
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address, text, sizeof text) != nullptr) {
      hosts.emplace_back(text);
    }
  }
  return hosts;
}

// This label marks which tunnel owns the table, and RemoveUntunneledTable searches for the same
// text. The closing quote is part of the match, so wg1 is not mistaken for wg10.
std::string UntunneledComment(const std::string& name) { return "comment \"tunnel " + name + "\""; }

// Adding first makes the deletion work whether or not the table is there.
std::string DropUntunneledLines() {
  return std::string("add table ") + kNftUntunneledTable + "\ndelete table " + kNftUntunneledTable +
         "\n";
}

bool UntunneledTableExists() {
  return RunNftCommands(std::string("list table ") + kNftUntunneledTable, /*json=*/false).ok;
}

// What leaves this namespace outside the tunnel while it is up: replies,
// loopback, the tunnel's own UDP (by its mark), the bypass hosts (the pinned
// control plane among them, which a retry after a failed handshake needs),
// DNS only to the tunnel's servers, DHCP and neighbour discovery; nothing else.
// A table left by an earlier up is replaced in the same transaction. Only then
// is one deleted: a deletion makes the exit of this tool wait for the kernel's
// deferred release of it (tens of milliseconds).
std::string UntunneledRules(const std::string& name, const std::vector<std::string>& dnsServers,
                            bool replaceExisting) {
  const std::string rule = std::string("add rule ") + kNftUntunneledTable + " output ";
  std::string text = replaceExisting ? DropUntunneledLines() : std::string();
  text +=
      std::string("add table ") + kNftUntunneledTable + " { " + UntunneledComment(name) + " ; }\n";
  text += std::string("add chain ") + kNftUntunneledTable +
          " output { type filter hook output priority 0 ; policy drop ; }\n";
  text += rule + "ct direction reply accept\n";
  text += rule + "oif lo accept\n";
  text += rule + "oifname \"" + name + "\" accept\n";
  text += rule + "meta mark " + kFwmark + " accept\n";
  for (const std::string& host : BypassHosts(name)) {
    text.append(rule).append("ip daddr ").append(host).append(" accept\n");
  }
  for (const std::string& server : dnsServers) {
    const std::string family = server.find(':') == std::string::npos ? "ip" : "ip6";
    for (const char* proto : {"udp", "tcp"}) {
      text.append(rule).append(family).append(" daddr ").append(server).append(" ");
      text.append(proto).append(" dport 53 accept\n");
    }
  }
  text += rule + "meta nfproto ipv4 udp sport 68 udp dport 67 accept\n";
  text += rule + "ip6 daddr ff02::1:2 udp sport 546 udp dport 547 accept\n";
  for (const char* scope : {"fe80::/10", "ff00::/8"}) {
    text += rule + "ip6 daddr " + scope + " icmpv6 type { 133-137 } accept\n";
  }
  return text;
}

bool AddUntunneledTable(const std::string& name, std::string& output) {
  std::string conf;
  if (!ReadWhole(ConfPath(name), conf)) {
    output += "cannot read " + ConfPath(name) + "\n";
    return false;
  }
  if (!IsFullTunnel(conf)) {
    return true;
  }
  // The DNS entries live in the side file, or in the configuration where
  // wg-quick hands them to resolvconf itself.
  std::vector<std::string> entries = ReadDns(name);
  const std::vector<std::string> inConf = ListValues(conf, "dns", "[interface]");
  entries.insert(entries.end(), inConf.begin(), inConf.end());
  std::vector<std::string> servers;
  std::copy_if(entries.begin(), entries.end(), std::back_inserter(servers), IsAddress);
  const NftResult result =
      RunNftCommands(UntunneledRules(name, servers, UntunneledTableExists()), /*json=*/false);
  if (!result.ok) {
    output += "cannot block untunneled traffic: " + result.error + "\n";
  }
  return result.ok;
}

// Only the table of this tunnel: stopping another one must not open ours.
void RemoveUntunneledTable(const std::string& name, std::string& output) {
  const NftResult listed =
      RunNftCommands(std::string("list table ") + kNftUntunneledTable, /*json=*/false);
  // A failed listing is taken as no table to remove, so a split tunnel goes down without an error
  // message.
  if (!listed.ok || listed.out.find(UntunneledComment(name)) == std::string::npos) {
    return;
  }
  const NftResult dropped = RunNftCommands(DropUntunneledLines(), /*json=*/false);
  if (!dropped.ok) {
    output += "cannot remove the untunneled-traffic block: " + dropped.error + "\n";
  }
}

// The [Interface] section gets one DNS line back, right after its header.
std::string WithDnsLine(const std::string& wgQuickText, const std::vector<std::string>& dns) {
  std::string line = "DNS =";
  for (std::size_t i = 0; i < dns.size(); ++i) {
    line += (i == 0 ? " " : ", ") + dns[i];
  }
  std::istringstream lines(wgQuickText);
  std::string out;
  std::string current;
  bool added = false;
  while (std::getline(lines, current)) {
    out += current + "\n";
    if (!added && Lower(Trim(current)) == "[interface]") {
      out += line + "\n";
      added = true;
    }
  }
  return out;
}

// Up, down, install and uninstall of tunnels take turns, across the daemon's
// threads and the install tool's processes: two downs at once race inside
// wg-quick, and the one that finds the interface gone stops before removing
// its firewall table, which the next up then fills with a second copy of its
// rules. The lock is the folder of installed tunnels itself (none yet: nothing
// of ours to race over). A holder that never lets go (the folder is open to
// others, who are refused anyway) delays a change, it does not stop it.
class TunnelChangeLock {
 public:
  TunnelChangeLock()
      : dir_(::open(Narrow(config::kTunnelConfDir).c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {
    if (!dir_.valid()) {
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    while (::flock(dir_.get(), LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) ||
          std::chrono::steady_clock::now() >= deadline) {
        return;
      }
      std::this_thread::sleep_for(kLockRetry);
    }
  }
  // Closing the folder lets the lock go.
  ~TunnelChangeLock() = default;
  TunnelChangeLock(const TunnelChangeLock&) = delete;
  TunnelChangeLock& operator=(const TunnelChangeLock&) = delete;

 private:
  static constexpr auto kLockWait = std::chrono::seconds(30);
  static constexpr auto kLockRetry = std::chrono::milliseconds(2);
  UniqueFd dir_;
};

}  // namespace

bool IsTrustedDirectory(const std::string& dir, std::string& output) {
  return IsTrustedDirectoryImpl(dir, output);
}

// Fifteen characters is the longest interface name Linux accepts. The name ends up in file paths,
// command lines and nft text, so the set leaves out slashes, blanks and quotes; widening it
// affects each of those uses.
bool ValidTunnelName(const std::string& name) {
  return !name.empty() && name.size() <= 15 && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '=' || c == '+' ||
           c == '.' || c == '-';
  });
}

// The base for the tunnel's other files: the DNS list, the saved resolv.conf and temporary files
// append a further suffix. For wg0 these are wg0.conf.dns, wg0.conf.resolv and wg0.conf.tmp, none
// of which ends in .conf, so InstalledTunnels passes over them.
std::string ConfPath(const std::string& name) {
  return Narrow(config::kTunnelConfDir) + "/" + name + ".conf";
}

std::string DnsPath(const std::string& name) { return ConfPath(name) + ".dns"; }

bool IsInstalled(const std::string& name) { return PathExists(ConfPath(name)); }

std::vector<std::string> InstalledTunnels() {
  std::vector<std::string> names;
  std::error_code ec;
  const std::string suffix = ".conf";
  for (const auto& entry :
       std::filesystem::directory_iterator(Narrow(config::kTunnelConfDir), ec)) {
    const std::string file = entry.path().filename().string();
    // The strict comparison rules out a file called just ".conf", which would leave an empty
    // tunnel name.
    if (file.size() > suffix.size() &&
        file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0) {
      const std::string name = file.substr(0, file.size() - suffix.size());
      if (ValidTunnelName(name)) {
        names.push_back(name);
      }
    }
  }
  // Directory iteration has no defined order, so sorting gives callers a stable list.
  std::sort(names.begin(), names.end());
  return names;
}

// Tests the administrative up flag, which is narrower than InterfaceExists: an interface can exist
// and be down. A missing interface and a failed query both give false.
bool IsInterfaceUp(const std::string& name) {
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid() || name.size() >= IFNAMSIZ) {
    return false;
  }
  ifreq request{};
  std::memcpy(request.ifr_name, name.c_str(), name.size());
  if (::ioctl(sock.get(), SIOCGIFFLAGS, &request) != 0) {
    return false;
  }
  return (request.ifr_flags & IFF_UP) != 0;
}

std::vector<std::string> WireGuardInterfaces() {
  std::vector<std::string> names;
  struct if_nameindex* list = ::if_nameindex();
  if (list == nullptr) {
    return names;
  }
  // The array ends with an entry whose index is zero. Names are copied into strings because the
  // list is freed before returning.
  for (const struct if_nameindex* it = list; it->if_index != 0; ++it) {
    if (it->if_name != nullptr && IsWireGuardInterface(it->if_name)) {
      names.emplace_back(it->if_name);
    }
  }
  ::if_freenameindex(list);
  return names;
}

bool PrepareConfig(const std::string& text, std::string& wgQuickText, std::vector<std::string>& dns,
                   std::string& error) {
  wgQuickText.clear();
  dns.clear();
  std::istringstream lines(text);
  std::string line;
  bool inInterface = false;
  // wg-quick reads lines with bash, which drops NUL bytes and trims vertical tabs
  // and form feeds from keys: such bytes could hide a hook from the checks below.
  const bool control = std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t' && c != '\r' && c != '\n') || u == 0x7F;
  });
  if (control) {
    error = "control characters are not allowed";
    return false;
  }
  // Keys are plain ASCII in wg-quick's grammar; any other byte (a Unicode space
  // before "PostUp") would let a hook past the comparison below, which only a
  // locale in wg-quick then stops.
  auto isAscii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    const std::string trimmed = Trim(line);
    // As wg-quick: the comment is cut first, a line without "=" is all key, and
    // a key starting with "[" opens a section ("[Interface] = x" included).
    const std::string stripped = trimmed.substr(0, trimmed.find('#'));
    const auto eq = stripped.find('=');
    const std::string key = Lower(Trim(stripped.substr(0, eq)));
    if (!std::all_of(key.begin(), key.end(), isAscii)) {
      error = "keys must be plain ASCII: " + Trim(stripped.substr(0, eq));
      return false;
    }
    if (!key.empty() && key.front() == '[') {
      inInterface = key == "[interface]";
    }
    if (key == "preup" || key == "postup" || key == "predown" || key == "postdown") {
      error = "script hooks are not allowed: " + Trim(stripped.substr(0, eq));
      return false;
    }
    if (inInterface && key == "dns") {
      std::istringstream entries(eq == std::string::npos ? std::string() : stripped.substr(eq + 1));
      std::string entry;
      while (std::getline(entries, entry, ',')) {
        entry = Trim(entry);
        if (entry.empty()) {
          continue;
        }
        if (!IsAddress(entry) && !IsHostName(entry)) {
          error = "bad DNS entry: " + entry;
          return false;
        }
        dns.push_back(entry);
      }
      continue;
    }
    wgQuickText += line + "\n";
  }
  return true;
}

bool IsFullTunnel(const std::string& wgQuickText) {
  const std::vector<std::string> allowed = ListValues(wgQuickText, "allowedips", "[peer]");
  return std::any_of(allowed.begin(), allowed.end(),
                     [](const std::string& a) { return a == "0.0.0.0/0" || a == "::/0"; });
}

namespace {

// wg-quick marks a full tunnel's packets with this same value itself; the
// interface is asked first, so the tool runs only where the mark is missing.
bool MarkTunnelTraffic(const std::string& name, std::string& output) {
  std::u16string wide;
  WgDeviceStatus status;
  if (linux_text::FromUtf8Strict(name, wide) && WgDevice().Query(wide, status) &&
      status.fwmark == kFwmarkValue) {
    return true;
  }
  return Run(Narrow(config::kWgExe), {"set", name, "fwmark", kFwmark}, output);
}

// The block goes on after wg-quick up, which may still have to resolve the
// endpoint's host name through the LAN's resolver.
bool TunnelUpTakingTurns(const std::string& name, std::string& output) {
  const std::string wgQuick = Narrow(config::kWgQuickExe);
  if (!Run(wgQuick, {"up", "\"" + ConfPath(name) + "\""}, output)) {
    return false;
  }
  if (AddUntunneledTable(name, output) && MarkTunnelTraffic(name, output) &&
      ApplyDns(name, output)) {
    return true;
  }
  RestoreDns(name, output);
  (void)Run(wgQuick, {"down", "\"" + ConfPath(name) + "\""}, output);
  RemoveUntunneledTable(name, output);
  return false;
}

bool TunnelDownTakingTurns(const std::string& name, std::string& output) {
  // What a folder others could write holds is not run (its hooks) or copied into
  // /etc/resolv.conf; the interface still goes.
  const std::string dir = Narrow(config::kTunnelConfDir);
  const bool trusted = PathExists(dir) && IsTrustedDirectoryImpl(dir, output);
  if (trusted) {
    RestoreDns(name, output);
  }
  if (InterfaceExists(name)) {
    if (trusted && IsInstalled(name)) {
      (void)Run(Narrow(config::kWgQuickExe), {"down", "\"" + ConfPath(name) + "\""}, output);
    }
    if (InterfaceExists(name)) {
      (void)Run(IpTool(), {"link", "delete", "dev", name}, output);
    }
  }
  RemoveUntunneledTable(name, output);
  return !InterfaceExists(name);
}

}  // namespace

bool TunnelUp(const std::string& name, std::string& output) {
  const TunnelChangeLock turn;
  return TunnelUpTakingTurns(name, output);
}

bool TunnelDown(const std::string& name, std::string& output) {
  const TunnelChangeLock turn;
  return TunnelDownTakingTurns(name, output);
}

int InstallTunnel(const std::string& configPath, std::string& output) {
  const std::string suffix = ".conf";
  const auto slash = configPath.find_last_of('/');
  const std::string file = slash == std::string::npos ? configPath : configPath.substr(slash + 1);
  if (file.size() <= suffix.size() ||
      file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0) {
    output += "configuration file name must end in .conf: " + configPath + "\n";
    return 1;
  }
  const std::string name = file.substr(0, file.size() - suffix.size());
  if (!ValidTunnelName(name)) {
    output += "invalid tunnel name: " + name + "\n";
    return 1;
  }
  std::string text;
  if (!ReadWhole(configPath, text)) {
    output += "cannot read " + configPath + "\n";
    return 1;
  }
  std::string wgQuickText;
  std::vector<std::string> dns;
  std::string error;
  if (!PrepareConfig(text, wgQuickText, dns, error)) {
    output += error + "\n";
    return 1;
  }
  // Where a resolvconf program is installed wg-quick hands it the DNS line
  // itself; only without one does this tool apply the DNS.
  if (!dns.empty() && (PathExists("/usr/sbin/resolvconf") || PathExists("/sbin/resolvconf"))) {
    wgQuickText = WithDnsLine(wgQuickText, dns);
    dns.clear();
  }
  const std::string dir = Narrow(config::kTunnelConfDir);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    output += "cannot create " + dir + "\n";
    return 1;
  }
  const TunnelChangeLock turn;
  if (IsInterfaceUp(name) && !TunnelDownTakingTurns(name, output)) {
    output += "cannot take the running tunnel down: " + name + "\n";
    return 1;
  }
  if (!IsTrustedDirectory(dir, output)) {
    return 1;
  }
  std::string dnsText;
  for (const std::string& entry : dns) {
    dnsText += entry + "\n";
  }
  ::unlink(DnsPath(name).c_str());
  if (!WritePrivate(ConfPath(name), wgQuickText) ||
      (!dns.empty() && !WritePrivate(DnsPath(name), dnsText))) {
    output += "cannot write the installed configuration of " + name + "\n";
    ::unlink(ConfPath(name).c_str());
    ::unlink(DnsPath(name).c_str());
    return 1;
  }
  if (!TunnelUpTakingTurns(name, output)) {
    ::unlink(ConfPath(name).c_str());
    ::unlink(DnsPath(name).c_str());
    return 1;
  }
  return 0;
}

int UninstallTunnel(const std::string& name, std::string& output) {
  if (!ValidTunnelName(name)) {
    output += "invalid tunnel name: " + name + "\n";
    return 1;
  }
  const TunnelChangeLock turn;
  if (!IsInstalled(name) && !InterfaceExists(name)) {
    output += "tunnel not installed: " + name + "\n";
    return 1;
  }
  const bool down = TunnelDownTakingTurns(name, output);
  ::unlink(ConfPath(name).c_str());
  ::unlink(DnsPath(name).c_str());
  if (!down) {
    output += "interface still present: " + name + "\n";
    return 1;
  }
  return 0;
}

}  // namespace veltvpn::platform::wgquick
