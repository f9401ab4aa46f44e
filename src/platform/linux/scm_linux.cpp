/*
 * Presents wg-quick tunnels, and this process itself, as services behind numeric handles.
 * OpenManager yields a manager handle, OpenNamedService needs it to yield a service handle, and
 * status, start and stop work on the latter. The handles live in one map guarded by a mutex; the
 * wgquick calls run outside that lock, on a copy of the entry. Tunnel state is not stored but
 * asked of wgquick on each call, while the own service's state is whatever NoteOwnServiceState
 * last put into gOwnState.
 */
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "platform/linux/linux_text.h"
#include "platform/linux/wg_quick_linux.h"
#include "platform/scm.h"

namespace veltvpn::platform {
namespace {

constexpr const char16_t* kTunnelPrefix = u"WireGuardTunnel$";
constexpr const char16_t* kOwnService = u"VELTVPN";
constexpr std::uint32_t kErrorInvalidHandle = 6;
constexpr std::uint32_t kErrorInsufficientBuffer = 122;
constexpr std::uint32_t kErrorInvalidName = 123;
constexpr std::uint32_t kErrorServiceRequestTimeout = 1053;
// A nominal size shared by EnumQuerySize and Enumerate, so that the first one's answer satisfies
// the second: three tunnels need 192 bytes. Entries are returned in a vector, not packed to this
// size.
constexpr std::uint32_t kBytesPerEntry = 64;

// Atomic because the state may be reported on one thread and queried on another. Until the first
// report, a query sees the service as running.
std::atomic<std::uint32_t> gOwnState{kServiceRunning};

// The sizes must be compared first, since std::equal reads as many characters from b as a has.
// Only A to Z are folded; other characters must match exactly.
bool EqualsIgnoreAsciiCase(const std::u16string& a, const std::u16string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
           auto lower = [](char16_t c) {
             return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
           };
           return lower(x) == lower(y);
         });
}

// The tunnel behind a service name, when the name is one of a tunnel.
bool TunnelOf(const std::u16string& serviceName, std::string& tunnel) {
  const std::u16string prefix = kTunnelPrefix;
  // The <= also turns away the bare prefix, which names no tunnel. "wireguardtunnel$wg0" passes
  // and yields "wg0"; the tunnel part keeps its case.
  if (serviceName.size() <= prefix.size() ||
      !EqualsIgnoreAsciiCase(serviceName.substr(0, prefix.size()), prefix)) {
    return false;
  }
  tunnel = linux_text::ToUtf8Lenient(serviceName.substr(prefix.size()));
  return true;
}

