#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "log_fakes.h"
#include "log_fixture.h"
#include "platform/port.h"
#include "platform/system_message.h"
#include "support/host_system.h"

namespace veltvpn {
namespace {

using testing::kStamp;

struct LineCase {
  const char* name;
  std::u16string message;
  std::string expected;  // bytes after the time stamp
};

// The system texts the tests compare with are ASCII, one byte per unit in the log.
std::string Narrow(const std::u16string& ascii) {
  std::string out;
  for (const char16_t c : ascii) {
    // A unit outside ASCII is reported but still converted, since a fatal ASSERT cannot be used in
    // a function that returns a value.
    EXPECT_LT(c, 0x80) << "not ASCII";
    out += static_cast<char>(c);
  }
  return out;
}

class LogWritersTest : public ::testing::Test {
 protected:
  testing::LogRootFixture root_;
};

TEST_F(LogWritersTest, GeneralWriterStoresEightBitTextWithCrLf) {
  // U+00E9 becomes the single byte E9, while U+2013 does not fit in one byte and becomes E2 80 93.
  const std::vector<LineCase> cases = {
      {"plain", u"ServiceMain: started", "ServiceMain: started\r\n"},
      {"empty is still a stamp line", u"", "\r\n"},
      {"line break starts an unstamped line", u"first\nsecond", "first\r\nsecond\r\n"},
      // Text mode turns every LF into CR LF, also one already preceded by CR.
      {"CR LF inside", u"a\r\nb", "a\r\r\nb\r\n"},
      {"units up to 255 are one byte", u"caf\u00e9 \u00ff\u0080", "caf\xE9 \xFF\x80\r\n"},
      {"wider as UTF-8", u"a \u2013 b", "a \xE2\x80\x93 b\r\n"},
      {"surrogate pair as one character", u"\U0001F600", "\xF0\x9F\x98\x80\r\n"},
      {"lone surrogate replaced", std::u16string(1, u'\xD800') + u"x", "\xEF\xBF\xBDx\r\n"},
      {"lone surrogate at the end", u"x" + std::u16string(1, u'\xDC00'), "x\xEF\xBF\xBD\r\n"},
  };
  // Grows with each case, since the writer appends to one file; comparing the whole file also
  // shows that earlier lines stayed intact.
  std::string expected;
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    Log(c.message);
    expected += kStamp + c.expected;
    EXPECT_EQ(root_.ReadLog(), expected);
  }
}

TEST_F(LogWritersTest, WfpWriterStoresUtf8AsIs) {
  // U+00E9 takes two bytes here, C3 A9, against one in the general writer.
  const std::vector<LineCase> cases = {
      {"plain", u"WFP: baseline installed", "WFP: baseline installed\r\n"},
      {"empty", u"", "\r\n"},
      {"no text-mode translation", u"a\nb", "a\nb\r\n"},
      {"latin-1 as UTF-8", u"caf\u00e9", "caf\xC3\xA9\r\n"},
      {"surrogate pair", u"\U0001F600", "\xF0\x9F\x98\x80\r\n"},
      {"lone surrogate replaced", std::u16string(1, u'\xDBFF'), "\xEF\xBF\xBD\r\n"},
  };
  std::string expected;
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    WfpLog(c.message);
    expected += kStamp + c.expected;
    EXPECT_EQ(root_.ReadLog(), expected);
  }
}

TEST_F(LogWritersTest, Win32ErrorLineUsesTheSystemTextWithoutItsLineBreak) {
  const std::u16string text = testing::SystemTextForCode(5);
  // Guards the size() - 2 below, which would wrap round for a shorter text.
  ASSERT_GE(text.size(), 2u);
  ASSERT_EQ(text.substr(text.size() - 2), u"\r\n");
  LogWin32Error(u"OpenSCManagerW", 5);
  EXPECT_EQ(root_.ReadLog(), std::string(kStamp) + "OpenSCManagerW failed: 5 (" +
                                 Narrow(text.substr(0, text.size() - 2)) + ")\r\n");
}

// The fallback texts carry their own parentheses inside the ones around the text.
TEST_F(LogWritersTest, ErrorLinesWithoutSystemTextFallBack) {
  // The code is printed as unsigned decimal: 0xDEADBEEF gives 3735928559, not a negative number.
  LogWin32Error(u"Foo", 0xDEADBEEFu);
  WfpLogError(std::nullopt, 0x80320009u);
  WfpLogError(u"FwpmFilterAdd0", 0xFFFFFFFFu);
  EXPECT_EQ(root_.ReadLog(),
            std::string(kStamp) + "Foo failed: 3735928559 ((no message available))\r\n" + kStamp +
                "WFP: (null) failed: 2150760457 ((no system message))\r\n" + kStamp +
                "WFP: FwpmFilterAdd0 failed: 4294967295 ((no system message))\r\n");
}

TEST_F(LogWritersTest, TheTwoErrorHelpersTrimDifferently) {
  testing::FakeSystemMessage messages;
  messages.texts[42] = u"Broken pipe line. \r\n\r\n";
  messages.texts[43] = u"Spaces then break  \n";
  // A text made of line breaks alone trims to nothing and prints empty parentheses; the fallback
  // text is for a failed lookup.
  messages.texts[44] = u"\r\n";
  // Declared after messages, so the override ends before the fake it refers to is destroyed.
  const platform::ScopedPortOverride<platform::SystemMessagePort> scope(messages);

  // The general helper drops trailing CR, LF and blanks; the WFP helper CR and LF only.
  LogWin32Error(u"A", 42);
  WfpLogError(u"A", 42);
  LogWin32Error(u"B", 43);
  WfpLogError(u"B", 43);
  LogWin32Error(u"C", 44);
  WfpLogError(u"C", 44);
  const std::string s = kStamp;
  EXPECT_EQ(root_.ReadLog(), s + "A failed: 42 (Broken pipe line.)\r\n" + s +
                                 "WFP: A failed: 42 (Broken pipe line. )\r\n" + s +
                                 "B failed: 43 (Spaces then break)\r\n" + s +
                                 "WFP: B failed: 43 (Spaces then break  )\r\n" + s +
                                 "C failed: 44 ()\r\n" + s + "WFP: C failed: 44 ()\r\n");
}

TEST_F(LogWritersTest, ALostLineDoesNotDisturbTheCaller) {
  // The root exists but the log folder cannot be made: a file sits in its place.
  testing::WriteAll(root_.logDir(), "not a folder");
  Log(u"lost");
  WfpLog(u"lost");
  LogWin32Error(u"lost", 5);
  WfpLogError(std::nullopt, 5);
  // The blocking file keeps its content: none of the four calls above writes into it or replaces
  // it.
  EXPECT_EQ(testing::ReadAll(root_.logDir()), "not a folder");
}

}  // namespace
}  // namespace veltvpn
