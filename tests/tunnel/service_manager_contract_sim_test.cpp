// The service-manager port's contract on the simulated manager.
#include "sim/sim_service_manager.h"
#include "support/service_manager_contract.h"

namespace veltvpn::testing {
namespace {

// Gives the shared contract tests one set of calls to reach a simulated manager, which each
// backend object holds as its own member.
class SimServiceManagerBackend {
 public:
  std::string Unavailable() const { return {}; }
  platform::ServiceManagerPort& Manager() { return manager_; }
  std::u16string InstallStopped() {
    // The caller needs the returned name to remove the service through Uninstall.
    std::u16string name = u"WireGuardTunnel$vv21contract";
    manager_.Install(name, sim::SimServiceManager::ServiceSetup{platform::kServiceStopped});
    return name;
  }
  void Uninstall(const std::u16string& name) { manager_.Remove(name); }

 private:
  sim::SimServiceManager manager_;
};

// The contract tests are written once against a type parameter; this generates them for the
// simulated backend.
INSTANTIATE_TYPED_TEST_SUITE_P(ServiceManagerContractOnSim, ServiceManagerContract,
                               SimServiceManagerBackend);

}  // namespace
}  // namespace veltvpn::testing
