#include "ctl_format.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/tunnel_state.h"
#include "ctl_json.h"

namespace veltvpn::ctl {
namespace {

std::string Text(const std::string& object, const std::string& key) {
  std::string raw;
  std::string text;
  if (TopLevelMember(object, key, raw) && StringValue(raw, text)) {
    return text;
  }
  return {};
}

// Takes plain digits only: "120" is built up as 1, 12, 120, while a quoted, negative or fractional
// value such as 1.5 gives 0, the same as an absent member.
std::uint64_t Number(const std::string& object, const std::string& key) {
  std::string raw;
  if (!TopLevelMember(object, key, raw)) {
    return 0;
  }
  std::uint64_t value = 0;
  for (const char c : raw) {
    if (c < '0' || c > '9') {
      return 0;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// Changes ASCII letters only, so the bytes of UTF-8 text pass through untouched whatever the
// locale.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return text;
}

// At least one space follows the text, which keeps columns apart: "abc" at width 5 gets 5 - 3 + 1
// = 3 spaces, and text of full width gets one.
std::string Pad(const std::string& text, std::size_t width) {
  return text.size() >= width ? text + " " : text + std::string(width - text.size() + 1, ' ');
}

}  // namespace

std::string FormatBytes(std::uint64_t bytes) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) {
    return std::to_string(bytes) + " B";
  }
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // 1536 bytes enter as 1.5 and stay KiB; 1048576 enter as 1024 and become 1.0 MiB. The unit check
  // stops at TiB, so larger amounts just show a bigger number of TiB.
  while (value >= 1024.0 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
    value /= 1024.0;
    ++unit;
  }
  char buffer[32];
  if (std::snprintf(buffer, sizeof buffer, "%.1f %s", value, kUnits[unit]) < 0) {
    return std::to_string(bytes) + " B";
  }
  return buffer;
}

std::string FormatStatus(const std::string& status) {
  std::string line = Lower(Text(status, "tunnel_status"));
  if (line.empty()) {
    line = "unknown";
  }
  std::string server;
  if (TopLevelMember(status, "selected_server", server) && server != "null") {
    line += " | server " + Text(server, "id");
    const std::string city = Text(server, "city");
    const std::string country = Text(server, "country");
    if (!city.empty() || !country.empty()) {
      line += " (" + city + (city.empty() || country.empty() ? "" : ", ") + country + ")";
    }
  } else if (!Text(status, "selected_server_id").empty()) {
    line += " | server " + Text(status, "selected_server_id");
  }
  const std::string ip = Text(status, "public_ip");
  if (!ip.empty()) {
    line += " | ip " + ip;
  }
  line += Text(status, "auth_state") == "AUTH_OK" ? " | signed in" : " | signed out";
  line += " | rx " + FormatBytes(Number(status, "rx_bytes")) + ", tx " +
          FormatBytes(Number(status, "tx_bytes"));
  const std::string lastError = Text(status, "last_error");
  const std::string words = LastErrorDescription(lastError);
  if (!words.empty()) {
    line += " | error: " + words;
  } else if (!lastError.empty()) {
    line += " | last error: " + lastError;
  }
  return line + "\n";
}

std::string FormatLocations(const std::string& locations) {
  std::string serversRaw;
  std::vector<std::string> servers;
  if (!TopLevelMember(locations, "servers", serversRaw) || !ArrayElements(serversRaw, servers)) {
    return "no locations\n";
  }
  if (servers.empty()) {
    return "no locations (signed out, or the catalog is empty)\n";
  }
  const std::string selected = Text(locations, "selected_server_id");
  struct Row {
    std::string mark, id, name, city, country, online;
  };
  // The headings are the first row, so the width pass below counts them and a column is never
  // narrower than its title.
  std::vector<Row> rows{{" ", "ID", "NAME", "CITY", "COUNTRY", "ONLINE"}};
  for (const std::string& server : servers) {
    std::string online;
    TopLevelMember(server, "online", online);
    const std::string id = Text(server, "id");
    rows.push_back({id == selected ? "*" : " ", id, Text(server, "name"), Text(server, "city"),
                    Text(server, "country"), online == "true" ? "yes" : "no"});
  }
  std::size_t widths[5] = {0, 0, 0, 0, 0};
  for (const Row& row : rows) {
    // The order here must match the indexes of widths used when the lines are built; the last
    // column is measured but printed without padding.
    const std::string* cells[5] = {&row.id, &row.name, &row.city, &row.country, &row.online};
    for (std::size_t i = 0; i < 5; ++i) {
      widths[i] = std::max(widths[i], cells[i]->size());
    }
  }
  std::string out;
  for (const Row& row : rows) {
    std::string line = row.mark + " " + Pad(row.id, widths[0]) + Pad(row.name, widths[1]) +
                       Pad(row.city, widths[2]) + Pad(row.country, widths[3]) + row.online;
    out += line + "\n";
  }
  return out;
}

std::string FormatLogs(const std::string& logs) {
  std::vector<std::string> entries;
  if (!ArrayElements(logs, entries)) {
    return {};
  }
  std::string out;
  for (const std::string& entry : entries) {
    // An entry without a "msg" string still yields an empty line.
    out += Text(entry, "msg") + "\n";
  }
  return out;
}

}  // namespace veltvpn::ctl
