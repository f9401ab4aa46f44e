/*
 * Keeps two records under one mutex: calls_, the history of attempts with their outcome, and
 * restricted_, the set of paths that are restricted now. A successful restriction enters both, a
 * simulated failure only the history. Unrestrict changes only the set and Clear only the history,
 * so the two can differ.
 */
#include "sim/sim_access_control.h"

#include <filesystem>
#include <system_error>

#include "platform/fs.h"

namespace veltvpn::sim {

bool SimAccessControl::RestrictToAdministrators(const std::u16string& path) {
  const std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(Call{path, !failAll_});
  if (!failAll_) {
    restricted_.insert(path);
  }
  return !failAll_;
}

std::uint32_t SimAccessControl::CreateRestrictedDirectory(const std::u16string& path) {
  std::error_code ec;
  const std::filesystem::path dir(path);
  // symlink_status does not follow links, so even a dangling link counts as existing. This outcome
  // is not recorded in calls_.
  if (std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) {
    return platform::kErrorAlreadyExists;
  }
  {
    // The platform applies the access list in the creating call, or creates nothing.
    const std::lock_guard<std::mutex> lock(mutex_);
    if (failAll_) {
      calls_.push_back(Call{path, false});
      return platform::kErrorAccessDenied;
    }
  }
  // create_directory also returns false, with no error set, when the directory already exists, for
  // instance because it appeared after the check above.
  if (!std::filesystem::create_directory(dir, ec)) {
    return ec ? platform::kErrorPathNotFound : platform::kErrorAlreadyExists;
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(Call{path, true});
  restricted_.insert(path);
  return platform::kErrorSuccess;
}

bool SimAccessControl::IsRestrictedToAdministrators(const std::u16string& path) {
  const std::lock_guard<std::mutex> lock(mutex_);
  return restricted_.count(path) != 0;
}

void SimAccessControl::Unrestrict(const std::u16string& path) {
  const std::lock_guard<std::mutex> lock(mutex_);
  restricted_.erase(path);
}

void SimAccessControl::FailAll(bool fail) {
  const std::lock_guard<std::mutex> lock(mutex_);
  failAll_ = fail;
}

std::vector<SimAccessControl::Call> SimAccessControl::Calls() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

// Built from calls_, so it lists attempts in call order, including failed and repeated ones, and
// is empty after Clear.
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
