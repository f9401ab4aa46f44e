// The install tool's configuration handling and its refusals; nothing here
// brings a tunnel up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "platform/linux/wg_quick_linux.h"
#include "support/temp_dir.h"
#include "tunnel/process_runner.h"

namespace veltvpn {
namespace {

using platform::wgquick::PrepareConfig;

// Feeds tables of inputs to the platform::wgquick helpers in process, then runs the install tool
// as a child to see the refusals come out as exit codes and messages. PrepareConfig splits a
// configuration into the text for wg-quick and a list of DNS entries, or fails with an error text;
// the other helpers answer yes or no. The tests share no state, and the folder test is skipped
// without root.
TEST(InstallToolConfig, DnsLinesAreTakenOutAndScriptsRefused) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string wgQuick;
    std::vector<std::string> dns;
  };
  // In the first row CRLF becomes LF, the DNS line goes, and its value is split at the commas and
  // trimmed, so addresses and the domain land in one list in their order. The NUL row passes its
  // length, 12 bytes of header line plus 11 of hook line, because a std::string made from the bare
  // literal would end after Pre and lose the hook.
  const std::vector<Case> cases = {
      {"dns moved out",
       "[Interface]\r\nPrivateKey = k\r\nDNS = 10.0.0.1, fd00::1 , corp.example\r\n\r\n[Peer]\r\n"
       "PublicKey = p\r\n",
       true,
       "[Interface]\nPrivateKey = k\n\n[Peer]\nPublicKey = p\n",
       {"10.0.0.1", "fd00::1", "corp.example"}},
      {"no dns",
       "[Interface]\nAddress = 10.8.0.2/32\n",
       true,
       "[Interface]\nAddress = 10.8.0.2/32\n",
       {}},
      {"a DNS key outside the interface section stays",
       "[Peer]\nDNS = 1.1.1.1\n",
       true,
       "[Peer]\nDNS = 1.1.1.1\n",
       {}},
      {"PostUp refused", "[Interface]\nPostUp = touch /tmp/x\n", false, "", {}},
      {"predown in any case refused", "[Interface]\n  predown=rm -rf /\n", false, "", {}},
      {"PreUp refused", "[Interface]\nPreUp = x\n", false, "", {}},
      {"PostDown refused", "[Peer]\nPostDown = x\n", false, "", {}},
      {"a unit separator (0x1f) refused", "[Interface]\n\x1fPostUp = x\n", false, "", {}},
      {"a delete (0x7f) refused", "[Interface]\nPost\x7fUp = x\n", false, "", {}},
      {"blanks and tabs kept",
       "[Interface]\n\tAddress = 10.8.0.2/32 \n",
       true,
       "[Interface]\n\tAddress = 10.8.0.2/32 \n",
       {}},
      // What bash and wg-quick make of a line, not what it looks like.
      {"a hook split by a NUL byte refused",
       std::string("[Interface]\nPre\0Up = x\n", 23),
       false,
       "",
       {}},
      {"a hook behind a form feed refused", "[Interface]\n\fPostUp = x\n", false, "", {}},
      {"a hook whose = sits in a comment refused", "[Interface]\nPostUp # = x\n", false, "", {}},
      {"a section header with a value still opens the section",
       "[Interface] = x\nDNS = 1.1.1.1\n",
       true,
       "[Interface] = x\n",
       {"1.1.1.1"}},
      {"a comment after DNS entries is no entry",
       "[Interface]\nDNS = 1.1.1.1 # resolver\n",
       true,
       "[Interface]\n",
       {"1.1.1.1"}},
      {"a hook behind a no-break space refused",
       "[Interface]\n\xC2\xA0PostUp = x\n",
       false,
       "",
       {}},
      {"a hook spelt with a Unicode letter refused",
       "[Interface]\nPost\xC3\x9Cp = x\n",
       false,
       "",
       {}},
      {"other bytes in values and comments stay",
       "[Interface]\n# caf\xC3\xA9\nAddress = 10.8.0.2/32 # \xE2\x82\xAC\n",
       true,
       "[Interface]\n# caf\xC3\xA9\nAddress = 10.8.0.2/32 # \xE2\x82\xAC\n",
       {}},
      {"a DNS name that looks like an option refused",
       "[Interface]\nDNS = -x.example\n",
       false,
       "",
       {}},
      {"a DNS name starting with a dot refused", "[Interface]\nDNS = .example\n", false, "", {}},
      {"a DNS entry that is a command refused",
       "[Interface]\nDNS = 1.1.1.1; reboot\n",
       false,
       "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stale values show that success overwrites both outputs; a list that was only appended to
    // would still hold the old entry. After a refusal only the error text is checked.
    std::string wgQuick = "stale";
    std::vector<std::string> dns{"stale"};
    std::string error;
    EXPECT_EQ(PrepareConfig(c.text, wgQuick, dns, error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(wgQuick, c.wgQuick);
      EXPECT_EQ(dns, c.dns);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
}

TEST(InstallToolConfig, AFullTunnelIsOneWhosePeerTakesADefaultRoute) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"[Peer]\nAllowedIPs = 0.0.0.0/0\n", true},
      {"[Peer]\nAllowedIPs=10.0.0.0/8 ,::/0\n", true},
      {"[Interface]\nAddress = 10.8.0.2/32\n[peer]\n allowedips = 10.0.0.0/8, 0.0.0.0/0\n", true},
      {"[Peer]\nAllowedIPs = 10.0.0.0/8\n[Peer]\nAllowedIPs = ::/0\n", true},
      {"[Peer]\nAllowedIPs = 0.0.0.0/0 # all of it\n", true},
      {"[Peer]\nAllowedIPs = 0.0.0.0/1, 128.0.0.0/1\n", false},
      {"[Peer]\nAllowedIPs = 10.0.0.0/0.5\n", false},
      {"[Interface]\nAllowedIPs = 0.0.0.0/0\n[Peer]\nAllowedIPs = 10.0.0.0/8\n", false},
      {"[Peer]\n# AllowedIPs = 0.0.0.0/0\nAllowedIPs = 10.0.0.0/8\n", false},
  };
  for (const auto& [text, full] : cases) {
    EXPECT_EQ(platform::wgquick::IsFullTunnel(text), full) << text;
  }
}

TEST(InstallToolConfig, TunnelNamesFollowWgQuick) {
  // The longest name has 15 characters, the most a Linux interface name can hold, as its 16-byte
  // buffer includes the ending NUL.
  for (const char* good : {"veltvpn", "a", "wg0", "a_b=c+d.e-f", "fifteen-chars-x"}) {
    EXPECT_TRUE(platform::wgquick::ValidTunnelName(good)) << good;
  }
  // sixteen-chars-xx is one character over that limit. The names with a slash would lead out of
  // the folder once made part of a file path.
  for (const char* bad : {"", "sixteen-chars-xx", "a b", "../etc", "a/b", "x;y", "t\n"}) {
    EXPECT_FALSE(platform::wgquick::ValidTunnelName(bad)) << bad;
  }
}

TEST(InstallToolFolder, OnlyARootFolderNobodyElseMayWriteIsUsed) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: the folders must be root's";
  }
  const testing::TempDir dir;
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    bool link;
    bool trusted;
    std::string message;
  };
  // Only the owner may have write access: 0755 passes, 0770 does not, and the sticky bit of 01777
  // does not make up for its world-write bit.
  const std::vector<Case> cases = {
      {"root 0700", 0700, 0, false, true, ""},
      {"root 0755", 0755, 0, false, true, ""},
      {"group-writable", 0770, 0, false, false, "mode 0770"},
      {"world-writable", 0777, 0, false, false, "mode 0777"},
      {"sticky and world-writable", 01777, 0, false, false, "mode 1777"},
      {"owned by a user", 0700, 1000, false, false, "owned by uid 1000"},
      {"a link to a root folder", 0700, 0, true, false, "not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path target = dir.path() / (std::string("d-") + c.name);
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    // mkdir filters its mode through the umask: under 022 a request for 0777 gives 0755, which is
    // a trusted mode. chmod sets the bits exactly.
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(target.c_str(), c.owner, c.owner), 0);
    std::filesystem::path used = target;
    // The target is a root-owned 0700 folder that would pass by itself, so the refusal shows that
    // the link is not followed.
    if (c.link) {
      used = dir.path() / (std::string("l-") + c.name);
      std::filesystem::create_directory_symlink(target, used);
    }
    std::string output;
    EXPECT_EQ(platform::wgquick::IsTrustedDirectory(used.string(), output), c.trusted) << output;
    EXPECT_NE(output.find(c.message), std::string::npos) << output;
  }
}

