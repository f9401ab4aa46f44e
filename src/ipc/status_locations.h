#pragma once

#include <string>
#include <vector>

#include "controlplane/server_catalog.h"

namespace veltvpn {

// The "GET /ui/status" object.
std::string BuildStatusJson();

// The "GET /ui/locations" object: the catalog in order and the selected id (null when empty).
std::string BuildLocationsJson(const std::vector<UiServer>& servers, const std::string& selectedId);

// The base URL of the status token check and the catalog fetch: the shared one,
// which starts as the build's and keeps its origin.
std::u16string StatusCpBaseUrl();

}  // namespace veltvpn
