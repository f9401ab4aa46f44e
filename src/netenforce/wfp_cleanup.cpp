#include "netenforce/wfp_cleanup.h"

#include <cstdint>
#include <memory>
#include <vector>

#include "netenforce/wfp_objects.h"
#include "service/log.h"

namespace veltvpn {

bool CleanupOldFilters(platform::FilterSession& engine) {
  std::unique_ptr<platform::FilterEnum> enumeration;
  const std::uint32_t created = engine.CreateFilterEnum(enumeration);
  if (created != platform::kFwpSuccess || enumeration == nullptr) {
    WfpLogError(u"WFP: FwpmFilterCreateEnumHandle0 failed", created);
    return false;
  }
  bool ok = true;
  std::vector<platform::FilterInfo> batch;
  for (;;) {
    const std::uint32_t status = enumeration->Next(kWfpEnumBatch, batch);
    if (status != platform::kFwpSuccess) {
      WfpLogError(u"WFP: FwpmFilterEnum0 failed", status);
      return false;
    }
    if (batch.empty()) {
      break;
    }
    for (const platform::FilterInfo& filter : batch) {
      if (!IsSystemFilter(filter)) {
        continue;
      }
      const std::uint32_t deleted = filter.key.IsNil() ? engine.DeleteFilterById(filter.id)
                                                       : engine.DeleteFilterByKey(filter.key);
      if (deleted != platform::kFwpSuccess) {
        WfpLogError(u"WFP: Filter delete failed", deleted);
        ok = false;
      }
    }
  }
  return ok;
}

bool DeleteFiltersByNamePrefix(platform::FilterSession& engine, const std::u16string& prefix) {
  std::unique_ptr<platform::FilterEnum> enumeration;
  const std::uint32_t created = engine.CreateFilterEnum(enumeration);
  if (created != platform::kFwpSuccess || enumeration == nullptr) {
    WfpLogError(u"FwpmFilterCreateEnumHandle0", created);
    return false;
  }
  bool ok = true;
  std::vector<platform::FilterInfo> batch;
  for (;;) {
    const std::uint32_t status = enumeration->Next(kWfpEnumBatch, batch);
    if (status != platform::kFwpSuccess) {
      WfpLogError(u"FwpmFilterEnum0", status);
      return false;
    }
    if (batch.empty()) {
      break;
    }
    for (const platform::FilterInfo& filter : batch) {
      // An absent name counts as empty: it matches only the empty prefix.
      const std::u16string name = filter.hasName ? filter.name : std::u16string();
      const bool matches =
          name.size() >= prefix.size() && name.compare(0, prefix.size(), prefix) == 0;
      if (!IsSystemFilter(filter) || !matches) {
        continue;
      }
      const std::uint32_t deleted = engine.DeleteFilterById(filter.id);
      if (deleted != platform::kFwpSuccess) {
        WfpLogError(u"FwpmFilterDeleteById0", deleted);
        ok = false;
      }
    }
  }
  return ok;
}

bool CleanupProviderCallouts(platform::FilterSession& engine) {
  std::unique_ptr<platform::CalloutEnum> enumeration;
  const std::uint32_t created = engine.CreateCalloutEnum(enumeration);
  if (created != platform::kFwpSuccess || enumeration == nullptr) {
    // Nothing to clear when callouts cannot be listed; not a failure of the removal.
    WfpLogError(u"WFP: FwpmCalloutCreateEnumHandle0 failed", created);
    return true;
  }
  bool ok = true;
  std::vector<platform::CalloutInfo> batch;
  for (;;) {
    const std::uint32_t status = enumeration->Next(kWfpEnumBatch, batch);
    if (status != platform::kFwpSuccess) {
      WfpLogError(u"WFP: FwpmCalloutEnum0 failed", status);
      return false;
    }
    if (batch.empty()) {
      break;
    }
    for (const platform::CalloutInfo& callout : batch) {
      if (!callout.hasProviderKey || callout.providerKey != kWfpProviderKey) {
        continue;
      }
      const std::uint32_t deleted = engine.DeleteCalloutByKey(callout.key);
      if (deleted != platform::kFwpSuccess) {
        WfpLogError(u"WFP: Callout delete failed", deleted);
        ok = false;
      }
    }
  }
  return ok;
}

}  // namespace veltvpn
