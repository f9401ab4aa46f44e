#include "platform/linux/filter_nftables_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <sstream>
#include <utility>

namespace veltvpn::platform {

namespace {

constexpr std::size_t kMaxComment = 128;

bool HexValue(char c, std::uint8_t& v) {
  if (c >= '0' && c <= '9') {
    v = static_cast<std::uint8_t>(c - '0');
  } else if (c >= 'a' && c <= 'f') {
    v = static_cast<std::uint8_t>(c - 'a' + 10);
  } else if (c >= 'A' && c <= 'F') {
    v = static_cast<std::uint8_t>(c - 'A' + 10);
  } else {
    return false;
  }
  return true;
}

bool ParseHex64(const std::string& text, std::uint64_t& out) {
  if (text.empty() || text.size() > 16) {
    return false;
  }
  out = 0;
  for (const char c : text) {
    std::uint8_t v = 0;
    if (!HexValue(c, v)) {
      return false;
    }
    out = (out << 4) | v;
  }
  return true;
}

bool ContiguousPrefix(std::uint32_t mask, int& prefix) {
  prefix = 0;
  while (prefix < 32 && (mask & (0x80000000U >> prefix)) != 0) {
    ++prefix;
  }
  const std::uint32_t expected = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return mask == expected;
}

std::string Ipv4Text(std::uint32_t hostOrder) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr address{};
  address.s_addr = htonl(hostOrder);
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

std::string Ipv6Text(std::array<std::uint8_t, 16> bytes, std::uint8_t prefix) {
  for (std::size_t i = 0; i < 16; ++i) {
    const int bitsHere = static_cast<int>(prefix) - static_cast<int>(i) * 8;
    if (bitsHere <= 0) {
      bytes[i] = 0;
    } else if (bitsHere < 8) {
      bytes[i] = static_cast<std::uint8_t>(bytes[i] & (0xFF << (8 - bitsHere)));
    }
  }
  char text[INET6_ADDRSTRLEN] = {};
  in6_addr address{};
  for (std::size_t i = 0; i < 16; ++i) {
    address.s6_addr[i] = bytes[i];
  }
  ::inet_ntop(AF_INET6, &address, text, sizeof text);
  return text;
}

std::string Quoted(const std::string& line, std::size_t from, std::size_t& end) {
  const std::size_t open = line.find('"', from);
  if (open == std::string::npos) {
    end = std::string::npos;
    return {};
  }
  const std::size_t close = line.find('"', open + 1);
  if (close == std::string::npos) {
    end = std::string::npos;
    return {};
  }
  end = close + 1;
  return line.substr(open + 1, close - open - 1);
}

constexpr std::uint8_t kIcmpV4 = 1;
constexpr std::uint8_t kIcmpV6 = 58;

// One value, or an anonymous set of them.
std::string Alternatives(const std::vector<std::string>& values) {
  if (values.size() == 1) {
    return values.front();
  }
  std::string out = "{ ";
  for (std::size_t i = 0; i < values.size(); ++i) {
    out += (i == 0 ? "" : ", ") + values[i];
  }
  return out + " }";
}

std::string IcmpTypeText(bool v4, std::uint16_t type) {
  static constexpr const char* kDiscovery[] = {"nd-router-solicit", "nd-router-advert",
                                               "nd-neighbor-solicit", "nd-neighbor-advert",
                                               "nd-redirect"};
  if (!v4 && type >= 133 && type <= 137) {
    return kDiscovery[type - 133];
  }
  return std::to_string(type);
}

std::string Trim(const std::string& s) {
  const std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) {
    return {};
  }
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// "v4 accept f000000000000000 <name>"
bool ParseRuleComment(const std::string& comment, NftRule& rule) {
  std::istringstream in(comment);
  std::string layer;
  std::string action;
  std::string weight;
  if (!(in >> layer >> action >> weight)) {
    return false;
  }
  if (layer == "v4") {
    rule.layer = FilterLayer::kAleAuthConnectV4;
  } else if (layer == "v6") {
    rule.layer = FilterLayer::kAleAuthConnectV6;
  } else {
    return false;
  }
  if (action == "accept") {
    rule.action = FilterAction::kPermit;
  } else if (action == "drop") {
    rule.action = FilterAction::kBlock;
  } else {
    return false;
  }
  if (!ParseHex64(weight, rule.weight)) {
    return false;
  }
  const std::size_t nameStart = layer.size() + action.size() + weight.size() + 3;
  const std::string name = nameStart <= comment.size() ? comment.substr(nameStart) : std::string();
  rule.name.assign(name.begin(), name.end());
  return true;
}

}  // namespace

std::string FormatGuid(const FilterGuid& g) {
  char text[40] = {};
  (void)std::snprintf(text, sizeof text,
                      "{%08" PRIX32 "-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1,
                      g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4],
                      g.data4[5], g.data4[6], g.data4[7]);
  return text;
}

