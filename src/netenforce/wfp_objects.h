#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/filter.h"

namespace veltvpn {

// The fixed identities of this system's filter objects.
inline constexpr platform::FilterGuid kWfpProviderKey{
    0xB8D16C9B, 0x7D78, 0x4A2C, {0x9A, 0x8B, 0x01, 0xF4, 0xB1, 0xF1, 0xB0, 0xA1}};
inline constexpr platform::FilterGuid kWfpSubLayerKey{
    0xD5C4F4A2, 0x0C9B, 0x4F6B, {0xA9, 0xCE, 0x2E, 0x1B, 0x2D, 0x89, 0xE0, 0xB2}};
inline constexpr const char16_t* kWfpProviderName = u"orchid5 VPN Provider";
inline constexpr const char16_t* kWfpProviderDescription = u"WFP provider for VELT VPN Phase1";
inline constexpr const char16_t* kWfpSubLayerName = u"orchid5 VPN Fail-Closed Sublayer";
inline constexpr const char16_t* kWfpSubLayerDescription = u"Fail-closed baseline rules";
inline constexpr std::uint16_t kWfpSubLayerWeight = 0x0100;
inline constexpr const char16_t* kWfpSessionName = u"VELTVPN WFP dynamic session";

// Every permit of the baseline and the allowlists.
inline constexpr std::uint64_t kWfpFilterWeight = 0xF000000000000000ULL;
// The LAN essentials sit below the permits but above the catch-all block.
inline constexpr std::uint64_t kWfpLanPermitWeight = 0x8000000000000000ULL;
inline constexpr std::uint64_t kWfpBlockWeight = 0;

inline constexpr std::uint32_t kWfpEnumBatch = 256;

inline constexpr const char16_t* kCpPinnedPrefix = u"VELTVPN:ALLOW cp-pinned v4:";
inline constexpr const char16_t* kSplitBypassPrefix = u"VELTVPN:ALLOW split-bypass v4:";

// Opens the local engine with this system's session; logs "FwpmEngineOpen0" on failure.
bool OpenFilterEngine(std::unique_ptr<platform::FilterSession>& out);

// Provider and sublayer, outside any transaction; "already exists" counts as success.
bool EnsureProviderAndSublayer(platform::FilterSession& engine);

// A filter of this system: provider, sublayer, no key; the caller fills the rest.
platform::FilterSpec MakeSystemFilter(const std::u16string& name, platform::FilterLayer layer,
                                      platform::FilterAction action, std::uint64_t weight);

// After a failed commit: the engine's own text about it, when it gives one, as
// one log line with its line breaks flattened and its length bounded.
void WfpLogEngineText(const platform::FilterSession& engine);

// True when the enumerated filter belongs to this system's provider and sublayer.
bool IsSystemFilter(const platform::FilterInfo& filter);

}  // namespace veltvpn
