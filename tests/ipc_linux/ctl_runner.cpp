#include "ctl_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <utility>

extern char** environ;

namespace veltvpn::testing {
namespace {

constexpr const char* kSetpriv = "/usr/bin/setpriv";

}  // namespace

CtlIdentity AsUser(uid_t uid, std::vector<gid_t> groups) {
  CtlIdentity who;
  who.uid = static_cast<int>(uid);
  who.gid = static_cast<int>(uid);
  who.groups = std::move(groups);
  return who;
}

std::filesystem::path CtlPath() { return VELTVPN_CTL_EXE; }

CtlRun RunCtl(const std::vector<std::string>& args, const std::string& input) {
  return RunCtlAs(CtlIdentity{}, args, input);
}

CtlRun RunCtlAs(const CtlIdentity& who, const std::vector<std::string>& args,
                const std::string& input) {
  CtlRun run;
  int in[2];
  int out[2];
  int err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> argvText;
  if (who.uid >= 0) {
    argvText = {kSetpriv, "--reuid=" + std::to_string(who.uid),
                "--regid=" + std::to_string(who.gid >= 0 ? who.gid : who.uid)};
    std::string groups;
    for (const gid_t g : who.groups) {
      groups += (groups.empty() ? "" : ",") + std::to_string(g);
    }
    argvText.push_back(groups.empty() ? std::string("--clear-groups") : "--groups=" + groups);
    argvText.emplace_back("--");
  }
  argvText.push_back(CtlPath().string());
  argvText.insert(argvText.end(), args.begin(), args.end());
  const std::string exe = argvText.front();
  std::vector<char*> argv;
  argv.reserve(argvText.size() + 1);
  for (std::string& a : argvText) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << exe;
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return run;
  }
  if (!input.empty()) {
    (void)::write(in[1], input.data(), input.size());
  }
  ::close(in[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds, 2, 200) <= 0) {
      continue;
    }
    for (pollfd& p : fds) {
      if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP)) == 0) {
        continue;
      }
      char buffer[4096];
      const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(p.fd);
        p.fd = -1;
        --open;
        continue;
      }
      (p.fd == fds[0].fd ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) {
      ::close(p.fd);
      ::kill(pid, SIGKILL);
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace veltvpn::testing
