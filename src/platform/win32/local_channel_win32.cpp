#include <windows.h>
// sddl.h needs the types of windows.h first.
#include <sddl.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/local_channel.h"
#include "platform/win32/handle_win32.h"

namespace veltvpn::platform {
namespace {

constexpr DWORD kPipeBufferBytes = 65536;

// Authenticated users may read, write and set the read mode, but get no
// FILE_CREATE_PIPE_INSTANCE (the FILE_APPEND_DATA bit that generic write
// would carry), so none of them can add a server instance of their own.
constexpr DWORD kUserPipeRights = FILE_GENERIC_READ | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES;

// Full access goes to the system account and the administrators, and the narrower mask to
// authenticated users. The mask is printed as a hex number because SDDL accepts rights in that
// form: 0x120089 for generic read, with 0x2 and 0x100 added, gives "0x0012018b", ten characters
// that fit the buffer with their terminator.
std::wstring PipeSddl() {
  wchar_t mask[16];
  wsprintfW(mask, L"0x%08lx", static_cast<unsigned long>(kUserPipeRights));
  return std::wstring(L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;") + mask + L";;;AU)";
}

// wchar_t is 16 bits wide on Windows, so the units can be reread in place. The pointer belongs to
// the string and dies with it.
const wchar_t* W(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

class SecurityDescriptor {
 public:
  SecurityDescriptor() = default;
  ~SecurityDescriptor() {
    if (sd_ != nullptr) {
      LocalFree(sd_);
    }
  }
  SecurityDescriptor(const SecurityDescriptor&) = delete;
  SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;
  bool Build() {
    const std::wstring sddl = PipeSddl();
    return ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_,
                                                                nullptr) != 0;
  }
  PSECURITY_DESCRIPTOR get() const { return sd_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
};

// Instances of this server alive now; guarded so that the choice of
// FILE_FLAG_FIRST_PIPE_INSTANCE and the closing of an instance never interleave.
struct InstanceCount {
  std::mutex mutex;
  std::uint32_t live = 0;
};

// One pipe instance of ours; closing it is counted.
class PipeInstance {
 public:
  PipeInstance(HANDLE h, std::shared_ptr<InstanceCount> count) : h_(h), count_(std::move(count)) {}
  ~PipeInstance() {
    if (count_) {
      // The close and the decrement share one lock with Create, so a count of zero there means the
      // handles are really gone. The mutex is not recursive: an instance must not be destroyed
      // while it is held.
      const std::lock_guard<std::mutex> lock(count_->mutex);
      CloseHandle(h_);
      --count_->live;
    } else {
      CloseHandle(h_);
    }
  }
  PipeInstance(const PipeInstance&) = delete;
  PipeInstance& operator=(const PipeInstance&) = delete;
  HANDLE get() const { return h_; }
  bool server() const { return count_ != nullptr; }

 private:
  HANDLE h_;
  std::shared_ptr<InstanceCount> count_;
};

// Waits for an overlapped call; false on failure or when the wait ran out (the
// call is then cancelled).
bool FinishOverlapped(HANDLE h, OVERLAPPED& ov, DWORD timeoutMs, DWORD& bytes, bool& timedOut) {
  timedOut = false;
  if (WaitForSingleObject(ov.hEvent, timeoutMs) == WAIT_TIMEOUT) {
    // The kernel may still write to the OVERLAPPED and the buffer after a cancel is requested, and
    // both can be on a caller's stack. The waiting GetOverlappedResult therefore has to finish
    // before this returns.
    CancelIoEx(h, &ov);
    if (GetOverlappedResult(h, &ov, &bytes, TRUE) != 0) {
      return true;  // completed before the cancel took hold
    }
    timedOut = true;
    return false;
  }
  return GetOverlappedResult(h, &ov, &bytes, FALSE) != 0;
}

// A token's user SID as text, and whether it is LocalSystem.
bool ReadTokenUser(HANDLE token, std::u16string& sid, bool& system) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) {
    return false;
  }
  std::vector<BYTE> buffer(size);
  if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size) == 0) {
    return false;
  }
  PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  wchar_t* text = nullptr;
  if (ConvertSidToStringSidW(user, &text) == 0) {
    return false;
  }
  sid.assign(reinterpret_cast<const char16_t*>(text));
  LocalFree(text);
  system = IsWellKnownSid(user, WinLocalSystemSid) != 0;
  return true;
}

