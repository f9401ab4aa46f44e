#pragma once

#include "platform/event.h"

namespace veltvpn {

// Set once when the process must stop; the worker and the pipe server watch it.
extern platform::ManualResetEvent gStopEvent;

// The event's life as a handle: created non-signalled at start, closed at the
// end of shutdown. Threads still running after the close keep seeing it set.
void CreateStopEvent();
void CloseStopEvent();
bool StopEventExists();

}  // namespace veltvpn
