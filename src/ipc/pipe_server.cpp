#include "ipc/pipe_server.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/stop_event.h"
#include "config/paths.h"
#include "platform/clock.h"
#include "platform/local_channel.h"

namespace veltvpn {
namespace {

constexpr std::uint32_t kNoInstanceRetryMs = 250;
constexpr std::uint32_t kFailedConnectRetryMs = 50;

// Counts client threads so that tests and the host can wait for them to end.
class ClientThreads {
 public:
  void Started() {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++running_;
  }
  void Ended() {
    const std::lock_guard<std::mutex> lock(mutex_);
    --running_;
    idle_.notify_all();
  }
  bool WaitIdleMs(std::uint32_t ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
};

// Never destroyed: detached client threads may still end after exit has begun.
ClientThreads& Clients() {
  static auto* clients = new ClientThreads;
  return *clients;
}

void ServeOnOwnThread(std::unique_ptr<platform::LocalConnection> client) {
  Clients().Started();
  // Shared so that the connection survives a thread that could not be started.
  auto owned = std::make_shared<std::unique_ptr<platform::LocalConnection>>(std::move(client));
  try {
    std::thread([owned] {
      HandleIpcClient(std::move(*owned));
      Clients().Ended();
    }).detach();
    return;
  } catch (const std::system_error&) {
  }
  HandleIpcClient(std::move(*owned));
  Clients().Ended();
}

bool WaitBeforeRetry(std::uint32_t ms) { return platform::Clock().WaitEventMs(gStopEvent, ms); }

}  // namespace

void PipeServerThread() { RunPipeServerAt(config::ActivePaths().pipeName); }

void RunPipeServerAt(const std::u16string& name) {
  platform::LocalChannelPort& channel = platform::LocalChannel();
  std::unique_ptr<platform::LocalServer> server;
  bool reportedInUse = false;
  const auto reportInUse = [&] {
    if (!reportedInUse) {
      Log(u"IPC: " + name +
          u" is held by another process; not serving until this service can create it");
      reportedInUse = true;
    }
  };
  for (;;) {
    if (gStopEvent.IsSet()) {
      return;
    }
    std::u16string error;
    const platform::LocalOpenResult opened = channel.OpenServer(name, server, error);
    if (opened == platform::LocalOpenResult::Ok) {
      if (!error.empty()) {
        Log(error);
      }
      break;
    }
    if (opened == platform::LocalOpenResult::Failed) {
      Log(error);
      return;
    }
    reportInUse();
    if (WaitBeforeRetry(kNoInstanceRetryMs)) {
      return;
    }
  }
  while (!gStopEvent.IsSet()) {
    std::unique_ptr<platform::LocalConnection> client;
    switch (server->Accept(gStopEvent, client)) {
      case platform::LocalAcceptResult::Connected:
        reportedInUse = false;
        ServeOnOwnThread(std::move(client));
        break;
      case platform::LocalAcceptResult::NoInstance:
        WaitBeforeRetry(kNoInstanceRetryMs);
        break;
      case platform::LocalAcceptResult::NameInUse:
        reportInUse();
        WaitBeforeRetry(kNoInstanceRetryMs);
        break;
      case platform::LocalAcceptResult::Failed:
        WaitBeforeRetry(kFailedConnectRetryMs);
        break;
      case platform::LocalAcceptResult::Stopped:
        return;
    }
  }
}

bool WaitForIpcClientThreadsMs(std::uint32_t ms) { return Clients().WaitIdleMs(ms); }

}  // namespace veltvpn
