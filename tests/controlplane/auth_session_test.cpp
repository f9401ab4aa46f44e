/*
 * Checks how a session becomes JSON text and is read back, first in memory and then through the
 * session file. The text tests pin the exact output of SerializeSession and feed that output and
 * hand-written variants to ParseSessionText. The file tests put a TempServiceRoot in place before
 * the first save or load and take the file's path from root.paths().
 */
#include "controlplane/auth_session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace veltvpn {
namespace {

TEST(SerializeSession, ExactCompactText) {
  const AuthSession s{u"acc", u"ref", 1700000000};
  EXPECT_EQ(SerializeSession(s),
            R"({"access_token":"acc","refresh_token":"ref","expires_at":1700000000})");
}

TEST(SerializeSession, EscapesTokensAndKeepsTheSign) {
  const AuthSession s{u"a\"b\\c", u"r\nx", -5};
  EXPECT_EQ(SerializeSession(s),
            R"({"access_token":"a\"b\\c","refresh_token":"r\nx","expires_at":-5})");
}

TEST(ParseSessionText, RoundTripsWhatSerializeWrites) {
  // The literal in the third case is split after \x01 because a hex escape takes in each hex digit
  // that follows, so the b of "byte" would turn it into 0x1B. The expiry 4102444800 is above
  // 2147483647 and would not survive a signed 32-bit field.
  const AuthSession cases[] = {
      {u"eyJhbGciOi.payload.sig", u"refresh-1", 1},
      {u"with\"quote", u"back\\slash", 1700000000},
      {u"ctl\x01"
       u"byte",
       u"caf\u00e9", 4102444800},
  };
  for (const AuthSession& original : cases) {
    AuthSession parsed;
    ASSERT_TRUE(ParseSessionText(SerializeSession(original), parsed)) << SerializeSession(original);
    EXPECT_EQ(parsed.accessToken, original.accessToken);
    EXPECT_EQ(parsed.refreshToken, original.refreshToken);
    EXPECT_EQ(parsed.expiresAt, original.expiresAt);
  }
}

TEST(ParseSessionText, AcceptsLegacyShapes) {
  AuthSession s;
  ASSERT_TRUE(ParseSessionText(R"({"token":"legacy","refresh_token":"r","expires_at":9})", s));
  EXPECT_EQ(s.accessToken, u"legacy");
  // Blanks around the colon are allowed and those at the ends of the token are trimmed, so "
  // spaced " reads as "spaced".
  ASSERT_TRUE(
      ParseSessionText(R"({"access_token" : " spaced ","refresh_token":"r","expires_at": 9})", s));
  EXPECT_EQ(s.accessToken, u"spaced");
  EXPECT_EQ(s.expiresAt, 9);
}

TEST(ParseSessionText, UnusableSessionsReadAsSignedOut) {
  // The first seven rows each break one condition: a positive expiry, or a token that is present
  // and not blank. An absent expiry is refused just as 0 is.
  const char* cases[] = {
      R"({"access_token":"a","refresh_token":"r","expires_at":0})",
      R"({"access_token":"a","refresh_token":"r","expires_at":-1})",
      R"({"access_token":"a","expires_at":100})",
      R"({"refresh_token":"r","expires_at":100})",
      R"({"access_token":"a","refresh_token":"r"})",
      R"({"access_token":"  ","refresh_token":"r","expires_at":100})",
      R"({"access_token":"a","refresh_token":"","expires_at":100})",
      "not json at all",
      "",
  };
  for (const char* text : cases) {
    AuthSession s{u"stale", u"stale", 5};
    EXPECT_FALSE(ParseSessionText(text, s)) << text;
  }
}

TEST(SessionFile, SavedProtectedAndLoadedBack) {
  testing::TempServiceRoot root;
  const AuthSession s{u"access-secret-123", u"refresh-secret-456", 1800000000};
  ASSERT_TRUE(SaveSession(s));
  const std::string onDisk = testing::ReadAll(std::filesystem::path(root.paths().sessionFile));
  // Must come first, because a search in an empty string also gives npos and the next two checks
  // would then pass without proving anything.
  ASSERT_FALSE(onDisk.empty());
  EXPECT_EQ(onDisk.find("access-secret-123"), std::string::npos);
  EXPECT_EQ(onDisk.find("refresh-secret-456"), std::string::npos);

  AuthSession loaded;
  ASSERT_TRUE(LoadSession(loaded));
  EXPECT_EQ(loaded.accessToken, s.accessToken);
  EXPECT_EQ(loaded.refreshToken, s.refreshToken);
  EXPECT_EQ(loaded.expiresAt, s.expiresAt);
}

TEST(SessionFile, MissingOrForeignFileIsNoSessionAndStays) {
  testing::TempServiceRoot root;
  // Starts filled in, so the checks below show that a failed load empties the session instead of
  // leaving old values.
  AuthSession loaded{u"x", u"y", 3};
  EXPECT_FALSE(LoadSession(loaded));
  EXPECT_TRUE(loaded.accessToken.empty());
  EXPECT_EQ(loaded.expiresAt, 0);

  const std::filesystem::path file(root.paths().sessionFile);
  std::filesystem::create_directories(file.parent_path());
  testing::WriteAll(file, R"({"access_token":"a","refresh_token":"r","expires_at":9})");
  EXPECT_FALSE(LoadSession(loaded));  // clear text is not a protected blob
  EXPECT_TRUE(std::filesystem::exists(file));

  // An empty refresh token does not make the save fail; the session is turned down on load. The
  // expiry of 100 is positive, so the token alone is the reason.
  ASSERT_TRUE(SaveSession(AuthSession{u"a", u"", 100}));
  EXPECT_FALSE(LoadSession(loaded));
}

}  // namespace
}  // namespace veltvpn
