#include "ctl_runner.h"

#include <utility>

#include "support/run_tool.h"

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
  std::vector<std::string> argv;
  if (who.uid >= 0) {
    argv = {kSetpriv, "--reuid=" + std::to_string(who.uid),
            "--regid=" + std::to_string(who.gid >= 0 ? who.gid : who.uid)};
    std::string groups;
    for (const gid_t g : who.groups) {
      groups += (groups.empty() ? "" : ",") + std::to_string(g);
    }
    argv.push_back(groups.empty() ? std::string("--clear-groups") : "--groups=" + groups);
    argv.emplace_back("--");
  }
  argv.push_back(CtlPath().string());
  argv.insert(argv.end(), args.begin(), args.end());
  const ToolRun run = RunTool(argv, input);
  return CtlRun{run.exitCode, run.out, run.err};
}

}  // namespace veltvpn::testing
