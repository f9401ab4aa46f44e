/*
 * Supplies the groundwork the other filter code stands on: opening an engine session, registering
 * the provider and sublayer, and stamping both keys on each new filter. The same two keys later
 * tell this system's filters from foreign ones. A caller needs the session first, then the
 * provider and sublayer, and only then can it add filters that refer to them.
 */
#include "netenforce/wfp_objects.h"

#include "base/log.h"

namespace veltvpn {

bool OpenFilterEngine(std::unique_ptr<platform::FilterSession>& out) {
  platform::FilterSessionOptions options;
  options.displayName = kWfpSessionName;
  options.dynamic = false;  // the baseline must outlive the handle
  options.txnWaitTimeoutMs = 0;
  const std::uint32_t status = platform::FilterEngine().OpenSession(options, out);
  // A success status without a session is also treated as failure, and the reset leaves the caller
  // with null in every failing case.
  if (status != platform::kFwpSuccess || out == nullptr) {
    out.reset();
    WfpLogError(u"FwpmEngineOpen0", status);
    return false;
  }
  return true;
}

bool EnsureProviderAndSublayer(platform::FilterSession& engine) {
  platform::FilterProvider provider;
  provider.key = kWfpProviderKey;
  provider.name = kWfpProviderName;
  provider.description = kWfpProviderDescription;
  std::uint32_t status = engine.AddProvider(provider);
  // The objects may remain from an earlier run, and the existing ones are then used as they are.
  if (status != platform::kFwpSuccess && status != platform::kFwpAlreadyExists) {
    WfpLogError(u"FwpmProviderAdd0", status);
    return false;
  }

  platform::FilterSubLayer subLayer;
  subLayer.key = kWfpSubLayerKey;
  subLayer.name = kWfpSubLayerName;
  subLayer.description = kWfpSubLayerDescription;
  // The sublayer refers to the provider by key, so the provider has to be added first.
  subLayer.providerKey = kWfpProviderKey;
  subLayer.weight = kWfpSubLayerWeight;
  status = engine.AddSubLayer(subLayer);
  if (status != platform::kFwpSuccess && status != platform::kFwpAlreadyExists) {
    WfpLogError(u"FwpmSubLayerAdd0", status);
    return false;
  }
  return true;
}

platform::FilterSpec MakeSystemFilter(const std::u16string& name, platform::FilterLayer layer,
                                      platform::FilterAction action, std::uint64_t weight) {
  platform::FilterSpec filter;
  filter.name = name;
  filter.providerKey = kWfpProviderKey;
  filter.subLayerKey = kWfpSubLayerKey;
  filter.layer = layer;
  filter.action = action;
  filter.weight = weight;
  return filter;
}

void WfpLogEngineText(const platform::FilterSession& engine) {
  constexpr std::size_t kMaxText = 1024;
  const std::u16string text = engine.LastErrorText();
  std::u16string line;
  for (const char16_t c : text) {
    // The bound is checked before each character, so a break can carry the line slightly past 1024
    // before the dots are added.
    if (line.size() >= kMaxText) {
      line += u"...";
      break;
    }
    if (c == u'\n') {
      line += u" | ";
    } else {
      line.push_back(c < 0x20 || c == 0x7F ? u' ' : c);
    }
  }
  // Trailing line breaks leave empty separators: "text\n\n" became "text |  | " and is cut back to
  // "text" in two rounds.
  while (line.size() >= 3 && line.compare(line.size() - 3, 3, u" | ") == 0) {
    line.resize(line.size() - 3);
  }
  if (!line.empty()) {
    WfpLog(u"WFP: filter engine says: " + line);
  }
}

bool IsSystemFilter(const platform::FilterInfo& filter) {
  return filter.hasProviderKey && filter.providerKey == kWfpProviderKey &&
         filter.subLayerKey == kWfpSubLayerKey;
}

}  // namespace veltvpn
