#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "netenforce/split_tunnel_list.h"

namespace veltvpn {

// The configured addresses plus every address of every domain (empty texts and
// "0.0.0.0" dropped), sorted, without duplicates. A configured entry that is not
// a strict dotted IPv4 address (after CleanBypassEntry) is left out with one log line. onResolved,
// when given, hears each domain with the number of addresses it resolved to, in list order.
std::vector<std::u16string> BuildEffectiveBypassList(
    const SplitTunnelRuntimeConfig& config,
    const std::function<void(const std::u16string& domain, std::size_t count)>& onResolved = {});

// Reloads the list, resolves it and replaces gSplitBypassEffective.
void RebuildEffectiveBypassList();

// Cut at the first "/" and trimmed of white space: the address a list entry names.
std::u16string CleanBypassEntry(const std::u16string& entry);

bool GetAdapterIfIndexByName(const std::u16string& friendlyName, std::uint32_t& ifIndex);
bool FindLanDefaultGatewayV4(std::uint32_t excludeIfIndex);
bool GetDefaultGatewayIPv4_WinApi();
bool AddRouteV4_32(const std::u16string& ip, std::uint32_t ifIndex);
bool DeleteRouteV4_32(const std::u16string& ip, std::uint32_t ifIndex);

// Route operations run one at a time; each call below waits for one in progress.
bool ApplySplitTunnelRoutes(const std::vector<std::u16string>& ips);
bool RemoveSplitTunnelRoutes(const std::vector<std::u16string>& ips);
void RefreshSplitTunnelRoutes();

// The worker's route steps. Each copies, changes and stores the lists under the
// route operations' lock, so an IPC refresh at the same time sees either the
// old lists or the new ones. Apply copies gSplitBypassEffective, tells
// beforeApply its size, applies it and, on success, stores the copy in
// gSplitBypassApplied.
bool ApplyEffectiveSplitTunnelRoutes(const std::function<void(std::size_t count)>& beforeApply);
// Removes the routes of gSplitBypassApplied and clears it; false when nothing was applied.
bool RemoveAppliedSplitTunnelRoutes();
// Removes the routes of gSplitBypassApplied, then every host route the platform
// marks as this service's (on Linux, a crashed run's bypass routes).
void RemoveLeftoverSplitTunnelRoutes();

// A consistent copy of the gateway pair (for log lines outside the route operations).
void GetDefaultGatewaySnapshot(std::u16string& gateway, std::uint32_t& ifIndex);

}  // namespace veltvpn
