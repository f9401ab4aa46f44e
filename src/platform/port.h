#pragma once

#include <atomic>

namespace veltvpn::platform {

// Each port is an interface whose shipping implementation is the backend of this
// build (win32 or linux). Tests put another implementation (the sim backend, a
// fake) in its place for a scope; the core never knows which one it talks to.
template <class Port>
class PortOverride {
 public:
  static Port* Get() { return slot_.load(std::memory_order_acquire); }
  static Port* Exchange(Port* p) { return slot_.exchange(p, std::memory_order_acq_rel); }

 private:
  static inline std::atomic<Port*> slot_{nullptr};
};

template <class Port>
Port& ResolvePort(Port& (*native)()) {
  Port* p = PortOverride<Port>::Get();
  return p != nullptr ? *p : native();
}

template <class Port>
class ScopedPortOverride {
 public:
  explicit ScopedPortOverride(Port& replacement)
      : previous_(PortOverride<Port>::Exchange(&replacement)) {}
  ~ScopedPortOverride() { PortOverride<Port>::Exchange(previous_); }
  ScopedPortOverride(const ScopedPortOverride&) = delete;
  ScopedPortOverride& operator=(const ScopedPortOverride&) = delete;

 private:
  Port* previous_;
};

}  // namespace veltvpn::platform