bool ParseGuid(const std::string& text, FilterGuid& out) {
  if (text.size() != 38 || text.front() != '{' || text.back() != '}' || text[9] != '-' ||
      text[14] != '-' || text[19] != '-' || text[24] != '-') {
    return false;
  }
  std::string hex;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    if (text[i] != '-') {
      hex.push_back(text[i]);
    }
  }
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::uint64_t c = 0;
  if (hex.size() != 32 || !ParseHex64(hex.substr(0, 8), a) || !ParseHex64(hex.substr(8, 4), b) ||
      !ParseHex64(hex.substr(12, 4), c)) {
    return false;
  }
  out.data1 = static_cast<std::uint32_t>(a);
  out.data2 = static_cast<std::uint16_t>(b);
  out.data3 = static_cast<std::uint16_t>(c);
  for (std::size_t i = 0; i < 8; ++i) {
    std::uint64_t byte = 0;
    if (!ParseHex64(hex.substr(16 + i * 2, 2), byte)) {
      return false;
    }
    out.data4[i] = static_cast<std::uint8_t>(byte);
  }
  return true;
}

bool NftSafeName(const std::u16string& name, std::string& out) {
  out.clear();
  for (const char16_t c : name) {
    const bool alnum =
        (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
    const bool punct = c == u' ' || c == u'.' || c == u':' || c == u'/' || c == u'(' || c == u')' ||
                       c == u'_' || c == u'-' || c == u',' || c == u'=' || c == u'+' || c == u'[' ||
                       c == u']' || c == u'@';
    if (!alnum && !punct) {
      return false;
    }
    out.push_back(static_cast<char>(c));
  }
  return true;
}

std::uint32_t RenderNftRule(const FilterSpec& filter, std::string& out) {
  out.clear();
  const bool v4 = filter.layer == FilterLayer::kAleAuthConnectV4;
  std::string name;
  if (!NftSafeName(filter.name, name)) {
    return kFwpInvalidParameter;
  }
  char weight[17] = {};
  (void)std::snprintf(weight, sizeof weight, "%016" PRIx64, filter.weight);
  const std::string action = filter.action == FilterAction::kPermit ? "accept" : "drop";
  const std::string comment = std::string(v4 ? "v4 " : "v6 ") + action + " " + weight + " " + name;
  if (comment.size() > kMaxComment) {
    return kFwpInvalidParameter;
  }

  // Conditions on one field are alternatives (an nft set), different fields all apply.
  std::vector<std::string> protocols;
  std::vector<std::uint16_t> localPorts;
  std::vector<std::string> remotePorts;
  std::vector<std::string> v4Addresses;
  std::vector<std::string> v6Addresses;
  std::vector<std::string> marks;
  std::vector<std::string> interfaces;
  bool loopback = false;
  bool icmp = false;
  bool nonIcmp = false;
  for (const FilterCondition& c : filter.conditions) {
    switch (c.field) {
      case FilterField::kRemoteAddressV4: {
        int prefix = 0;
        if (!v4 || !ContiguousPrefix(c.v4Mask, prefix)) {
          return kFwpInvalidParameter;
        }
        v4Addresses.push_back(Ipv4Text(c.v4Address & c.v4Mask) + "/" + std::to_string(prefix));
        break;
      }
      case FilterField::kRemoteAddressV6:
        if (v4 || c.v6PrefixLength > 128) {
          return kFwpInvalidParameter;
        }
        v6Addresses.push_back(Ipv6Text(c.v6Address, c.v6PrefixLength) + "/" +
                              std::to_string(c.v6PrefixLength));
        break;
      case FilterField::kIpProtocol: {
        const bool isIcmp = c.protocol == (v4 ? kIcmpV4 : kIcmpV6);
        icmp = icmp || isIcmp;
        nonIcmp = nonIcmp || !isIcmp;
        protocols.push_back(std::to_string(c.protocol));
        break;
      }
      case FilterField::kRemotePort:
        remotePorts.push_back(std::to_string(c.port));
        break;
      case FilterField::kLocalPort:
        localPorts.push_back(c.port);
        break;
      case FilterField::kAppId: {
        // Linux has no per-program match on outgoing packets the kernel could
        // check for us; the tunnel's encrypted traffic is told apart by the
        // firewall mark wg sets on its sockets. The id is that mark.
        if (c.appId.size() != 4) {
          return kFwpInvalidParameter;
        }
        const std::uint32_t mark = std::uint32_t{c.appId[0]} | (std::uint32_t{c.appId[1]} << 8) |
                                   (std::uint32_t{c.appId[2]} << 16) |
                                   (std::uint32_t{c.appId[3]} << 24);
        char text[16] = {};
        (void)std::snprintf(text, sizeof text, "0x%08" PRIx32, mark);
        marks.emplace_back(text);
        break;
      }
      case FilterField::kInterfaceIndex:
        interfaces.push_back(std::to_string(c.interfaceIndex));
        break;
      case FilterField::kFlags:
        if (c.flags != kFilterFlagIsLoopback) {
          return kFwpInvalidParameter;
        }
        loopback = true;
        break;
    }
  }

  std::string match;
  const bool ports = !localPorts.empty() || !remotePorts.empty();
  if (icmp) {
    // ICMP has no ports: the local port is its type, and mixing it with port
    // protocols in one rule cannot be written as one match.
    if (nonIcmp || !remotePorts.empty()) {
      return kFwpInvalidParameter;
    }
    match += " meta l4proto " + Alternatives(protocols);
    if (!localPorts.empty()) {
      std::vector<std::string> types;
      types.reserve(localPorts.size());
      for (const std::uint16_t t : localPorts) {
        types.push_back(IcmpTypeText(v4, t));
      }
      match += std::string(v4 ? " icmp type " : " icmpv6 type ") + Alternatives(types);
    }
  } else {
    if (!protocols.empty()) {
      match += " meta l4proto " + Alternatives(protocols);
    } else if (ports) {
      match += " meta l4proto { 6, 17 }";  // a port means TCP or UDP
    }
    if (!localPorts.empty()) {
      std::vector<std::string> texts;
      texts.reserve(localPorts.size());
      for (const std::uint16_t port : localPorts) {
        texts.push_back(std::to_string(port));
      }
      match += " th sport " + Alternatives(texts);
    }
  }
  if (!remotePorts.empty()) {
    match += " th dport " + Alternatives(remotePorts);
  }
  if (!v4Addresses.empty()) {
    match += " ip daddr " + Alternatives(v4Addresses);
  }
  if (!v6Addresses.empty()) {
    match += " ip6 daddr " + Alternatives(v6Addresses);
  }
  if (!marks.empty()) {
    match += " meta mark " + Alternatives(marks);
  }
  if (!interfaces.empty()) {
    match += " meta oif " + Alternatives(interfaces);
  }
  if (loopback) {
    match += " oifname \"lo\"";
  }
  out = std::string("meta nfproto ") + (v4 ? "ipv4" : "ipv6") + match + " " + action +
        " comment \"" + comment + "\"";
  return kFwpSuccess;
}

std::string NftPlacementLines(const std::vector<NftRule>& kept,
                              const std::vector<NftPendingRule>& pending) {
  const std::string chain = std::string(kNftTable) + " " + kNftChain;
  std::vector<std::pair<std::uint64_t, const NftPendingRule*>> placed;  // anchor (0: head)
  for (const NftPendingRule& p : pending) {
    std::uint64_t anchor = 0;
    for (const NftRule& rule : kept) {
      if (rule.weight >= p.rule.weight) {
        anchor = rule.handle;
      }
    }
    placed.emplace_back(anchor, &p);
  }
  std::stable_sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) {
    return a.second->rule.weight > b.second->rule.weight;
  });
  // Each line lands right behind its anchor, so a group is written back to front.
  std::string out;
  for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
    if (it->first == 0) {
      out += "insert rule " + chain + " " + it->second->text + "\n";
    } else {
      out += "add rule " + chain + " position " + std::to_string(it->first) + " " +
             it->second->text + "\n";
    }
  }
  return out;
}

