// URL cracking failures: nothing goes on the wire, and the right line is logged.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "config/build_constants.h"
#include "controlplane/https_client.h"
#include "service/log.h"
#include "support/temp_dir.h"

namespace veltvpn {
namespace {

using ::testing::HasSubstr;

TEST(HttpsCrackTest, UrlsThatDoNotCrackFailWithoutStatusAndLogForGetOnly) {
  testing::TempDir logRoot;
  const std::string var(
      config::kLogRootEnvVar,
      config::kLogRootEnvVar + std::char_traits<char16_t>::length(config::kLogRootEnvVar));
  ASSERT_EQ(setenv(var.c_str(), logRoot.path().c_str(), 1), 0);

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
  const std::string log = testing::ReadAll(std::filesystem::path(GetServiceLogPath()));
  EXPECT_THAT(log, HasSubstr("CrackUrl: not a url\r\n"));
  EXPECT_THAT(log, HasSubstr("CrackUrl: ftp://127.0.0.1/v1/x\r\n"));
  // A URL that does not crack is refused before the PUT's token line.
  EXPECT_THAT(log, ::testing::Not(HasSubstr("[CP REQUEST]")));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("HttpPostUtf8")));
  unsetenv(var.c_str());
}

// The longest host and path that still fit the buffers crack; the request then
// fails later (connection refused on a closed loopback port).
TEST(HttpsCrackTest, TheLongestHostAndPathThatFitStillCrack) {
  testing::TempDir logRoot;
  const std::string var(
      config::kLogRootEnvVar,
      config::kLogRootEnvVar + std::char_traits<char16_t>::length(config::kLogRootEnvVar));
  ASSERT_EQ(setenv(var.c_str(), logRoot.path().c_str(), 1), 0);
  std::uint32_t status = 0;
  std::string body;
  const std::u16string path = u"/" + std::u16string(2046, u'p');
  EXPECT_FALSE(HttpGetUtf8(u"https://127.0.0.1:9" + path, u"", status, body));
  const std::string log = testing::ReadAll(std::filesystem::path(GetServiceLogPath()));
  EXPECT_THAT(log,
              HasSubstr("WinHttpSendRequest FAILED gle=12029 host=127.0.0.1 port=9 path=/ppp"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("CrackUrl:")));
  unsetenv(var.c_str());
}

}  // namespace
}  // namespace veltvpn
