#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace veltvpn {
namespace {

TEST(JsonEscape, EscapesQuotesBackslashesAndControlBytes) {
  struct Case {
    std::string in;
    std::string out;
  } const cases[] = {
      {"", ""},
      {"plain/text", "plain/text"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"\x01\x1f", "\\u0001\\u001f"},
      {std::string(1, '\0'), "\\u0000"},
      {"\x0b\x1b", "\\u000b\\u001b"},
      {"\xC3\xA9\x7f\xff", "\xC3\xA9\x7f\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(JsonEscape(c.in), c.out);
  }
}

TEST(JsonQuote, WrapsEscapedText) {
  EXPECT_EQ(JsonQuote(""), "\"\"");
  EXPECT_EQ(JsonQuote("say \"hi\"\n"), "\"say \\\"hi\\\"\\n\"");
}

TEST(AppendUtf8, EncodingLengthsAtBoundaries) {
  struct Case {
    std::uint32_t codePoint;
    std::string bytes;
  } const cases[] = {
      {0x00, std::string(1, '\0')},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD800, "\xED\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codePoint);
    std::string text = "x";
    AppendUtf8(text, c.codePoint);
    EXPECT_EQ(text, "x" + c.bytes);
  }
}

TEST(JoinWithComma, JoinsInOrder) {
  EXPECT_EQ(JoinWithComma({}), "");
  EXPECT_EQ(JoinWithComma({"10.0.0.2/32"}), "10.0.0.2/32");
  EXPECT_EQ(JoinWithComma({"a", "", "c"}), "a, , c");
}

TEST(TrimAsciiWhitespace, TrimsSpaceTabCrLfOnly) {
  struct Case {
    std::string in;
    std::string out;
  } const cases[] = {
      {"", ""},       {" \t\r\n", ""},    {"\r\n key \t", "key"},
      {"a b", "a b"}, {"\va\f", "\va\f"}, {std::string("\0x\0", 3), std::string("\0x\0", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimAsciiWhitespace(c.in), c.out);
  }
}

}  // namespace
}  // namespace veltvpn
