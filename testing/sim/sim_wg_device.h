#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/wg_device.h"

namespace veltvpn::sim {

// A WireGuard interface that answers the configuration protocol only once a
// test gives it a status; until then every query falls back to the tool.
class SimWgDevice final : public platform::WgDevicePort {
 public:
  void SetStatus(std::optional<platform::WgDeviceStatus> status);
  int QueryCount() const;

  bool Query(const std::u16string& interfaceName, platform::WgDeviceStatus& status) override;

 private:
  mutable std::mutex mutex_;
  std::optional<platform::WgDeviceStatus> status_;
  int queries_ = 0;
};

}  // namespace veltvpn::sim