bool ParseNftListing(const std::string& text, NftTableState& out) {
  out = NftTableState{};
  std::istringstream in(text);
  std::string line;
  int depth = 0;
  bool inOurChain = false;
  while (std::getline(in, line)) {
    const std::string t = Trim(line);
    if (t.rfind("table inet veltvpn ", 0) == 0 || t == "table inet veltvpn {") {
      out.table = true;
      depth = 1;
      continue;
    }
    if (depth == 1 && t.rfind("comment \"", 0) == 0) {
      std::size_t end = 0;
      const std::string comment = Quoted(t, 0, end);
      if (comment.rfind("p:", 0) == 0) {
        ParseGuid(comment.substr(2), out.providerKey);
      }
      continue;
    }
    if (depth == 1 && t.rfind("chain ", 0) == 0) {
      depth = 2;
      inOurChain = t.rfind(std::string("chain ") + kNftChain + " ", 0) == 0;
      out.chain = out.chain || inOurChain;
      continue;
    }
    if (t.rfind('}', 0) == 0) {
      depth = depth > 0 ? depth - 1 : 0;
      if (depth < 2) {
        inOurChain = false;
      }
      continue;
    }
    if (!inOurChain) {
      continue;
    }
    if (t.rfind("comment \"", 0) == 0) {
      std::size_t end = 0;
      const std::string comment = Quoted(t, 0, end);
      if (comment.rfind("s:", 0) == 0) {
        ParseGuid(comment.substr(2), out.subLayerKey);
      }
      continue;
    }
    const std::size_t handleAt = t.rfind(" # handle ");
    if (handleAt == std::string::npos || t.rfind("type ", 0) == 0) {
      continue;
    }
    NftRule rule;
    const std::string digits = t.substr(handleAt + 10);
    if (digits.empty() || digits.size() > 19) {
      return false;
    }
    for (const char c : digits) {
      if (c < '0' || c > '9') {
        return false;
      }
      rule.handle = rule.handle * 10 + static_cast<std::uint64_t>(c - '0');
    }
    const std::size_t commentAt = t.find(" comment \"");
    if (commentAt != std::string::npos) {
      std::size_t end = 0;
      ParseRuleComment(Quoted(t, commentAt, end), rule);
    }
    out.rules.push_back(std::move(rule));
  }
  return true;
}

}  // namespace veltvpn::platform
