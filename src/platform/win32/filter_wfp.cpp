/*
 * Translates the port's plain filter structures into Windows Filtering Platform calls, and the
 * objects it lists back into plain ones. WfpFilterEngine opens a WfpSession, which owns the engine
 * handle; transactions, additions, deletions and enumerations go through that handle. An
 * enumeration borrows it and so must be destroyed before its session. Status codes pass unchanged
 * to the caller, who decides whether to commit or abort a transaction. The structures handed to
 * the API hold raw pointers, so the strings, GUIDs and weights behind them are locals that live
 * until the call returns.
 */
#include <fwpmu.h>
#include <rpc.h>
#include <windows.h>

#include <deque>

#include "platform/filter.h"
#include "platform/win32/wfp_guids.h"

namespace veltvpn::platform {

namespace {

GUID ToGuid(const FilterGuid& g) {
  GUID out{};
  out.Data1 = g.data1;
  out.Data2 = g.data2;
  out.Data3 = g.data3;
  for (std::size_t i = 0; i < 8; ++i) {
    out.Data4[i] = g.data4[i];
  }
  return out;
}

FilterGuid FromGuid(const GUID& g) {
  FilterGuid out;
  out.data1 = static_cast<std::uint32_t>(g.Data1);
  out.data2 = g.Data2;
  out.data3 = g.Data3;
  for (std::size_t i = 0; i < 8; ++i) {
    out.data4[i] = g.Data4[i];
  }
  return out;
}

// WFP's display fields are non-const wchar_t pointers, so callers pass a local copy. The cast
// relies on wchar_t being 16 bits wide on Windows, and the result is valid only while the string
// lives unchanged.
wchar_t* Wide(std::u16string& text) { return reinterpret_cast<wchar_t*>(text.data()); }

const GUID& LayerGuid(FilterLayer layer) {
  switch (layer) {
    case FilterLayer::kAleAuthConnectV4:
      return wfp::kLayerAleAuthConnectV4;
    case FilterLayer::kAleAuthConnectV6:
      return wfp::kLayerAleAuthConnectV6;
    case FilterLayer::kAleAuthRecvAcceptV4:
      return wfp::kLayerAleAuthRecvAcceptV4;
    case FilterLayer::kAleAuthRecvAcceptV6:
      return wfp::kLayerAleAuthRecvAcceptV6;
  }
  return wfp::kLayerAleAuthConnectV4;
}

// Inverse of LayerGuid for the four known layers. Any other layer met during an enumeration is
// reported as kAleAuthConnectV4, so that result alone does not prove where a filter sits.
FilterLayer LayerOf(const GUID& key) {
  if (IsEqualGUID(key, wfp::kLayerAleAuthConnectV6) != 0) {
    return FilterLayer::kAleAuthConnectV6;
  }
  if (IsEqualGUID(key, wfp::kLayerAleAuthRecvAcceptV4) != 0) {
    return FilterLayer::kAleAuthRecvAcceptV4;
  }
  if (IsEqualGUID(key, wfp::kLayerAleAuthRecvAcceptV6) != 0) {
    return FilterLayer::kAleAuthRecvAcceptV6;
  }
  return FilterLayer::kAleAuthConnectV4;
}

// Copies everything out of the API's entry, name and optional provider key included, because that
// memory is freed as soon as the batch is converted.
FilterInfo ToInfo(const FWPM_FILTER0& f) {
  FilterInfo info;
  info.id = f.filterId;
  info.key = FromGuid(f.filterKey);
  info.hasName = f.displayData.name != nullptr;
  if (info.hasName) {
    info.name = reinterpret_cast<const char16_t*>(f.displayData.name);
  }
  info.hasProviderKey = f.providerKey != nullptr;
  if (info.hasProviderKey) {
    info.providerKey = FromGuid(*f.providerKey);
  }
  info.subLayerKey = FromGuid(f.subLayerKey);
  info.layer = LayerOf(f.layerKey);
  // Only a plain block maps to kBlock; callout actions and every other type read as kPermit.
  info.action = f.action.type == FWP_ACTION_BLOCK ? FilterAction::kBlock : FilterAction::kPermit;
  // A filter may carry an empty or 8-bit weight instead of a 64-bit one. The union holds this
  // pointer only for FWP_UINT64; otherwise info.weight keeps its initial value.
  if (f.weight.type == FWP_UINT64 && f.weight.uint64 != nullptr) {
    info.weight = *f.weight.uint64;
  }
  return info;
}

CalloutInfo ToInfo(const FWPM_CALLOUT0& c) {
  CalloutInfo info;
  info.key = FromGuid(c.calloutKey);
  info.hasProviderKey = c.providerKey != nullptr;
  if (info.hasProviderKey) {
    info.providerKey = FromGuid(*c.providerKey);
  }
  return info;
}

// One enumeration handle; filters and callouts differ only in the calls that
// walk and close it.
template <class Info, class Entry, DWORD(WINAPI* kEnum)(HANDLE, HANDLE, UINT32, Entry***, UINT32*),
          DWORD(WINAPI* kDestroy)(HANDLE, HANDLE)>
class WfpEnum final : public FilterEnumeration<Info> {
 public:
  // Takes over the enumeration handle but only borrows the engine, which the destructor still
  // needs to close the enumeration.
  WfpEnum(HANDLE engine, HANDLE handle) : engine_(engine), handle_(handle) {}
  ~WfpEnum() override { kDestroy(engine_, handle_); }
  WfpEnum(const WfpEnum&) = delete;
  WfpEnum& operator=(const WfpEnum&) = delete;

