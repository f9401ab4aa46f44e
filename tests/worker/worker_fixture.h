#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/stop_event.h"
#include "base/tunnel_state.h"
#include "config/limits.h"
#include "netenforce/split_tunnel_state.h"
#include "platform/clock.h"
#include "platform/filter.h"
#include "platform/fsacl.h"
#include "platform/process.h"
#include "platform/resolve.h"
#include "platform/route.h"
#include "platform/scm.h"
#include "platform/service_host.h"
#include "sim/sim_access_control.h"
#include "sim/sim_clock.h"
#include "sim/sim_filter_engine.h"
#include "sim/sim_process.h"
#include "sim/sim_resolver.h"
#include "sim/sim_routing.h"
#include "sim/sim_service_host.h"
#include "sim/sim_service_manager.h"
#include "support/log_capture.h"
#include "support/sim_machine.h"
#include "support/temp_dir.h"
#include "tunnel/connect_block.h"
#include "tunnel/wg_tools.h"
#include "tunnel/worker_loop.h"

namespace veltvpn::testing {

inline const std::u16string kTunnelService = u"WireGuardTunnel$veltvpn";

// The tool's command line, built by appending (GCC 12 warns wrongly about a
// literal joined to a temporary at -O3).
inline std::u16string UninstallCommandLine() {
  std::u16string line = u"\"";
  line += WireguardExePath();
  line += u"\" /uninstalltunnelservice ";
  line += TunnelName();
  return line;
}

// Written out by hand, not by the code under test, so the tests pin the
// command lines the worker runs.
inline std::u16string InstallCommandLine(const std::u16string& configPath) {
  std::u16string line = u"\"";
  line += WireguardExePath();
  line += u"\" /installtunnelservice \"";
  line += configPath;
  line += u"\"";
  return line;
}

inline std::u16string HandshakeCommandLine() {
  std::u16string line = u"\"";
  line += WgExePath();
  line += u"\" show \"";
  line += TunnelName();
  line += u"\" latest-handshakes";
  return line;
}

inline std::u16string DumpCommandLine() {
  std::u16string line = u"\"";
  line += WgExePath();
  line += u"\" show \"";
  line += TunnelName();
  line += u"\" dump";
  return line;
}

// The worker's idle wait, between two sweeps.
inline bool IsIdlePoll(std::uint32_t ms) { return ms == config::kIdleWaitMs; }
// Its polls: every 250 ms while a connection is wanted, the idle wait without one.
inline bool IsPoll(std::uint32_t ms) { return ms == 250 || IsIdlePoll(ms); }

// The back-off waits: every event wait that is not a poll.
inline std::vector<std::uint32_t> BackoffWaits(const sim::SimClock& clock) {
  std::vector<std::uint32_t> out;
  for (const std::uint32_t ms : clock.EventWaits()) {
    if (!IsPoll(ms)) {
      out.push_back(ms);
    }
  }
  return out;
}

// The description the service gives its protected split-tunnel list.
inline constexpr char16_t kSplitListDescription[] = u"VELTVPN runtime";

// Puts the process-wide state of the tunnel and the worker back to process start.
inline void ResetSharedTunnelState() {
  gTunnelDesired = TunnelDesired::Disconnected;
  gTunnelState = TunnelState::Disconnected;
  gConnectionEpoch = 0;
  ForgetBlockInPlace();
  gTunnelRequestEvent.Reset();
  {
    const std::lock_guard<std::mutex> lock(gTunnelStateMutex);
    gLastError.clear();
  }
  gSplitRoutesInstalled = false;
  gLastSplitRefreshTick = 0;
  gSplitRefreshIteration = 0;
  const std::lock_guard<std::mutex> lock(gSplitTunnelMutex);
  gSplitBypassEffective.clear();
  gSplitBypassApplied.clear();
  gDefaultGatewayV4.clear();
  gDefaultGatewayIfIndex = 0;
}

// What the control API writes, in its order: desired state, epoch, current state.
inline void RequestConnect() {
  gTunnelDesired = TunnelDesired::Connected;
  gConnectionEpoch.fetch_add(1);
  gTunnelState = TunnelState::Connecting;
}

inline void RequestDisconnect() {
  gTunnelDesired = TunnelDesired::Disconnected;
  gConnectionEpoch.fetch_add(1);
  gTunnelState = TunnelState::Disconnected;
}

// The worker on the sim facilities and a virtual clock, with the service root
// and the log in temp folders. A test acts at exact points of the worker's loop
// through the clock's wait observer, on the worker's own thread.
class WorkerFixture : protected SimMachine, public ::testing::Test {
 protected:
  WorkerFixture() {
    ResetSharedTunnelState();
    CreateStopEvent();
    diag_.AddTrustedDirectory(root_.paths().stageDir);
  }

  ~WorkerFixture() override {
    gStopEvent.Set();
    JoinWorker();
    clock_.SetWaitObserver({});
    CloseStopEvent();
  }

  void StartWorker() {
    worker_ = std::thread([this] { workerResult_ = WorkerLoop(nullptr); });
  }

  void JoinWorker() {
    if (worker_.joinable()) {
      worker_.join();
    }
  }

  // Runs the worker until stopAt says so at one of its waits, then stops it.
  void RunWorkerUntil(std::function<bool(std::uint32_t waitMs)> stopAt) {
    clock_.SetWaitObserver([stopAt = std::move(stopAt)](std::uint32_t ms) {
      if (stopAt(ms)) {
        gStopEvent.Set();
      }
    });
    StartWorker();
    JoinWorker();
  }

  std::vector<std::uint32_t> Backoffs() const { return BackoffWaits(clock_); }

  std::u16string UninstallCommand() const { return UninstallCommandLine(); }

  TempServiceRoot root_;
  LogCapture log_;
  sim::SimClock clock_;
  std::uint32_t workerResult_ = 99;

 private:
  platform::ScopedPortOverride<platform::ClockPort> clockOverride_{clock_};
  std::thread worker_;
};

}  // namespace veltvpn::testing
