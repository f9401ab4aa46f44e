// The table as nft lists it in JSON: a listing is read by object type, so any
// object a leftover holds (sets, maps, other chains) is seen for what it is.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/linux/filter_nftables_text.h"

namespace veltvpn::platform {

namespace {

using Json = nlohmann::json;

// Looks a key up without throwing. A value that is not an object, which includes the discarded
// value a failed parse yields, gives null just as a missing key does. The pointer reaches into the
// parsed document, so it is valid only while that document lives.
const Json* Member(const Json& object, const char* key) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Writes out only on success, so a caller's default, such as an empty comment, survives a missing
// or non-string member.
bool StringMember(const Json& object, const char* key, std::string& out) {
  const Json* value = Member(object, key);
  if (value == nullptr || !value->is_string()) {
    return false;
  }
  out = value->get<std::string>();
  return true;
}

bool HandleMember(const Json& object, std::uint64_t& out) {
  const Json* value = Member(object, "handle");
  if (value == nullptr || !value->is_number_unsigned()) {
    return false;
  }
  out = value->get<std::uint64_t>();
  // Zero is refused because NftPlacementLines reads handle 0 as "no rule to stand behind".
  return out != 0;
}

// The object belongs to our table.
bool InOurTable(const Json& object, const char* tableKey) {
  // Family and name must both match: nft keeps a separate set of table names per family, so an
  // "ip" table of the same name is a different one.
  std::string family;
  std::string table;
  return StringMember(object, "family", family) && family == "inet" &&
         StringMember(object, tableKey, table) && table == "veltvpn";
}

// Elements are plain values, or {"elem": {"val": ..., "comment": ...}} when they carry more.
void ReadElements(const Json& set, std::map<std::string, std::string>& out) {
  const Json* elements = Member(set, "elem");
  if (elements == nullptr || !elements->is_array()) {
    return;
  }
  for (const Json& item : *elements) {
    std::string key;
    std::string comment;
    if (item.is_string()) {
      key = item.get<std::string>();
    } else if (const Json* inner = Member(item, "elem"); inner != nullptr) {
      if (!StringMember(*inner, "val", key)) {
        continue;
      }
      // The result is ignored on purpose: an element without a comment is still recorded, with
      // empty text.
      StringMember(*inner, "comment", comment);
    } else {
      continue;
    }
    out[key] = comment;
  }
}

// The addresses of a member set with the filter names in their comments; false
// for an element that is no single address.
bool ReadMembers(const Json& set, NftKernelSet& out) {
  std::map<std::string, std::string> elements;
  ReadElements(set, elements);
  for (const auto& [key, comment] : elements) {
    in_addr address{};
    if (::inet_pton(AF_INET, key.c_str(), &address) != 1) {
      return false;
    }
    NftMember member;
    std::string escaped = comment;
    (void)NftTakeIdToken(escaped, member.id);
    if (!NftUnescapeName(escaped, member.name)) {
      member.name.clear();
    }
    out.elements[ntohl(address.s_addr)] = std::move(member);
  }
  return true;
}

// Keyword of an object type nft can delete by handle, or empty for the rest.
std::string ObjectKind(const std::string& type) {
  static constexpr const char* kKinds[] = {"chain",      "set",     "map",       "flowtable",
                                           "counter",    "quota",   "ct helper", "limit",
                                           "ct timeout", "secmark", "synproxy",  "ct expectation"};
  for (const char* kind : kKinds) {
    if (type == kind) {
      return kind;
    }
  }
  return {};
}

bool ReadRule(const Json& rule, NftTableState& out) {
  std::string chain;
  if (!StringMember(rule, "chain", chain) || chain != kNftChain) {
    return true;  // rules of other chains go with their chain
  }
  NftRule parsed;
  if (!HandleMember(rule, parsed.handle)) {
    return false;
  }
  std::string comment;
  StringMember(rule, "comment", comment);
  if (comment == kNftReplyComment) {
    out.replyHandle = parsed.handle;
    return true;
  }
  NftKernelSet shape;
  if (comment.rfind("m:", 0) == 0 && ParseNftKernelSetName(comment.substr(2), shape)) {
    parsed.ours = true;
    parsed.memberSet = shape.name;
    parsed.action = shape.action;
    parsed.weight = shape.weight;
    out.rules.push_back(std::move(parsed));
    return true;
  }
  parsed.ours = ParseNftRuleComment(comment, parsed);
  if (!parsed.ours) {
    const std::uint64_t handle = parsed.handle;
    parsed = NftRule();
    parsed.handle = handle;
  }
  out.rules.push_back(std::move(parsed));
  return true;
}

}  // namespace

// The return value tells whether the text was a listing at all, hasOurTable whether the table is
// in it. A readable listing without the table gives true and false.
bool ParseNftTableList(const std::string& json, bool& hasOurTable) {
  hasOurTable = false;
  const Json document = Json::parse(json, nullptr, /*allow_exceptions=*/false);
  const Json* items = Member(document, "nftables");
  if (items == nullptr || !items->is_array()) {
    return false;
  }
  for (const Json& item : *items) {
    const Json* table = Member(item, "table");
    std::string family;
    std::string name;
    if (table != nullptr && StringMember(*table, "family", family) && family == "inet" &&
        StringMember(*table, "name", name) && name == "veltvpn") {
      hasOurTable = true;
    }
  }
  return true;
}

namespace {

const Json* Items(const Json& document) {
  const Json* items = Member(document, "nftables");
  return items != nullptr && items->is_array() ? items : nullptr;
}

bool ParseItems(const Json* items, NftTableState& out) {
  out = NftTableState{};
  if (items == nullptr) {
    return false;
  }
  bool chainIsBase = false;
  std::vector<NftKernelSet> memberSets;
  std::vector<NftForeignObject> memberObjects;
  for (const Json& item : *items) {
    if (!item.is_object() || item.size() != 1) {
      continue;
    }
    const std::string type = item.begin().key();
    const Json& body = item.begin().value();
    if (type == "table") {
      std::string family;
      std::string name;
      if (StringMember(body, "family", family) && family == "inet" &&
          StringMember(body, "name", name) && name == "veltvpn") {
        out.table = true;
      }
      continue;
    }
    if (type == "rule") {
      if (InOurTable(body, "table") && !ReadRule(body, out)) {
        return false;
      }
      continue;
    }
    const std::string kind = ObjectKind(type);
    if (kind.empty() || !InOurTable(body, "table")) {
      continue;
    }
    NftForeignObject object;
    object.kind = kind;
    if (!StringMember(body, "name", object.name) || !HandleMember(body, object.handle)) {
      return false;
    }
    if (kind == "chain" && object.name == kNftChain) {
      std::string hook;
      out.chain = true;
      chainIsBase = StringMember(body, "hook", hook) && hook == "output";
      continue;
    }
    std::string keyType;
    if (kind == "set" && object.name == kNftNameSet && StringMember(body, "type", keyType) &&
        keyType == "ifname") {
      out.nameSet = true;
      ReadElements(body, out.elements);
      continue;
    }
    NftKernelSet members;
    if (kind == "set" && ParseNftKernelSetName(object.name, members) &&
        StringMember(body, "type", keyType) && keyType == "ipv4_addr" &&
        ReadMembers(body, members)) {
      if (const Json* size = Member(body, "size"); size != nullptr && size->is_number_unsigned()) {
        members.capacity = size->get<std::size_t>();
      }
      memberSets.push_back(std::move(members));
      memberObjects.push_back(std::move(object));
      continue;
    }
    out.foreign.push_back(std::move(object));
  }
  // A member set without its rule is a leftover (its chain went without it).
  for (std::size_t i = 0; i < memberSets.size(); ++i) {
    const bool used = std::any_of(out.rules.begin(), out.rules.end(), [&](const NftRule& r) {
      return r.memberSet == memberSets[i].name;
    });
    if (used) {
      out.kernelSets.push_back(std::move(memberSets[i]));
    } else {
      out.foreign.push_back(std::move(memberObjects[i]));
    }
  }
  if (!out.table) {
    return false;
  }
  out.memberSets = NftMemberSetsOf(out.kernelSets);

  // The keys: a table or chain without them is a leftover that is not ours.
  const auto provider = out.elements.find(kNftProviderElement);
  if (provider != out.elements.end() && provider->second.rfind("p:", 0) == 0) {
    ParseGuid(provider->second.substr(2), out.providerKey);
  }
  const auto subLayer = out.elements.find(kNftSubLayerElement);
  if (out.chain && chainIsBase && subLayer != out.elements.end() &&
      subLayer->second.rfind("s:", 0) == 0) {
    ParseGuid(subLayer->second.substr(2), out.subLayerKey);
  }
  const std::map<std::string, std::u16string> names = NftNamesFromElements(out.elements);
  for (NftRule& rule : out.rules) {
    if (!rule.nameDigest.empty()) {
      const auto full = names.find(rule.nameDigest);
      if (full != names.end()) {
        rule.name = full->second;
      }
    }
  }
  return true;
}

}  // namespace

bool ParseNftJsonListing(const std::string& json, NftTableState& out) {
  const Json document = Json::parse(json, nullptr, /*allow_exceptions=*/false);
  return ParseItems(Items(document), out);
}

bool ParseNftKeyListing(const std::string& chainsJson, const std::string& setJson,
                        NftTableState& out) {
  out = NftTableState{};
  const Json chains = Json::parse(chainsJson, nullptr, /*allow_exceptions=*/false);
  const Json* chainItems = Items(chains);
  if (chainItems == nullptr) {
    return false;
  }
  // The table is there when its set is, or any chain of it.
  Json merged = Json::array();
  bool present = !setJson.empty();
  for (const Json& item : *chainItems) {
    const Json* chain = Member(item, "chain");
    present = present || (chain != nullptr && InOurTable(*chain, "table"));
    merged.push_back(item);
  }
  if (!present) {
    return true;
  }
  // ParseItems refuses a listing without a table entry. Presence was established above from the
  // set or a chain, so the entry is added here.
  merged.push_back({{"table", {{"family", "inet"}, {"name", "veltvpn"}}}});
  if (!setJson.empty()) {
    const Json set = Json::parse(setJson, nullptr, /*allow_exceptions=*/false);
    const Json* setItems = Items(set);
    if (setItems == nullptr) {
      return false;
    }
    for (const Json& item : *setItems) {
      merged.push_back(item);
    }
  }
  if (!ParseItems(&merged, out)) {
    return false;
  }
  out.foreign.clear();  // a partial view: what else the table holds is unknown
  return true;
}

}  // namespace veltvpn::platform
