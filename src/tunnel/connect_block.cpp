#include "tunnel/connect_block.h"

#include <mutex>

#include "base/log.h"
#include "base/tunnel_state.h"
#include "netenforce/kill_switch.h"
#include "platform/service_host.h"

namespace veltvpn {

namespace {

std::mutex gBlockMutex;

}  // namespace

bool HoldBlockForWantedConnection() {
  const std::lock_guard<std::mutex> lock(gBlockMutex);
  if (gTunnelDesired.load() != TunnelDesired::Connected) {
    return false;
  }
  platform::ServiceHost().KeepFiltersOnCrash(true);
  if (!EnableConnectingBlock(0)) {
    Log(u"WFP: the block for the wanted connection could not be applied; not connecting in the "
        u"clear; retrying.");
    return false;
  }
  return true;
}

void ReleaseBlockUnlessWanted() {
  const std::lock_guard<std::mutex> lock(gBlockMutex);
  if (gTunnelDesired.load() == TunnelDesired::Connected) {
    return;
  }
  (void)RemoveAllWfpObjects();
  platform::ServiceHost().KeepFiltersOnCrash(false);
}

void ReleaseBlockForStop() {
  const std::lock_guard<std::mutex> lock(gBlockMutex);
  (void)RemoveAllWfpObjects();
  platform::ServiceHost().KeepFiltersOnCrash(false);
}

}  // namespace veltvpn
