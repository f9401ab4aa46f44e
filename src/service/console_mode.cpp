#include "base/log.h"
#include "base/stop_event.h"
#include "service/service_host.h"

namespace veltvpn {

std::uint32_t RunConsoleMode() {
  Log(u"Console mode: starting (not under SCM). Press Ctrl+C to stop.");
  CreateStopEvent();
  std::uint32_t error = 0;
  (void)platform::ServiceHost().SetConsoleControlHandler(&ConsoleCtrlHandler, error);
  if (!gWorkerThread.Start(ActiveServiceThreadBodies().worker, error)) {
    return error;
  }
  // Without a time limit: Ctrl+C sets the stop event and the worker returns.
  (void)platform::WaitEitherReal(gWorkerThread.Ended(), gWorkerThread.Ended());
  gWorkerThread.Close();
  CloseStopEvent();
  Log(u"Console mode: exited.");
  return 0;
}

bool ConsoleCtrlHandler(std::uint32_t ctrlType) {
  if (ctrlType != platform::kCtrlCEvent && ctrlType != platform::kCtrlBreakEvent &&
      ctrlType != platform::kCtrlCloseEvent) {
    return false;
  }
  Log(u"Console Ctrl event: stopping.");
  if (StopEventExists()) {
    gStopEvent.Set();
  }
  return true;
}

}  // namespace veltvpn
