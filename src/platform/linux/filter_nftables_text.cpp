/*
 * Turns filters into nft rule text and reads back what rule comments and name-set elements carry.
 * RenderNftRule joins a filter's conditions into one match and stores layer, action, weight,
 * optional id and name in the comment, which ParseNftRuleComment takes apart again. A name too
 * long for the comment is cut and marked with a digest; NftNameChunks splits the full text into
 * set elements and NftNamesFromElements joins them. NftPlacementLines places new rules among the
 * kept ones by falling weight. Writers and readers depend on the same fixed widths and marks, so
 * change them together.
 */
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

// Takes 1 to 16 digits of either case and nothing else: no sign, blank or 0x. The limit of 16
// keeps the shift from pushing bits out.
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

// Counts the leading one bits, then rebuilds the mask from that count and compares. 0xFFFFFF00
// gives 24; 0xFF00FF00 stops at 8, is rebuilt as 0xFF000000 and is refused.
bool ContiguousPrefix(std::uint32_t mask, int& prefix) {
  prefix = 0;
  while (prefix < 32 && (mask & (0x80000000U >> prefix)) != 0) {
    ++prefix;
  }
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined.
  const std::uint32_t expected = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return mask == expected;
}

// Clears the bits behind the prefix first, so addresses in one network give the same text. With
// prefix 20, byte 2 has 4 bits left and keeps its upper half, and the bytes from 3 on become 0.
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

// IPv6 types 133 to 137 are written by name, the index being the type less 133: 135 gives
// nd-neighbor-solicit. Other types, and those of IPv4, stay numbers.
std::string IcmpTypeText(bool v4, std::uint16_t type) {
  static constexpr const char* kDiscovery[] = {"nd-router-solicit", "nd-router-advert",
                                               "nd-neighbor-solicit", "nd-neighbor-advert",
                                               "nd-redirect"};
  if (!v4 && type >= 133 && type <= 137) {
    return kDiscovery[type - 133];
  }
  return std::to_string(type);
}

// The comment a rule may carry: nft refuses longer ones.
constexpr std::size_t kMaxComment = 128;
// "v4 accept " and 16 hex digits of weight and a blank.
constexpr std::size_t kCommentHead = 27;
// "#", 10 hex digits of id and a blank.
constexpr std::size_t kIdTokenSize = 12;
constexpr std::size_t kIdDigits = 10;
// " ~" and the digest, behind a shortened name.
constexpr std::size_t kDigestTail = 14;
// The comment of one name-set element.
constexpr std::size_t kChunkSize = 120;
// A chunk's index is written as two hex digits, so 256 is as many as a key can number. That allows
// an escaped name of 120 * 256 = 30720 characters.
constexpr std::size_t kMaxChunks = 256;

// The quote and backslash are left out because the text stands inside a quoted string. '%', '#'
// and '~' are left out because they mark escapes, the id token and the digest; allowing one of
// them here would let a name be mistaken for that mark.
bool SafeInComment(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
         c == u' ' || c == u'.' || c == u':' || c == u'/' || c == u'(' || c == u')' || c == u'_' ||
         c == u'-' || c == u',' || c == u'=' || c == u'+' || c == u'[' || c == u']' || c == u'@';
}

// Writes exactly this many digits: short values are padded with zeros and higher bits are dropped.
std::string Hex(std::uint64_t value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kDigits[value & 0xF];
    value >>= 4;
  }
  return out;
}

bool ParseHexExact(const std::string& text, std::size_t digits, std::uint64_t& out) {
  return text.size() == digits && ParseHex64(text, out);
}

bool IsDigest(const std::string& text) {
  std::uint64_t ignored = 0;
  return text.size() == 12 && ParseHex64(text, ignored);
}

// The escaped text cut to at most size characters, never inside an escape.
std::string CutEscaped(const std::string& escaped, std::size_t size) {
  // Steps over whole escapes, so the cut text can still be unescaped: "ab%u00e9" cut to 5 gives
  // "ab", as the escape would end at 8.
  std::size_t end = 0;
  while (end < escaped.size()) {
    std::size_t step = 1;
    if (escaped[end] == '%') {
      // 'u' is no hex digit, so the six-character form cannot be confused with the three-character
      // one.
      step = end + 1 < escaped.size() && escaped[end + 1] == 'u' ? 6 : 3;
    }
    if (end + step > size) {
      break;
    }
    end += step;
  }
  return escaped.substr(0, end);
}

}  // namespace

