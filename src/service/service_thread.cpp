/*
 * Wraps std::thread in a state object shared by the handle and the running thread, so that either
 * may go first. Waiting, the exit code and closing all work through that state, and a handle
 * without one counts as closed. A test hook consulted by each start can make coming starts fail in
 * a planned order.
 */
#include "service/service_thread.h"

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace veltvpn {
namespace {

constexpr std::uint32_t kErrorNotEnoughMemory = 8;

std::mutex gFailingStartsMutex;
std::uint32_t gStartsBeforeFailing = 0;
std::uint32_t gFailingStarts = 0;

// Uses up the successes first, then the failures: with 1 and 2, the first start works, the next
// two fail and later ones work again.
bool StartFailsForTesting() {
  const std::lock_guard<std::mutex> lock(gFailingStartsMutex);
  if (gStartsBeforeFailing > 0) {
    --gStartsBeforeFailing;
    return false;
  }
  if (gFailingStarts > 0) {
    --gFailingStarts;
    return true;
  }
  return false;
}

}  // namespace

struct ServiceThread::State {
  platform::ManualResetEvent ended;
  std::atomic<std::uint32_t> exitCode{0};
  std::thread thread;
};

ServiceThread::~ServiceThread() { Close(); }

// Whatever was open is closed first, and the new state is kept only on success, so a failed start
// leaves the handle closed.
bool ServiceThread::Start(std::function<std::uint32_t()> body, std::uint32_t& error) {
  Close();
  if (StartFailsForTesting()) {
    error = kErrorNotEnoughMemory;
    return false;
  }
  auto state = std::make_shared<State>();
  try {
    // The thread keeps its own reference: it may outlive this handle.
    state->thread = std::thread([state, body = std::move(body)] {
      // The code is stored before the event is set, so whoever sees the event also reads the final
      // exit code.
      state->exitCode = body();
      state->ended.Set();
    });
  } catch (const std::system_error&) {
    error = kErrorNotEnoughMemory;
    return false;
  }
  error = 0;
  state_ = std::move(state);
  return true;
}

platform::ManualResetEvent& ServiceThread::Ended() { return state_->ended; }

bool ServiceThread::WaitMs(std::uint32_t ms) {
  return state_ == nullptr || state_->ended.IsSet() || state_->ended.WaitMs(ms);
}

std::uint32_t ServiceThread::ExitCode() const {
  return state_ == nullptr ? 0 : state_->exitCode.load();
}

void ServiceThread::Close() {
  if (state_ == nullptr) {
    return;
  }
  // An ended thread has only the tail of its body left, so the join is short. A running one must
  // be detached, since destroying a joinable std::thread terminates the process.
  if (state_->ended.IsSet()) {
    state_->thread.join();
  } else {
    state_->thread.detach();
  }
  state_.reset();
}

ScopedFailingThreadStartsForTesting::ScopedFailingThreadStartsForTesting(std::uint32_t succeed,
                                                                         std::uint32_t fail) {
  const std::lock_guard<std::mutex> lock(gFailingStartsMutex);
  gStartsBeforeFailing = succeed;
  gFailingStarts = fail;
}

ScopedFailingThreadStartsForTesting::~ScopedFailingThreadStartsForTesting() {
  const std::lock_guard<std::mutex> lock(gFailingStartsMutex);
  gStartsBeforeFailing = 0;
  gFailingStarts = 0;
}

}  // namespace veltvpn
