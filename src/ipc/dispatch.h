#pragma once

#include <string>

#include "platform/local_channel.h"

namespace veltvpn {

// One request line (without its line end) from `caller` to one reply line
// (without the line feed the pipe server adds). Every path yields a reply in
// the envelope; the caller's right to the method is decided before it runs.
std::string DispatchIpcRequest(const std::string& request, const platform::LocalPeer& caller);

// The same for the service itself (and tests of the methods): the caller is
// the local system.
std::string DispatchIpcRequest(const std::string& request);

// The error text of a refused request.
inline constexpr const char* kAccessDeniedMessage = "IPC: access denied";

}  // namespace veltvpn
