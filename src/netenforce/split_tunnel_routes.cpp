#include "netenforce/split_tunnel_routes.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "base/log.h"
#include "base/log_redact.h"
#include "base/text.h"
#include "netenforce/bypass_answers.h"
#include "netenforce/ipv4_text.h"
#include "netenforce/resolve_host.h"
#include "netenforce/split_tunnel_state.h"
#include "netenforce/wfp_split_allowlist.h"
#include "netenforce/wfp_text.h"
#include "platform/route.h"

namespace veltvpn {
namespace {

constexpr char16_t kTunnelAdapterName[] = u"veltvpn";
constexpr char16_t kFallbackProbeAddress[] = u"1.1.1.1";
constexpr std::uint32_t kBypassRouteMetric = 5;
constexpr std::uint8_t kHostPrefixLength = 32;

// Serialises every operation that reads or replaces the gateway pair or the
// applied list: the worker and the IPC thread both refresh. Taken before
// gSplitTunnelMutex, never while holding it.
std::mutex gSplitRouteOpsMutex;

const std::u16string kAnyAddress = u"0.0.0.0";

bool IsWhiteSpace(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f';
}

bool IsDefaultRouteCandidate(const platform::ForwardRow& row, std::uint32_t excludeIfIndex) {
  return row.interfaceIndex != 0 && row.interfaceIndex != excludeIfIndex && row.destinationIsV4 &&
         row.destination == platform::Ipv4Addr{} && row.prefixLength == 0 && row.nextHopIsV4 &&
         row.nextHop != platform::Ipv4Addr{} && row.metric != platform::kRouteMetricUnusable;
}

// Clears the pair before searching, so after a failure no earlier gateway stays cached.
bool FindLanDefaultGatewayLocked(std::uint32_t excludeIfIndex) {
  gDefaultGatewayV4.clear();
  gDefaultGatewayIfIndex = 0;
  std::vector<platform::ForwardRow> rows;
  const std::uint32_t rc = platform::Routing().GetForwardTableV4(rows);
  if (rc != 0) {
    LogWin32Error(u"GetIpForwardTable2 failed", rc);
    return false;
  }
  const platform::ForwardRow* best = nullptr;
  for (const platform::ForwardRow& row : rows) {
    // The lowest metric wins; the strict < keeps the first row on a tie.
    if (IsDefaultRouteCandidate(row, excludeIfIndex) &&
        (best == nullptr || row.metric < best->metric)) {
      best = &row;
    }
  }
  if (best == nullptr) {
    return false;
  }
  gDefaultGatewayV4 = FormatIpv4Text(best->nextHop);
  gDefaultGatewayIfIndex = best->interfaceIndex;
  return !gDefaultGatewayV4.empty();
}

// Prefers the default route that remains once the tunnel adapter is left out, because with the
// tunnel up the best route may lead into it. If the adapter is absent or no such route exists, the
// system's best route to a probe address decides.
bool GetDefaultGatewayLocked() {
  gDefaultGatewayV4.clear();
  gDefaultGatewayIfIndex = 0;

  std::uint32_t wgIfIndex = 0;
  if (GetAdapterIfIndexByName(kTunnelAdapterName, wgIfIndex)) {
    if (FindLanDefaultGatewayLocked(wgIfIndex)) {
      Log(u"GetDefaultGatewayIPv4_WinApi: LAN gw=" + gDefaultGatewayV4 + u" ifIndex=" +
          WfpDecimal(gDefaultGatewayIfIndex) + u" (excluded wg ifIndex=" + WfpDecimal(wgIfIndex) +
          u")");
      return true;
    }
    Log(u"GetDefaultGatewayIPv4_WinApi: failed excluding wg ifIndex=" + WfpDecimal(wgIfIndex) +
        u"; falling back to GetBestRoute2");
  }

  platform::Ipv4Addr probe;
  if (!ParseIpv4Text(kFallbackProbeAddress, probe)) {
    Log(u"GetDefaultGatewayIPv4_WinApi: InetPtonW failed for 1.1.1.1");
    return false;
  }
  // A lookup in the routing table, so nothing is sent to the probe address.
  platform::ForwardRow best;
  const std::uint32_t rc = platform::Routing().GetBestRouteV4(probe, best);
  if (rc != 0) {
    LogWin32Error(u"GetBestRoute2 failed", rc);
    return false;
  }
  // Set before the next-hop check, so a failure below can leave an index with an empty text; users
  // of the pair therefore test both halves.
  gDefaultGatewayIfIndex = best.interfaceIndex;
  if (!best.nextHopIsV4) {
    Log(u"GetDefaultGatewayIPv4_WinApi: best.NextHop is not AF_INET");
    return false;
  }
  gDefaultGatewayV4 = FormatIpv4Text(best.nextHop);
  Log(u"GetDefaultGatewayIPv4_WinApi: gw=" + gDefaultGatewayV4 + u" ifIndex=" +
      WfpDecimal(gDefaultGatewayIfIndex) + u" (fallback)");
  return !gDefaultGatewayV4.empty() && gDefaultGatewayIfIndex != 0;
}

void FillBypassRoute(platform::ForwardRow& row, std::uint32_t ifIndex,
                     const platform::Ipv4Addr& gateway) {
  row.interfaceIndex = ifIndex;
  row.nextHopIsV4 = true;
  row.nextHop = gateway;
  row.metric = kBypassRouteMetric;
  row.protocol = platform::kRouteProtocolNetMgmt;
  row.origin = platform::kRouteOriginManual;
}

bool AddRouteLocked(const std::u16string& ip, std::uint32_t ifIndex) {
  platform::Ipv4Addr destination;
  if (!ParseIpv4Text(ip, destination)) {
    Log(u"AddRouteV4_32: invalid ip=" + ip);
    return false;
  }
  platform::Ipv4Addr gateway;
  if (!ParseIpv4Text(gDefaultGatewayV4, gateway)) {
    Log(u"AddRouteV4_32: invalid gw=" + gDefaultGatewayV4);
    return false;
  }

  platform::RoutingPort& routing = platform::Routing();
  platform::ForwardRow route = routing.InitializeForwardRow();
  route.destinationIsV4 = true;
  route.destination = destination;
  route.prefixLength = kHostPrefixLength;
  FillBypassRoute(route, ifIndex, gateway);
  const std::uint32_t created = routing.CreateForwardEntry(route);
  if (created == 0) {
    return true;
  }
  // Any other error ends here without a log line; ApplyRoutesLocked reports the entry instead.
  if (created != platform::kErrorObjectAlreadyExists) {
    return false;
  }

  // Something routes this address already (an earlier run, another program):
  // point every host route for it at the LAN gateway.
  std::vector<platform::ForwardRow> rows;
  const std::uint32_t rc = routing.GetForwardTableV4(rows);
  if (rc != 0) {
    LogWin32Error(u"AddRouteV4_32: GetIpForwardTable2 failed", rc);
    return false;
  }
  std::size_t updated = 0;
  for (const platform::ForwardRow& row : rows) {
    if (!row.destinationIsV4 || row.destination != destination ||
        row.prefixLength != kHostPrefixLength) {
      continue;
    }
    // The copy keeps the row's destination and prefix length, while gateway, interface and metric
    // are replaced.
    platform::ForwardRow changed = row;
    FillBypassRoute(changed, ifIndex, gateway);
    const std::uint32_t setRc = routing.SetForwardEntry(changed);
    if (setRc != 0) {
      LogWin32Error(u"AddRouteV4_32: SetIpForwardEntry2 failed", setRc);
      continue;
    }
    ++updated;
  }
  // One redirected row is enough for success, even if setting others failed.
  if (updated > 0) {
    return true;
  }
  Log(u"AddRouteV4_32: existed but no matching row updated for ip=" + ip + u" gw=" +
      gDefaultGatewayV4 + u" ifIndex=" + WfpDecimal(ifIndex));
  return false;
}

// Deletes the /32 rows that match address, interface and cached gateway together, so a host route
// through another gateway stays. The cached pair must still be the one used when adding. No
// matching row counts as success.
bool DeleteRouteLocked(const std::u16string& ip, std::uint32_t ifIndex) {
  platform::RoutingPort& routing = platform::Routing();
  std::vector<platform::ForwardRow> rows;
  const std::uint32_t rc = routing.GetForwardTableV4(rows);
  if (rc != 0) {
    LogWin32Error(u"GetIpForwardTable2 failed", rc);
    return false;
  }
  platform::Ipv4Addr destination;
  platform::Ipv4Addr gateway;
  if (!ParseIpv4Text(ip, destination) || !ParseIpv4Text(gDefaultGatewayV4, gateway)) {
    return false;
  }
  bool ok = true;
  for (const platform::ForwardRow& row : rows) {
    if (row.interfaceIndex != ifIndex || !row.destinationIsV4 || row.destination != destination ||
        row.prefixLength != kHostPrefixLength || !row.nextHopIsV4 || row.nextHop != gateway) {
      continue;
    }
    const std::uint32_t deleted = routing.DeleteForwardEntry(row);
    // The table is a snapshot; a row that vanished since then is already in the wanted state.
    if (deleted != 0 && deleted != platform::kErrorNotFound) {
      LogWin32Error(u"DeleteIpForwardEntry2 failed", deleted);
      ok = false;
    }
  }
  return ok;
}

// Returns false just when no gateway can be found. An entry that fails is logged and the rest go
// on, so true does not promise a route for each entry.
bool ApplyRoutesLocked(const std::vector<std::u16string>& ips) {
  if (ips.empty()) {
    return true;
  }
  // A cached gateway is reused without a new lookup, so that later deletes still match the routes
  // added earlier.
  if (gDefaultGatewayV4.empty() || gDefaultGatewayIfIndex == 0) {
    if (!GetDefaultGatewayLocked()) {
      Log(u"SplitTunnelV1: failed to determine default gateway (WinAPI)");
      return false;
    }
  }
  for (const std::u16string& raw : ips) {
    if (raw.empty() || raw == kAnyAddress) {
      continue;
    }
    const std::u16string clean = CleanBypassEntry(raw);
    if (clean.empty() || clean == kAnyAddress) {
      continue;
    }
    if (!AddRouteLocked(clean, gDefaultGatewayIfIndex)) {
      std::u16string line = u"SplitTunnelV1: add route failed for raw=[";
      line += raw;
      line += u"] clean=[";
      line += clean;
      line += u"]";
      Log(line);
    }
  }
  return true;
}

// Best effort: the result of each deletion is not passed on, and the return value is true on both
// paths.
bool RemoveRoutesLocked(const std::vector<std::u16string>& ips) {
  // Without a gateway no row could match in DeleteRouteLocked, so there is nothing to try.
  if (ips.empty() || gDefaultGatewayV4.empty() || gDefaultGatewayIfIndex == 0) {
    return true;
  }
  for (const std::u16string& raw : ips) {
    const std::u16string clean = CleanBypassEntry(raw);
    if (clean.empty() || clean == kAnyAddress) {
      continue;
    }
    DeleteRouteLocked(clean, gDefaultGatewayIfIndex);
  }
  return true;
}

// Returns the entries of from that in lacks, in their order. With applied {A, B} and current {B,
// C}, one call gives A to remove and the swapped call gives C to add; B keeps its route.
std::vector<std::u16string> Missing(const std::vector<std::u16string>& from,
                                    const std::vector<std::u16string>& in) {
  const std::set<std::u16string> present(in.begin(), in.end());
  std::vector<std::u16string> out;
  for (const std::u16string& entry : from) {
    if (present.count(entry) == 0) {
      out.push_back(entry);
    }
  }
  return out;
}

}  // namespace

std::u16string CleanBypassEntry(const std::u16string& entry) {
  // With no slash, find returns npos and the whole entry is kept. A prefix length is dropped, so
  // the entry stands for the single address before the slash.
  const std::u16string cut = entry.substr(0, entry.find(u'/'));
  std::size_t begin = 0;
  std::size_t end = cut.size();
  while (begin < end && IsWhiteSpace(cut[begin])) {
    ++begin;
  }
  while (end > begin && IsWhiteSpace(cut[end - 1])) {
    --end;
  }
  return cut.substr(begin, end - begin);
}

std::vector<std::u16string> BuildEffectiveBypassList(
    const SplitTunnelRuntimeConfig& config,
    const std::function<void(const std::u16string& domain, std::size_t count)>& onResolved) {
  std::vector<std::u16string> list;
  for (const std::u16string& entry : config.ips) {
    // Routes and permits read the same entry differently; one they could not both
    // take would leave a route without its permit, so neither gets it.
    platform::Ipv4Addr address;
    if (!ParseIpv4Text(CleanBypassEntry(entry), address)) {
      Log(u"SplitTunnelV1: skipping ip entry that is not an IPv4 address: " +
          LogSafeRemoteText(entry));
      continue;
    }
    list.push_back(entry);
  }
  const BypassAnswerRules rules =
      config.domains.empty() ? BypassAnswerRules{} : CurrentBypassAnswerRules();
  for (const std::u16string& domain : config.domains) {
    const std::vector<std::u16string> addresses =
        AcceptedBypassAnswers(domain, ResolveHostIPv4(domain), rules);
    if (onResolved) {
      onResolved(domain, addresses.size());
    }
    for (const std::u16string& address : addresses) {
      if (!address.empty() && address != kAnyAddress) {
        list.push_back(address);
      }
    }
  }
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

void RebuildEffectiveBypassList() {
  SplitTunnelRuntimeConfig config;
  std::u16string source;
  LoadSplitTunnelRuntimeConfig(config, source);
  std::vector<std::u16string> effective = BuildEffectiveBypassList(config);
  // Taken after loading and resolving, so slow lookups do not block readers of the lists.
  const std::lock_guard<std::mutex> lock(gSplitTunnelMutex);
  gSplitBypassEffective = std::move(effective);
}

bool GetAdapterIfIndexByName(const std::u16string& friendlyName, std::uint32_t& ifIndex) {
  ifIndex = 0;
  std::vector<platform::AdapterInfo> adapters;
  if (platform::Routing().ListAdaptersV4(adapters) != 0) {
    return false;
  }
  for (const platform::AdapterInfo& adapter : adapters) {
    // The first adapter with this name decides; if its index is 0 the result is false and later
    // adapters are not tried.
    if (EqualsIgnoreAsciiCase(adapter.friendlyName, friendlyName)) {
      ifIndex = adapter.ifIndex;
      return ifIndex != 0;
    }
  }
  return false;
}

bool FindLanDefaultGatewayV4(std::uint32_t excludeIfIndex) {
  const std::lock_guard<std::mutex> lock(gSplitRouteOpsMutex);
  return FindLanDefaultGatewayLocked(excludeIfIndex);
}

bool GetDefaultGatewayIPv4_WinApi() {
  const std::lock_guard<std::mutex> lock(gSplitRouteOpsMutex);
  return GetDefaultGatewayLocked();
}

bool AddRouteV4_32(const std::u16string& ip, std::uint32_t ifIndex) {
  const std::lock_guard<std::mutex> lock(gSplitRouteOpsMutex);
  return AddRouteLocked(ip, ifIndex);
}

bool DeleteRouteV4_32(const std::u16string& ip, std::uint32_t ifIndex) {
  const std::lock_guard<std::mutex> lock(gSplitRouteOpsMutex);
  return DeleteRouteLocked(ip, ifIndex);
}

bool ApplySplitTunnelRoutes(const std::vector<std::u16string>& ips) {
  const std::lock_guard<std::mutex> lock(gSplitRouteOpsMutex);
  return ApplyRoutesLocked(ips);
}

bool RemoveSplitTunnelRoutes(const std::vector<std::u16string>& ips) {
  const std::lock_guard<std::mutex> lock(gSplitRouteOpsMutex);
  return RemoveRoutesLocked(ips);
}

void GetDefaultGatewaySnapshot(std::u16string& gateway, std::uint32_t& ifIndex) {
  const std::lock_guard<std::mutex> lock(gSplitRouteOpsMutex);
  gateway = gDefaultGatewayV4;
  ifIndex = gDefaultGatewayIfIndex;
}

void RefreshSplitTunnelRoutes() {
  const std::lock_guard<std::mutex> refreshLock(gSplitRouteOpsMutex);
  Log(u"SplitTunnelV1: RefreshSplitTunnelRoutes ENTER");
  // Locks gSplitTunnelMutex itself, so it has to run outside the blocks below that hold that lock.
  RebuildEffectiveBypassList();

  std::vector<std::u16string> current;
  std::vector<std::u16string> applied;
  {
    const std::lock_guard<std::mutex> lock(gSplitTunnelMutex);
    current = gSplitBypassEffective;
    applied = gSplitBypassApplied;
  }
  const std::vector<std::u16string> toRemove = Missing(applied, current);
  const std::vector<std::u16string> toAdd = Missing(current, applied);
  if (!toRemove.empty()) {
    RemoveRoutesLocked(toRemove);
  }
  if (!toAdd.empty()) {
    ApplyRoutesLocked(toAdd);
  }
  {
    // Recorded before the filter update, so the applied list does not depend on how that update
    // ends.
    const std::lock_guard<std::mutex> lock(gSplitTunnelMutex);
    gSplitBypassApplied = current;
  }

  for (const std::u16string& ip : current) {
    Log(u"SplitTunnelV1: Update WFP bypass IP = " + ip);
  }
  // Sent in full on each refresh, even if no route changed, and as written, without
  // CleanBypassEntry.
  if (!UpdateSplitTunnelBypassAllowlistV4(current)) {
    Log(u"WFP: split-bypass allowlist update FAILED (routes still updated)");
  }
}

// The callback beforeApply runs with gSplitRouteOpsMutex held, so it must not call a function here
// that takes that lock; it would deadlock.
bool ApplyEffectiveSplitTunnelRoutes(const std::function<void(std::size_t count)>& beforeApply) {
  const std::lock_guard<std::mutex> opsLock(gSplitRouteOpsMutex);
  std::vector<std::u16string> copy;
  {
    const std::lock_guard<std::mutex> lock(gSplitTunnelMutex);
    copy = gSplitBypassEffective;
  }
  if (beforeApply) {
    beforeApply(copy.size());
  }
  // On failure the applied list stays as it was; nothing was routed, since the gateway lookup
  // comes before the first add.
  if (!ApplyRoutesLocked(copy)) {
    return false;
  }
  const std::lock_guard<std::mutex> lock(gSplitTunnelMutex);
  gSplitBypassApplied = std::move(copy);
  return true;
}

bool RemoveAppliedSplitTunnelRoutes() {
  const std::lock_guard<std::mutex> opsLock(gSplitRouteOpsMutex);
  std::vector<std::u16string> applied;
  {
    const std::lock_guard<std::mutex> lock(gSplitTunnelMutex);
    // The swap empties the shared list in the same step, so a second call finds nothing to remove
    // and returns false.
    applied.swap(gSplitBypassApplied);
  }
  if (applied.empty()) {
    return false;
  }
  RemoveRoutesLocked(applied);
  return true;
}

// Works in two passes: the applied list needs the cached gateway, while the table pass goes by the
// ownership mark and also works when no gateway is known.
void RemoveLeftoverSplitTunnelRoutes() {
  const std::lock_guard<std::mutex> opsLock(gSplitRouteOpsMutex);
  std::vector<std::u16string> applied;
  {
    const std::lock_guard<std::mutex> lock(gSplitTunnelMutex);
    applied.swap(gSplitBypassApplied);
  }
  // What this process applied (a worker that ended without teardown), then
  // what the platform knows to be ours from an earlier process.
  if (!applied.empty()) {
    RemoveRoutesLocked(applied);
  }
  platform::RoutingPort& routing = platform::Routing();
  std::vector<platform::ForwardRow> rows;
  const std::uint32_t rc = routing.GetForwardTableV4(rows);
  if (rc != 0) {
    LogWin32Error(u"GetIpForwardTable2 failed", rc);
    return;
  }
  for (const platform::ForwardRow& row : rows) {
    // The ownership mark alone is not enough: bypass routes are IPv4 /32 rows, so an owned row of
    // another length stays.
    if (!row.ownedByService || !row.destinationIsV4 || row.prefixLength != kHostPrefixLength) {
      continue;
    }
    const std::uint32_t deleted = routing.DeleteForwardEntry(row);
    if (deleted == 0) {
      Log(u"SplitTunnelV1: removed leftover bypass route " + FormatIpv4Text(row.destination));
    } else if (deleted != platform::kErrorNotFound) {
      LogWin32Error(u"DeleteIpForwardEntry2 failed", deleted);
    }
  }
}

}  // namespace veltvpn
