#pragma once

#include <cstdint>
#include <string>

#include "platform/service_setup.h"

namespace veltvpn {

// How the service registers itself: auto start as LocalSystem, restarted 5 s
// after each of its first two failures of a day, then left stopped.
platform::ServiceInstallSettings OwnServiceSettings(const std::u16string& executablePath);

// `veltvpn.exe install`: registers this executable as the service (or updates
// the registration). 0 when done, else the Win32 error; message says what happened.
std::uint32_t InstallOwnService(std::u16string& message);

// `veltvpn.exe uninstall`: stops the service (waiting a bounded time) and
// deletes it. A service that is not there counts as removed.
std::uint32_t UninstallOwnService(std::u16string& message);

}  // namespace veltvpn
