/*
 * Connects clients and servers inside one process through shared byte buffers. OpenServer claims
 * the name, Accept counts a listening instance, and ConnectClientAs queues a SimPipe that Accept
 * takes and wraps in a SimServerEnd, while the caller gets the matching SimClientEnd. From then on
 * the two ends talk through that pipe, under its own mutex. The name, counters and queue live in a
 * shared State under a second mutex, and no code here holds both mutexes at once. Server reads
 * wait through the platform clock; the other waits run in real time.
 */
#include "sim/sim_local_channel.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/clock.h"

namespace veltvpn::sim {

constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorPipeBusy = 231;

// The mutex guards the buffers and the closed flags. Both peers are filled in before the pipe is
// queued and stay unchanged afterwards, so Peer reads them without the lock.
struct SimPipe {
  std::mutex mutex;
  std::string toServer;
  std::string toClient;
  bool clientWriteClosed = false;
  bool clientClosed = false;
  bool serverClosed = false;
  platform::LocalPeer client;
  platform::LocalPeer server;
  // The server's wait goes through the platform clock, which takes an event; the client waits on a
  // condition variable instead.
  platform::ManualResetEvent serverReadable;
  std::condition_variable clientReadable;
};

// Owned jointly by the channel, its server and the server ends, so a connection can still give
// back its instance after the channel object is gone.
struct SimLocalChannel::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::set<std::u16string> heldElsewhere;
  std::u16string openError;
  std::u16string servedName;
  // With two Accept calls waiting and one connection open, live is 3 and listening is 2.
  std::uint32_t live = 0;
  std::uint32_t listening = 0;
  std::uint64_t noInstance = 0;
  std::uint64_t turnedAway = 0;
  platform::LocalPeer defaultCaller = SimLocalChannel::Root();
  platform::LocalPeer server = SimLocalChannel::Root();
  // Clients that already hold their end but that no Accept has picked up yet. There are never more
  // of them than listening instances.
  std::deque<std::shared_ptr<SimPipe>> waitingClients;
};

namespace {

class SimServerEnd final : public platform::LocalConnection {
 public:
  SimServerEnd(std::shared_ptr<SimPipe> pipe, std::shared_ptr<SimLocalChannel::State> state)
      : pipe_(std::move(pipe)), state_(std::move(state)) {}
  // Gives back the instance that Accept counted. The pipe's lock is released before the state's is
  // taken, which keeps the two from nesting.
  ~SimServerEnd() override {
    {
      const std::lock_guard<std::mutex> lock(pipe_->mutex);
      pipe_->serverClosed = true;
    }
    pipe_->clientReadable.notify_all();
    const std::lock_guard<std::mutex> lock(state_->mutex);
    --state_->live;
    state_->changed.notify_all();
  }
  SimServerEnd(const SimServerEnd&) = delete;
  SimServerEnd& operator=(const SimServerEnd&) = delete;

  platform::LocalReadResult Read(char* buffer, std::size_t capacity, std::size_t& got,
                                 std::uint32_t timeoutMs) override {
    got = 0;
    // The first pass looks and, finding nothing, waits once; the second looks again, because a
    // wake-up alone does not tell data from a close or a timeout.
    for (int pass = 0; pass < 2; ++pass) {
      {
        const std::lock_guard<std::mutex> lock(pipe_->mutex);
        // Buffered bytes come before the closed check, so a client that writes and closes at once
        // is still read in full. With 10 bytes pending and a capacity of 4, three reads give 4, 4
        // and 2, and the next one reports Closed.
        if (!pipe_->toServer.empty()) {
          got = std::min(capacity, pipe_->toServer.size());
          std::memcpy(buffer, pipe_->toServer.data(), got);
          pipe_->toServer.erase(0, got);
          return platform::LocalReadResult::Data;
        }
        if (pipe_->clientWriteClosed || pipe_->clientClosed) {
          return platform::LocalReadResult::Closed;
        }
        // Reset while the mutex is held: the client changes the pipe under this mutex and sets the
        // event afterwards, so a change made after the check above cannot have its signal erased.
        pipe_->serverReadable.Reset();
      }
      if (pass == 0) {
        platform::Clock().WaitEventMs(pipe_->serverReadable, timeoutMs);
      }
    }
    return platform::LocalReadResult::TimedOut;
  }

