#pragma once

#include <string>

#include "platform/filter.h"

namespace veltvpn {

// Deletes every filter of this system (inside the caller's transaction).
bool CleanupOldFilters(platform::FilterSession& engine);

// Deletes this system's filters whose name begins with prefix (case-sensitive).
bool DeleteFiltersByNamePrefix(platform::FilterSession& engine, const std::u16string& prefix);

// Deletes the callouts of this system's provider (it adds none; this clears leftovers).
bool CleanupProviderCallouts(platform::FilterSession& engine);

}  // namespace veltvpn
