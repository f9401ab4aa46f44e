#include "netenforce/wfp_cleanup.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/log.h"
#include "netenforce/wfp_objects.h"

namespace veltvpn {
namespace {

// Walks every batch of `enumeration`. `deleteOne` deletes an entry that is to
// go and gives its status, or nothing for an entry that stays. A failed delete
// is logged and the walk goes on; a failed batch ends it.
template <class Info, class DeleteOne>
bool DeleteEach(platform::FilterEnumeration<Info>& enumeration, const char16_t* enumFailed,
                const char16_t* deleteFailed, DeleteOne deleteOne) {
  // Stays false once a delete has failed, so successes in later batches cannot hide it from the
  // caller.
  bool ok = true;
  std::vector<Info> batch;
  for (;;) {
    const std::uint32_t status = enumeration.Next(kWfpEnumBatch, batch);
    if (status != platform::kFwpSuccess) {
      WfpLogError(enumFailed, status);
      return false;
    }
    // A successful call that yields no entries marks the end of the enumeration, which is why the
    // status is checked before the batch.
    if (batch.empty()) {
      break;
    }
    for (const Info& info : batch) {
      const std::optional<std::uint32_t> deleted = deleteOne(info);
      // An empty optional means the entry was kept on purpose and must not count as a failure.
      if (deleted.has_value() && *deleted != platform::kFwpSuccess) {
        WfpLogError(deleteFailed, *deleted);
        ok = false;
      }
    }
  }
  return ok;
}

// Opens a filter enumeration, logging the label when it cannot be had.
std::unique_ptr<platform::FilterEnum> OpenFilterEnum(platform::FilterSession& engine,
                                                     const char16_t* failedLabel) {
  std::unique_ptr<platform::FilterEnum> enumeration;
  const std::uint32_t created = engine.CreateFilterEnum(enumeration);
  // Success without an object is handled as a failure as well, because the callers dereference
  // whatever non-null pointer they get.
  if (created != platform::kFwpSuccess || enumeration == nullptr) {
    WfpLogError(failedLabel, created);
    return nullptr;
  }
  return enumeration;
}

bool NameHasPrefix(const platform::FilterInfo& filter, const std::u16string& prefix) {
  // An absent name counts as empty: it matches only the empty prefix.
  const std::u16string name = filter.hasName ? filter.name : std::u16string();
  return name.size() >= prefix.size() && name.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

bool CleanupOldFilters(platform::FilterSession& engine) {
  const std::unique_ptr<platform::FilterEnum> enumeration =
      OpenFilterEnum(engine, u"WFP: FwpmFilterCreateEnumHandle0 failed");
  if (enumeration == nullptr) {
    return false;
  }
  return DeleteEach(*enumeration, u"WFP: FwpmFilterEnum0 failed", u"WFP: Filter delete failed",
                    [&](const platform::FilterInfo& filter) -> std::optional<std::uint32_t> {
                      if (!IsSystemFilter(filter)) {
                        return std::nullopt;
                      }
                      // A nil key identifies no particular filter, so such an entry has to be
                      // deleted by its numeric id.
                      return filter.key.IsNil() ? engine.DeleteFilterById(filter.id)
                                                : engine.DeleteFilterByKey(filter.key);
                    });
}

bool DeleteFiltersByNamePrefix(platform::FilterSession& engine, const std::u16string& prefix) {
  const std::unique_ptr<platform::FilterEnum> enumeration =
      OpenFilterEnum(engine, u"FwpmFilterCreateEnumHandle0");
  if (enumeration == nullptr) {
    return false;
  }
  return DeleteEach(*enumeration, u"FwpmFilterEnum0", u"FwpmFilterDeleteById0",
                    [&](const platform::FilterInfo& filter) -> std::optional<std::uint32_t> {
                      // The ownership test matters even with a prefix: a filter of another
                      // provider that happens to bear the same name is kept.
                      if (!IsSystemFilter(filter) || !NameHasPrefix(filter, prefix)) {
                        return std::nullopt;
                      }
                      return engine.DeleteFilterById(filter.id);
                    });
}

bool FilterIdsByNamePrefix(platform::FilterSession& engine, const std::u16string& prefix,
                           std::vector<std::uint64_t>& ids) {
  // Emptied before anything can fail, so ids from an earlier call never remain. If a later batch
  // fails, the result is false but the ids gathered up to then are still in the list.
  ids.clear();
  const std::unique_ptr<platform::FilterEnum> enumeration =
      OpenFilterEnum(engine, u"FwpmFilterCreateEnumHandle0");
  if (enumeration == nullptr) {
    return false;
  }
  return DeleteEach(*enumeration, u"FwpmFilterEnum0", u"FwpmFilterDeleteById0",
                    [&](const platform::FilterInfo& filter) -> std::optional<std::uint32_t> {
                      if (IsSystemFilter(filter) && NameHasPrefix(filter, prefix)) {
                        ids.push_back(filter.id);
                      }
                      // Returning nothing for each entry makes the shared walk read-only, so a
                      // false result here can come only from the enumeration.
                      return std::nullopt;
                    });
}

// Once the listing has been opened, a failed batch or a failed delete does make the result false.
bool CleanupProviderCallouts(platform::FilterSession& engine) {
  std::unique_ptr<platform::CalloutEnum> enumeration;
  const std::uint32_t created = engine.CreateCalloutEnum(enumeration);
  if (created != platform::kFwpSuccess || enumeration == nullptr) {
    // Nothing to clear when callouts cannot be listed; not a failure of the removal.
    WfpLogError(u"WFP: FwpmCalloutCreateEnumHandle0 failed", created);
    return true;
  }
  return DeleteEach(*enumeration, u"WFP: FwpmCalloutEnum0 failed", u"WFP: Callout delete failed",
                    [&](const platform::CalloutInfo& callout) -> std::optional<std::uint32_t> {
                      // The provider key alone decides here, with no sublayer test as for filters.
                      // An entry without a provider key is kept, and its key field is not looked
                      // at.
                      if (!callout.hasProviderKey || callout.providerKey != kWfpProviderKey) {
                        return std::nullopt;
                      }
                      return engine.DeleteCalloutByKey(callout.key);
                    });
}

}  // namespace veltvpn
