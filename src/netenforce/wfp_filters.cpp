/*
 * Builds the filters that decide which outbound connections may leave the machine, and adds them
 * through the caller's session. Permits for loopback, the tunnel, name resolution and the local
 * link outweigh a catch-all block. The public functions assemble condition lists, and nearly all
 * hand them to one logging helper, which stamps on the system's identity and reports a failed add.
 * No transaction is opened, committed or aborted here, so filters added before a failing step stay
 * pending until the caller ends its transaction. The tunnel's endpoint and DNS servers are read at
 * call time, so a changed configuration takes effect only when the steps run again.
 */
#include "netenforce/wfp_filters.h"

#include <array>
#include <utility>
#include <vector>

#include "base/log.h"
#include "config/paths.h"
#include "netenforce/ipv4_text.h"
#include "netenforce/tunnel_dns.h"
#include "netenforce/tunnel_endpoint.h"
#include "netenforce/wfp_objects.h"
#include "platform/process_info.h"

namespace veltvpn {

namespace {

using platform::FilterAction;
using platform::FilterCondition;
using platform::FilterLayer;

constexpr std::uint8_t kProtoTcp = 6;
constexpr std::uint8_t kProtoUdp = 17;
constexpr std::uint8_t kProtoIcmpV6 = 58;

// Returns the engine's raw status and drops the new filter's id, so later deletion has to find the
// filter by its name or its provider and sublayer.
std::uint32_t AddOne(platform::FilterSession& engine, const std::u16string& name, FilterLayer layer,
                     std::vector<FilterCondition> conditions,
                     FilterAction action = FilterAction::kPermit,
                     std::uint64_t weight = kWfpFilterWeight) {
  platform::FilterSpec filter = MakeSystemFilter(name, layer, action, weight);
  // Conditions on the same field are alternatives, while different fields must all match: UDP with
  // two remote addresses means UDP to either one. An empty list matches every connection at the
  // layer.
  filter.conditions = std::move(conditions);
  std::uint64_t id = 0;
  return engine.AddFilter(filter, id);
}

// Adds one filter and logs the label when it fails.
bool AddLogged(platform::FilterSession& engine, const std::u16string& name, FilterLayer layer,
               std::vector<FilterCondition> conditions, const std::u16string& label,
               FilterAction action = FilterAction::kPermit,
               std::uint64_t weight = kWfpFilterWeight) {
  const std::uint32_t status = AddOne(engine, name, layer, std::move(conditions), action, weight);
  if (status != platform::kFwpSuccess) {
    WfpLogError(label, status);
    return false;
  }
  return true;
}

// Looked up afresh per filter and dropped after the add, like the platform's blob.
bool LookUpAppId(const std::u16string& path, const std::u16string& lookupLabel,
                 std::vector<std::uint8_t>& appId) {
  const std::uint32_t status = platform::FilterEngine().AppIdFromFileName(path, appId);
  // An empty id counts as a failure even when the call succeeded, because the program condition
  // needs an id to match on. That case is logged as file not found, since the status itself would
  // read as success.
  if (status != platform::kFwpSuccess || appId.empty()) {
    WfpLogError(lookupLabel, status != platform::kFwpSuccess ? status : platform::kFwpFileNotFound);
    return false;
  }
  return true;
}

// The full mask makes each entry a single host. Several entries widen the filter to any of these
// hosts, so one filter serves an endpoint with many addresses.
void AddEndpointAddresses(const TunnelEndpointV4& endpoint,
                          std::vector<FilterCondition>& conditions) {
  for (const std::uint32_t address : endpoint.addresses) {
    conditions.push_back(FilterCondition::RemoteV4(address, 0xFFFFFFFF));
  }
}

bool AddWireGuardAppUdp(platform::FilterSession& engine, FilterLayer layer,
                        const std::u16string& name, const std::u16string& lookupLabel,
                        const std::u16string& addLabel) {
  std::vector<std::uint8_t> appId;
  // This lookup runs before anything is added, so a missing program file fails the step without
  // leaving a filter behind.
  if (!LookUpAppId(config::ActivePaths().wireguardExe, lookupLabel, appId)) {
    return false;
  }
  std::vector<FilterCondition> conditions{FilterCondition::App(std::move(appId)),
                                          FilterCondition::Protocol(kProtoUdp)};
  // The tunnel program talks to its endpoint only, once the configuration names one.
  const TunnelEndpointV4 endpoint = CurrentTunnelEndpointV4();
  // The endpoint holds IPv4 addresses only, so they can narrow just the v4 filter. At the v6
  // layer, or while no endpoint is known, the permit covers the program's UDP to any address. The
  // port is not restricted here in either case.
  if (layer == FilterLayer::kAleAuthConnectV4 && endpoint.Known()) {
    AddEndpointAddresses(endpoint, conditions);
  }
  return AddLogged(engine, name, layer, std::move(conditions), addLabel);
}

bool IsTrimmedSpace(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f';
}

bool ParseRemoteIpV4(const std::u16string& ip, std::uint32_t& hostOrder) {
  // Without a slash, find returns npos and substr keeps the whole text. Cutting before trimming
  // also removes blanks that stood in front of the slash.
  std::u16string text = ip.substr(0, ip.find(u'/'));
  while (!text.empty() && IsTrimmedSpace(text.back())) {
    text.pop_back();
  }
  std::size_t start = 0;
  while (start < text.size() && IsTrimmedSpace(text[start])) {
    ++start;
  }
  platform::Ipv4Addr address;
  if (!ParseIpv4Text(text.substr(start), address)) {
    return false;
  }
  // The first octet goes into the highest byte, the same form as the 0x7F000001 used for
  // 127.0.0.1. Widening each octet to 32 bits first keeps the shift by 24 out of the sign bit of
  // an int.
  hostOrder = (std::uint32_t{address.octets[0]} << 24) | (std::uint32_t{address.octets[1]} << 16) |
              (std::uint32_t{address.octets[2]} << 8) | std::uint32_t{address.octets[3]};
  return true;
}

}  // namespace

bool AddAllowLoopbackV4(platform::FilterSession& engine) {
  return AddLogged(engine, u"ALLOW loopback v4", FilterLayer::kAleAuthConnectV4,
                   {FilterCondition::RemoteV4(0x7F000001, 0xFFFFFFFF)},
                   u"WFP: FwpmFilterAdd0 failed (ALLOW loopback v4)");
}

bool AddAllowLoopbackV6(platform::FilterSession& engine) {
  std::array<std::uint8_t, 16> loopback{};
  // Fifteen zero bytes and a final 1 make ::1, and the prefix of 128 bits below matches that
  // address alone.
  loopback[15] = 1;
  // Uses the unlogged helper, so a failure shows only in the return value.
  return AddOne(engine, u"ALLOW loopback v6", FilterLayer::kAleAuthConnectV6,
                {FilterCondition::RemoteV6(loopback, 128)}) == platform::kFwpSuccess;
}

bool AddAllowWireGuardAppUdpV4(platform::FilterSession& engine) {
  return AddWireGuardAppUdp(engine, FilterLayer::kAleAuthConnectV4, u"ALLOW wireguard.exe UDP (v4)",
                            u"WFP: FwpmGetAppIdFromFileName0 failed (wireguard.exe v4)",
                            u"WFP: FwpmFilterAdd0 failed (ALLOW wireguard.exe UDP v4)");
}

bool AddAllowWireGuardAppUdpV6(platform::FilterSession& engine) {
  return AddWireGuardAppUdp(engine, FilterLayer::kAleAuthConnectV6, u"ALLOW wireguard.exe UDP (v6)",
                            u"WFP: FwpmGetAppIdFromFileName0 failed (wireguard.exe v6)",
                            u"WFP: FwpmFilterAdd0 failed (ALLOW wireguard.exe UDP v6)");
}

bool AddAllowDnsV4(platform::FilterSession& engine) {
  const std::vector<std::uint32_t> servers = TunnelDnsServersV4();
  // Having no server is a valid configuration, not an error: the step succeeds without adding a
  // filter, and the caller can carry on.
  if (servers.empty()) {
    WfpLog(
        u"WFP: AddAllowDnsV4: no IPv4 DNS server in the tunnel configuration; DNS only "
        u"through the tunnel");
    return true;
  }
  // Each list becomes one filter, with the servers as alternatives inside it. Two servers
  // therefore give two filters, one for UDP and one for TCP, not four.
  std::vector<FilterCondition> udp{FilterCondition::Protocol(kProtoUdp),
                                   FilterCondition::RemotePort(53)};
  std::vector<FilterCondition> tcp{FilterCondition::Protocol(kProtoTcp),
                                   FilterCondition::RemotePort(53)};
  for (const std::uint32_t server : servers) {
    udp.push_back(FilterCondition::RemoteV4(server, 0xFFFFFFFF));
    tcp.push_back(FilterCondition::RemoteV4(server, 0xFFFFFFFF));
  }
  const std::u16string label = u"WFP: FwpmFilterAdd0 failed (ALLOW DNS v4)";
  return AddLogged(engine, u"ALLOW DNS UDP/53 (v4)", FilterLayer::kAleAuthConnectV4, std::move(udp),
                   label) &&
         AddLogged(engine, u"ALLOW DNS TCP/53 (v4)", FilterLayer::kAleAuthConnectV4, std::move(tcp),
                   label);
}

bool AddAllowWireGuardUdpPortV4(platform::FilterSession& engine) {
  const TunnelEndpointV4 endpoint = CurrentTunnelEndpointV4();
  // An unknown endpoint counts as success, so the step does not fail a caller that runs it before
  // a configuration exists.
  if (!endpoint.Known()) {
    WfpLog(u"WFP: AddAllowWireGuardUdpPortV4: no endpoint in a configuration yet (SKIP)");
    return true;
  }
  // Protocol, port and one of the endpoint's addresses must all match. No program condition is
  // set, so unlike the permit for the tunnel program this one applies to whichever process sends
  // the packets.
  std::vector<FilterCondition> conditions{FilterCondition::Protocol(kProtoUdp),
                                          FilterCondition::RemotePort(endpoint.port)};
  AddEndpointAddresses(endpoint, conditions);
  return AddLogged(engine, u"ALLOW WireGuard UDP to the endpoint (v4)",
                   FilterLayer::kAleAuthConnectV4, std::move(conditions),
                   u"WFP: FwpmFilterAdd0 failed (ALLOW WireGuard UDP port v4)");
}

bool AddAllowServiceDns(platform::FilterSession& engine) {
  std::u16string self;
  if (!platform::ProcessInfo().ExecutablePath(self) || self.empty()) {
    WfpLog(u"WFP: AddAllowServiceDns: own executable path unknown");
    return false;
  }
  const std::u16string addLabel = u"WFP: FwpmFilterAdd0 failed (ALLOW service DNS)";
  for (const FilterLayer layer : {FilterLayer::kAleAuthConnectV4, FilterLayer::kAleAuthConnectV6}) {
    std::vector<std::uint8_t> appId;
    // The id is moved into the filter's condition below, so each pass has to look up its own.
    if (!LookUpAppId(self, u"WFP: FwpmGetAppIdFromFileName0 failed (service)", appId)) {
      return false;
    }
    const bool v4 = layer == FilterLayer::kAleAuthConnectV4;
    // UDP and TCP are alternatives on one field, so a single filter per layer covers both, but
    // only for this program and only to port 53.
    if (!AddLogged(engine, v4 ? u"ALLOW service DNS (v4)" : u"ALLOW service DNS (v6)", layer,
                   {FilterCondition::App(std::move(appId)), FilterCondition::Protocol(kProtoUdp),
                    FilterCondition::Protocol(kProtoTcp), FilterCondition::RemotePort(53)},
                   addLabel)) {
      // If the v6 add fails, the v4 permit is already in the caller's transaction and goes away
      // only when that is aborted.
      return false;
    }
  }
  return true;
}

bool AddAllowAllOutboundOnIfIndexV4(platform::FilterSession& engine, std::uint32_t ifIndex) {
  // Zero is not a valid interface index. Returning false tells the caller that no permit was
  // added, unlike the DNS and endpoint steps, which report success when they have nothing to add.
  if (ifIndex == 0) {
    WfpLog(u"WFP: AddAllowAllOutboundOnIfIndexV4: ifIndex=0 (SKIP)");
    return false;
  }
  // The interface is the only condition, so every protocol, port and address is permitted as long
  // as the connection leaves through it.
  return AddLogged(engine, u"ALLOW ALL outbound connect via WG interface (v4)",
                   FilterLayer::kAleAuthConnectV4, {FilterCondition::InterfaceIndex(ifIndex)},
                   u"WFP: FwpmFilterAdd0 failed (ALLOW ALL outbound via WG ifIndex v4)");
}

bool AddAllowAllOutboundOnIfIndexV6(platform::FilterSession& engine, std::uint32_t ifIndex) {
  if (ifIndex == 0) {
    WfpLog(u"WFP: AddAllowAllOutboundOnIfIndexV6: ifIndex=0 (SKIP)");
    return false;
  }
  return AddLogged(engine, u"ALLOW ALL outbound connect via WG interface (v6)",
                   FilterLayer::kAleAuthConnectV6, {FilterCondition::InterfaceIndex(ifIndex)},
                   u"WFP: FwpmFilterAdd0 failed (ALLOW ALL outbound via WG ifIndex v6)");
}

bool AddAllowLoopbackInterface(platform::FilterSession& engine) {
  const auto loopback = FilterCondition::Flags(platform::kFilterFlagIsLoopback);
  return AddLogged(engine, u"ALLOW loopback interface (v4)", FilterLayer::kAleAuthConnectV4,
                   {loopback}, u"WFP: FwpmFilterAdd0 failed (ALLOW loopback interface v4)",
                   FilterAction::kPermit, kWfpLanPermitWeight) &&
         AddLogged(engine, u"ALLOW loopback interface (v6)", FilterLayer::kAleAuthConnectV6,
                   {loopback}, u"WFP: FwpmFilterAdd0 failed (ALLOW loopback interface v6)",
                   FilterAction::kPermit, kWfpLanPermitWeight);
}

bool AddAllowLanEssentials(platform::FilterSession& engine) {
  // All DHCPv6 servers and relays (ff02::1:2).
  std::array<std::uint8_t, 16> dhcpServers{0xFF, 0x02};
  // Bytes 12-13 form the seventh group (0001) and bytes 14-15 the eighth (0002), which gives the
  // ending 1:2.
  dhcpServers[13] = 0x01;
  dhcpServers[15] = 0x02;
  // Router and neighbour solicitation and advertisement, redirect; at the connect
  // layers the ICMP type is the local port. They belong on the link: only
  // link-local (fe80::/10) and multicast (ff00::/8) destinations.
  std::vector<FilterCondition> neighbourDiscovery = {FilterCondition::Protocol(kProtoIcmpV6)};
  // The five types are alternatives on the local port field, so a single filter covers them all.
  for (std::uint16_t type = 133; type <= 137; ++type) {
    neighbourDiscovery.push_back(FilterCondition::LocalPort(type));
  }
  // The bytes not listed are zero, and only the first 10 bits are compared, so fe80 through febf
  // match. This range and the multicast one are alternatives: a destination needs to be in just
  // one of them.
  neighbourDiscovery.push_back(FilterCondition::RemoteV6({0xFE, 0x80}, 10));
  neighbourDiscovery.push_back(FilterCondition::RemoteV6({0xFF}, 8));
  // No remote address is set for DHCPv4, because a client without a lease broadcasts before it
  // knows its server. The chain stops at the first failed add.
  return AddLogged(engine, u"ALLOW DHCP client UDP 68 to 67 (v4)", FilterLayer::kAleAuthConnectV4,
                   {FilterCondition::Protocol(kProtoUdp), FilterCondition::LocalPort(68),
                    FilterCondition::RemotePort(67)},
                   u"WFP: FwpmFilterAdd0 failed (ALLOW DHCP v4)", FilterAction::kPermit,
                   kWfpLanPermitWeight) &&
         AddLogged(engine, u"ALLOW DHCPv6 client UDP 546 to ff02::1:2 547 (v6)",
                   FilterLayer::kAleAuthConnectV6,
                   {FilterCondition::Protocol(kProtoUdp), FilterCondition::LocalPort(546),
                    FilterCondition::RemotePort(547), FilterCondition::RemoteV6(dhcpServers, 128)},
                   u"WFP: FwpmFilterAdd0 failed (ALLOW DHCPv6 v6)", FilterAction::kPermit,
                   kWfpLanPermitWeight) &&
         AddLogged(engine, u"ALLOW ICMPv6 neighbour discovery types 133-137 (v6)",
                   FilterLayer::kAleAuthConnectV6, std::move(neighbourDiscovery),
                   u"WFP: FwpmFilterAdd0 failed (ALLOW ICMPv6 v6)", FilterAction::kPermit,
                   kWfpLanPermitWeight);
}

// With no conditions these match everything, so the weight alone keeps the permits working: a
// connection reaches the block only after no heavier filter has matched. Both layers are needed,
// since a v4 filter never sees v6 connections.
bool AddBlockAllOutbound(platform::FilterSession& engine) {
  return AddLogged(engine, u"BLOCK all outbound connect (v4)", FilterLayer::kAleAuthConnectV4, {},
                   u"WFP: FwpmFilterAdd0 failed (BLOCK all outbound v4)", FilterAction::kBlock,
                   kWfpBlockWeight) &&
         AddLogged(engine, u"BLOCK all outbound connect (v6)", FilterLayer::kAleAuthConnectV6, {},
                   u"WFP: FwpmFilterAdd0 failed (BLOCK all outbound v6)", FilterAction::kBlock,
                   kWfpBlockWeight);
}

bool AddAllowRemoteIpV4(platform::FilterSession& engine, const std::u16string& ip,
                        const std::u16string& namePrefix) {
  std::uint32_t address = 0;
  if (!ParseRemoteIpV4(ip, address)) {
    return false;
  }
  // The name keeps the text as given, including any "/8" that the parser cuts off. Its prefix is
  // what lets the deletion by prefix find both filters again, as they share one name.
  const std::u16string name = namePrefix + ip;
  const std::u16string label = u"FwpmFilterAdd0(ALLOW split-bypass v4)";
  // TCP is added first. If UDP then fails, the result is false although the TCP permit remains in
  // the caller's transaction.
  for (const std::uint8_t protocol : {kProtoTcp, kProtoUdp}) {
    if (!AddLogged(
            engine, name, FilterLayer::kAleAuthConnectV4,
            {FilterCondition::RemoteV4(address, 0xFFFFFFFF), FilterCondition::Protocol(protocol)},
            label)) {
      return false;
    }
  }
  return true;
}

}  // namespace veltvpn
