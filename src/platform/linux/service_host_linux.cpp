// The service life cycle under systemd. A process counts as started by the
// service manager when systemd set NOTIFY_SOCKET or INVOCATION_ID for it; the
// dispatcher then runs the service main on a thread of its own and turns SIGTERM
// (and SIGINT) into the stop control on the calling thread, and status reports
// become sd_notify datagrams. Otherwise the dispatcher fails with 1063.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "platform/linux/child_env.h"
#include "platform/linux/fd_io.h"
#include "platform/service_host.h"

namespace veltvpn::platform {
namespace {

constexpr std::uint32_t kErrorGenFailure = 31;
constexpr ServiceStatusHandleValue kOnlyStatusHandle = 1;

std::atomic<ServiceControlHandler> gControlHandler{nullptr};
std::atomic<bool> gDispatcherRunning{false};
// The exit code of the last STOPPED report: what the dispatcher returns.
std::atomic<std::uint32_t> gStoppedExitCode{0};
std::atomic<ConsoleControlHandler> gConsoleHandler{nullptr};

std::string EnvText(const char* name) {
  // Read before any thread of ours changes the environment (none ever does).
  const char* raw = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
  return raw == nullptr ? std::string() : std::string(raw);
}

bool StartedByServiceManager() {
  return !EnvText("NOTIFY_SOCKET").empty() || !EnvText("INVOCATION_ID").empty();
}

std::uint32_t Win32FromErrno(int err) {
  switch (err) {
    case ENOENT:
      return 2;
    case EACCES:
    case EPERM:
      return 5;
    case ENOMEM:
    case EAGAIN:
      return 8;
    default:
      return kErrorGenFailure;
  }
}

// One datagram to the socket systemd named: a path, or "@" for the abstract namespace.
bool SendNotify(const std::string& message) {
  const std::string target = EnvText("NOTIFY_SOCKET");
  if (target.empty()) {
    return true;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (target.size() >= sizeof(address.sun_path) || (target[0] != '/' && target[0] != '@')) {
    return false;
  }
  std::memcpy(address.sun_path, target.data(), target.size());
  if (target[0] == '@') {
    address.sun_path[0] = '\0';
  }
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + target.size());
  const fd_io::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    return false;
  }
  const ssize_t sent = ::sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), length);
  return sent == static_cast<ssize_t>(message.size());
}

std::string NotifyMessage(const ServiceStatusRecord& status) {
  switch (status.currentState) {
    case kServiceStartPending:
      return "STATUS=Starting";
    case kServiceRunning:
      return "READY=1\nSTATUS=Running";
    case kServiceStopPending:
      return "STOPPING=1\nSTATUS=Stopping";
    case kServiceStopped:
      return status.win32ExitCode == 0
                 ? std::string("STATUS=Stopped")
                 : "STATUS=Stopped, error " + std::to_string(status.win32ExitCode);
    default:
      return "STATUS=State " + std::to_string(status.currentState);
  }
}

void Deliver(std::uint32_t control) {
  const ServiceControlHandler handler = gControlHandler.load();
  if (handler != nullptr) {
    handler(control, 0, nullptr, nullptr);
  }
}