TEST(InstallTool, RefusesBadCommandLinesWithTheirExitCodes) {
  const std::u16string tool = Utf8ToWide(VELTVPN_WIREGUARD_TOOL);
  const testing::TempDir dir;
  testing::WriteAll(dir.path() / "hooked.conf", "[Interface]\nPostUp = touch /tmp/vv7-owned\n");
  testing::WriteAll(dir.path() / "bad name!.conf", "[Interface]\n");
  testing::WriteAll(dir.path() / "plain.txt", "[Interface]\n");
  const std::u16string d = dir.u16() + u"/";
  // At most 7 + 5 = 12 characters, so the name is valid and the tool must get as far as finding no
  // such tunnel.
  const std::string none = "vv7none" + std::to_string(::getpid() % 100000);
  struct Case {
    std::u16string args;
    std::uint32_t code;
    std::string message;
  };
  // Code 2 stands for a command line the tool cannot use, 1 for a known command that was refused.
  // The paths are quoted because args is a single string, split later, and one file name contains
  // a blank.
  const std::vector<Case> cases = {
      {u"", 2, "usage:"},
      {u"/bogus x", 2, "unknown command"},
      {u"/installtunnelservice \"" + d + u"hooked.conf\"", 1, "script hooks are not allowed"},
      {u"/installtunnelservice \"" + d + u"bad name!.conf\"", 1, "invalid tunnel name"},
      {u"/installtunnelservice \"" + d + u"plain.txt\"", 1, "must end in .conf"},
      {u"/installtunnelservice \"" + d + u"missing.conf\"", 1, "cannot read"},
      {u"/uninstalltunnelservice " + Utf8ToWide(none), 1, "tunnel not installed"},
      {u"/uninstalltunnelservice ../x", 1, "invalid tunnel name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.args));
    std::uint32_t code = 0;
    std::u16string out;
    std::u16string err;
    ASSERT_TRUE(RunProcessCaptured(tool, c.args, code, out, err));
    EXPECT_EQ(code, c.code);
    EXPECT_NE(WideToUtf8(err).find(c.message), std::string::npos) << WideToUtf8(err);
  }
  // The hook in hooked.conf would create this file, so its absence shows the script did not run.
  EXPECT_FALSE(std::filesystem::exists("/tmp/vv7-owned"));
}

}  // namespace
}  // namespace veltvpn