// Tunnel services are wg-quick tunnels (installed configuration: exists; up
// interface: running; start and stop: wg-quick up and down). The own service
// is this process, whose host reports its state.
class LinuxServiceManager final : public ServiceManagerPort {
 public:
  bool OpenManager(std::uint32_t access, ScHandleValue& manager, std::uint32_t& error) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    manager = next_++;
    // The access mask is recorded here, not checked. ControlStop and Start test the mask of the
    // service handle, not the manager's.
    handles_[manager] = Handle{true, access, {}, false};
    error = 0;
    return true;
  }

  bool OpenNamedService(ScHandleValue manager, const std::u16string& name, std::uint32_t access,
                        ScHandleValue& service, std::uint32_t& error) override {
    service = 0;
    // IsManager takes and releases the mutex itself. std::mutex is not recursive, so the lock
    // further down may only be taken after this call.
    if (!IsManager(manager)) {
      error = kErrorInvalidHandle;
      return false;
    }
    Handle handle{false, access, {}, false};
    // Settled before the tunnel lookup, because the own name lacks the tunnel prefix and
    // OpenTunnel would report it as not existing.
    handle.own = EqualsIgnoreAsciiCase(name, kOwnService);
    if (!handle.own && !OpenTunnel(name, handle.tunnel, error)) {
      return false;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    service = next_++;
    handles_[service] = handle;
    error = 0;
    return true;
  }

  bool QueryStatus(ScHandleValue service, ServiceStatusProcess& status,
                   std::uint32_t& error) override {
    Handle handle;
    if (!ServiceHandle(service, handle, error)) {
      return false;
    }
    status = ServiceStatusProcess{};
    if (handle.own) {
      status.currentState = gOwnState.load();
      status.processId = static_cast<std::uint32_t>(::getpid());
      return true;
    }
    // The interface alone decides: an installed tunnel that is not up counts as stopped.
    status.currentState = wgquick::IsInterfaceUp(handle.tunnel) ? kServiceRunning : kServiceStopped;
    return true;
  }

  bool ControlStop(ScHandleValue service, std::uint32_t& error) override {
    Handle handle;
    if (!ServiceHandle(service, handle, error)) {
      return false;
    }
    if ((handle.access & kServiceStop) == 0) {
      error = kErrorAccessDenied;
      return false;
    }
    if (handle.own) {
      if (gOwnState.load() == kServiceStopped) {
        error = kErrorServiceNotActive;
        return false;
      }
      // The daemon's host treats SIGTERM as its stop request.
      (void)::kill(::getpid(), SIGTERM);
      // Success means that the stop was requested, not that it is complete.
      return true;
    }
    if (!wgquick::IsInterfaceUp(handle.tunnel)) {
      error = kErrorServiceNotActive;
      return false;
    }
    std::string output;
    if (!wgquick::TunnelDown(handle.tunnel, output)) {
      error = kErrorServiceRequestTimeout;
      return false;
    }
    return true;
  }

  bool Start(ScHandleValue service, std::uint32_t& error) override {
    Handle handle;
    if (!ServiceHandle(service, handle, error)) {
      return false;
    }
    if ((handle.access & kServiceStart) == 0) {
      error = kErrorAccessDenied;
      return false;
    }
    // The own service can never be started here, as this code already runs inside it.
    if (handle.own || wgquick::IsInterfaceUp(handle.tunnel)) {
      error = kErrorServiceAlreadyRunning;
      return false;
    }
    // Checked again because OpenTunnel also accepts a tunnel that merely runs without an installed
    // configuration. Once its interface is down, there is nothing to start it from.
    if (!wgquick::IsInstalled(handle.tunnel)) {
      error = kErrorServiceDoesNotExist;
      return false;
    }
    std::string output;
    if (!wgquick::TunnelUp(handle.tunnel, output)) {
      error = kErrorServiceRequestTimeout;
      return false;
    }
    return true;
  }

  bool EnumQuerySize(ScHandleValue manager, std::uint32_t& bytesNeeded,
                     std::uint32_t& error) override {
    bytesNeeded = 0;
    if (!IsManager(manager)) {
      error = kErrorInvalidHandle;
      return false;
    }
    const std::size_t count = TunnelEntries().size();
    if (count == 0) {
      return true;
    }
    // With tunnels present, the size is delivered along with false and kErrorMoreData, so callers
    // must treat that pair as the normal answer. Two tunnels give 128.
    bytesNeeded = static_cast<std::uint32_t>(count) * kBytesPerEntry;
    error = kErrorMoreData;
    return false;
  }

  bool Enumerate(ScHandleValue manager, std::uint32_t bufferBytes,
                 std::vector<EnumeratedService>& services, std::uint32_t& error) override {
    services.clear();
    if (!IsManager(manager)) {
      error = kErrorInvalidHandle;
      return false;
    }
    // The list is built anew, so a tunnel added since EnumQuerySize can make the buffer too small:
    // 128 bytes fit two entries, a third needs 192. The caller then has to ask for the size again.
    std::vector<EnumeratedService> entries = TunnelEntries();
    if (bufferBytes < entries.size() * kBytesPerEntry) {
      error = kErrorInsufficientBuffer;
      return false;
    }
    services = std::move(entries);
    return true;
  }

  void Close(ScHandleValue handle) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Closing an unknown handle does nothing. Numbers are handed out in rising order, so a closed
    // handle is refused later instead of reaching a newer entry.
    handles_.erase(handle);
  }

 private:
  struct Handle {
    bool isManager = false;
    std::uint32_t access = 0;
    std::string tunnel;
    bool own = false;
  };

  // A tunnel service exists while its configuration is installed or its
  // WireGuard interface runs.
  static bool OpenTunnel(const std::u16string& name, std::string& tunnel, std::uint32_t& error) {
    if (!TunnelOf(name, tunnel)) {
      error = kErrorServiceDoesNotExist;
      return false;
    }
    // Must come before the wgquick lookup below, so that only a name accepted here gets there or
    // into a handle.
    if (!wgquick::ValidTunnelName(tunnel)) {
      error = kErrorInvalidName;
      return false;
    }
    if (!wgquick::IsInstalled(tunnel) && !IsRunningWireGuard(tunnel)) {
      error = kErrorServiceDoesNotExist;
      return false;
    }
    return true;
  }

  static bool IsRunningWireGuard(const std::string& tunnel) {
    const std::vector<std::string> running = wgquick::WireGuardInterfaces();
    return std::find(running.begin(), running.end(), tunnel) != running.end();
  }

  // The installed tunnels and the running WireGuard interfaces, once each.
  static std::vector<EnumeratedService> TunnelEntries();

  bool IsManager(ScHandleValue handle) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = handles_.find(handle);
    return it != handles_.end() && it->second.isManager;
  }

  // Copies the entry out under the lock, so the caller can go on with it even if another thread
  // closes the handle meanwhile. Manager handles are refused, just as IsManager refuses service
  // handles.
  bool ServiceHandle(ScHandleValue value, Handle& handle, std::uint32_t& error) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = handles_.find(value);
    if (it == handles_.end() || it->second.isManager) {
      error = kErrorInvalidHandle;
      return false;
    }
    handle = it->second;
    return true;
  }

  std::mutex mutex_;
  std::map<ScHandleValue, Handle> handles_;
  // Starts at 1, so that the 0 which OpenNamedService leaves on failure is not a live handle.
  ScHandleValue next_ = 1;
};

std::vector<EnumeratedService> LinuxServiceManager::TunnelEntries() {
  // Installed names come first, then those that only run: installed a, b and running b, c give a,
  // b, c.
  std::vector<std::string> names = wgquick::InstalledTunnels();
  for (const std::string& running : wgquick::WireGuardInterfaces()) {
    if (std::find(names.begin(), names.end(), running) == names.end()) {
      names.push_back(running);
    }
  }
  std::vector<EnumeratedService> entries;
  for (const std::string& name : names) {
    std::u16string wide;
    // A name that is not valid UTF-8 is left out, as it has no exact UTF-16 form that would lead
    // back to the tunnel.
    if (!linux_text::FromUtf8Strict(name, wide)) {
      continue;
    }
    entries.push_back(EnumeratedService{
        kTunnelPrefix + wide, wgquick::IsInterfaceUp(name) ? kServiceRunning : kServiceStopped});
  }
  return entries;
}

}  // namespace

ServiceManagerPort& NativeServiceManager() {
  // Created on the first call, which C++ makes thread-safe; callers share this one handle map.
  static LinuxServiceManager manager;
  return manager;
}

void NoteOwnServiceState(std::uint32_t state) { gOwnState.store(state); }

}  // namespace veltvpn::platform
