#pragma once

#include <string>

namespace veltvpn {

// One request line (without its line end) to one reply line (without the line
// feed the pipe server adds). Every path yields a reply in the envelope.
std::string DispatchIpcRequest(const std::string& request);

}  // namespace veltvpn
