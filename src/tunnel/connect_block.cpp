/*
 * Puts the blocking filters in place while a connection is wanted and removes them otherwise. One
 * mutex covers the check of the wish, the filter calls and the record of the block, so a request
 * and a worker pass cannot interleave.
 */
#include "tunnel/connect_block.h"

#include <cstdint>
#include <mutex>

#include "base/log.h"
#include "base/tunnel_state.h"
#include "netenforce/kill_switch.h"
#include "platform/service_host.h"

namespace veltvpn {

namespace {

std::mutex gBlockMutex;
// The wish (its epoch) whose block was last put in place; every removal through
// here forgets it, and any later wish has another epoch.
bool gBlockInPlace = false;
std::uint64_t gBlockEpoch = 0;

// Under gBlockMutex.
bool ApplyBlockForWantedConnection(bool onlyIfMissing) {
  if (gTunnelDesired.load() != TunnelDesired::Connected) {
    return false;
  }
  const std::uint64_t epoch = gConnectionEpoch.load();
  // With a block recorded for epoch 7, a second call at epoch 7 returns here; epoch 8 applies the
  // filters anew.
  if (onlyIfMissing && gBlockInPlace && gBlockEpoch == epoch) {
    return true;
  }
  // Set before the filters go in, so a crash right after that already finds it on.
  platform::ServiceHost().KeepFiltersOnCrash(true);
  if (!EnableConnectingBlock(0)) {
    Log(u"WFP: the block for the wanted connection could not be applied; not connecting in the "
        u"clear; retrying.");
    return false;
  }
  gBlockInPlace = true;
  gBlockEpoch = epoch;
  return true;
}

// The caller holds gBlockMutex, which is not recursive, so this must not lock it.
void ForgetBlock() { gBlockInPlace = false; }

}  // namespace

bool HoldBlockForWantedConnection() {
  const std::lock_guard<std::mutex> lock(gBlockMutex);
  return ApplyBlockForWantedConnection(/*onlyIfMissing=*/true);
}

bool RenewBlockForWantedConnection() {
  const std::lock_guard<std::mutex> lock(gBlockMutex);
  return ApplyBlockForWantedConnection(/*onlyIfMissing=*/false);
}

void ReleaseBlockUnlessWanted() {
  const std::lock_guard<std::mutex> lock(gBlockMutex);
  if (gTunnelDesired.load() == TunnelDesired::Connected) {
    return;
  }
  ForgetBlock();
  (void)RemoveAllWfpObjects();
  platform::ServiceHost().KeepFiltersOnCrash(false);
}

void ForgetBlockInPlace() {
  const std::lock_guard<std::mutex> lock(gBlockMutex);
  ForgetBlock();
}

void ReleaseBlockForStop() {
  const std::lock_guard<std::mutex> lock(gBlockMutex);
  ForgetBlock();
  (void)RemoveAllWfpObjects();
  platform::ServiceHost().KeepFiltersOnCrash(false);
}

}  // namespace veltvpn
