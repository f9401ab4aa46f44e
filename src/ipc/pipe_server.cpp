#include "ipc/pipe_server.h"

#include "service/stop_event.h"

namespace veltvpn {

void PipeServerThread() {
  // Interim body so the host links: holds the thread until stop.
  while (!gStopEvent.WaitMs(1000)) {
  }
}

}  // namespace veltvpn
