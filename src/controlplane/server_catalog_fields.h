#pragma once

#include <string>

#include "controlplane/server_catalog.h"

namespace veltvpn {

// The fields a catalog object and a profile's assigned server share: ids,
// names, place and egress address. online and lastSeenAt are left at defaults.
UiServer ReadServerFields(const std::string& objectText);

}  // namespace veltvpn