// Elevated, with the Administrators group enabled (a filtered token holds it
// for deny only).
bool TokenIsElevatedAdmin(HANDLE token) {
  TOKEN_ELEVATION elevation{};
  DWORD size = sizeof elevation;
  if (GetTokenInformation(token, TokenElevation, &elevation, size, &size) == 0 ||
      elevation.TokenIsElevated == 0) {
    return false;
  }
  size = 0;
  GetTokenInformation(token, TokenGroups, nullptr, 0, &size);
  if (size == 0) {
    return false;
  }
  std::vector<BYTE> buffer(size);
  if (GetTokenInformation(token, TokenGroups, buffer.data(), size, &size) == 0) {
    return false;
  }
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    const SID_AND_ATTRIBUTES& group = groups->Groups[i];
    if (IsWellKnownSid(group.Sid, WinBuiltinAdministratorsSid) != 0 &&
        (group.Attributes & SE_GROUP_ENABLED) != 0 &&
        (group.Attributes & SE_GROUP_USE_FOR_DENY_ONLY) == 0) {
      return true;
    }
  }
  return false;
}

// The process at the other end and, where its token can be opened, who runs it.
LocalPeer PeerOfProcess(ULONG pid) {
  LocalPeer peer;
  peer.hasPid = true;
  peer.pid = pid;
  const Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) {
    return peer;
  }
  HANDLE raw = nullptr;
  if (OpenProcessToken(process.get(), TOKEN_QUERY, &raw) == 0) {
    return peer;
  }
  const Handle token(raw);
  if (!ReadTokenUser(token.get(), peer.sid, peer.system)) {
    peer.sid.clear();
    return peer;
  }
  peer.elevatedAdmin = TokenIsElevatedAdmin(token.get());
  return peer;
}

// The client of a connected server instance; looked up once, at connect time,
// so that the process id is read while the client is certainly alive.
LocalPeer ClientOf(HANDLE pipe) {
  ULONG pid = 0;
  if (GetNamedPipeClientProcessId(pipe, &pid) == 0) {
    return {};
  }
  return PeerOfProcess(pid);
}

// The server behind a client handle.
LocalPeer ServerOf(HANDLE pipe) {
  ULONG pid = 0;
  if (GetNamedPipeServerProcessId(pipe, &pid) == 0) {
    return {};
  }
  return PeerOfProcess(pid);
}

class PipeConnection final : public LocalConnection {
 public:
  PipeConnection(std::unique_ptr<PipeInstance> instance, LocalPeer peer)
      : instance_(std::move(instance)),
        event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        peer_(std::move(peer)) {}

  ~PipeConnection() override {
    if (instance_->server() && !disconnected_) {
      FlushFileBuffers(instance_->get());
      DisconnectNamedPipe(instance_->get());
    }
  }
  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;

  LocalReadResult Read(char* buffer, std::size_t capacity, std::size_t& got,
                       std::uint32_t timeoutMs) override {
    got = 0;
    if (!event_.valid()) {
      return LocalReadResult::Closed;
    }
    OVERLAPPED ov{};
    ov.hEvent = event_.get();
    ResetEvent(event_.get());
    DWORD bytes = 0;
    const auto ask = static_cast<DWORD>(capacity > 0xFFFFFFFFU ? 0xFFFFFFFFU : capacity);
    if (ReadFile(instance_->get(), buffer, ask, &bytes, &ov) == 0) {
      if (GetLastError() != ERROR_IO_PENDING) {
        return LocalReadResult::Closed;
      }
      bool timedOut = false;
      if (!FinishOverlapped(instance_->get(), ov, timeoutMs, bytes, timedOut)) {
        return timedOut ? LocalReadResult::TimedOut : LocalReadResult::Closed;
      }
    }
    // A call that completes with no bytes counts as the end of the stream, which means that a
    // capacity of zero cannot be used to probe the connection.
    if (bytes == 0) {
      return LocalReadResult::Closed;
    }
    got = bytes;
    return LocalReadResult::Data;
  }

