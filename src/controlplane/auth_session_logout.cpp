/*
 * Ends the session first, so that a refresh already running cannot write it back, then empties the
 * shared server catalog, records the disconnect request for the worker and finally runs the
 * caller's callback.
 */
#include "controlplane/auth_session_logout.h"

#include "base/connection_intent.h"
#include "base/tunnel_state.h"
#include "config/paths.h"
#include "controlplane/auth_session.h"
#include "controlplane/server_catalog.h"
#include "platform/fs.h"

namespace veltvpn {

void Logout(const std::function<void()>& openNetwork) {
  const config::Paths& paths = config::ActivePaths();
  // The deletions run under the session-file lock, so nothing in here may call SaveSession, which
  // takes the same lock.
  EndSession([&paths] {
    // A file that is already gone is what we want; failures are not worth reporting.
    platform::FileSystem().DeleteFile(paths.sessionFile);
    platform::FileSystem().DeleteFile(paths.tokenFile);
  });

  {
    const std::lock_guard<std::mutex> lock(gUiServersMutex);
    gUiServers.clear();
    gUiSelectedServerId.clear();
    gUiSelectedServerValid = false;
    gUiSelectedServer = UiServer{};
  }

  {
    const std::lock_guard<std::mutex> lock(gTunnelStateMutex);
    gLastError = kAuthRequired;
  }
  (void)RecordConnectionWanted(false);
  gTunnelDesired.store(TunnelDesired::Disconnected);
  gConnectionEpoch.fetch_add(1);
  gTunnelState.store(TunnelState::Disconnected);
  // Set after the stores above, so a worker it wakes finds the new values.
  gTunnelRequestEvent.Set();

  // Calling an empty std::function would throw.
  if (openNetwork) {
    openNetwork();
  }
}

}  // namespace veltvpn
