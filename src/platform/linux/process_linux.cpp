/*
 * Runs a command line to its end and returns its exit code with everything it wrote to stdout and
 * stderr. RunCaptured turns the line into native argument strings, spawns the program with one
 * pipe per stream, lets DrainBoth read both to their end and only then waits for the child.
 * Waiting first could hang, because a child blocked on a full pipe never exits.
 */
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "platform/command_line.h"
#include "platform/linux/child_env.h"
#include "platform/linux/fd_io.h"
#include "platform/linux/linux_text.h"
#include "platform/process.h"

namespace veltvpn::platform {
namespace {

using fd_io::UniqueFd;

constexpr std::size_t kChunkBytes = 4096;

bool MakePipe(int fds[2]) { return pipe2(fds, O_CLOEXEC) == 0; }

// Reads both pipes as data arrives until each reports its end, so neither
// side can fill up and stall the child.
void DrainBoth(int outFd, int errFd, std::string& outBytes, std::string& errBytes) {
  std::array<pollfd, 2> fds{pollfd{outFd, POLLIN, 0}, pollfd{errFd, POLLIN, 0}};
  std::array<std::string*, 2> sinks{&outBytes, &errBytes};
  std::array<char, kChunkBytes> chunk{};
  int open = 2;
  while (open > 0) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    for (std::size_t k = 0; k < fds.size(); ++k) {
      // Any event leads to a read, not just POLLIN: a closed write end may show up as POLLHUP
      // alone, and only a read returning 0 then reveals the end.
      if (fds[k].fd < 0 || fds[k].revents == 0) {
        continue;
      }
      const ssize_t got = read(fds[k].fd, chunk.data(), chunk.size());
      if (got > 0) {
        sinks[k]->append(chunk.data(), static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // poll ignores negative descriptors, so a finished pipe keeps its place in the array
        // without waking the loop. The descriptor itself is closed by its owner in RunCaptured. An
        // interrupted read skips this and is retried on the next round.
        fds[k].fd = -1;
        --open;
      }
    }
  }
}

// A child killed by a signal yields 128 plus the signal number, as shells report it: SIGKILL,
// number 9, gives 137.
std::uint32_t ExitCodeOf(int status) {
  if (WIFEXITED(status)) {
    return static_cast<std::uint32_t>(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return 128U + static_cast<std::uint32_t>(WTERMSIG(status));
  }
  return 1;
}

class LinuxProcess final : public ProcessPort {
 public:
  // False means the program was not started; one that runs and fails still gives true, with its
  // code in exitCode.
  bool RunCaptured(const std::u16string& commandLine, std::uint32_t& exitCode,
                   std::string& stdoutBytes, std::string& stderrBytes) override {
    exitCode = 0;
    stdoutBytes.clear();
    stderrBytes.clear();
    const std::vector<std::u16string> args = SplitCommandLine(commandLine);
    if (args.empty() || args[0].empty()) {
      return false;
    }
    std::vector<std::string> argStore;
    argStore.reserve(args.size());
    for (const std::u16string& arg : args) {
      std::string bytes;
      if (!linux_text::ToNativePath(arg, bytes)) {
        return false;
      }
      argStore.push_back(std::move(bytes));
    }
    // These pointers lead into argStore, so they are taken only after its last push_back, and
    // argStore has to live until the spawn is done.
    std::vector<char*> argv;
    argv.reserve(argStore.size() + 1);
    for (std::string& arg : argStore) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    if (!MakePipe(outPipe)) {
      return false;
    }
    UniqueFd outRead(outPipe[0]);
    UniqueFd outWrite(outPipe[1]);
    if (!MakePipe(errPipe)) {
      return false;
    }
    UniqueFd errRead(errPipe[0]);
    UniqueFd errWrite(errPipe[1]);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
      return false;
    }
    // The pipe ends are close-on-exec, but the copies made by dup2 are not, so they survive into
    // the new program.
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);
    // Only the three standard descriptors reach the child, as only the pipes do
    // on Windows: a descriptor another thread opened without close-on-exec
    // would otherwise stay open in a program that may outlive this call.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    pid_t pid = -1;
    const int spawnError =
        posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), child_env::Fixed());
    posix_spawn_file_actions_destroy(&actions);
    // The parent keeps only the read ends, so the pipes end with the child.
    outWrite.Close();
    errWrite.Close();
    if (spawnError != 0) {
      return false;
    }
    DrainBoth(outRead.get(), errRead.get(), stdoutBytes, stderrBytes);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        return true;
      }
    }
    exitCode = ExitCodeOf(status);
    return true;
  }
};

}  // namespace

ProcessPort& NativeProcess() {
  static LinuxProcess process;
  return process;
}

}  // namespace veltvpn::platform