// Keeps the low 40 bits, so 0x2a gives "#000000002a". Flag bits above them are lost here, and
// NftTakeIdToken sets kNftWrittenIdBit when it reads the token.
std::string NftIdToken(std::uint64_t id) {
  // Built by appending: GCC 12 at -O3 warns wrongly about a literal joined to a temporary.
  std::string token = "#";
  token += Hex(id & 0xFFFFFFFFFFULL, static_cast<int>(kIdDigits));
  return token;
}

// Removes a leading token from text and gives its id: "#000000002a wifi" leaves "wifi". Without a
// well-formed token both arguments stay as they were, so the caller must give id its starting
// value.
bool NftTakeIdToken(std::string& text, std::uint64_t& id) {
  // A name never starts with '#': it is escaped.
  std::uint64_t value = 0;
  if (text.size() < 1 + kIdDigits || text[0] != '#' ||
      !ParseHexExact(text.substr(1, kIdDigits), kIdDigits, value) ||
      (text.size() > 1 + kIdDigits && text[1 + kIdDigits] != ' ')) {
    return false;
  }
  id = kNftWrittenIdBit | value;
  // A token at the very end has no blank behind it, hence the smaller of the two lengths.
  text.erase(0, std::min(text.size(), kIdTokenSize));
  return true;
}

std::string FormatGuid(const FilterGuid& g) {
  char text[40] = {};
  (void)std::snprintf(text, sizeof text,
                      "{%08" PRIX32 "-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1,
                      g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4],
                      g.data4[5], g.data4[6], g.data4[7]);
  return text;
}

// With the length fixed at 38 and four dashes checked by position, one more dash anywhere would
// leave fewer than 32 digits and be refused. When the last eight bytes are bad, the output may
// already be partly written.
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

// Writes unsafe ASCII as %XX and other units as %uXXXX: "#1" becomes "%231" and U+00E9 becomes
// "%u00e9". It works on single UTF-16 units, so a surrogate pair turns into two escapes and even
// an unpaired half reads back unchanged.
std::string NftEscapeName(const std::u16string& name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char16_t c = name[i];
    // nft keeps a comment's blanks, but a blank at either end is easy to lose
    // on the way; escaped, the name reads back the same in any case.
    const bool edge = c == u' ' && (i == 0 || i + 1 == name.size());
    if (SafeInComment(c) && !edge) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x80) {
      out.push_back('%');
      out.append(Hex(c, 2));
    } else {
      out.append("%u");
      out.append(Hex(c, 4));
    }
  }
  return out;
}

// The strict inverse of NftEscapeName: characters that should have been escaped make it fail. On
// false, the output holds the part read so far.
bool NftUnescapeName(const std::string& escaped, std::u16string& out) {
  out.clear();
  for (std::size_t i = 0; i < escaped.size();) {
    const char c = escaped[i];
    if (c != '%') {
      if (!SafeInComment(static_cast<char16_t>(static_cast<unsigned char>(c)))) {
        return false;
      }
      out.push_back(static_cast<char16_t>(c));
      ++i;
      continue;
    }
    std::uint64_t value = 0;
    if (i + 1 < escaped.size() && escaped[i + 1] == 'u') {
      // The range test refuses escapes the writer does not make, such as %u0041 for a plain
      // letter. For an escape broken off at the end, substr gives a short string and the length
      // check turns it down.
      if (!ParseHexExact(escaped.substr(i + 2, 4), 4, value) || value < 0x80) {
        return false;
      }
      i += 6;
    } else {
      if (!ParseHexExact(escaped.substr(i + 1, 2), 2, value) || value >= 0x80) {
        return false;
      }
      i += 3;
    }
    out.push_back(static_cast<char16_t>(value));
  }
  return true;
}

std::string NftNameDigest(const std::string& escaped) {
  // FNV-1a: names are no secret, the digest only tells them apart.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : escaped) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  // Keeps the upper 48 bits, which fill the 12 digits exactly. The hash runs over the escaped
  // text, so both sides must pass that form.
  return Hex(hash >> 16, 12);
}

// Cuts the text into pieces of 120 under keys made of 'n', the digest and the index: 250
// characters give pieces of 120, 120 and 10 numbered 00 to 02. A cut may fall inside an escape,
// which does no harm because the pieces are joined before unescaping. Text past the last numbered
// chunk is dropped, so check the length first, as RenderNftRule does.
std::map<std::string, std::string> NftNameChunks(const std::string& escaped) {
  std::map<std::string, std::string> out;
  const std::string digest = NftNameDigest(escaped);
  for (std::size_t i = 0; i * kChunkSize < escaped.size() && i < kMaxChunks; ++i) {
    out["n" + digest + Hex(i, 2)] = escaped.substr(i * kChunkSize, kChunkSize);
  }
  return out;
}

