/*
 * Runs one child program with its standard streams on pipes and holds the run to a single
 * deadline. RunProgram makes the pipes and spawns the child, then Pump writes the input and
 * collects both outputs in one poll loop. After that WaitUntil looks for the exit, and a child
 * still running at the deadline is killed and reaped. Fd objects own the pipe ends, so an early
 * return closes them too.
 */
#include "platform/linux/filter_nftables_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/filter.h"
#include "platform/linux/child_env.h"

namespace veltvpn::platform {

namespace {

// Owns one descriptor, with -1 for none. Copying is deleted because two owners would close the
// same number twice, and the second close could hit a descriptor opened in between.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

std::uint32_t ErrnoToWin32(int error) {
  switch (error) {
    case ENOENT:
      return 2;
    case EACCES:
    case EPERM:
      return 5;
    case ENOMEM:
      return 8;
    default:
      return 31;  // ERROR_GEN_FAILURE
  }
}

// Close-on-exec is set as the pipe is made, so a program started by another thread at that moment
// cannot inherit an end and hold it open. The outputs change on success alone.
bool MakePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return false;
  }
  readEnd.Reset(fds[0]);
  writeEnd.Reset(fds[1]);
  return true;
}

using Clock = std::chrono::steady_clock;

// Never negative, since poll takes a negative timeout as no limit. Fractions are cut off: 0.9 ms
// left counts as 0, which callers read as passed.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// Feeds stdin and drains stdout and stderr together so neither side can block;
// false when the deadline passed first.
bool Pump(Fd& in, Fd& out, Fd& err, const std::string& input, Clock::time_point deadline,
          NftRunResult& result) {
  std::size_t written = 0;
  if (input.empty()) {
    in.Reset();
  }
  char buffer[4096];
  while (in.get() >= 0 || out.get() >= 0 || err.get() >= 0) {
    const int wait = RemainingMs(deadline);
    if (wait == 0) {
      return false;
    }
    // poll skips negative descriptors and clears their revents, so closed streams can keep their
    // slots and the indexes stay fixed.
    pollfd fds[3] = {{in.get(), POLLOUT, 0}, {out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 3, wait);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    // An error event also leads to the write: it fails once the child has closed its stdin, and
    // that closes our end while the outputs go on draining.
    if (in.get() >= 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t n = ::write(in.get(), input.data() + written, input.size() - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
      }
      const bool failed = n < 0 && errno != EINTR && errno != EAGAIN;
      // Closing after the last byte is what shows the child the end of its input.
      if (failed || written == input.size()) {
        in.Reset();
      }
    }
    Fd* readers[2] = {&out, &err};
    std::string* sinks[2] = {&result.out, &result.err};
    for (int i = 0; i < 2; ++i) {
      // A hangup can arrive with data still in the pipe, so the stream is read until read returns
      // 0 and not closed on the event itself.
      if (readers[i]->get() >= 0 && (fds[i + 1].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
        const ssize_t n = ::read(readers[i]->get(), buffer, sizeof buffer);
        if (n > 0) {
          sinks[i]->append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          readers[i]->Reset();
        }
      }
    }
  }
  return true;
}

enum class Waited { kExited, kRunning, kFailed };

// Waits for the child's exit until the deadline.
Waited WaitUntil(pid_t pid, Clock::time_point deadline, int& status) {
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      return Waited::kExited;
    }
    if (done < 0 && errno != EINTR) {
      return Waited::kFailed;
    }
    // The clock is checked after waitpid, so a child that has already exited is reported as exited
    // even when the deadline has just passed.
    const int wait = RemainingMs(deadline);
    if (wait == 0) {
      return Waited::kRunning;
    }
    ::poll(nullptr, 0, wait < 10 ? wait : 10);  // the exit has no descriptor to poll
  }
}

// The blocking wait is needed after the kill, or the child would remain as a zombie.
void KillAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::uint32_t RunProgram(const std::string& path, const std::vector<std::string>& args,
                         const std::string& stdinText, int deadlineMs, NftRunResult& result) {
  result = NftRunResult{};
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(deadlineMs);
  Fd inRead;
  Fd inWrite;
  Fd outRead;
  Fd outWrite;
  Fd errRead;
  Fd errWrite;
  if (!MakePipe(inRead, inWrite) || !MakePipe(outRead, outWrite) || !MakePipe(errRead, errWrite)) {
    return ErrnoToWin32(errno);
  }
  // A child that stops reading must not block the write past the deadline.
  if (::fcntl(inWrite.get(), F_SETFL, ::fcntl(inWrite.get(), F_GETFL) | O_NONBLOCK) != 0) {
    return ErrnoToWin32(errno);
  }

  // argv points into these strings, so the vector must not change once the pointers are taken. The
  // path goes first as the program's own name.
  std::vector<std::string> argvStore;
  argvStore.push_back(path);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argvStore.size() + 1);
  for (std::string& a : argvStore) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inRead.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);
  // The in-process library's netlink socket has no close-on-exec; nft gets none of ours.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), child_env::Fixed());
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop the child's ends: while it held a write end of its own, the reads would
  // never see end of file and Pump would run to the deadline.
  inRead.Reset();
  outWrite.Reset();
  errWrite.Reset();
  // posix_spawn returns its error number and does not report it through errno.
  if (spawned != 0) {
    return ErrnoToWin32(spawned);
  }

  // A reader that went away must not kill the service with SIGPIPE.
  sigset_t pipeSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &previous);
  const bool drained = Pump(inWrite, outRead, errRead, stdinText, deadline, result);
  timespec zero{0, 0};
  // A SIGPIPE raised while blocked stays pending. It is taken here, before the old mask returns,
  // because unblocking would deliver it.
  while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  int status = 0;
  const Waited waited = drained ? WaitUntil(pid, deadline, status) : Waited::kRunning;
  if (waited == Waited::kFailed) {
    return ErrnoToWin32(errno);
  }
  if (waited == Waited::kRunning) {
    KillAndReap(pid);
    result.exitCode = -1;
    return kFwpTimeout;
  }
  // A child ended by a signal has no exit code and gets -1, though the call still returns 0.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return 0;
}

std::uint32_t RunNft(const std::vector<std::string>& args, const std::string& stdinText,
                     NftRunResult& result) {
  return RunProgram(kNftPath, args, stdinText, kNftDeadlineMs, result);
}

}  // namespace veltvpn::platform
