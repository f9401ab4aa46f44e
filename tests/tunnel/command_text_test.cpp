/*
 * Checks two text functions with tables of input and expected output: one splits a command line
 * into arguments, the other turns captured pipe bytes into UTF-16. Both tables hold plain
 * in-memory strings, so a failing row points at the parsing rather than at a child process.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/command_line.h"
#include "tunnel/process_runner.h"

namespace veltvpn::testing {
namespace {

TEST(SplitCommandLine, FollowsTheWindowsRules) {
  struct Case {
    std::u16string line;
    std::vector<std::u16string> args;
  };
  const std::vector<Case> cases = {
      {u"\"C:\\Program Files\\WireGuard\\wg.exe\" show \"veltvpn\" latest-handshakes",
       {u"C:\\Program Files\\WireGuard\\wg.exe", u"show", u"veltvpn", u"latest-handshakes"}},
      {u"\"/usr/bin/wg\" show veltvpn transfer",
       {u"/usr/bin/wg", u"show", u"veltvpn", u"transfer"}},
      {u"\"/x/tool\" /installtunnelservice \"C:\\ProgramData\\VELTVPN\\wg\\veltvpn.conf\"",
       {u"/x/tool", u"/installtunnelservice", u"C:\\ProgramData\\VELTVPN\\wg\\veltvpn.conf"}},
      {u"prog  a\t\tb  ", {u"prog", u"a", u"b"}},
      {u"\"C:\\dir\\\" a", {u"C:\\dir\\", u"a"}},
      {u"p \"a b\"c d", {u"p", u"a bc", u"d"}},
      {u"p a\\\\\\\"b", {u"p", u"a\\\"b"}},
      {u"p a\\\\\"b c\"", {u"p", u"a\\b c"}},
      {u"p a\\b\\\\c", {u"p", u"a\\b\\\\c"}},
      {u"p \"say \"\"hi\"\"\"", {u"p", u"say \"hi\""}},
      {u"p \"\"", {u"p", u""}},
      {u"\"unterminated", {u"unterminated"}},
      {u"", {}},
  };
  for (const Case& c : cases) {
    // Copying each UTF-16 unit into a char is enough for the failure text, since the lines in the
    // table are ASCII.
    EXPECT_EQ(platform::SplitCommandLine(c.line), c.args)
        << std::string(c.line.begin(), c.line.end());
  }
}

TEST(ReadPipeToText, DecodesUtf8AndReplacesInvalidBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    std::u16string text;
  };
  // One replacement covers the longest start of a sequence that could still have become valid: E2
  // 82 before z gives one, but E0 80 80 gives three because 80 may not follow E0. The nul row
  // passes its length of 3, without which the string would end at the nul.
  const std::vector<Case> cases = {
      {"ascii", "abc\r\n", u"abc\r\n"},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       u"\u00E9\u20AC\U0001F600"},
      {"lone continuation", "a\x80z", u"a\uFFFDz"},
      {"invalid lead", "a\xFFz", u"a\uFFFDz"},
      {"overlong", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"overlong three bytes, lowest", "\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"overlong three bytes, highest", "\xE0\x9F\xBF", u"\uFFFD\uFFFD\uFFFD"},
      {"the first three-byte form", "\xE0\xA0\x80", u"\u0800"},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"truncated sequence is one replacement", "\xE2\x82z", u"\uFFFDz"},
      {"truncated at the end", "ok\xF0\x9F\x98", u"ok\uFFFD"},
      {"surrogate encoded", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"nul kept", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"empty", "", u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadPipeToText(c.bytes), c.text) << c.name;
  }
}

}  // namespace
}  // namespace veltvpn::testing
