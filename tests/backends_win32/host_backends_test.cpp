// Name resolution (GetAddrInfoW) and the executable's path (GetModuleFileNameW).
// The namespace has no name server, so no lookup can leave it.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "backends_win32/isolated_host.h"
#include "platform/fs.h"
#include "platform/process_info.h"
#include "platform/resolve.h"

namespace veltvpn {
namespace {

using platform::Ipv4Addr;

constexpr std::uint32_t kWsaHostNotFound = 11001;

TEST(ResolverBackend, NamesAndLiteralsGiveTheirAddressesAndUnknownNamesTheSystemCode) {
  testing::RequireIsolatedHost();
  struct Case {
    const char16_t* host;
    std::uint32_t rc;
    std::vector<Ipv4Addr> addresses;
  };
  const std::vector<Case> cases = {
      {u"localhost", 0, {Ipv4Addr{{127, 0, 0, 1}}}},
      {u"198.51.100.23", 0, {Ipv4Addr{{198, 51, 100, 23}}}},
      // Two dots in a row: refused by the resolver itself, never asked of DNS.
      {u"vv12..invalid", kWsaHostNotFound, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host, c.host + std::char_traits<char16_t>::length(c.host)));
    std::vector<Ipv4Addr> addresses = {Ipv4Addr{{9, 9, 9, 9}}};
    EXPECT_EQ(platform::NativeResolver().ResolveIpv4(c.host, addresses), c.rc);
    EXPECT_EQ(addresses, c.addresses);
  }
}

TEST(ProcessInfoBackend, ExecutablePathIsTheFullPathOfThisProgram) {
  std::u16string path;
  ASSERT_TRUE(platform::NativeProcessInfo().ExecutablePath(path));
  ASSERT_GE(path.size(), 3u);
  EXPECT_EQ(path.substr(1, 2), u":\\");
  const std::u16string name = u"\\backends_win32_tests.exe";
  ASSERT_GT(path.size(), name.size());
  std::u16string tail = path.substr(path.size() - name.size());
  for (char16_t& c : tail) {
    if (c >= u'A' && c <= u'Z') {
      c = static_cast<char16_t>(c - u'A' + u'a');
    }
  }
  EXPECT_EQ(tail, name);
  EXPECT_TRUE(platform::NativeFileSystem().Exists(path));
}

}  // namespace
}  // namespace veltvpn
