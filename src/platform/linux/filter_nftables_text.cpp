#include "platform/linux/filter_nftables_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cinttypes>
#include <cstdio>
#include <sstream>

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
  std::snprintf(text, sizeof text, "{%08" PRIX32 "-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                g.data1, g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3],
                g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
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
  std::snprintf(weight, sizeof weight, "%016" PRIx64, filter.weight);
  const std::string action = filter.action == FilterAction::kPermit ? "accept" : "drop";
  const std::string comment = std::string(v4 ? "v4 " : "v6 ") + action + " " + weight + " " + name;
  if (comment.size() > kMaxComment) {
    return kFwpInvalidParameter;
  }

  std::string protocols;
  std::string ports;
  std::string others;
  bool hasProtocol = false;
  for (const FilterCondition& c : filter.conditions) {
    switch (c.field) {
      case FilterField::kRemoteAddressV4: {
        int prefix = 0;
        if (!v4 || !ContiguousPrefix(c.v4Mask, prefix)) {
          return kFwpInvalidParameter;
        }
        others += " ip daddr " + Ipv4Text(c.v4Address & c.v4Mask) + "/" + std::to_string(prefix);
        break;
      }
      case FilterField::kRemoteAddressV6:
        if (v4 || c.v6PrefixLength > 128) {
          return kFwpInvalidParameter;
        }
        others += " ip6 daddr " + Ipv6Text(c.v6Address, c.v6PrefixLength) + "/" +
                  std::to_string(c.v6PrefixLength);
        break;
      case FilterField::kIpProtocol:
        hasProtocol = true;
        protocols += " meta l4proto " + std::to_string(c.protocol);
        break;
      case FilterField::kRemotePort:
        ports += " th dport " + std::to_string(c.port);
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
        std::snprintf(text, sizeof text, "0x%08" PRIx32, mark);
        others += std::string(" meta mark ") + text;
        break;
      }
      case FilterField::kInterfaceIndex:
        others += " meta oif " + std::to_string(c.interfaceIndex);
        break;
    }
  }
  if (!ports.empty() && !hasProtocol) {
    protocols = " meta l4proto { 6, 17 }";  // a port means TCP or UDP
  }
  out = std::string("meta nfproto ") + (v4 ? "ipv4" : "ipv6") + protocols + ports + others + " " +
        action + " comment \"" + comment + "\"";
  return kFwpSuccess;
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
    if (t.rfind("}", 0) == 0) {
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