  // Appends to an unbounded buffer and never waits, which is why the timeout is unused.
  bool Write(const std::string& bytes, std::uint32_t /*timeoutMs*/) override {
    {
      const std::lock_guard<std::mutex> lock(pipe_->mutex);
      if (pipe_->clientClosed) {
        return false;
      }
      pipe_->toClient += bytes;
    }
    pipe_->clientReadable.notify_all();
    return true;
  }

  platform::LocalPeer Peer() const override { return pipe_->client; }

  void TurnAway(const std::string& bytes) override {
    {
      // Counted before the client can see it.
      const std::lock_guard<std::mutex> lock(state_->mutex);
      ++state_->turnedAway;
    }
    {
      const std::lock_guard<std::mutex> lock(pipe_->mutex);
      if (!pipe_->clientClosed) {
        pipe_->toClient += bytes;
      }
      // From here the client's writes fail, and its reads drain the buffer and then report Closed.
      // The instance stays counted in live until this object is destroyed.
      pipe_->serverClosed = true;
    }
    pipe_->clientReadable.notify_all();
  }

 private:
  std::shared_ptr<SimPipe> pipe_;
  std::shared_ptr<SimLocalChannel::State> state_;
};

class SimServer final : public platform::LocalServer {
 public:
  explicit SimServer(std::shared_ptr<SimLocalChannel::State> state) : state_(std::move(state)) {}
  // Frees the name for the next OpenServer. Connections already accepted are untouched, since they
  // hold the state themselves.
  ~SimServer() override {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    state_->servedName.clear();
  }
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  platform::LocalAcceptResult Accept(platform::ManualResetEvent& stop,
                                     std::unique_ptr<platform::LocalConnection>& client) override {
    client.reset();
    std::unique_lock<std::mutex> lock(state_->mutex);
    // Listening and connected instances both count towards the limit, so an Accept can be refused
    // while others are still waiting for clients.
    if (state_->live >= platform::kLocalChannelMaxInstances) {
      ++state_->noInstance;
      return platform::LocalAcceptResult::NoInstance;
    }
    ++state_->live;
    ++state_->listening;
    state_->changed.notify_all();
    while (state_->waitingClients.empty()) {
      // Checked only while the queue is empty, so a client already queued is accepted even after
      // stop is set. That also keeps a queued client from losing the instance it was promised.
      if (stop.IsSet()) {
        --state_->live;
        --state_->listening;
        state_->changed.notify_all();
        return platform::LocalAcceptResult::Stopped;
      }
      // Setting stop does not notify this condition variable, so the wait is cut into 5 ms slices
      // to notice it.
      state_->changed.wait_for(lock, std::chrono::milliseconds(5));
    }
    std::shared_ptr<SimPipe> pipe = std::move(state_->waitingClients.front());
    state_->waitingClients.pop_front();
    // Only listening drops; live carries over to the connection, whose destructor lowers it. The
    // queue and listening shrink under one lock, so ConnectClientAs never sees one without the
    // other.
    --state_->listening;
    lock.unlock();
    client = std::make_unique<SimServerEnd>(std::move(pipe), state_);
    return platform::LocalAcceptResult::Connected;
  }

 private:
  std::shared_ptr<SimLocalChannel::State> state_;
};

}  // namespace

SimClientEnd::SimClientEnd(std::shared_ptr<SimPipe> pipe) : pipe_(std::move(pipe)) {}

platform::LocalPeer SimClientEnd::Peer() const { return pipe_->server; }

