#pragma once

#include "platform/filter.h"
#include "platform/fsacl.h"
#include "platform/port.h"
#include "platform/process.h"
#include "platform/resolve.h"
#include "platform/route.h"
#include "platform/scm.h"
#include "platform/service_host.h"
#include "sim/sim_access_control.h"
#include "sim/sim_filter_engine.h"
#include "sim/sim_process.h"
#include "sim/sim_resolver.h"
#include "sim/sim_routing.h"
#include "sim/sim_service_host.h"
#include "sim/sim_service_manager.h"
#include "sim/sim_wg_device.h"

namespace veltvpn::testing {

// The simulated machine a whole service runs on: filter engine, routing table,
// resolver, service manager, programs, own service life cycle, diagnostic files,
// access lists and the WireGuard interface's own answers, each in place of the platform's for this
// object's life. A fixture derives from it first, so its threads end before the facilities go.
class SimMachine {
 protected:
  SimMachine() = default;
  ~SimMachine() = default;
  SimMachine(const SimMachine&) = delete;
  SimMachine& operator=(const SimMachine&) = delete;

  sim::SimFilterEngine engine_;
  sim::SimRouting routing_;
  sim::SimResolver resolver_;
  sim::SimServiceManager scm_;
  sim::SimProcess process_;
  sim::SimServiceHost host_;
  sim::SimDiagnosticFiles diag_;
  sim::SimAccessControl acl_;
  sim::SimWgDevice wgDevice_;

 private:
  platform::ScopedPortOverride<platform::FilterEnginePort> engineOverride_{engine_};
  platform::ScopedPortOverride<platform::RoutingPort> routingOverride_{routing_};
  platform::ScopedPortOverride<platform::ResolverPort> resolverOverride_{resolver_};
  platform::ScopedPortOverride<platform::ServiceManagerPort> scmOverride_{scm_};
  platform::ScopedPortOverride<platform::ProcessPort> processOverride_{process_};
  platform::ScopedPortOverride<platform::ServiceHostPort> hostOverride_{host_};
  platform::ScopedPortOverride<platform::DiagnosticFilePort> diagOverride_{diag_};
  platform::ScopedPortOverride<platform::AccessControlPort> aclOverride_{acl_};
  platform::ScopedPortOverride<platform::WgDevicePort> wgDeviceOverride_{wgDevice_};
};

}  // namespace veltvpn::testing
