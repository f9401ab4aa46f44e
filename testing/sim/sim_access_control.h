#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/fsacl.h"

namespace veltvpn::sim {

// Records every restriction instead of changing the file system, so that tests
// can see which objects the core locked down and in what order.
class SimAccessControl final : public platform::AccessControlPort {
 public:
  struct Call {
    std::u16string path;
    bool ownerSet = false;
  };

  bool RestrictToAdministrators(const std::u16string& path) override;

  // From now on every call fails (and records the owner as not set).
  void FailAll(bool fail);

  std::vector<Call> Calls() const;
  std::vector<std::u16string> RestrictedPaths() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  bool failAll_ = false;
  std::vector<Call> calls_;
};

}  // namespace veltvpn::sim