  bool Write(const std::string& bytes, std::uint32_t timeoutMs) override {
    if (!event_.valid() || bytes.size() > 0xFFFFFFFFU) {
      return false;
    }
    OVERLAPPED ov{};
    ov.hEvent = event_.get();
    ResetEvent(event_.get());
    DWORD written = 0;
    if (WriteFile(instance_->get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                  &ov) == 0) {
      if (GetLastError() != ERROR_IO_PENDING) {
        return false;
      }
      bool timedOut = false;
      if (!FinishOverlapped(instance_->get(), ov, timeoutMs, written, timedOut)) {
        return false;
      }
    }
    return written == bytes.size();
  }

  LocalPeer Peer() const override { return peer_; }

  // A flush would wait for the client to read; a disconnect drops what it has
  // not read, so a turned-away client sees the pipe end without a reply.
  void TurnAway(const std::string& /*bytes*/) override {
    if (instance_->server() && !disconnected_) {
      DisconnectNamedPipe(instance_->get());
      disconnected_ = true;
    }
  }

 private:
  std::unique_ptr<PipeInstance> instance_;
  Handle event_;
  LocalPeer peer_;
  bool disconnected_ = false;
};

class PipeServer final : public LocalServer {
 public:
  PipeServer(std::u16string name, std::unique_ptr<SecurityDescriptor> sd)
      : name_(std::move(name)), sd_(std::move(sd)), count_(std::make_shared<InstanceCount>()) {}

  // The first instance, which must be new: a name that already exists belongs
  // to someone else.
  bool CreateFirst(bool& nameInUse) {
    bool nameTaken = false;
    pending_ = Create(nameTaken);
    nameInUse = nameTaken;
    return !nameInUse;
  }

  // The instance a client connects to is replaced before the client is handed
  // over (or the failed one closed), so the name never has no listening
  // instance of ours for someone else to take while the service serves.
  LocalAcceptResult Accept(ManualResetEvent& stop,
                           std::unique_ptr<LocalConnection>& client) override {
    client.reset();
    if (!pending_) {
      bool nameTaken = false;
      pending_ = Create(nameTaken);
      if (!pending_) {
        return nameTaken ? LocalAcceptResult::NameInUse : LocalAcceptResult::NoInstance;
      }
    }
    const Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const Handle stopWake(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event.valid() || !stopWake.valid()) {
      return LocalAcceptResult::Failed;
    }
    // The wait is on the client and the stop together: an idle server does not
    // wake until one of them comes.
    const HANDLE wakeHandle = stopWake.get();
    const ManualResetEvent::SetWatch watch(stop, [wakeHandle] { SetEvent(wakeHandle); });
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    bool connected = true;
    if (ConnectNamedPipe(pending_->get(), &ov) == 0) {
      const DWORD error = GetLastError();
      if (error == ERROR_IO_PENDING) {
        const HANDLE waits[2] = {event.get(), stopWake.get()};
        for (;;) {
          const DWORD woken =
              stop.IsSet() ? WAIT_OBJECT_0 + 1 : WaitForMultipleObjects(2, waits, FALSE, INFINITE);
          if (woken == WAIT_OBJECT_0) {
            DWORD unused = 0;
            connected = GetOverlappedResult(pending_->get(), &ov, &unused, FALSE) != 0;
            break;
          }
          if (woken == WAIT_OBJECT_0 + 1 && !stop.IsSet()) {
            ResetEvent(stopWake.get());  // a stop set and reset meanwhile
            continue;
          }
          CancelIoEx(pending_->get(), &ov);
          DWORD unused = 0;
          GetOverlappedResult(pending_->get(), &ov, &unused, TRUE);
          return stop.IsSet() ? LocalAcceptResult::Stopped : LocalAcceptResult::Failed;
        }
      } else if (error != ERROR_PIPE_CONNECTED) {
        connected = false;
      }
    }
    std::unique_ptr<PipeInstance> taken = std::move(pending_);
    bool nameTaken = false;
    pending_ = Create(nameTaken);
    if (!connected) {
      return LocalAcceptResult::Failed;
    }
    LocalPeer peer = ClientOf(taken->get());
    client = std::make_unique<PipeConnection>(std::move(taken), std::move(peer));
    return LocalAcceptResult::Connected;
  }