  // Fetches the next batch of at most maxEntries. Success with an empty out means the enumeration
  // is at its end; out is empty after a failed call too, so the status must be looked at first.
  std::uint32_t Next(std::uint32_t maxEntries, std::vector<Info>& out) override {
    out.clear();
    Entry** entries = nullptr;
    UINT32 count = 0;
    const DWORD status = kEnum(engine_, handle_, maxEntries, &entries, &count);
    if (status != ERROR_SUCCESS) {
      return status;
    }
    for (UINT32 i = 0; i < count; ++i) {
      out.push_back(ToInfo(*entries[i]));
    }
    if (entries != nullptr) {
      // The array and its entries are released together by this single call, after the last entry
      // has been copied.
      FwpmFreeMemory0(reinterpret_cast<void**>(&entries));
    }
    return ERROR_SUCCESS;
  }

 private:
  HANDLE engine_;
  HANDLE handle_;
};

using WfpFilterEnum =
    WfpEnum<FilterInfo, FWPM_FILTER0, FwpmFilterEnum0, FwpmFilterDestroyEnumHandle0>;
using WfpCalloutEnum =
    WfpEnum<CalloutInfo, FWPM_CALLOUT0, FwpmCalloutEnum0, FwpmCalloutDestroyEnumHandle0>;

// Opens an enumeration of every object of the kind `create` lists.
template <class Enum, class Port, class Create>
std::uint32_t OpenEnum(HANDLE engine, Create create, std::unique_ptr<Port>& out) {
  // Emptied first, so out holds an enumeration only when the returned status is success.
  out.reset();
  HANDLE handle = nullptr;
  const DWORD status = create(engine, nullptr, &handle);
  if (status == ERROR_SUCCESS) {
    out = std::make_unique<Enum>(engine, handle);
  }
  return status;
}

// Storage behind the pointers of one FWPM_FILTER0 while it is being added.
struct FilterBuffers {
  // Deques, because push_back never moves their existing elements: conditions hold the addresses
  // of earlier entries, and a vector would invalidate them when it grew.
  std::deque<FWP_V4_ADDR_AND_MASK> v4;
  std::deque<FWP_V6_ADDR_AND_MASK> v6;
  std::deque<std::vector<std::uint8_t>> blobData;
  std::deque<FWP_BYTE_BLOB> blobs;
  // A vector is enough here: the API wants one contiguous array, and its address is taken only
  // after the last condition is added.
  std::vector<FWPM_FILTER_CONDITION0> conditions;
};

// Builds one condition. Small numbers are stored in the value itself; addresses and application
// ids go by pointer into buffers, which must therefore outlive the FwpmFilterAdd0 call.
FWPM_FILTER_CONDITION0 ToCondition(const FilterCondition& c, FilterBuffers& buffers) {
  FWPM_FILTER_CONDITION0 out{};
  out.matchType = FWP_MATCH_EQUAL;
  switch (c.field) {
    case FilterField::kRemoteAddressV4:
      out.fieldKey = wfp::kConditionIpRemoteAddress;
      buffers.v4.push_back(FWP_V4_ADDR_AND_MASK{c.v4Address, c.v4Mask});
      out.conditionValue.type = FWP_V4_ADDR_MASK;
      out.conditionValue.v4AddrMask = &buffers.v4.back();
      break;
    case FilterField::kRemoteAddressV6: {
      out.fieldKey = wfp::kConditionIpRemoteAddress;
      FWP_V6_ADDR_AND_MASK v6{};
      for (std::size_t i = 0; i < 16; ++i) {
        v6.addr[i] = c.v6Address[i];
      }
      v6.prefixLength = c.v6PrefixLength;
      buffers.v6.push_back(v6);
      out.conditionValue.type = FWP_V6_ADDR_MASK;
      out.conditionValue.v6AddrMask = &buffers.v6.back();
      break;
    }
    case FilterField::kIpProtocol:
      out.fieldKey = wfp::kConditionIpProtocol;
      out.conditionValue.type = FWP_UINT8;
      out.conditionValue.uint8 = c.protocol;
      break;
    case FilterField::kRemotePort:
      out.fieldKey = wfp::kConditionIpRemotePort;
      out.conditionValue.type = FWP_UINT16;
      // WFP takes ports in host byte order too, so port 443 is the number 443 without swapping.
      out.conditionValue.uint16 = c.port;
      break;
    case FilterField::kAppId: {
      out.fieldKey = wfp::kConditionAleAppId;
      buffers.blobData.push_back(c.appId);
      FWP_BYTE_BLOB blob{};
      blob.size = static_cast<UINT32>(buffers.blobData.back().size());
      blob.data = buffers.blobData.back().data();
      buffers.blobs.push_back(blob);
      out.conditionValue.type = FWP_BYTE_BLOB_TYPE;
      out.conditionValue.byteBlob = &buffers.blobs.back();
      break;
    }
    case FilterField::kInterfaceIndex:
      out.fieldKey = wfp::kConditionInterfaceIndex;
      out.conditionValue.type = FWP_UINT32;
      out.conditionValue.uint32 = c.interfaceIndex;
      break;
    case FilterField::kLocalPort:
      out.fieldKey = wfp::kConditionIpLocalPort;
      out.conditionValue.type = FWP_UINT16;
      out.conditionValue.uint16 = c.port;
      break;
    case FilterField::kFlags:
      // Equality would also demand that every other flag be clear.
      out.fieldKey = wfp::kConditionFlags;
      out.matchType = FWP_MATCH_FLAGS_ALL_SET;
      out.conditionValue.type = FWP_UINT32;
      out.conditionValue.uint32 = c.flags;
      break;
  }
  return out;
}

class WfpSession : public FilterSession {
 public:
  explicit WfpSession(HANDLE engine) : engine_(engine) {}
  ~WfpSession() override { FwpmEngineClose0(engine_); }
  WfpSession(const WfpSession&) = delete;
  WfpSession& operator=(const WfpSession&) = delete;

