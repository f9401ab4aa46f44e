// The filter port's contract on the nftables backend, inside a network
// namespace of the test's own so the host's rule set is never touched.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>

#include "platform/linux/filter_nftables_run.h"
#include "support/filter_contract.h"
#include "support/run_tool.h"

namespace veltvpn::testing {
namespace {

constexpr const char* kIp = "/usr/sbin/ip";

// The nftables engine in a fresh namespace this thread (and the nft children it
// starts) stays in for the life of the object.
class NftFilterBackend {
 public:
  NftFilterBackend() : name_("vv21f" + std::to_string(::getpid())) {
    if (::geteuid() != 0) {
      unavailable_ = "needs root to make a network namespace";
      return;
    }
    if (::access(platform::kNftPath, X_OK) != 0 || ::access(kIp, X_OK) != 0) {
      unavailable_ = "nft or ip is missing";
      return;
    }
    (void)RunToolQuiet({kIp, "netns", "del", name_});
    if (RunToolQuiet({kIp, "netns", "add", name_}) != 0) {
      unavailable_ = "cannot create a network namespace here";
      return;
    }
    made_ = true;
    home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int ns = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = home_ >= 0 && ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0;
    if (ns >= 0) {
      ::close(ns);
    }
    if (!entered) {
      unavailable_ = "cannot enter the test's network namespace";
    }
  }
  ~NftFilterBackend() {
    if (home_ >= 0) {
      (void)::setns(home_, CLONE_NEWNET);
      ::close(home_);
    }
    if (made_) {
      (void)RunToolQuiet({kIp, "netns", "del", name_});
    }
  }
  NftFilterBackend(const NftFilterBackend&) = delete;
  NftFilterBackend& operator=(const NftFilterBackend&) = delete;

  const std::string& Unavailable() const { return unavailable_; }
  platform::FilterEnginePort& Engine() { return platform::NativeFilterEngine(); }

 private:
  std::string name_;
  std::string unavailable_;
  bool made_ = false;
  int home_ = -1;
};

INSTANTIATE_TYPED_TEST_SUITE_P(FilterContractOnNftables, FilterContract, NftFilterBackend);

}  // namespace
}  // namespace veltvpn::testing