// The controls arrive as signals, read synchronously so the handler runs as an
// ordinary function on this thread; done says the service main has returned.
void RunControlLoop(int signals, int done) {
  bool pending = false;
  for (;;) {
    pollfd fds[2] = {{signals, POLLIN, 0}, {done, POLLIN, 0}};
    // A stop that came before the handler was registered waits for it.
    const int timeoutMs = pending ? 50 : -1;
    const int ready = ::poll(fds, 2, timeoutMs);
    if (ready < 0 && errno != EINTR) {
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      return;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      if (::read(signals, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
        pending = true;
      }
    }
    if (pending && gControlHandler.load() != nullptr) {
      pending = false;
      Deliver(kServiceControlStop);
    }
  }
}

// Console events as signals: Ctrl+C, Ctrl+\ (the terminal's break), and the
// terminal going away or a polite kill (closing the console).
std::uint32_t ConsoleEventOf(int signal) {
  switch (signal) {
    case SIGINT:
      return kCtrlCEvent;
    case SIGQUIT:
      return kCtrlBreakEvent;
    default:
      return kCtrlCloseEvent;
  }
}

void ConsoleSignalThread(sigset_t set) {
  for (;;) {
    int signal = 0;
    if (::sigwait(&set, &signal) != 0) {
      return;
    }
    const ConsoleControlHandler handler = gConsoleHandler.load();
    if (handler != nullptr && handler(ConsoleEventOf(signal))) {
      continue;
    }
    // Not handled: the default course, which ends the process.
    (void)::signal(signal, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    (void)::raise(signal);
  }
}

// The crash clean-up runs in a fresh process: a process dying of a fault cannot
// safely run the filter code. Everything the handler needs is fixed at install.
constexpr const char* kNftProgram = "/usr/sbin/nft";
char kNftArg0[] = "nft";
char kNftArg1[] = "delete";
char kNftArg2[] = "table";
char kNftArg3[] = "inet";
char kNftArg4[] = "veltvpn";
char* kNftArgv[] = {kNftArg0, kNftArg1, kNftArg2, kNftArg3, kNftArg4, nullptr};
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS};

// Set while a connection is wanted: the block then outlives the crash, and the
// restarted service takes it over.
std::atomic<bool> gKeepFiltersOnCrash{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read in a signal handler");

void OnFatalSignal(int signal) {
  const int savedErrno = errno;
  const pid_t child = gKeepFiltersOnCrash.load() ? -1 : ::fork();
  if (child == 0) {
    ::close_range(3, ~0U, 0);  // nft gets no descriptor of ours
    ::execve(kNftProgram, kNftArgv, child_env::Fixed());
    ::_exit(127);
  }
  if (child > 0) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  errno = savedErrno;
  // The disposition is back at the default (SA_RESETHAND): die of the signal.
  (void)::raise(signal);
}

std::atomic<CrashCleanup> gCrashCleanup{nullptr};

void RunCrashCleanup() {
  const CrashCleanup cleanup = gCrashCleanup.load();
  if (cleanup != nullptr) {
    cleanup();
  }
}

[[noreturn]] void OnTerminate() {
  // A clean-up that itself ends in terminate must not start over.
  static std::atomic<bool> entered{false};
  if (!entered.exchange(true)) {
    RunCrashCleanup();
  }
  std::abort();
}

void OnExit() { RunCrashCleanup(); }

class LinuxServiceHost final : public ServiceHostPort {
 public:
  std::uint32_t RunServiceDispatcher(const std::u16string& /*serviceName*/,
                                     ServiceMainFunction serviceMain) override {
    if (!StartedByServiceManager()) {
      return kErrorFailedServiceControllerConnect;
    }
    // Blocked before any thread starts, so every thread inherits the mask and
    // the signals reach only the signalfd below.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigset_t previous;
    if (::pthread_sigmask(SIG_BLOCK, &set, &previous) != 0) {
      return kErrorGenFailure;
    }
    const fd_io::UniqueFd signals(::signalfd(-1, &set, SFD_CLOEXEC));
    const fd_io::UniqueFd done(::eventfd(0, EFD_CLOEXEC));
    if (!signals.valid() || !done.valid()) {
      const std::uint32_t error = Win32FromErrno(errno);
      ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      return error;
    }
    gDispatcherRunning = true;
    const int doneFd = done.get();
    std::thread serviceThread([serviceMain, doneFd] {
      serviceMain();
      const std::uint64_t one = 1;
      (void)fd_io::WriteAll(doneFd, &one, sizeof(one));
    });
    gStoppedExitCode.store(0);
    RunControlLoop(signals.get(), doneFd);
    serviceThread.join();
    gDispatcherRunning = false;
    gControlHandler = nullptr;
    // A service that stopped failed makes the process fail, as the manager sees it.
    return gStoppedExitCode.load();
  }

  ServiceStatusHandleValue RegisterControlHandler(const std::u16string& /*serviceName*/,
                                                  ServiceControlHandler handler,
                                                  std::uint32_t& error) override {
    if (!gDispatcherRunning.load()) {
      error = kErrorFailedServiceControllerConnect;
      return 0;
    }
    gControlHandler = handler;
    error = 0;
    return kOnlyStatusHandle;
  }

  bool SetStatus(ServiceStatusHandleValue handle, const ServiceStatusRecord& status,
                 std::uint32_t& error) override {
    if (handle != kOnlyStatusHandle) {
      error = 6;  // ERROR_INVALID_HANDLE
      return false;
    }
    if (status.currentState == kServiceStopped) {
      gStoppedExitCode.store(status.win32ExitCode);
    }
    if (!SendNotify(NotifyMessage(status))) {
      error = Win32FromErrno(errno);
      return false;
    }
    error = 0;
    return true;
  }

  bool SetConsoleControlHandler(ConsoleControlHandler handler, std::uint32_t& error) override {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    gConsoleHandler = handler;
    if (started_.exchange(true)) {
      error = 0;
      return true;
    }
    // Threads started after this inherit the mask; only the listener takes them.
    if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
      error = kErrorGenFailure;
      return false;
    }
    std::thread(ConsoleSignalThread, set).detach();
    error = 0;
    return true;
  }

  void InstallCrashHooks(CrashCleanup cleanup) override {
    struct sigaction action {};
    action.sa_handler = OnFatalSignal;
    action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
    sigemptyset(&action.sa_mask);
    for (const int signal : kFatalSignals) {
      ::sigaction(signal, &action, nullptr);
    }
    gCrashCleanup = cleanup;
    std::set_terminate(OnTerminate);
    if (!atExitInstalled_.exchange(true)) {
      (void)std::atexit(OnExit);
    }
  }

  void KeepFiltersOnCrash(bool keep) override { gKeepFiltersOnCrash.store(keep); }

  std::uint32_t StartSockets() override { return 0; }

 private:
  std::atomic<bool> started_{false};
  std::atomic<bool> atExitInstalled_{false};
};

}  // namespace

ServiceHostPort& NativeServiceHost() {
  static LinuxServiceHost instance;
  return instance;
}

}  // namespace veltvpn::platform
