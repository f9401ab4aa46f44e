#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/port.h"

namespace veltvpn::platform {

// Status codes of the filter engine (the WFP FWP_E_ range and the Win32 codes it
// also returns); backends other than WFP map their failures onto these.
inline constexpr std::uint32_t kFwpSuccess = 0;
inline constexpr std::uint32_t kFwpFilterNotFound = 0x80320003;
inline constexpr std::uint32_t kFwpProviderNotFound = 0x80320005;
inline constexpr std::uint32_t kFwpSubLayerNotFound = 0x80320007;
inline constexpr std::uint32_t kFwpNotFound = 0x80320008;
inline constexpr std::uint32_t kFwpAlreadyExists = 0x80320009;
inline constexpr std::uint32_t kFwpInUse = 0x8032000A;
inline constexpr std::uint32_t kFwpNoTxnInProgress = 0x8032000D;
inline constexpr std::uint32_t kFwpTxnInProgress = 0x8032000E;
inline constexpr std::uint32_t kFwpTimeout = 0x80320012;
inline constexpr std::uint32_t kFwpInvalidParameter = 0x80070057;  // E_INVALIDARG
inline constexpr std::uint32_t kFwpFileNotFound = 2;
inline constexpr std::uint32_t kFwpPathNotFound = 3;
inline constexpr std::uint32_t kFwpGenericFailure = 0x80004005;  // E_FAIL

// A GUID laid out as the platform's: one 32-bit, two 16-bit fields, eight bytes.
struct FilterGuid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
  bool operator==(const FilterGuid&) const = default;
  bool IsNil() const { return *this == FilterGuid{}; }
};

// The connect layers decide what this machine opens; the receive-accept layers
// what others open to it (an inbound connection or a first unsolicited datagram).
enum class FilterLayer {
  kAleAuthConnectV4,
  kAleAuthConnectV6,
  kAleAuthRecvAcceptV4,
  kAleAuthRecvAcceptV6,
};
inline bool IsV4Layer(FilterLayer layer) {
  return layer == FilterLayer::kAleAuthConnectV4 || layer == FilterLayer::kAleAuthRecvAcceptV4;
}
enum class FilterAction { kPermit, kBlock };

enum class FilterField {
  kRemoteAddressV4,  // address and mask, host byte order
  kRemoteAddressV6,  // 16 bytes in network order and a prefix length
  kIpProtocol,
  kRemotePort,  // host order
  kAppId,       // the blob of AppIdFromFileName
  kInterfaceIndex,
  kLocalPort,  // host order; for ICMP at the connect layers, the ICMP type
  kFlags,      // condition flags, matched when all given bits are set
};

// The platform's FWP_CONDITION_FLAG_IS_LOOPBACK.
inline constexpr std::uint32_t kFilterFlagIsLoopback = 0x00000001;

// One condition; only the members of its field are meaningful. Conditions on
// the same field are alternatives (any may match), different fields must all match.
struct FilterCondition {
  FilterField field = FilterField::kIpProtocol;
  std::uint32_t v4Address = 0;
  std::uint32_t v4Mask = 0;
  std::array<std::uint8_t, 16> v6Address{};
  std::uint8_t v6PrefixLength = 0;
  std::uint8_t protocol = 0;
  std::uint16_t port = 0;
  std::uint32_t interfaceIndex = 0;
  std::uint32_t flags = 0;
  std::vector<std::uint8_t> appId;

  static FilterCondition RemoteV4(std::uint32_t address, std::uint32_t mask);
  static FilterCondition RemoteV6(const std::array<std::uint8_t, 16>& address,
                                  std::uint8_t prefixLength);
  static FilterCondition Protocol(std::uint8_t protocol);
  static FilterCondition RemotePort(std::uint16_t port);
  static FilterCondition App(std::vector<std::uint8_t> appId);
  static FilterCondition InterfaceIndex(std::uint32_t index);
  static FilterCondition LocalPort(std::uint16_t port);
  static FilterCondition Flags(std::uint32_t flags);
  bool operator==(const FilterCondition&) const = default;
};

struct FilterProvider {
  FilterGuid key;
  std::u16string name;
  std::u16string description;
};

struct FilterSubLayer {
  FilterGuid key;
  std::u16string name;
  std::u16string description;
  FilterGuid providerKey;
  std::uint16_t weight = 0;
};

// A filter to add. A nil key lets the engine choose one.
struct FilterSpec {
  FilterGuid key;
  std::u16string name;
  FilterGuid providerKey;
  FilterGuid subLayerKey;
  FilterLayer layer = FilterLayer::kAleAuthConnectV4;
  FilterAction action = FilterAction::kPermit;
  std::uint64_t weight = 0;
  std::vector<FilterCondition> conditions;
};

// A filter as enumerated. Backends that cannot report a member leave it empty
// (for example conditions), never invent it.
struct FilterInfo {
  std::uint64_t id = 0;
  FilterGuid key;
  bool hasName = false;
  std::u16string name;
  bool hasProviderKey = false;
  FilterGuid providerKey;
  FilterGuid subLayerKey;
  FilterLayer layer = FilterLayer::kAleAuthConnectV4;
  FilterAction action = FilterAction::kPermit;
  std::uint64_t weight = 0;
  std::vector<FilterCondition> conditions;
};

