#include <cstdio>
#include <string>
#include <vector>

#include "base/breadcrumbs.h"
#include "base/cp_base_url_text.h"
#include "base/text.h"
#include "service/service_host.h"
#include "service/service_install.h"

namespace veltvpn {
namespace {

// `install` and `uninstall` for those who register the service by hand; the
// installer runs the same commands.
int RunSetupCommand(const std::u16string& command) {
  std::u16string message;
  const std::uint32_t rc =
      command == u"install" ? InstallOwnService(message) : UninstallOwnService(message);
  (void)std::fputs((WideToUtf8(message) + "\n").c_str(), rc == 0 ? stdout : stderr);
  return static_cast<int>(rc);
}

}  // namespace

int wmain(const std::vector<std::u16string>& argv) {
  if (argv.size() == 2 && (argv[1] == u"install" || argv[1] == u"uninstall")) {
    return RunSetupCommand(argv[1]);
  }
  WriteStageBreadcrumb(u"01-wmain-enter.txt", u"entered wmain\r\n");
  if (argv.size() >= 2 && argv[1] == u"--console") {
    WriteStageBreadcrumb(u"02-wmain-console.txt", u"--console path\r\n");
    return static_cast<int>(RunConsoleMode());
  }
  WriteStageBreadcrumb(u"03-before-runasservice.txt", u"before RunAsService\r\n");
  const std::uint32_t rc = RunAsService();
  WriteStageBreadcrumb(u"04-after-runasservice.txt",
                       u"RunAsService rc=" + DecimalText(rc) + u"\r\n");
  if (rc == platform::kErrorFailedServiceControllerConnect) {
    WriteStageBreadcrumb(u"05-fallback-console.txt", u"fallback to console\r\n");
    return static_cast<int>(RunConsoleMode());
  }
  return static_cast<int>(rc);
}

std::uint32_t RunAsService() {
  WriteStageBreadcrumb(u"10-runasservice-enter.txt", u"entered RunAsService\r\n");
  WriteStageBreadcrumb(u"11-before-dispatch.txt", u"before StartServiceCtrlDispatcherW\r\n");
  // Blocks for the life of the service: the dispatcher runs ServiceMain on another thread and
  // returns after the service has stopped.
  const std::uint32_t rc = platform::ServiceHost().RunServiceDispatcher(kServiceName, &ServiceMain);
  if (rc == platform::kNoError) {
    WriteStageBreadcrumb(u"13-dispatch-returned.txt", u"dispatcher returned\r\n");
    return 0;
  }
  WriteStageBreadcrumb(u"12-dispatch-failed.txt",
                       u"StartServiceCtrlDispatcherW failed, GLE=" + DecimalText(rc) + u"\r\n");
  return rc;
}

}  // namespace veltvpn
