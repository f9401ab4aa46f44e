#pragma once

#include <string>
#include <vector>

#include "controlplane/server_catalog.h"

namespace veltvpn {

// The "GET /ui/status" object.
std::string BuildStatusJson();

// The "GET /ui/locations" object: the catalog in order and the selected id (null when empty).
std::string BuildLocationsJson(const std::vector<UiServer>& servers, const std::string& selectedId);

// The error of "POST /ui/select-location" for an id the catalog does not list.
inline constexpr const char* kUnknownServerIdMessage =
    "select-location: server_id is not in the server catalog";

}  // namespace veltvpn