struct CalloutInfo {
  FilterGuid key;
  bool hasProviderKey = false;
  FilterGuid providerKey;
};

// An open enumeration; destroying it destroys the enumeration handle.
template <class Info>
class FilterEnumeration {
 public:
  virtual ~FilterEnumeration() = default;
  // Up to maxEntries further entries into out (cleared first); an empty batch ends it.
  virtual std::uint32_t Next(std::uint32_t maxEntries, std::vector<Info>& out) = 0;
};

using FilterEnum = FilterEnumeration<FilterInfo>;
using CalloutEnum = FilterEnumeration<CalloutInfo>;

struct FilterSessionOptions {
  std::u16string displayName;
  bool dynamic = false;  // dynamic sessions remove their objects when closed
  std::uint32_t txnWaitTimeoutMs = 0;
};

// An open engine handle; destroying it closes the engine (and aborts an open
// transaction, as the platform does).
class FilterSession {
 public:
  virtual ~FilterSession() = default;

  virtual std::uint32_t TransactionBegin() = 0;
  virtual std::uint32_t TransactionCommit() = 0;
  virtual std::uint32_t TransactionAbort() = 0;

  virtual std::uint32_t AddProvider(const FilterProvider& provider) = 0;
  virtual std::uint32_t AddSubLayer(const FilterSubLayer& subLayer) = 0;
  virtual std::uint32_t AddFilter(const FilterSpec& filter, std::uint64_t& id) = 0;

  virtual std::uint32_t CreateFilterEnum(std::unique_ptr<FilterEnum>& out) = 0;
  virtual std::uint32_t CreateCalloutEnum(std::unique_ptr<CalloutEnum>& out) = 0;

  virtual std::uint32_t DeleteFilterById(std::uint64_t id) = 0;
  virtual std::uint32_t DeleteFilterByKey(const FilterGuid& key) = 0;
  virtual std::uint32_t DeleteCalloutByKey(const FilterGuid& key) = 0;
  virtual std::uint32_t DeleteSubLayerByKey(const FilterGuid& key) = 0;
  virtual std::uint32_t DeleteProviderByKey(const FilterGuid& key) = 0;

  // The engine's own text about the last call that failed, where it gives one.
  virtual std::u16string LastErrorText() const { return {}; }
};

// The local filter engine.
class FilterEnginePort {
 public:
  virtual ~FilterEnginePort() = default;
  virtual std::uint32_t OpenSession(const FilterSessionOptions& options,
                                    std::unique_ptr<FilterSession>& out) = 0;
  // The engine's identifier of a program, for an kAppId condition.
  virtual std::uint32_t AppIdFromFileName(const std::u16string& path,
                                          std::vector<std::uint8_t>& appId) = 0;
  // Whether filters at the receive-accept layers can be added. An engine that
  // models outbound connections only (the nftables one) keeps the default.
  virtual bool HasInboundLayers() const { return false; }
};

FilterEnginePort& NativeFilterEngine();
inline FilterEnginePort& FilterEngine() {
  return ResolvePort<FilterEnginePort>(&NativeFilterEngine);
}

inline FilterCondition FilterCondition::RemoteV4(std::uint32_t address, std::uint32_t mask) {
  FilterCondition c;
  c.field = FilterField::kRemoteAddressV4;
  c.v4Address = address;
  c.v4Mask = mask;
  return c;
}
inline FilterCondition FilterCondition::RemoteV6(const std::array<std::uint8_t, 16>& address,
                                                 std::uint8_t prefixLength) {
  FilterCondition c;
  c.field = FilterField::kRemoteAddressV6;
  c.v6Address = address;
  c.v6PrefixLength = prefixLength;
  return c;
}
inline FilterCondition FilterCondition::Protocol(std::uint8_t protocol) {
  FilterCondition c;
  c.field = FilterField::kIpProtocol;
  c.protocol = protocol;
  return c;
}
inline FilterCondition FilterCondition::RemotePort(std::uint16_t port) {
  FilterCondition c;
  c.field = FilterField::kRemotePort;
  c.port = port;
  return c;
}
inline FilterCondition FilterCondition::App(std::vector<std::uint8_t> appId) {
  FilterCondition c;
  c.field = FilterField::kAppId;
  c.appId = std::move(appId);
  return c;
}
inline FilterCondition FilterCondition::InterfaceIndex(std::uint32_t index) {
  FilterCondition c;
  c.field = FilterField::kInterfaceIndex;
  c.interfaceIndex = index;
  return c;
}
inline FilterCondition FilterCondition::LocalPort(std::uint16_t port) {
  FilterCondition c;
  c.field = FilterField::kLocalPort;
  c.port = port;
  return c;
}
inline FilterCondition FilterCondition::Flags(std::uint32_t flags) {
  FilterCondition c;
  c.field = FilterField::kFlags;
  c.flags = flags;
  return c;
}

}  // namespace veltvpn::platform
