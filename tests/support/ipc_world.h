#pragma once

#include <cstdint>
#include <string>
#include <thread>

#include "platform/port.h"
#include "sim/sim_filter_engine.h"
#include "sim/sim_process.h"
#include "sim/sim_routing.h"
#include "sim/sim_service_manager.h"
#include "sim/sim_wg_device.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace veltvpn::testing {

// The simulated filter engine, service manager, programs and routing table,
// so that no method reaches the host's firewall, services or routes; the
// tunnel removal is scripted to succeed.
class IpcSimPorts {
 public:
  IpcSimPorts();

  sim::SimFilterEngine filters;
  sim::SimServiceManager scm;
  sim::SimProcess process;
  sim::SimRouting routing;
  sim::SimWgDevice wgDevice;

 private:
  platform::ScopedPortOverride<platform::FilterEnginePort> filtersOverride_{filters};
  platform::ScopedPortOverride<platform::ServiceManagerPort> scmOverride_{scm};
  platform::ScopedPortOverride<platform::ProcessPort> processOverride_{process};
  platform::ScopedPortOverride<platform::RoutingPort> routingOverride_{routing};
  platform::ScopedPortOverride<platform::WgDevicePort> wgDeviceOverride_{wgDevice};
};

// The tunnel state, token, status text and catalog at their start-up values.
void ResetIpcSharedState();

// What every control-API test stands on: a temp service root, the log in a
// temp folder, the simulated ports, and the shared state reset before and after.
class IpcWorld : public IpcSimPorts {
 public:
  IpcWorld();
  ~IpcWorld();
  IpcWorld(const IpcWorld&) = delete;
  IpcWorld& operator=(const IpcWorld&) = delete;

  LogCapture log;
  TempServiceRoot root;
};

// The pipe server on a thread of its own for the life of the object; the
// destructor stops it and waits for its client threads.
class PipeServerRunner {
 public:
  explicit PipeServerRunner(std::u16string name);
  ~PipeServerRunner();
  PipeServerRunner(const PipeServerRunner&) = delete;
  PipeServerRunner& operator=(const PipeServerRunner&) = delete;

  // Stops now; true when the server thread and every client thread ended.
  bool Stop();
  // Waits until a client can connect: the thread claims the name some time
  // after the constructor returns, later still on a loaded machine.
  bool WaitServing() const;

 private:
  std::u16string name_;
  std::thread thread_;
  bool stopped_ = false;
};

// The wg command line whose output "GetState" and "GET /ui/status" sum up.
std::u16string WgTransferCommand();
// The tunnel removal that "Disconnect" and a change of location run.
std::u16string WgUninstallCommand();

}  // namespace veltvpn::testing
