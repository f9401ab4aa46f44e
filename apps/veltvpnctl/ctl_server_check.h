#pragma once

#include <string>

#include "platform/local_channel.h"

namespace veltvpn::ctl {

// True when the server at the other end is the service: root on Linux; on
// Windows LocalSystem, or the process the service manager runs as VELTVPN
// (an ordinary user may not open a SYSTEM process's token). Otherwise `why`
// says what it is instead.
bool ServerIsTheService(const platform::LocalPeer& server, std::string& why);

}  // namespace veltvpn::ctl
