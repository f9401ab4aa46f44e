#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace veltvpn {
namespace {

// U+D7FF and U+E000 are the neighbours of the surrogate range and must be accepted. A code point
// above U+FFFF becomes two units, and an embedded zero does not end the text.
TEST(Utf8ToWide, ValidSequences) {
  struct Case {
    std::string bytes;
    std::u16string text;
  } const cases[] = {
      {"", u""},
      {"abc", u"abc"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"\xC3\xA9", u"\u00e9"},
      {"\xDF\xBF", u"\u07ff"},
      {"\xE2\x82\xAC", u"\u20ac"},
      {"\xED\x9F\xBF", u"\ud7ff"},
      {"\xEE\x80\x80", u"\ue000"},
      {"\xEF\xBF\xBF", u"\uffff"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(Utf8ToWide(c.bytes), c.text);
  }
}

// One bad sequence discards everything, including a valid start such as "ok", so a caller can't
// tell bad input from empty input by the result alone.
TEST(Utf8ToWide, AnyInvalidSequenceGivesEmpty) {
  const std::string cases[] = {
      "ok\xFF",                    // byte never used in UTF-8
      "\x80",                      // stray continuation
      "\xC0\x80",                  // overlong NUL
      "\xC1\xBF",                  // overlong two-byte
      "\xE0\x80\xAF",              // overlong three-byte
      "\xF0\x8F\xBF\xBF",          // overlong four-byte
      "\xED\xA0\x80",              // high surrogate
      "\xED\xBF\xBF",              // low surrogate
      "\xED\xA0\xBD\xED\xB8\x80",  // surrogate pair written as two halves
      "\xF4\x90\x80\x80",          // above U+10FFFF
      "\xF8\x88\x80\x80\x80",      // five-byte form
      "abc\xC3",                   // cut after the lead byte
      "\xE2\x82",                  // cut inside three bytes
      "\xF0\x9F\x98",              // cut inside four bytes
      "\xC3(",                     // continuation missing
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(bytes);
    EXPECT_TRUE(Utf8ToWide(bytes).empty());
  }
}

// Each unpaired surrogate becomes U+FFFD, bytes EF BF BD. In D83D D83D DE00 the first unit is
// replaced and the second still pairs with the third.
TEST(WideToUtf8, EncodesAndReplacesUnpairedSurrogates) {
  struct Case {
    std::u16string text;
    std::string bytes;
  } const cases[] = {
      {u"", ""},
      {u"abc", "abc"},
      {u"\u00e9\u20ac", "\xC3\xA9\xE2\x82\xAC"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {std::u16string(1, u'\xD83D'), "\xEF\xBF\xBD"},
      {std::u16string(1, u'\xDE00'), "\xEF\xBF\xBD"},
      {std::u16string{u'a', u'\xD83D', u'b'},
       "a\xEF\xBF\xBD"
       "b"},
      {std::u16string{u'\xDE00', u'\xD83D'}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::u16string{u'\xD83D', u'\xD83D', u'\xDE00'}, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(WideToUtf8(c.text), c.bytes);
  }
}

TEST(TextConversion, RoundTripsEveryScalarValueKind) {
  std::u16string all;
  for (char32_t cp = 1; cp <= 0x10FFFF; cp += 0x101) {
    // Surrogates are not scalar values; a lone one would come back as U+FFFD and break the
    // comparison.
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      continue;
    }
    if (cp < 0x10000) {
      all.push_back(static_cast<char16_t>(cp));
    } else {
      // Subtracting 0x10000 leaves 20 bits, split ten and ten. For U+1F600 that is 0xF600, giving
      // 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
      all.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      all.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    }
  }
  EXPECT_EQ(Utf8ToWide(WideToUtf8(all)), all);
}

}  // namespace
}  // namespace veltvpn
