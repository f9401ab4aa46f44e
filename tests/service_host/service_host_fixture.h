#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/breadcrumbs.h"
#include "base/stop_event.h"
#include "base/tunnel_state.h"
#include "platform/clock.h"
#include "platform/filter.h"
#include "platform/fsacl.h"
#include "platform/process.h"
#include "platform/resolve.h"
#include "platform/route.h"
#include "platform/scm.h"
#include "platform/service_host.h"
#include "service/service_host.h"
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

namespace veltvpn::testing {

inline const std::u16string kTunnelService = u"WireGuardTunnel$veltvpn";

// Polls a condition in real time for at most ten seconds; true once it holds.
inline bool Eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 10000; ++i) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

// Thread bodies for tests that look at the host alone.
inline std::atomic<int> gIpcStarts{0};
inline std::uint32_t WorkerUntilStop() {
  while (!gStopEvent.WaitMs(250)) {
  }
  return 0;
}
inline std::uint32_t WorkerThatEndsAtOnce() { return 0; }
inline void IpcUntilStop() {
  ++gIpcStarts;
  while (!gStopEvent.WaitMs(1000)) {
  }
}

// The service host on the sim facilities: the sim service manager plays both
// the one that starts us and the one that holds the tunnel service.
class ServiceHostFixture : protected SimMachine, public ::testing::Test {
 protected:
  ServiceHostFixture() {
    gTunnelDesired = TunnelDesired::Disconnected;
    gTunnelState = TunnelState::Disconnected;
    gIpcStarts = 0;
    diag_.AddTrustedDirectory(root_.paths().stageDir);
    // The shutdown's 5000 ms joins must see a thread that is just finishing.
    clock_.SetRealWaitSliceMs(2000);
  }

  ~ServiceHostFixture() override {
    gStopEvent.Set();
    if (main_.joinable()) {
      main_.join();
    }
    clock_.SetWaitObserver({});
  }

  // The process entry on a thread of its own, as the platform's main thread.
  void StartProcess(std::vector<std::u16string> argv) {
    main_ = std::thread([this, argv = std::move(argv)] { exitCode_ = wmain(argv); });
  }
  int JoinProcess() {
    main_.join();
    return exitCode_;
  }

  std::vector<std::u16string> Breadcrumbs() const {
    std::vector<std::u16string> names;
    const std::u16string& dir = root_.paths().stageDir;
    for (const std::u16string& path : diag_.WrittenOrder()) {
      if (path.rfind(dir, 0) == 0) {
        names.push_back(path.substr(dir.size()));
      }
    }
    return names;
  }
  std::string Breadcrumb(const std::u16string& name) const {
    return diag_.Content(root_.paths().stageDir + name);
  }

  TempServiceRoot root_;
  LogCapture log_;
  sim::SimClock clock_;

 private:
  platform::ScopedPortOverride<platform::ClockPort> clockOverride_{clock_};
  std::thread main_;
  int exitCode_ = -1;
};

}  // namespace veltvpn::testing
