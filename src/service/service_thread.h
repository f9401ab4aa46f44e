#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/event.h"

namespace veltvpn {

// A thread handle in the manner of the service host: it can be waited for with
// a limit, tells its exit code, and can be let go while still running (the
// thread then finishes on its own, unwatched).
class ServiceThread {
 public:
  ServiceThread() = default;
  ~ServiceThread();
  ServiceThread(const ServiceThread&) = delete;
  ServiceThread& operator=(const ServiceThread&) = delete;

  // Starts body at once; false (with a Win32-style error) when no thread could be made.
  bool Start(std::function<std::uint32_t()> body, std::uint32_t& error);
  bool IsOpen() const { return state_ != nullptr; }
  // Set once the body has returned; only valid while open.
  platform::ManualResetEvent& Ended();
  // Waits up to ms of the build's clock; true when the thread has ended.
  bool WaitMs(std::uint32_t ms);
  std::uint32_t ExitCode() const;
  // Joins an ended thread; a running one is let go.
  void Close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Makes thread starts fail for a scope, as an exhausted system would: the next
// `succeed` starts work, the `fail` after them fail.
class ScopedFailingThreadStartsForTesting {
 public:
  ScopedFailingThreadStartsForTesting(std::uint32_t succeed, std::uint32_t fail);
  ~ScopedFailingThreadStartsForTesting();
  ScopedFailingThreadStartsForTesting(const ScopedFailingThreadStartsForTesting&) = delete;
  ScopedFailingThreadStartsForTesting& operator=(const ScopedFailingThreadStartsForTesting&) =
      delete;
};

}  // namespace veltvpn
