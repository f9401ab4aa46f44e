#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace veltvpn::ctl {

// Scanning of replies as raw text: values are handed on exactly as the service
// wrote them, so "--json" prints what came.

// The raw value of a member of the top-level object; false when absent.
bool TopLevelMember(const std::string& object, const std::string& key, std::string& raw);

// The raw elements of a JSON array; false when it is not one.
bool ArrayElements(const std::string& array, std::vector<std::string>& elements);

// A raw JSON string's text, unescaped; false when it is not a string.
bool StringValue(const std::string& raw, std::string& text);

}  // namespace veltvpn::ctl
