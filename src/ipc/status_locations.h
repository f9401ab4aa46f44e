#pragma once

#include <string>
#include <vector>

#include "controlplane/server_catalog.h"

namespace veltvpn {

// The "GET /ui/status" object.
std::string BuildStatusJson();

// The "GET /ui/locations" object: the catalog in order and the selected id (null when empty).
std::string BuildLocationsJson(const std::vector<UiServer>& servers, const std::string& selectedId);

}  // namespace veltvpn
