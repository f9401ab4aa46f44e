/*
 * Turns what the platform reports about a peer into an owner key, a role and a text for the log.
 * The dispatcher stores the key at sign-in and later compares it with a new caller's key through
 * RoleOf.
 */
#include "ipc/caller.h"

#include <string>

#include "base/log_redact.h"

namespace veltvpn {
namespace {

std::u16string Decimal(std::uint32_t value) {
  const std::string text = std::to_string(value);
  return {text.begin(), text.end()};
}

}  // namespace

std::u16string CallerKey(const platform::LocalPeer& caller) {
  if (!caller.sid.empty()) {
    return caller.sid;
  }
  return caller.hasUid ? Decimal(caller.uid) : std::u16string();
}

// A uid counts only together with hasUid, so a 0 that was never reported does not pass for root.
bool CallerIsAdmin(const platform::LocalPeer& caller) {
  return (caller.hasUid && caller.uid == 0) || caller.inOperatorGroup || caller.system ||
         caller.elevatedAdmin;
}

IpcRole RoleOf(const platform::LocalPeer& caller, const std::u16string& owner) {
  if (CallerIsAdmin(caller)) {
    return IpcRole::Admin;
  }
  const std::u16string key = CallerKey(caller);
  // Without the empty check, an unidentified caller would match the empty owner that stands for
  // nobody signed in.
  return !key.empty() && key == owner ? IpcRole::Owner : IpcRole::Anyone;
}

std::u16string CallerText(const platform::LocalPeer& caller) {
  if (!caller.sid.empty()) {
    // A SID string holds no control character, but it came from outside.
    return u"SID " + LogSafeRemoteText(caller.sid);
  }
  if (caller.hasUid) {
    return u"uid " + Decimal(caller.uid);
  }
  return caller.hasPid ? u"unknown caller (pid " + Decimal(caller.pid) + u")" : u"unknown caller";
}

platform::LocalPeer LocalSystemCaller() {
  platform::LocalPeer self;
  self.hasUid = true;
  self.uid = 0;
  self.system = true;
  return self;
}

}  // namespace veltvpn
