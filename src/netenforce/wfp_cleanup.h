#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/filter.h"

namespace veltvpn {

// Deletes every filter of this system (inside the caller's transaction).
bool CleanupOldFilters(platform::FilterSession& engine);

// Deletes this system's filters whose name begins with prefix (case-sensitive).
bool DeleteFiltersByNamePrefix(platform::FilterSession& engine, const std::u16string& prefix);

// The ids of this system's filters whose name begins with prefix; false (and
// logged as the deletion by prefix logs it) when they cannot be listed.
bool FilterIdsByNamePrefix(platform::FilterSession& engine, const std::u16string& prefix,
                           std::vector<std::uint64_t>& ids);

// Deletes the callouts of this system's provider (it adds none; this clears leftovers).
bool CleanupProviderCallouts(platform::FilterSession& engine);

}  // namespace veltvpn
