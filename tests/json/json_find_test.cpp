#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace veltvpn {
namespace {

struct FindStringCase {
  const char* text;
  const char* key;
  bool found;
  const char* value;
};

// After the quoted key the search goes to the next colon, then to the next quoted text, whatever
// lies between. For key a in {"a":null,"b":"c"} the null is passed over and the next quoted text
// is b, which becomes the result. Escapes are not decoded, so a\"b ends at the inner quote and
// keeps its backslash.
TEST(JsonFindString, FirstOccurrenceRawValue) {
  const FindStringCase cases[] = {
      {R"({"a":{"token":"x"},"token":"y"})", "token", true, "x"},
      {R"({"a":null,"b":"c"})", "a", true, "b"},
      {R"({"a":null,"b":"c"})", "z", false, ""},
      {R"({"v":"a\"b"})", "v", true, "a\\"},
      // Inside a string value counts too: the key is not looked for as a key.
      {R"({"note":"k","other":"wrong","k":"right"})", "k", true, "wrong"},
      {R"({"id" : "spaced"})", "id", true, "spaced"},
      {R"({"Token":"x"})", "token", false, ""},
      {R"({"token":)", "token", false, ""},
      {R"({"token":"unterminated)", "token", false, ""},
      {R"({"token" "x"})", "token", false, ""},
      {R"({"n":12,"s":"x"})", "n", true, "s"},
      {R"({"e":""})", "e", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out = "stale";
    EXPECT_EQ(JsonFindString(c.text, c.key, out), c.found);
    EXPECT_EQ(out, c.value);
  }
}

// The characters after the whitespace are collected while they are minus signs or digits, and an
// empty run is a failure. The run is then converted as far as it makes sense: 5-3 gives 5, while -
// and --5 count as found with value 0. Numbers too large for int stop at its limits instead of
// wrapping.
TEST(JsonFindKeepalive, RunOfMinusAndDigits) {
  struct Case {
    const char* text;
    bool found;
    int value;
  } const cases[] = {
      {R"({"persistent_keepalive":25})", true, 25},
      {"{\"persistent_keepalive\":\r\n\t 25}", true, 25},
      {R"({"persistent_keepalive":-7})", true, -7},
      {R"({"persistent_keepalive":-})", true, 0},
      {R"({"persistent_keepalive":5-3})", true, 5},
      {R"({"persistent_keepalive":--5})", true, 0},
      {R"({"persistent_keepalive":99999999999999999999})", true, 2147483647},
      {R"({"persistent_keepalive":-99999999999999999999})", true, -2147483647 - 1},
      {R"({"persistent_keepalive":null})", false, 0},
      {R"({"persistent_keepalive":"25"})", false, 0},
      {R"({"persistent_keepalive":   )", false, 0},
      {R"({"keepalive":25})", false, 0},
      // Only blanks, TABs, CRs and LFs are skipped.
      {"{\"persistent_keepalive\":\v25}", false, 0},
      {"{\"persistent_keepalive\":\f25}", false, 0},
      {"{\"persistent_keepalive\": \v25}", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int out = 99;
    EXPECT_EQ(JsonFindKeepalive(c.text, out), c.found);
    EXPECT_EQ(out, c.value);
  }
}

// Only the first letters are compared, so trueish reads as true, while a quoted "true" is not a
// boolean.
TEST(JsonFindBool, LiteralPrefixAfterWhitespace) {
  struct Case {
    const char* text;
    bool found;
    bool value;
  } const cases[] = {
      {R"({"online":true})", true, true},
      {"{\"online\":\n false}", true, false},
      {R"({"online":trueish})", true, true},
      {R"({"online": "true"})", false, false},
      {R"({"online":tru)", false, false},
      {R"({"online":fals)", false, false},
      {R"({"online":1})", false, false},
      {R"({"online":)", false, false},
      {R"({"other":true})", false, false},
      // Only blanks, TABs, CRs and LFs are skipped.
      {"{\"online\":\vtrue}", false, false},
      {"{\"online\":\ffalse}", false, false},
      {"{\"online\":\r\n\t true}", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts as true so that a failed search is seen to write false.
    bool out = true;
    EXPECT_EQ(JsonFindBool(c.text, "online", out), c.found);
    EXPECT_EQ(out, c.value);
  }
}

// The range runs from the first [ after the key to the first ] after that, even if the ] stands
// inside a string. In ["x", "a]b","c"] the range ends after "a, whose quote is left open, so only
// x is returned. No colon is required, and unquoted items are skipped.
TEST(JsonFindStringArray, QuotedItemsBetweenFirstBrackets) {
  struct Case {
    const char* text;
    bool found;
    std::vector<std::string> items;
  } const cases[] = {
      {R"({"dns":["1.1.1.1", "9.9.9.9"]})", true, {"1.1.1.1", "9.9.9.9"}},
      {R"({"dns":[]})", true, {}},
      {R"({"dns":[1, "a", null, "b"]})", true, {"a", "b"}},
      {R"({"dns":["x", "a]b","c"]})", true, {"x"}},
      {R"({"dns":["a", "b"], "x":["c"]})", true, {"a", "b"}},
      {R"({"dns":["a\"b"]})", true, {"a\\"}},
      {R"({"dns" ["x"]})", true, {"x"}},
      {R"({"dns":"x"} ["later"])", true, {"later"}},
      {R"({"dns":["a")", false, {}},
      {R"({"dns":"x"})", false, {}},
      {R"({"other":["x"]})", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> out = {"stale"};
    EXPECT_EQ(JsonFindStringArray(c.text, "dns", out), c.found);
    EXPECT_EQ(out, c.items);
  }
}

// Stricter than the keepalive search: line breaks are not skipped, and a minus without digits
// fails. Digits accumulate modulo 2^64, so 18446744073709551617, which is 2^64 + 1, reads as 1.
TEST(JsonFindInt64, BlanksSignDigits) {
  struct Case {
    const char* text;
    bool found;
    std::int64_t value;
  } const cases[] = {
      {R"({"expires_at": 1700000000})", true, 1700000000},
      {"{\"expires_at\":\t-42.9}", true, -42},
      {R"({"expires_at":9223372036854775807})", true, INT64_MAX},
      {R"({"expires_at":-9223372036854775808})", true, INT64_MIN},
      // One past the largest value wraps instead of being undefined.
      {R"({"expires_at":9223372036854775808})", true, INT64_MIN},
      {R"({"expires_at":18446744073709551617})", true, 1},
      {"{\"expires_at\":\n1700000000}", false, 0},
      {R"({"expires_at":-})", false, 0},
      {R"({"expires_at":"1"})", false, 0},
      {R"({"expires_at":)", false, 0},
      {R"({"expires":1})", false, 0},
      {R"({"expires_at":+5})", false, 0},
      {R"({"expires_at": +5})", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::int64_t out = 77;
    EXPECT_EQ(JsonFindInt64(c.text, "expires_at", out), c.found);
    EXPECT_EQ(out, c.value);
  }
}

TEST(JsonFind, NoRelianceOnTerminatingZero) {
  // Embedded zero bytes are ordinary text; the value ends at the string's size.
  const std::string text("{\"k\":\"a\0b\"}", 11);
  std::string out;
  ASSERT_TRUE(JsonFindString(text, "k", out));
  // The length is given because construction from a plain literal would stop at the zero byte and
  // expect just a.
  EXPECT_EQ(out, std::string("a\0b", 3));
  std::int64_t number = 0;
  // The text ends right after the last digit, so the end of the string must also end the number.
  EXPECT_TRUE(JsonFindInt64(std::string("{\"k\":12", 7), "k", number));
  EXPECT_EQ(number, 12);
}

}  // namespace
}  // namespace veltvpn
