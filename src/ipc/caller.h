#pragma once

#include <string>

#include "platform/local_channel.h"

namespace veltvpn {

// Who a request comes from, as the policy sees it.
enum class IpcRole {
  Anyone,  // any local user: read-only
  Owner,   // the user who signed in last
  Admin,   // root or the operator group; an elevated administrator or SYSTEM
};

// The caller as the owner file stores it: the uid in decimal on Linux, the
// user SID on Windows; empty when the platform told neither.
std::u16string CallerKey(const platform::LocalPeer& caller);

bool CallerIsAdmin(const platform::LocalPeer& caller);

// owner: the stored key of the signed-in user, empty when nobody is.
IpcRole RoleOf(const platform::LocalPeer& caller, const std::u16string& owner);

// "uid 1000", "SID S-1-5-21-...", "unknown caller": for log lines.
std::u16string CallerText(const platform::LocalPeer& caller);

// The service itself, or a test driving the dispatcher directly.
platform::LocalPeer LocalSystemCaller();

}  // namespace veltvpn
