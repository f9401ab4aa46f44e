#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netenforce/split_tunnel_state.h"
#include "platform/clock.h"
#include "platform/filter.h"
#include "platform/fsacl.h"
#include "platform/process.h"
#include "platform/resolve.h"
#include "platform/route.h"
#include "platform/scm.h"
#include "platform/service_host.h"
#include "service/stop_event.h"
#include "sim/sim_access_control.h"
#include "sim/sim_clock.h"
#include "sim/sim_filter_engine.h"
#include "sim/sim_process.h"
#include "sim/sim_resolver.h"
#include "sim/sim_routing.h"
#include "sim/sim_service_host.h"
#include "sim/sim_service_manager.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tunnel/tunnel_state.h"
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

// The description the service gives its protected split-tunnel list.
inline constexpr char16_t kSplitListDescription[] = u"VELTVPN runtime";

// Puts the process-wide state of the tunnel and the worker back to process start.
inline void ResetSharedTunnelState() {
  gTunnelDesired = TunnelDesired::Disconnected;
  gTunnelState = TunnelState::Disconnected;
  gConnectionEpoch = 0;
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
class WorkerFixture : public ::testing::Test {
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

  // The back-off waits: every event wait that is not a 250 ms poll.
  std::vector<std::uint32_t> Backoffs() const {
    std::vector<std::uint32_t> out;
    for (const std::uint32_t ms : clock_.EventWaits()) {
      if (ms != 250) {
        out.push_back(ms);
      }
    }
    return out;
  }

  std::u16string UninstallCommand() const { return UninstallCommandLine(); }

  TempServiceRoot root_;
  LogCapture log_;
  sim::SimClock clock_;
  sim::SimFilterEngine engine_;
  sim::SimRouting routing_;
  sim::SimResolver resolver_;
  sim::SimServiceManager scm_;
  sim::SimProcess process_;
  sim::SimServiceHost host_;
  sim::SimDiagnosticFiles diag_;
  sim::SimAccessControl acl_;
  std::uint32_t workerResult_ = 99;

 private:
  platform::ScopedPortOverride<platform::ClockPort> clockOverride_{clock_};
  platform::ScopedPortOverride<platform::FilterEnginePort> engineOverride_{engine_};
  platform::ScopedPortOverride<platform::RoutingPort> routingOverride_{routing_};
  platform::ScopedPortOverride<platform::ResolverPort> resolverOverride_{resolver_};
  platform::ScopedPortOverride<platform::ServiceManagerPort> scmOverride_{scm_};
  platform::ScopedPortOverride<platform::ProcessPort> processOverride_{process_};
  platform::ScopedPortOverride<platform::ServiceHostPort> hostOverride_{host_};
  platform::ScopedPortOverride<platform::DiagnosticFilePort> diagOverride_{diag_};
  platform::ScopedPortOverride<platform::AccessControlPort> aclOverride_{acl_};
  std::thread worker_;
};

}  // namespace veltvpn::testing
