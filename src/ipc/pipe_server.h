#pragma once

namespace veltvpn {

// Serves the local control API until gStopEvent (service/stop_event.h) is set.
void PipeServerThread();

}  // namespace veltvpn