  // Zero asks for a read/write transaction; additions and deletions made inside it take effect
  // together at the commit or not at all.
  std::uint32_t TransactionBegin() override { return FwpmTransactionBegin0(engine_, 0); }
  std::uint32_t TransactionCommit() override { return FwpmTransactionCommit0(engine_); }
  std::uint32_t TransactionAbort() override { return FwpmTransactionAbort0(engine_); }

  std::uint32_t AddProvider(const FilterProvider& provider) override {
    std::u16string name = provider.name;
    std::u16string description = provider.description;
    FWPM_PROVIDER0 p{};
    p.providerKey = ToGuid(provider.key);
    p.displayData.name = Wide(name);
    p.displayData.description = Wide(description);
    p.flags = 0;
    return FwpmProviderAdd0(engine_, &p, nullptr);
  }

  std::uint32_t AddSubLayer(const FilterSubLayer& subLayer) override {
    std::u16string name = subLayer.name;
    std::u16string description = subLayer.description;
    GUID providerKey = ToGuid(subLayer.providerKey);
    FWPM_SUBLAYER0 s{};
    s.subLayerKey = ToGuid(subLayer.key);
    s.displayData.name = Wide(name);
    s.displayData.description = Wide(description);
    s.flags = 0;
    // A nil key stands for no provider, which WFP expresses as a null pointer and not as a GUID.
    s.providerKey = subLayer.providerKey.IsNil() ? nullptr : &providerKey;
    s.weight = subLayer.weight;
    return FwpmSubLayerAdd0(engine_, &s, nullptr);
  }

