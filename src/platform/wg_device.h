#pragma once

#include <cstdint>
#include <string>

#include "platform/port.h"

namespace veltvpn::platform {

// What a running WireGuard interface reports about its peers, summed or taken
// from the first peer as the tool's listings do.
struct WgDeviceStatus {
  std::uint64_t rxBytes = 0;
  std::uint64_t txBytes = 0;
  std::uint64_t firstPeerHandshakeSec = 0;  // 0 before the first handshake
  std::string firstPeerPublicKeyHex;        // as the protocol writes keys: 64 hex digits
  std::uint32_t fwmark = 0;                 // the mark of the interface's own packets; 0: none
};

// Asks the interface itself over WireGuard's configuration protocol ("get=1"),
// without starting a tool: the userspace implementation's socket, the tunnel
// service's pipe on Windows.
class WgDevicePort {
 public:
  virtual ~WgDevicePort() = default;
  // False when the interface cannot be asked this way (none of that name, or a
  // kernel one); the caller then runs the tool.
  virtual bool Query(const std::u16string& interfaceName, WgDeviceStatus& status) = 0;
};

WgDevicePort& NativeWgDevice();
inline WgDevicePort& WgDevice() { return ResolvePort<WgDevicePort>(&NativeWgDevice); }

// The reply to "get=1": key=value lines ending with an empty one. False unless it
// ends with "errno=0" and every counter (and the mark) is a plain decimal number.
bool ParseWgDeviceReply(const std::string& reply, WgDeviceStatus& status);

}  // namespace veltvpn::platform
