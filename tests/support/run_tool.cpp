/*
 * Starts a program with posix_spawn and reaps it, with its streams on pipes (RunTool) or on
 * /dev/null (RunToolQuiet). RunTool works in a fixed order: it writes the input and closes that
 * pipe, drains both outputs until end of file or the deadline, then collects the exit status. The
 * shell helpers hand their command to /bin/sh through these two. A program that cannot be started
 * is reported as exit code -1.
 */
#include "support/run_tool.h"

#if !defined(_WIN32)

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

extern char** environ;

namespace veltvpn::testing {
namespace {

// Test inputs are small (a password line): written whole before the outputs
// are read. A child that exits without reading must not end this process
// with SIGPIPE, so the signal is held back on this thread meanwhile.
void WriteInput(int fd, const std::string& input) {
  sigset_t pipeSet;
  sigset_t old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  std::size_t done = 0;
  while (done < input.size()) {
    const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
    // A child that has closed its stdin makes write fail with EPIPE; the rest of the input is then
    // dropped without a report.
    if (n <= 0) {
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // A zero timeout only collects a SIGPIPE that is already pending. Left pending, it would be
  // delivered as soon as the old mask is restored.
  const timespec none{0, 0};
  while (::sigtimedwait(&pipeSet, nullptr, &none) > 0) {
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

// A hang guard only, below the test runner's own five minutes.
constexpr auto kToolDeadline = std::chrono::seconds(240);

ToolRun RunTool(const std::vector<std::string>& args, const std::string& input) {
  ToolRun run;
  if (args.empty()) {
    return run;
  }
  int in[2];
  int out[2];
  int err[2];
  // Close-on-exec keeps the original pipe ends out of the child. If it inherited in[1], it would
  // hold its own stdin open and never see end of file. The dup2 copies on 0, 1 and 2 do not carry
  // the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) {
    return run;
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return run;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    for (const int fd : {in[0], in[1], out[0], out[1]}) {
      ::close(fd);
    }
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // argv needs writable char pointers, so they point into this copy, which must stay unchanged
  // until the spawn call returns.
  std::vector<std::string> store = args;
  std::vector<char*> argv;
  argv.reserve(store.size() + 1);
  for (std::string& a : store) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  // The child has its own duplicates by now. The parent must give up its write ends, or the reads
  // below would never reach end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return run;
  }
  WriteInput(in[1], input);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  const auto deadline = std::chrono::steady_clock::now() + kToolDeadline;
  while ((fds[0].fd >= 0 || fds[1].fd >= 0) && std::chrono::steady_clock::now() < deadline) {
    // Waking at least every 200 ms lets the loop check the deadline even while the tool prints
    // nothing.
    if (::poll(fds, 2, 200) <= 0) {
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      pollfd& p = fds[i];
      // A hang-up is handled by reading as well, since the pipe may still hold data; only a read
      // of 0 or less closes the stream. Setting fd to -1 then makes poll ignore that entry.
      if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        continue;
      }
      char buffer[4096];
      const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(p.fd);
        p.fd = -1;
        continue;
      }
      (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
    }
  }
  // A stream still open here means the deadline came before its end of file.
  bool killed = false;
  for (pollfd& p : fds) {
    if (p.fd >= 0) {
      ::close(p.fd);
      killed = true;
    }
  }
  if (killed) {
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) {
    return run;
  }
  // A tool that exits with 3 gives 3; one ended by a signal gives -1, as does any run that hit the
  // deadline.
  run.exitCode = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Its outputs go to /dev/null, not to a pipe: a daemon it leaves behind
// (wireguard-go) would hold a pipe open long after the tool itself is done.
int RunToolQuiet(const std::vector<std::string>& args) {
  if (args.empty()) {
    return -1;
  }
  std::vector<std::string> store = args;
  std::vector<char*> argv;
  argv.reserve(store.size() + 1);
  for (std::string& a : store) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return -1;
  }
  int status = 0;
  // Waits for the direct child only, and with no deadline, unlike RunTool.
  if (::waitpid(pid, &status, 0) < 0) {
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ShellOutput(const std::string& command) {
  // The exit code is dropped, so a shell that could not start and a command that prints nothing
  // both give an empty string.
  return RunTool({"/bin/sh", "-c", command + " 2>&1"}).out;
}

int ShellQuiet(const std::string& command) { return RunToolQuiet({"/bin/sh", "-c", command}); }

}  // namespace veltvpn::testing

#endif