  std::uint32_t AddFilter(const FilterSpec& filter, std::uint64_t& id) override {
    id = 0;
    std::u16string name = filter.name;
    GUID providerKey = ToGuid(filter.providerKey);
    UINT64 weight = filter.weight;
    FilterBuffers buffers;
    for (const FilterCondition& c : filter.conditions) {
      buffers.conditions.push_back(ToCondition(c, buffers));
    }
    FWPM_FILTER0 f{};
    f.filterKey = ToGuid(filter.key);
    f.displayData.name = Wide(name);
    f.displayData.description = nullptr;
    f.flags = 0;
    f.providerKey = filter.providerKey.IsNil() ? nullptr : &providerKey;
    f.layerKey = LayerGuid(filter.layer);
    f.subLayerKey = ToGuid(filter.subLayerKey);
    f.weight.type = FWP_UINT64;
    f.weight.uint64 = &weight;
    f.numFilterConditions = static_cast<UINT32>(buffers.conditions.size());
    // With no conditions the filter matches everything at its layer, and the array pointer is
    // null.
    f.filterCondition = buffers.conditions.empty() ? nullptr : buffers.conditions.data();
    f.action.type = filter.action == FilterAction::kPermit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;
    UINT64 filterId = 0;
    const DWORD status = FwpmFilterAdd0(engine_, &f, nullptr, &filterId);
    id = filterId;
    return status;
  }

  std::uint32_t CreateFilterEnum(std::unique_ptr<FilterEnum>& out) override {
    return OpenEnum<WfpFilterEnum>(engine_, FwpmFilterCreateEnumHandle0, out);
  }
  std::uint32_t CreateCalloutEnum(std::unique_ptr<CalloutEnum>& out) override {
    return OpenEnum<WfpCalloutEnum>(engine_, FwpmCalloutCreateEnumHandle0, out);
  }

  std::uint32_t DeleteFilterById(std::uint64_t id) override {
    return FwpmFilterDeleteById0(engine_, id);
  }
  std::uint32_t DeleteFilterByKey(const FilterGuid& key) override {
    const GUID g = ToGuid(key);
    return FwpmFilterDeleteByKey0(engine_, &g);
  }
  std::uint32_t DeleteCalloutByKey(const FilterGuid& key) override {
    const GUID g = ToGuid(key);
    return FwpmCalloutDeleteByKey0(engine_, &g);
  }
  std::uint32_t DeleteSubLayerByKey(const FilterGuid& key) override {
    const GUID g = ToGuid(key);
    return FwpmSubLayerDeleteByKey0(engine_, &g);
  }
  std::uint32_t DeleteProviderByKey(const FilterGuid& key) override {
    const GUID g = ToGuid(key);
    return FwpmProviderDeleteByKey0(engine_, &g);
  }

 private:
  HANDLE engine_;
};

class WfpFilterEngine : public FilterEnginePort {
 public:
  std::uint32_t OpenSession(const FilterSessionOptions& options,
                            std::unique_ptr<FilterSession>& out) override {
    // out stays empty unless the engine opens, so a session object always has a handle to close.
    out.reset();
    std::u16string name = options.displayName;
    FWPM_SESSION0 session{};
    session.displayData.name = Wide(name);
    session.displayData.description = nullptr;
    // Objects added in a dynamic session are removed by the system when it ends, even if the
    // process dies; without the flag they outlive the session.
    session.flags = options.dynamic ? wfp::kSessionFlagDynamic : 0;
    session.txnWaitTimeoutInMSec = options.txnWaitTimeoutMs;
    HANDLE engine = nullptr;
    const DWORD status = FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &engine);
    if (status == ERROR_SUCCESS) {
      out = std::make_unique<WfpSession>(engine);
    }
    return status;
  }

  bool HasInboundLayers() const override { return true; }

  // Yields the byte string that a kAppId condition takes. It is copied so that the API's memory
  // can be freed here; appId is empty after a failure.
  std::uint32_t AppIdFromFileName(const std::u16string& path,
                                  std::vector<std::uint8_t>& appId) override {
    appId.clear();
    FWP_BYTE_BLOB* blob = nullptr;
    const DWORD status =
        FwpmGetAppIdFromFileName0(reinterpret_cast<const wchar_t*>(path.c_str()), &blob);
    if (status != ERROR_SUCCESS) {
      return status;
    }
    if (blob != nullptr) {
      appId.assign(blob->data, blob->data + blob->size);
      FwpmFreeMemory0(reinterpret_cast<void**>(&blob));
    }
    return ERROR_SUCCESS;
  }
};

}  // namespace

FilterEnginePort& NativeFilterEngine() {
  static WfpFilterEngine engine;
  return engine;
}

}  // namespace veltvpn::platform
