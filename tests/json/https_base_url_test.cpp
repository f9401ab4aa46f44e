#include "controlplane/https_base_url.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/text.h"

namespace veltvpn {
namespace {

TEST(ParseHttpsBaseUrl, Cases) {
  struct Case {
    std::u16string url;
    std::u16string host;
    std::int32_t port;
    bool ok;
  } const cases[] = {
      {u"https://cp.example.test:8443/v1/x", u"cp.example.test", 8443, true},
      {u"https://cp.example.test", u"cp.example.test", 443, true},
      {u"https://cp.example.test/", u"cp.example.test", 443, true},
      {u"https://cp.example.test/a:b", u"cp.example.test", 443, true},
      {u"https://127.0.0.1:1", u"127.0.0.1", 1, true},
      {u"https://h:65535", u"h", 65535, true},
      {u"https://h:443abc", u"h", 443, true},
      {u"https://h: +8443", u"h", 8443, true},
      // Read differently by the HTTPS clients: refused.
      {u"https://[::1]:8443", u"", 0, false},
      {u"https://[::1]", u"", 0, false},
      {u"https://user@cp.example.test", u"", 0, false},
      {u"https://user:pw@cp.example.test:8443", u"", 0, false},
      {u"https://cp.example.test/login@x", u"cp.example.test", 443, true},
      {u"https://h:1:2", u"h:1", 2, true},
      {u"https://h:", u"", 0, false},
      {u"https://:8443", u"", 0, false},
      {u"https://h:0", u"", 0, false},
      {u"https://h:70000", u"", 0, false},
      {u"https://h:65536", u"", 0, false},
      {u"https://h:-443", u"", 0, false},
      {u"https://h:abc", u"", 0, false},
      {u"https://h:99999999999999999999", u"", 0, false},
      {u"HTTPS://h", u"", 0, false},
      {u"http://h", u"", 0, false},
      {u"https://", u"", 0, false},
      {u"https:///path", u"", 0, false},
      {u"https:/", u"", 0, false},
      {u"", u"", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.url));
    HttpsBaseUrl out;
    // Old values show what the parser writes itself: success has to replace both fields, and
    // failure has to bring port from 7 to 0.
    out.host = u"stale";
    out.port = 7;
    // A wrong verdict ends the whole test here, because the field checks below depend on it.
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
