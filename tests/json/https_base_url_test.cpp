#include "controlplane/https_base_url.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "controlplane/text.h"

namespace veltvpn {
namespace {

TEST(ParseHttpsBaseUrl, Cases) {
  struct Case {
    std::u16string url;
    bool ok;
    std::u16string host;
    std::int32_t port;
  } const cases[] = {
      {u"https://cp.example.test:8443/v1/x", true, u"cp.example.test", 8443},
      {u"https://cp.example.test", true, u"cp.example.test", 443},
      {u"https://cp.example.test/", true, u"cp.example.test", 443},
      {u"https://cp.example.test/a:b", true, u"cp.example.test", 443},
      {u"https://127.0.0.1:1", true, u"127.0.0.1", 1},
      {u"https://h:65535", true, u"h", 65535},
      {u"https://h:443abc", true, u"h", 443},
      {u"https://h: +8443", true, u"h", 8443},
      {u"https://[::1]:8443", true, u"[::1]", 8443},
      {u"https://h:1:2", true, u"h:1", 2},
      {u"https://h:", false, u"", 0},
      {u"https://:8443", false, u"", 0},
      {u"https://h:0", false, u"", 0},
      {u"https://h:70000", false, u"", 0},
      {u"https://h:65536", false, u"", 0},
      {u"https://h:-443", false, u"", 0},
      {u"https://h:abc", false, u"", 0},
      {u"https://h:99999999999999999999", false, u"", 0},
      {u"HTTPS://h", false, u"", 0},
      {u"http://h", false, u"", 0},
      {u"https://", false, u"", 0},
      {u"https:///path", false, u"", 0},
      {u"https:/", false, u"", 0},
      {u"", false, u"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.url));
    HttpsBaseUrl out;
    out.host = u"stale";
    out.port = 7;
    ASSERT_EQ(ParseHttpsBaseUrl(c.url, out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out.scheme, u"https");
      EXPECT_EQ(out.host, c.host);
      EXPECT_EQ(out.port, c.port);
    } else {
      EXPECT_EQ(out.port, 0);
    }
  }
}

}  // namespace
}  // namespace veltvpn