SimClientEnd::~SimClientEnd() {
  {
    const std::lock_guard<std::mutex> lock(pipe_->mutex);
    pipe_->clientClosed = true;
  }
  pipe_->serverReadable.Set();
}

platform::LocalReadResult SimClientEnd::Read(char* buffer, std::size_t capacity, std::size_t& got,
                                             std::uint32_t timeoutMs) {
  got = 0;
  std::unique_lock<std::mutex> lock(pipe_->mutex);
  // The predicate is tested before waiting, so a timeout of 0 still returns bytes that are already
  // there.
  const bool ready = pipe_->clientReadable.wait_for(
      lock, std::chrono::milliseconds(timeoutMs),
      [this] { return !pipe_->toClient.empty() || pipe_->serverClosed; });
  if (!ready) {
    return platform::LocalReadResult::TimedOut;
  }
  // Closed is reported only once the buffer is drained, so a reply sent just before the server
  // closed is not lost.
  if (pipe_->toClient.empty()) {
    return platform::LocalReadResult::Closed;
  }
  got = std::min(capacity, pipe_->toClient.size());
  std::memcpy(buffer, pipe_->toClient.data(), got);
  pipe_->toClient.erase(0, got);
  return platform::LocalReadResult::Data;
}

// Fails once the server has closed or turned the client away, and after this end's own CloseWrite.
bool SimClientEnd::Write(const std::string& bytes, std::uint32_t /*timeoutMs*/) {
  {
    const std::lock_guard<std::mutex> lock(pipe_->mutex);
    if (pipe_->serverClosed || pipe_->clientWriteClosed) {
      return false;
    }
    pipe_->toServer += bytes;
  }
  pipe_->serverReadable.Set();
  return true;
}

void SimClientEnd::CloseWrite() {
  {
    const std::lock_guard<std::mutex> lock(pipe_->mutex);
    pipe_->clientWriteClosed = true;
  }
  pipe_->serverReadable.Set();
}

std::string SimClientEnd::ReadAll(std::uint32_t timeoutMs) {
  // One deadline covers the whole loop, so a server that keeps trickling bytes cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string out;
  char chunk[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Whole milliseconds only: 0.4 ms left counts as 0 and ends the loop. A timeoutMs of 0
    // therefore returns an empty string even if bytes are waiting.
    if (left.count() <= 0) {
      return out;
    }
    std::size_t got = 0;
    const platform::LocalReadResult r =
        Read(chunk, sizeof chunk, got, static_cast<std::uint32_t>(left.count()));
    if (r != platform::LocalReadResult::Data) {
      return out;
    }
    out.append(chunk, got);
  }
}

bool SimClientEnd::ServerClosed() const {
  const std::lock_guard<std::mutex> lock(pipe_->mutex);
  return pipe_->serverClosed;
}