 private:
  // nameTaken: the call asked for a first instance and the name already existed.
  std::unique_ptr<PipeInstance> Create(bool& nameTaken) {
    nameTaken = false;
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = sd_->get();
    sa.bInheritHandle = FALSE;
    const std::lock_guard<std::mutex> lock(count_->mutex);
    // With no live instance the name must be claimed anew, even if this server held it earlier.
    // For example, with one client connected live is 1 and the flag is left out; once that
    // connection closes live is 0, and the next call fails if another process has taken the name
    // meanwhile.
    const bool first = count_->live == 0;
    DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    if (first) {
      openMode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    }
    const HANDLE h = CreateNamedPipeW(
        W(name_), openMode,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        kLocalChannelMaxInstances, kPipeBufferBytes, kPipeBufferBytes, 0, &sa);
    if (h == INVALID_HANDLE_VALUE) {
      // Access denied means a taken name only when the first-instance flag was set; without the
      // flag the same code is an ordinary failure.
      nameTaken = first && GetLastError() == ERROR_ACCESS_DENIED;
      return nullptr;
    }
    ++count_->live;
    return std::make_unique<PipeInstance>(h, count_);
  }

  std::u16string name_;
  std::unique_ptr<SecurityDescriptor> sd_;
  std::shared_ptr<InstanceCount> count_;
  std::unique_ptr<PipeInstance> pending_;
};

class Win32LocalChannel final : public LocalChannelPort {
 public:
  LocalOpenResult OpenServer(const std::u16string& name, std::unique_ptr<LocalServer>& server,
                             std::u16string& error) override {
    server.reset();
    auto sd = std::make_unique<SecurityDescriptor>();
    if (!sd->Build()) {
      error = u"ERROR: failed to build pipe security descriptor";
      return LocalOpenResult::Failed;
    }
    auto pipe = std::make_unique<PipeServer>(name, std::move(sd));
    bool nameInUse = false;
    if (!pipe->CreateFirst(nameInUse)) {
      return LocalOpenResult::NameInUse;
    }
    server = std::move(pipe);
    return LocalOpenResult::Ok;
  }

  bool Connect(const std::u16string& name, std::uint32_t timeoutMs,
               std::unique_ptr<LocalConnection>& connection, std::uint32_t& error) override {
    connection.reset();
    error = 0;
    // Identification only: a server at this name cannot act as the caller.
    const DWORD flags = FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
    for (int attempt = 0; attempt < 2; ++attempt) {
      const HANDLE h = CreateFileW(W(name), GENERIC_READ | FILE_WRITE_DATA, 0, nullptr,
                                   OPEN_EXISTING, flags, nullptr);
      if (h != INVALID_HANDLE_VALUE) {
        LocalPeer server = ServerOf(h);
        connection = std::make_unique<PipeConnection>(std::make_unique<PipeInstance>(h, nullptr),
                                                      std::move(server));
        return true;
      }
      error = GetLastError();
      if (error != ERROR_PIPE_BUSY || attempt > 0 || WaitNamedPipeW(W(name), timeoutMs) == 0) {
        return false;
      }
    }
    return false;
  }
};

}  // namespace

LocalChannelPort& NativeLocalChannel() {
  static Win32LocalChannel port;
  return port;
}

}  // namespace veltvpn::platform
