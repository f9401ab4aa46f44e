#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace veltvpn::testing {

struct CtlRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Who runs veltvpnctl: this process unless uid is set (then through setpriv,
// which needs root).
struct CtlIdentity {
  int uid = -1;
  int gid = -1;  // the uid when unset
  std::vector<gid_t> groups;
};

// An ordinary user whose primary group has the uid's number.
CtlIdentity AsUser(uid_t uid, std::vector<gid_t> groups = {});

std::filesystem::path CtlPath();

// Runs veltvpnctl with stdin fed from `input` (so stdin is not a terminal).
CtlRun RunCtl(const std::vector<std::string>& args, const std::string& input = "");
CtlRun RunCtlAs(const CtlIdentity& who, const std::vector<std::string>& args,
                const std::string& input = "");

}  // namespace veltvpn::testing