std::map<std::string, std::u16string> NftNamesFromElements(
    const std::map<std::string, std::string>& elements) {
  std::map<std::string, std::string> joined;
  for (const auto& [key, chunk] : elements) {
    std::uint64_t index = 0;
    if (key.size() != 15 || key[0] != 'n' || !IsDigest(key.substr(1, 12)) ||
        !ParseHexExact(key.substr(13), 2, index)) {
      continue;
    }
    // Keys sort by digest and then by index, so chunks arrive in order.
    std::string& text = joined[key.substr(1, 12)];
    // A chunk fits when the text before it is full: index 2 needs 240 characters already there.
    // After a gap the text is a single character, a length no later index matches, so the name
    // stays broken.
    if (text.size() == index * kChunkSize) {
      text.append(chunk);
    } else {
      text.assign(1, '\x01');  // a gap: this name is broken
    }
  }
  std::map<std::string, std::u16string> out;
  for (const auto& [digest, escaped] : joined) {
    std::u16string name;
    // A missing last chunk leaves no gap to notice, so the digest of the joined text is compared
    // with the one in the key. Names that fail are left out of the result.
    if (NftNameDigest(escaped) == digest && NftUnescapeName(escaped, name)) {
      out[digest] = std::move(name);
    }
  }
  return out;
}

// Reads layer, action, weight, optional id token, name and optional digest, in the order
// RenderNftRule writes them. Fields are filled as they are read, so after false the rule may be
// half set and should not be used.
bool ParseNftRuleComment(const std::string& comment, NftRule& rule) {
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
  if (weight.size() != 16 || !ParseHex64(weight, rule.weight)) {
    return false;
  }
  // The stream accepts any run of blanks, so the head is rebuilt and compared with the comment.
  // This insists on single blanks and fixes where the name begins.
  const std::string head = layer + " " + action + " " + weight;
  if (comment.compare(0, head.size(), head) != 0 ||
      (comment.size() > head.size() && comment[head.size()] != ' ')) {
    return false;
  }
  std::string visible = comment.size() > head.size() ? comment.substr(head.size() + 1) : "";
  // NftTakeIdToken leaves the id alone when there is no token, so 0 has to be set first to mean
  // none.
  rule.id = 0;
  (void)NftTakeIdToken(visible, rule.id);
  rule.nameDigest.clear();
  // A name's own '~' is escaped, so this mark comes from shortening. The name then holds just the
  // part that was cut to fit, and nameDigest is the key for finding the whole one.
  const std::size_t tail = visible.rfind(" ~");
  if (tail != std::string::npos && tail + kDigestTail == visible.size() &&
      IsDigest(visible.substr(tail + 2))) {
    rule.nameDigest = visible.substr(tail + 2);
    visible.resize(tail);
  }
  return NftUnescapeName(visible, rule.name);
}

