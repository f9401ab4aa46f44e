/*
 * Stands in for the access-control port in memory: each restriction request appends its path and
 * outcome to one mutex-guarded list, and the getters return copies of it. FailAll changes the
 * outcome of later requests only. Clear empties the list but leaves that setting alone.
 */
#include "sim/sim_access_control.h"

namespace veltvpn::sim {

bool SimAccessControl::RestrictToAdministrators(const std::u16string& path) {
  const std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(Call{path, !failAll_});
  return !failAll_;
}

void SimAccessControl::FailAll(bool fail) {
  const std::lock_guard<std::mutex> lock(mutex_);
  failAll_ = fail;
}

std::vector<SimAccessControl::Call> SimAccessControl::Calls() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<std::u16string> SimAccessControl::RestrictedPaths() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::u16string> paths;
  paths.reserve(calls_.size());
  for (const Call& call : calls_) {
    paths.push_back(call.path);
  }
  return paths;
}

void SimAccessControl::Clear() {
  const std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

}  // namespace veltvpn::sim
