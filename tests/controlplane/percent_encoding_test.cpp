/*
 * Checks, with a table of inputs and outputs, that query values are encoded byte by byte with
 * upper-case hex digits.
 */
#include <gtest/gtest.h>

#include <string>

#include "controlplane/account_endpoints.h"

namespace veltvpn {
namespace {

TEST(PercentEncodeQueryValue, KeepsOnlyUnreservedBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The explicit length 3 keeps the string from ending at its leading zero byte.
  const Case cases[] = {
      {"user+tag@example.com", "user%2Btag%40example.com"},
      {"a b&c=d", "a%20b%26c%3Dd"},
      {"Az09-._~", "Az09-._~"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"#/?%", "%23%2F%3F%25"},
      {std::string("\x00\x7F\xFF", 3), "%00%7F%FF"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PercentEncodeQueryValue(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace veltvpn
