#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/port.h"

namespace veltvpn::platform {

inline constexpr std::uint32_t kErrorNotSupported = 50;
inline constexpr std::uint32_t kErrorServiceExists = 1073;
inline constexpr std::uint32_t kErrorServiceMarkedForDelete = 1072;
inline constexpr std::uint32_t kErrorServiceRequestTimeout = 1053;
inline constexpr std::uint32_t kErrorFileNotFoundForInstall = 2;

// SERVICE_SID_TYPE_*: the service's own SID in its token (unrestricted), and
// that token made write-restricted as well (restricted).
enum class ServiceSidType { kNone, kUnrestricted, kRestricted };

// How the service is registered: an auto-start service of its own process run
// as LocalSystem, restarted after a failure, holding only the privileges listed.
struct ServiceInstallSettings {
  std::u16string name;
  std::u16string displayName;
  std::u16string description;
  std::u16string executablePath;  // quoted by the backend
  std::uint32_t restartDelayMs = 0;
  std::uint32_t restartCount = 0;  // restarts after failures, then it stays stopped
  std::uint32_t failureResetSeconds = 0;
  ServiceSidType sidType = ServiceSidType::kNone;
  std::vector<std::u16string> requiredPrivileges;  // "SeChangeNotifyPrivilege", ...
};

// Registration with the service manager (CreateServiceW, ChangeServiceConfig2W,
// DeleteService). Errors are Win32 codes; the Linux backend has no service
// manager of this kind (its package installs a systemd unit) and reports
// kErrorNotSupported.
class ServiceSetupPort {
 public:
  virtual ~ServiceSetupPort() = default;
  // Creates the service, or brings an existing one's configuration in line with it;
  // then its description, failure actions, SID type and privileges. On failure
  // step names the call that failed; on success it lists the settings a service
  // manager without them (Wine) left at their defaults, normally none.
  virtual bool CreateOrUpdate(const ServiceInstallSettings& settings, std::uint32_t& error,
                              std::u16string& step) = 0;
  // Marks the service for deletion; kErrorServiceDoesNotExist when there is none.
  virtual bool Delete(const std::u16string& name, std::uint32_t& error) = 0;
};

ServiceSetupPort& NativeServiceSetup();
inline ServiceSetupPort& ServiceSetup() {
  return ResolvePort<ServiceSetupPort>(&NativeServiceSetup);
}

}  // namespace veltvpn::platform