// Polls because the server's Read removes bytes without notifying anyone. The pipe is checked
// before the deadline, so a timeout of 0 still makes one check.
bool SimClientEnd::WaitTaken(std::uint32_t timeoutMs) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    {
      const std::lock_guard<std::mutex> lock(pipe_->mutex);
      if (pipe_->toServer.empty() || pipe_->serverClosed) {
        return true;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

SimLocalChannel::SimLocalChannel() : state_(std::make_shared<State>()) {}

SimLocalChannel::~SimLocalChannel() = default;

platform::LocalOpenResult SimLocalChannel::OpenServer(
    const std::u16string& name, std::unique_ptr<platform::LocalServer>& server,
    std::u16string& error) {
  server.reset();
  const std::lock_guard<std::mutex> lock(state_->mutex);
  // A scripted failure wins over a name conflict, and it is the only outcome that fills in error.
  if (!state_->openError.empty()) {
    error = state_->openError;
    return platform::LocalOpenResult::Failed;
  }
  if (state_->heldElsewhere.count(name) > 0 || !state_->servedName.empty()) {
    return platform::LocalOpenResult::NameInUse;
  }
  state_->servedName = name;
  server = std::make_unique<SimServer>(state_);
  return platform::LocalOpenResult::Ok;
}

std::unique_ptr<SimClientEnd> SimLocalChannel::ConnectClient(const std::u16string& name,
                                                             std::uint32_t timeoutMs) {
  // Copied in its own scope because ConnectClientAs locks the same mutex, which is not recursive.
  platform::LocalPeer caller;
  {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    caller = state_->defaultCaller;
  }
  return ConnectClientAs(name, timeoutMs, caller);
}

std::unique_ptr<SimClientEnd> SimLocalChannel::ConnectClientAs(const std::u16string& name,
                                                               std::uint32_t timeoutMs,
                                                               const platform::LocalPeer& caller) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  const bool ready = state_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    // Each queued client has already claimed one listening instance. With two listening and one
    // queued, 2 > 1 lets one more in; the next client has to wait for another Accept.
    return state_->servedName == name && state_->listening > state_->waitingClients.size();
  });
  if (!ready) {
    return nullptr;
  }
  auto pipe = std::make_shared<SimPipe>();
  pipe->client = caller;
  pipe->server = state_->server;
  state_->waitingClients.push_back(pipe);
  state_->changed.notify_all();
  return std::make_unique<SimClientEnd>(std::move(pipe));
}

bool SimLocalChannel::Connect(const std::u16string& name, std::uint32_t timeoutMs,
                              std::unique_ptr<platform::LocalConnection>& connection,
                              std::uint32_t& error) {
  connection = ConnectClient(name, timeoutMs);
  if (!connection) {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    // Chosen from the name as it stands after the failed wait: served but with no free instance
    // gives 231, not served gives 2.
    error = state_->servedName == name ? kErrorPipeBusy : kErrorFileNotFound;
    return false;
  }
  error = 0;
  return true;
}

// Affects later OpenServer calls only; a server already open under the name keeps running.
void SimLocalChannel::HoldNameElsewhere(const std::u16string& name, bool held) {
  const std::lock_guard<std::mutex> lock(state_->mutex);
  if (held) {
    state_->heldElsewhere.insert(name);
  } else {
    state_->heldElsewhere.erase(name);
  }
}

void SimLocalChannel::FailOpen(const std::u16string& error) {
  const std::lock_guard<std::mutex> lock(state_->mutex);
  state_->openError = error;
}

std::uint32_t SimLocalChannel::LiveInstances() const {
  const std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->live;
}

std::uint64_t SimLocalChannel::NoInstanceCount() const {
  const std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->noInstance;
}

std::uint64_t SimLocalChannel::TurnedAwayCount() const {
  const std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->turnedAway;
}

void SimLocalChannel::SetDefaultCaller(const platform::LocalPeer& caller) {
  const std::lock_guard<std::mutex> lock(state_->mutex);
  state_->defaultCaller = caller;
}

// Copied into each pipe at connect time, so existing connections keep the identity they started
// with.
void SimLocalChannel::SetServerIdentity(const platform::LocalPeer& server) {
  const std::lock_guard<std::mutex> lock(state_->mutex);
  state_->server = server;
}

platform::LocalPeer SimLocalChannel::Root() { return User(0); }

// The group id mirrors the user id: User(1000) has uid 1000 and gid 1000.
platform::LocalPeer SimLocalChannel::User(std::uint32_t uid) {
  platform::LocalPeer peer;
  peer.hasUid = true;
  peer.uid = uid;
  peer.hasGid = true;
  peer.gid = uid;
  return peer;
}

// An instance counts as listening until its Accept takes a client, so true does not promise a free
// one; ConnectClientAs makes that stricter check.
bool SimLocalChannel::WaitListening(std::uint32_t timeoutMs) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [this] { return state_->listening > 0; });
}

}  // namespace veltvpn::sim
