// URL cracking failures: nothing goes on the wire, and the right line is logged.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "controlplane/https_client.h"
#include "support/log_capture.h"

namespace veltvpn {
namespace {

using ::testing::HasSubstr;

TEST(HttpsCrackTest, UrlsThatDoNotCrackFailWithoutStatusAndLogForGetOnly) {
  const testing::LogCapture logCapture;

  const std::vector<std::u16string> urls = {
      u"not a url",
      u"ftp://127.0.0.1/v1/x",
      u"https://" + std::u16string(256, u'h') + u"/v1/x",
      u"https://127.0.0.1:1/" + std::u16string(2048, u'p'),
  };
  for (const std::u16string& url : urls) {
    std::uint32_t status = 3;
    std::string body = "stale";
    EXPECT_FALSE(HttpGetUtf8(url, u"tok", status, body));
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(body, "");
    status = 3;
    EXPECT_FALSE(HttpPostUtf8(url, u"", "{}", u"application/json", status, body));
    EXPECT_EQ(status, 0u);
    EXPECT_FALSE(HttpPutUtf8(url, u"", "{}", u"application/json", status, body));
  }
  const std::string log = logCapture.Raw();
  EXPECT_THAT(log, HasSubstr("CrackUrl: not a url\r\n"));
  EXPECT_THAT(log, HasSubstr("CrackUrl: ftp://127.0.0.1/v1/x\r\n"));
  // A URL that does not crack is refused before the PUT's token line.
  EXPECT_THAT(log, ::testing::Not(HasSubstr("[CP REQUEST]")));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("HttpPostUtf8")));
}

// The longest host and path that still fit the buffers crack; the request then
// fails later (connection refused on a closed loopback port).
TEST(HttpsCrackTest, TheLongestHostAndPathThatFitStillCrack) {
  const testing::LogCapture logCapture;
  std::uint32_t status = 0;
  std::string body;
  const std::u16string path = u"/" + std::u16string(2046, u'p');
  EXPECT_FALSE(HttpGetUtf8(u"https://127.0.0.1:9" + path, u"", status, body));
  const std::string log = logCapture.Raw();
  EXPECT_THAT(log,
              HasSubstr("WinHttpSendRequest FAILED gle=12029 host=127.0.0.1 port=9 path=/ppp"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("CrackUrl:")));
}

}  // namespace
}  // namespace veltvpn
