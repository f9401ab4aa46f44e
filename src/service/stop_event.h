#pragma once

#include "platform/event.h"

namespace veltvpn {

// Set once when the process must stop; the worker and the pipe server watch it.
extern platform::ManualResetEvent gStopEvent;

}  // namespace veltvpn
