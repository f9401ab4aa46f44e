#include "ipc/pipe_server.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/stop_event.h"
#include "config/paths.h"
#include "ipc/caller.h"
#include "ipc/envelope.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/local_channel.h"

namespace veltvpn {
namespace {

constexpr std::uint32_t kNoInstanceRetryMs = 250;
constexpr std::uint32_t kFailedConnectRetryMs = 50;

// Counts client threads, in all and per caller, so that one user cannot hold
// every connection and tests and the host can wait for them to end.
class ClientThreads {
 public:
  // False when the caller has kIpcMaxServedPerCaller requests served already.
  bool TryStart(const std::u16string& caller) {
    const std::lock_guard<std::mutex> lock(mutex_);
    int& served = perCaller_[caller];
    if (served >= kIpcMaxServedPerCaller) {
      return false;
    }
    ++served;
    ++running_;
    return true;
  }
  void Ended(const std::u16string& caller) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      const auto it = perCaller_.find(caller);
      if (it != perCaller_.end() && --it->second <= 0) {
        perCaller_.erase(it);
      }
      --running_;
      idle_.notify_all();
    }
    freed_.Set();
  }
  bool AnyRunning() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return running_ > 0;
  }
  bool WaitIdleMs(std::uint32_t ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return running_ == 0; });
  }
  // Set whenever a client thread ends; the server resets it before it looks
  // for a free instance, so an end in between is never missed.
  platform::ManualResetEvent& Freed() { return freed_; }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::map<std::u16string, int> perCaller_;
  int running_ = 0;
  platform::ManualResetEvent freed_;
};

// Never destroyed: detached client threads may still end after exit has begun.
ClientThreads& Clients() {
  static auto* clients = new ClientThreads;
  return *clients;
}

void ServeOnOwnThread(std::unique_ptr<platform::LocalConnection> client) {
  const std::u16string caller = CallerKey(client->Peer());
  if (!Clients().TryStart(caller)) {
    // Answered on this thread without waiting for the client, which is
    // exactly what holding connections open would need.
    client->TurnAway(ErrorReply(0, kIpcBusyMessage) + "\n");
    return;
  }
  // Shared so that the connection survives a thread that could not be started.
  auto owned = std::make_shared<std::unique_ptr<platform::LocalConnection>>(std::move(client));
  try {
    std::thread([owned, caller] {
      HandleIpcClient(std::move(*owned));
      Clients().Ended(caller);
    }).detach();
    return;
  } catch (const std::system_error&) {
  }
  HandleIpcClient(std::move(*owned));
  Clients().Ended(caller);
}

// Every instance is in use: wait until a client is done rather than poll. With
// none being served the channel failed for another reason and is retried later.
bool WaitForFreeInstance() {
  if (!Clients().AnyRunning()) {
    return platform::Clock().WaitEventMs(gStopEvent, kNoInstanceRetryMs);
  }
  return platform::WaitEitherReal(gStopEvent, Clients().Freed());
}

// True means that the stop event ended the wait, and the opening loop then returns.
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
    Clients().Freed().Reset();
    switch (server->Accept(gStopEvent, client)) {
      case platform::LocalAcceptResult::Connected:
        reportedInUse = false;
        ServeOnOwnThread(std::move(client));
        break;
      case platform::LocalAcceptResult::NoInstance:
        WaitForFreeInstance();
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