// Builds the comment first and the match second. A condition that cannot be expressed makes the
// call fail instead of being left out, since a rule lacking it would match more traffic than the
// filter. After a failure out is empty, but longName may be set, so use it on success alone.
std::uint32_t RenderNftRule(const FilterSpec& filter, std::string& out, std::string& longName,
                            std::uint64_t id) {
  out.clear();
  longName.clear();
  const bool v4 = filter.layer == FilterLayer::kAleAuthConnectV4;
  const std::string action = filter.action == FilterAction::kPermit ? "accept" : "drop";
  std::string comment =
      std::string(v4 ? "v4 " : "v6 ") + action + " " + Hex(filter.weight, 16) + " ";
  // Without an id the head is 27 and a name of up to 101 characters fits; with one it is 39 and 89
  // fit. The count is for "accept", so a drop comment has two characters to spare.
  const std::size_t head = kCommentHead + (id != 0 ? kIdTokenSize : 0);
  if (id != 0) {
    comment += NftIdToken(id) + " ";
  }
  const std::string escaped = NftEscapeName(filter.name);
  if (head + escaped.size() <= kMaxComment) {
    comment += escaped;
  } else if (escaped.size() <= kChunkSize * kMaxChunks) {
    // Room is kept for the mark and digest: 128 - 27 - 14 = 87 characters of the name remain, or
    // 75 with an id.
    comment +=
        CutEscaped(escaped, kMaxComment - head - kDigestTail) + " ~" + NftNameDigest(escaped);
    longName = escaped;
  } else {
    return kFwpInvalidParameter;
  }

  // Conditions on one field are alternatives (an nft set), different fields all apply.
  std::vector<std::string> protocols;
  // Kept as numbers until the loop ends, because whether they are ports or ICMP types depends on a
  // protocol condition that may come later.
  std::vector<std::uint16_t> localPorts;
  std::vector<std::string> remotePorts;
  std::vector<std::string> v4Addresses;
  std::vector<std::string> v6Addresses;
  std::vector<std::string> marks;
  std::vector<std::string> groups;
  std::vector<std::string> interfaces;
  bool loopback = false;
  bool icmp = false;
  bool nonIcmp = false;
  for (const FilterCondition& c : filter.conditions) {
    switch (c.field) {
      case FilterField::kRemoteAddressV4: {
        int prefix = 0;
        // The rule is tied to one address family, so an address of the other could never match.
        // nft takes a prefix length here, hence a mask with holes is refused too.
        if (!v4 || !ContiguousPrefix(c.v4Mask, prefix)) {
          return kFwpInvalidParameter;
        }
        v4Addresses.push_back(NftIpv4Text(c.v4Address & c.v4Mask) + "/" + std::to_string(prefix));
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
        // Both flags are kept so that a mix of ICMP and other protocols shows after the loop,
        // whatever the order of the conditions.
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
        if (c.appId.size() == kNftGroupAppIdSize && c.appId[0] == kNftGroupAppIdTag) {
          // The tag is followed by the group id, lowest byte first: E8 03 00 00 is group 1000.
          const std::uint32_t gid = std::uint32_t{c.appId[1]} | (std::uint32_t{c.appId[2]} << 8) |
                                    (std::uint32_t{c.appId[3]} << 16) |
                                    (std::uint32_t{c.appId[4]} << 24);
          groups.push_back(std::to_string(gid));
          break;
        }
        if (c.appId.size() != 4) {
          return kFwpInvalidParameter;
        }
        // The four bytes are joined lowest first, so 34 12 00 00 is written as 0x00001234.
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
        // The whole value is compared, not one bit, so a flag with no translation here is refused
        // and not silently dropped.
        if (c.flags != kFilterFlagIsLoopback) {
          return kFwpInvalidParameter;
        }
        loopback = true;
        break;
    }
  }

  // Empty lists add nothing to the match, so a filter without conditions applies to all traffic of
  // its address family.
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
  if (!marks.empty() && !groups.empty()) {
    return kFwpInvalidParameter;  // either of two matches is no single rule
  }
  if (!marks.empty()) {
    match += " meta mark " + Alternatives(marks);
  }
  if (!groups.empty()) {
    match += " meta skgid " + Alternatives(groups);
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

// Accepts packets that conntrack sees in the reply direction. NftPlacementLines uses this rule's
// handle as the default anchor, which puts new rules behind it.
std::string NftReplyRuleText() {
  return std::string("ct direction reply accept comment \"") + kNftReplyComment + "\"";
}

// Expects the kept rules in chain order with falling weight. A new rule is anchored to the last
// kept one whose weight is not lower: with kept weights 9 (handle 4) and 5 (handle 7), a new 7
// goes behind handle 4 and a new 5 behind handle 7. A replyHandle of 0 means there is no such
// rule, and rules without another anchor go to the head.
std::string NftPlacementLines(const std::vector<NftRule>& kept,
                              const std::vector<NftPendingRule>& pending,
                              std::uint64_t replyHandle) {
  const std::string chain = std::string(kNftTable) + " " + kNftChain;
  std::vector<std::pair<std::uint64_t, const NftPendingRule*>> placed;  // anchor (0: head)
  for (const NftPendingRule& p : pending) {
    std::uint64_t anchor = replyHandle;
    for (const NftRule& rule : kept) {
      if (rule.weight >= p.rule.weight) {
        anchor = rule.handle;
      }
    }
    placed.emplace_back(anchor, &p);
  }
  // Stable, so rules of equal weight stay in the order they were given.
  std::stable_sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) {
    return a.second->rule.weight > b.second->rule.weight;
  });
  // Each line lands right behind its anchor, so a group is written back to front.
  std::string out;
  // For weights 7 and 6 behind handle 4, the 6 is written first; the 7 then lands between them,
  // and the chain reads 4, 7, 6. Inserting at the head needs the same reversal.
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

}  // namespace veltvpn::platform
