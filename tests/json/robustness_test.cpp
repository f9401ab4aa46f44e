#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "controlplane/https_base_url.h"

namespace veltvpn {
namespace {

// Runs every reader over one input and checks what must hold for any input.
// Under the sanitizer build this doubles as a check for reads past the end and
// for arithmetic that is undefined.
void ReadEverything(const std::string& text) {
  std::string s;
  if (JsonFindString(text, "k", s)) {
    // The value must occur verbatim in the input, so this reader hands back escapes undecoded.
    EXPECT_NE(text.find(s), std::string::npos);
  } else {
    EXPECT_TRUE(s.empty());
  }
  int keepalive = 0;
  (void)JsonFindKeepalive(text, keepalive);
  // Starts as true so that the reset to false on failure can be seen. The JsonFind readers checked
  // here clear their output when they fail.
  bool flag = true;
  if (!JsonFindBool(text, "k", flag)) {
    EXPECT_FALSE(flag);
  }
  std::vector<std::string> items;
  if (!JsonFindStringArray(text, "k", items)) {
    EXPECT_TRUE(items.empty());
  }
  std::int64_t i64 = 5;
  if (!JsonFindInt64(text, "k", i64)) {
    EXPECT_EQ(i64, 0);
  }
  // The JsonGet scalar readers follow the opposite rule: on failure the caller's value stays, so a
  // default can be set beforehand.
  std::string g = "keep";
  if (!JsonGetString(text, "k", g)) {
    EXPECT_EQ(g, "keep");
  }
  std::int32_t i32 = 9;
  if (!JsonGetInt(text, "k", i32)) {
    EXPECT_EQ(i32, 9);
  }
  double d = 1.5;
  if (!JsonGetDouble(text, "k", d)) {
    EXPECT_EQ(d, 1.5);
  }
  std::vector<std::string> objects;
  (void)JsonGetServerObjects(text, objects);
  for (const auto& object : objects) {
    ASSERT_GE(object.size(), 2U);
    EXPECT_EQ(object.front(), '{');
    EXPECT_EQ(object.back(), '}');
  }
  std::int64_t epoch = 0;
  (void)ParseIsoUtcToEpoch(text, epoch);
  const std::u16string wide = Utf8ToWide(text);
  // An empty result means either empty input or invalid UTF-8, so the round trip is compared only
  // for a non-empty one.
  if (!wide.empty()) {
    EXPECT_EQ(WideToUtf8(wide), text);
  }
  HttpsBaseUrl url;
  if (ParseHttpsBaseUrl(wide, url)) {
    EXPECT_GE(url.port, 1);
    EXPECT_LE(url.port, 65535);
  }
  // The explicit length 4 keeps the leading zero byte in the search set.
  EXPECT_EQ(JsonEscape(text).find_first_of(std::string("\0\n\r\t", 4)), std::string::npos);
}

TEST(JsonRobustness, EveryPrefixOfTypicalDocuments) {
  const std::string documents[] = {
      R"({"k":"v\u00e9\ud83d\ude00\"x","k":[ "a", "b" ],"servers":[{"k":"}"},{"n":{}}]})",
      "{\"k\": -9223372036854775809.5e3 ,\"k\":true,\"persistent_keepalive\":\t--25}",
      "{\"k\":99999999999999999999999,\"servers\":\v[{\"a\":\"\\\\\"},]}",
      " 2024-01-02T03:04:05.123456789-23:59 \r\n",
      "https://host.example:65535/path:1",
  };
  for (const auto& document : documents) {
    // The bound is inclusive, so the empty text and the whole document are both tried.
    for (std::size_t length = 0; length <= document.size(); ++length) {
      SCOPED_TRACE(length);
      ReadEverything(document.substr(0, length));
    }
  }
}

TEST(JsonRobustness, RandomBytesFromAJsonAlphabet) {
  const std::string alphabet =
      "{}[]\":,\\u0123456789abcdefABCDEF-+.eTZz \t\r\n\v\f\x80\xC3\xED\xF4k";
  std::mt19937 generator(20240102);  // fixed seed: the same inputs on every run
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<std::size_t> length(0, 40);
  for (int round = 0; round < 20000; ++round) {
    std::string text = "{\"k\":";
    const std::size_t n = length(generator);
    for (std::size_t i = 0; i < n; ++i) {
      text.push_back(alphabet[pick(generator)]);
    }
    ReadEverything(text);
    // An ASSERT in the helper only leaves the helper, so the loop checks for itself and stops at
    // the first bad input.
    if (HasFailure()) {
      FAIL() << "input: " << text;
    }
  }
}

}  // namespace
}  // namespace veltvpn
