/*
 * Runs the worker with no session but a resolvable control plane host, so that each connect
 * attempt ends at AUTH_REQUIRED and only the retry path is exercised. The waits must double from 1
 * second up to 30 seconds, and a disconnect must bring the loop back to its 250 ms idle polls. The
 * lambdas given to RunWorkerUntil see each wait as it happens, sample or change the tunnel state
 * there, and return true to end the run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controlplane/cp_base_url.h"
#include "controlplane/https_base_url.h"
#include "worker_fixture.h"

namespace veltvpn::testing {
namespace {

class WorkerConnectFailTest : public WorkerFixture {
 protected:
  WorkerConnectFailTest() {
    HttpsBaseUrl url;
    EXPECT_TRUE(ParseHttpsBaseUrl(DefaultCpBaseUrl(), url));
    resolver_.SetAnswer(url.host, {u"203.0.113.10"});
  }
};

TEST_F(WorkerConnectFailTest, ConnectWithoutSessionBacksOffAsDisconnected) {
  RequestConnect();
  std::vector<TunnelState> statesDuringBackoff;
  RunWorkerUntil([&statesDuringBackoff](std::uint32_t ms) {
    if (ms == 250) {
      return false;
    }
    // Sampled inside the wait, because after the run only the final state would be left to check.
    statesDuringBackoff.push_back(gTunnelState.load());
    return statesDuringBackoff.size() == 8;
  });

  EXPECT_EQ(Backoffs(),
            (std::vector<std::uint32_t>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
  EXPECT_EQ(statesDuringBackoff, std::vector<TunnelState>(8, TunnelState::Disconnected));
  EXPECT_EQ(log_.CountStartingWith("Bootstrap not ready (likely AUTH_REQUIRED); staying "
                                   "DISCONNECTED/CONNECTING and retrying."),
            8u);
  EXPECT_EQ(clock_.EventWaits().front(), 1000u) << "a connect request is never an idle pass";
  const std::lock_guard<std::mutex> lock(gTunnelStateMutex);
  EXPECT_EQ(gLastError, u"AUTH_REQUIRED");
}

TEST_F(WorkerConnectFailTest, DisconnectDuringBackoffReturnsToIdle) {
  RequestConnect();
  int idlePolls = 0;
  RunWorkerUntil([&idlePolls](std::uint32_t ms) {
    // 2000 ms is the second back-off, so the request lands after exactly two failed attempts.
    if (ms == 2000) {
      RequestDisconnect();
    }
    return ms == 250 && ++idlePolls == 2;
  });
  EXPECT_EQ(Backoffs(), (std::vector<std::uint32_t>{1000, 2000}));
  EXPECT_EQ(gTunnelState.load(), TunnelState::Disconnected);
  EXPECT_EQ(log_.CountStartingWith("Bootstrap not ready"), 2u);
}

}  // namespace
}  // namespace veltvpn::testing
