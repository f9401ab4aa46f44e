// The filter port's contract on the simulated engine.
#include "sim/sim_filter_engine.h"
#include "support/filter_contract.h"

namespace veltvpn::testing {
namespace {

class SimFilterBackend {
 public:
  std::string Unavailable() const { return {}; }
  platform::FilterEnginePort& Engine() { return engine_; }

 private:
  sim::SimFilterEngine engine_;
};

INSTANTIATE_TYPED_TEST_SUITE_P(FilterContractOnSim, FilterContract, SimFilterBackend);

}  // namespace
}  // namespace veltvpn::testing
