#include "service/service_thread.h"

#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

namespace veltvpn {
namespace {

constexpr std::uint32_t kErrorNotEnoughMemory = 8;

}  // namespace

struct ServiceThread::State {
  platform::ManualResetEvent ended;
  std::atomic<std::uint32_t> exitCode{0};
  std::thread thread;
};

ServiceThread::~ServiceThread() { Close(); }

bool ServiceThread::Start(std::function<std::uint32_t()> body, std::uint32_t& error) {
  Close();
  auto state = std::make_shared<State>();
  try {
    // The thread keeps its own reference: it may outlive this handle.
    state->thread = std::thread([state, body = std::move(body)] {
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
  if (state_->ended.IsSet()) {
    state_->thread.join();
  } else {
    state_->thread.detach();
  }
  state_.reset();
}

}  // namespace veltvpn
