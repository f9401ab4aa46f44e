#pragma once

#include <mutex>
#include <set>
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
  // Makes the directory for real (tests run on a temp tree), recorded as a
  // restriction; while every call fails, makes nothing (access denied).
  std::uint32_t CreateRestrictedDirectory(const std::u16string& path) override;
  // Whether a restriction of the path succeeded and nothing opened it since.
  bool IsRestrictedToAdministrators(const std::u16string& path) override;
  // The object lost its restriction (someone else took it over).
  void Unrestrict(const std::u16string& path);

  // From now on every call fails (and records the owner as not set).
  void FailAll(bool fail);

  std::vector<Call> Calls() const;
  std::vector<std::u16string> RestrictedPaths() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  bool failAll_ = false;
  std::vector<Call> calls_;
  std::set<std::u16string> restricted_;
};

}  // namespace veltvpn::sim
