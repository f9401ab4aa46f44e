#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/filter.h"

namespace veltvpn::platform {

inline constexpr const char* kNftTable = "inet veltvpn";
inline constexpr const char* kNftChain = "output";

// The firewall mark the tunnel's own sockets carry (wg-quick's default, 51820).
inline constexpr std::uint32_t kWireGuardFwmark = 0xCA6C;

// One of the service's rules as read back from the kernel.
struct NftRule {
  std::uint64_t handle = 0;
  FilterLayer layer = FilterLayer::kAleAuthConnectV4;
  FilterAction action = FilterAction::kPermit;
  std::uint64_t weight = 0;
  std::u16string name;
};

// A rule added in the open transaction, not yet in the kernel.
struct NftPendingRule {
  std::uint64_t id = 0;
  NftRule rule;
  std::string text;  // as RenderNftRule made it
};

struct NftTableState {
  bool table = false;
  FilterGuid providerKey;
  bool chain = false;
  FilterGuid subLayerKey;
  std::vector<NftRule> rules;  // in chain order
};

std::string FormatGuid(const FilterGuid& guid);
bool ParseGuid(const std::string& text, FilterGuid& out);

// The name in the narrow character set a rule comment may hold; false for
// anything else, so no name can end the quoted comment or add nft syntax.
bool NftSafeName(const std::u16string& name, std::string& out);

// Match expressions, verdict and comment of one rule; kFwpInvalidParameter for
// a condition nftables cannot express here.
std::uint32_t RenderNftRule(const FilterSpec& filter, std::string& out);

// The batch lines that put the pending rules into the chain of the kept rules
// (in chain order): rules run in order, so each goes after the last rule of at
// least its weight, higher weight first and earlier first among equals.
std::string NftPlacementLines(const std::vector<NftRule>& kept,
                              const std::vector<NftPendingRule>& pending);

// Parses `nft -a list table inet veltvpn`.
bool ParseNftListing(const std::string& text, NftTableState& out);

}  // namespace veltvpn::platform
