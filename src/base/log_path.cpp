#include <string>

#include "base/log.h"
#include "config/build_constants.h"
#include "platform/env.h"
#include "platform/log_file.h"

namespace veltvpn {

std::u16string GetServiceLogPath() {
  std::u16string root;
  const platform::EnvLookup found =
      platform::Environment().GetVariable(config::kLogRootEnvVar, root);
  if (found != platform::EnvLookup::kValue || root.empty()) {
    return u"vpnservice.log";
  }
  std::u16string dir = root;
  dir += config::kPathSeparator;
  dir += u"orchid5-vpn";
  // Usually there already; a failure shows up as a failed append instead.
  (void)platform::LogFile().CreateDirectory(dir);
  // A folder somebody else made (ProgramData lets users create folders) could
  // steer the privileged writes: its lines are dropped instead.
  if (!platform::LogFile().IsTrustedDirectory(dir)) {
    return u"";
  }
  return dir + config::kPathSeparator + u"vpnservice.log";
}

}  // namespace veltvpn
