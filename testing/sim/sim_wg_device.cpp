#include "sim/sim_wg_device.h"

#include <utility>

namespace veltvpn::sim {

void SimWgDevice::SetStatus(std::optional<platform::WgDeviceStatus> status) {
  const std::lock_guard<std::mutex> lock(mutex_);
  status_ = std::move(status);
}

int SimWgDevice::QueryCount() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return queries_;
}

bool SimWgDevice::Query(const std::u16string& /*interfaceName*/, platform::WgDeviceStatus& status) {
  const std::lock_guard<std::mutex> lock(mutex_);
  ++queries_;
  status = status_.value_or(platform::WgDeviceStatus{});
  return status_.has_value();
}

}  // namespace veltvpn::sim
