/*
 * Defines the process-wide stop event that other translation units share.
 */
#include "service/stop_event.h"

namespace veltvpn {

platform::ManualResetEvent gStopEvent;

}  // namespace veltvpn
