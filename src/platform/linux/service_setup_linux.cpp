#include "platform/service_setup.h"

namespace veltvpn::platform {
namespace {

// The Debian package installs and removes the systemd unit instead.
class LinuxServiceSetup final : public ServiceSetupPort {
 public:
  bool CreateOrUpdate(const ServiceInstallSettings& /*settings*/, std::uint32_t& error,
                      std::u16string& step) override {
    error = kErrorNotSupported;
    step = u"service registration (the package's systemd unit does it here)";
    return false;
  }
  bool Delete(const std::u16string& /*name*/, std::uint32_t& error) override {
    error = kErrorNotSupported;
    return false;
  }
};

}  // namespace

ServiceSetupPort& NativeServiceSetup() {
  static LinuxServiceSetup setup;
  return setup;
}

}  // namespace veltvpn::platform
