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
      {"\xC3\xA9\x7f", "\xC3\xA9\x7f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(JsonEscape(c.in), c.out);
  }
}

// Replies carry CP text and request parameters: whatever bytes they hold, the
// escaped text is UTF-8, one U+FFFD for each maximal ill-formed part.
TEST(JsonEscape, KeepsValidUtf8AndReplacesInvalidSequences) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } const cases[] = {
      {"two-byte", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"three-byte",
       "\xE2\x82\xAC"
       "1",
       "\xE2\x82\xAC"
       "1"},
      {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"lone continuation",
       "a\x80"
       "b",
       "a" + fffd + "b"},
      {"lone 0xFF", "\xff", fffd},
      {"overlong slash", "\xC0\xAF", fffd + fffd},
      {"overlong three-byte", "\xE0\x80\xAF", fffd + fffd + fffd},
      {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"truncated at the end", "ok\xE2\x82", "ok" + fffd},
      {"truncated before ASCII", "\xF0\x9F\x98\"x", fffd + "\\\"x"},
      {"Latin-1 name",
       "Z\xfc"
       "rich",
       "Z" + fffd + "rich"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string escaped = JsonEscape(c.in);
    EXPECT_EQ(escaped, c.out);
    EXPECT_FALSE(Utf8ToWide(escaped).empty()) << "the escaped text is valid UTF-8";
  }
}

TEST(JsonQuote, WrapsEscapedText) {
  EXPECT_EQ(JsonQuote(""), "\"\"");
  EXPECT_EQ(JsonQuote("say \"hi\"\n"), "\"say \\\"hi\\\"\\n\"");
}

// Rows sit on both sides of each length change. The surrogate 0xD800 is encoded as three bytes,
// not refused, so callers must combine pairs beforehand.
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
    // Existing text must survive, because the function appends.
    std::string text = "x";
    AppendUtf8(text, c.codePoint);
    EXPECT_EQ(text, "x" + c.bytes);
  }
}

TEST(JoinWithComma, JoinsInOrder) {
  EXPECT_EQ(JoinWithComma({}), "");
  EXPECT_EQ(JoinWithComma({"10.0.0.2/32"}), "10.0.0.2/32");
  // An empty element keeps its separators.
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
