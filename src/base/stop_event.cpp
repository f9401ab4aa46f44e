#include "base/stop_event.h"

#include <atomic>

namespace veltvpn {

platform::ManualResetEvent gStopEvent;

namespace {

std::atomic<bool> gStopEventExists{false};

}  // namespace

void CreateStopEvent() {
  gStopEvent.Reset();
  gStopEventExists = true;
}

void CloseStopEvent() { gStopEventExists = false; }

bool StopEventExists() { return gStopEventExists.load(); }

}  // namespace veltvpn
