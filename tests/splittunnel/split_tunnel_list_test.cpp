/*
 * Checks how split-tunnel text is turned into a domain list and an ip list, and which of two files
 * supplies that text. The first two tests call the trimmer and the parser directly on tables of
 * cases. The fixture tests go through LoadSplitTunnelRuntimeConfig, which takes the protected file
 * if it can be read, else the UTF-8 seed, whose trimmed text it then stores as the new protected
 * file. The source string tells which way was taken: encrypted, seed or empty.
 */
#include "netenforce/split_tunnel_list.h"

#include <gtest/gtest.h>

#include "base/protected_file.h"
#include "split_tunnel_fixture.h"

namespace veltvpn {
namespace {

using Texts = std::vector<std::u16string>;

TEST(TrimBlanksW, StripsOnlyBlanksTabsCrLfAtBothEnds) {
  struct Case {
    std::u16string in;
    std::u16string out;
  };
  // Just four characters are trimmed, so a vertical tab, form feed or no-break space at an end
  // remains part of the text. Blanks between words, as in "a b", stay as well.
  const Case cases[] = {
      {u"", u""},
      {u" \t\r\n", u""},
      {u"  example.com\r", u"example.com"},
      {u"\ta b\t", u"a b"},
      {u"\v x \f", u"\v x \f"},  // other white space stays
      {u"\u00A0x", u"\u00A0x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimBlanksW(c.in), c.out);
  }
}

TEST(ParseSplitTunnelList, FormatRules) {
  struct Case {
    const char* name;
    std::u16string text;
    Texts domains;
    Texts ips;
  };
  // Expected lists are in code-unit order without duplicates, not in file order: Example.com
  // precedes example.com because E (0x45) is below e (0x65). Header names match in any letter
  // case, while entries keep theirs.
  const Case cases[] = {
      {"seed example",
       u"# bypass list\n[DOMAINS]\nexample.com\n\n[ips]\n192.0.2.7\n192.0.2.7\n",
       {u"example.com"},
       {u"192.0.2.7"}},
      {"entries before a header are ignored",
       u"stray.example\n[ips]\n192.0.2.1",
       {},
       {u"192.0.2.1"}},
      {"sections repeat and add up",
       u"[domains]\nb.example\n[ips]\n192.0.2.9\n[Domains]\na.example\nb.example\n[IPS]\n192.0.2.1",
       {u"a.example", u"b.example"},
       {u"192.0.2.1", u"192.0.2.9"}},
      {"CR LF line ends",
       u"[domains]\r\nexample.com\r\n[ips]\r\n10.0.0.0/8\r\n",
       {u"example.com"},
       {u"10.0.0.0/8"}},
      {"letter case keeps entries apart",
       u"[domains]\nExample.com\nexample.com",
       {u"Example.com", u"example.com"},
       {}},
      {"indented comment and blank-only lines",
       u"[domains]\n   # not a domain\n \t \nx.example",
       {u"x.example"},
       {}},
      {"byte-order mark hides the first header",
       u"\uFEFF[domains]\nexample.com\n[ips]\n192.0.2.3",
       {},
       {u"192.0.2.3"}},
      {"unknown header keeps the current section",
       u"[ips]\n192.0.2.3\n[other]\n",
       {},
       {u"192.0.2.3", u"[other]"}},
      {"empty text", u"", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The parser does not judge entries: a line that is no known header, such as [other], is
    // stored as an entry of the current section. Users of the lists have to check the entries
    // themselves.
    const SplitTunnelRuntimeConfig config = ParseSplitTunnelList(c.text);
    EXPECT_EQ(config.domains, c.domains);
    EXPECT_EQ(config.ips, c.ips);
  }
}

// Writes the low byte first whatever the host's byte order, with no byte-order mark or terminator:
// "[" (0x5B) becomes 5B 00. The result can therefore be compared byte for byte with unprotected
// content.
std::string Utf16Le(const std::u16string& text) {
  std::string bytes;
  for (const char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

class LoadSplitTunnelRuntimeConfigTest : public testing::SplitTunnelFixture {
 protected:
  // Takes raw bytes instead of UTF-16 text, so that a test can also write a byte-order mark or a
  // broken sequence.
  void WriteSeed(const std::string& utf8) { testing::WriteAll(SeedFile(), utf8); }

  // The load is expected to return true even when files are missing or corrupt. What happened
  // shows in source and in the lists, not in the return value.
  SplitTunnelRuntimeConfig Load(std::u16string& source) {
    SplitTunnelRuntimeConfig config;
    config.domains.push_back(u"left over");  // the load must start from empty lists
    EXPECT_TRUE(LoadSplitTunnelRuntimeConfig(config, source));
    return config;
  }
};

TEST_F(LoadSplitTunnelRuntimeConfigTest, NeitherFileGivesEmptyLists) {
  std::u16string source = u"stale";
  const SplitTunnelRuntimeConfig config = Load(source);
  EXPECT_EQ(source, u"empty");
  EXPECT_TRUE(config.domains.empty());
  EXPECT_TRUE(config.ips.empty());
  // Finding nothing must not create a protected file, because that file would then win over a seed
  // added later.
  EXPECT_FALSE(std::filesystem::exists(ProtectedFile()));
}

TEST_F(LoadSplitTunnelRuntimeConfigTest, SeedIsImportedOnceThenProtectedFileIsRead) {
  // The blank lines at both ends are there to be trimmed, while the CR LF pairs inside must reach
  // the protected file unchanged.
  WriteSeed("\r\n[domains]\r\nexample.com\r\n[ips]\r\n192.0.2.7\r\n\r\n");
  std::u16string source;
  SplitTunnelRuntimeConfig config = Load(source);
  EXPECT_EQ(source, u"seed");
  EXPECT_EQ(config.domains, Texts{u"example.com"});
  EXPECT_EQ(config.ips, Texts{u"192.0.2.7"});

  // The protected content is the trimmed seed text in UTF-16LE.
  std::string plain;
  ASSERT_TRUE(UnprotectFromFile(root_.paths().splitTunnelListFile, plain, u"VELTVPN runtime"));
  EXPECT_EQ(plain, Utf16Le(u"[domains]\r\nexample.com\r\n[ips]\r\n192.0.2.7"));

  // Later loads read the protected file: a changed seed no longer matters.
  WriteSeed("[domains]\nother.example\n");
  config = Load(source);
  EXPECT_EQ(source, u"encrypted");
  EXPECT_EQ(config.domains, Texts{u"example.com"});
  // Loading leaves the seed file itself as it was.
  EXPECT_EQ(testing::ReadAll(SeedFile()), "[domains]\nother.example\n");
}

TEST_F(LoadSplitTunnelRuntimeConfigTest, FirstImportCreatesTheDataRoot) {
  // With the directory gone, the import has to create it before it can store the protected file.
  std::filesystem::remove_all(std::filesystem::path(root_.paths().dataRoot));
  WriteSeed("[ips]\n192.0.2.6\n");
  std::u16string source;
  EXPECT_EQ(Load(source).ips, Texts{u"192.0.2.6"});
  EXPECT_EQ(source, u"seed");
  EXPECT_TRUE(std::filesystem::exists(ProtectedFile()));
}

TEST_F(LoadSplitTunnelRuntimeConfigTest, EmptyProtectedFileIsAnEmptyListAndSkipsTheSeed) {
  WriteSeed("[domains]\nexample.com\n");
  // Zero bytes count as a valid list without entries, not as damage. The seed is therefore not
  // consulted, unlike with the corrupt file in the next test.
  testing::WriteAll(ProtectedFile(), "");
  ASSERT_TRUE(std::filesystem::exists(ProtectedFile()));
  std::u16string source;
  const SplitTunnelRuntimeConfig config = Load(source);
  EXPECT_EQ(source, u"encrypted");
  EXPECT_TRUE(config.domains.empty());
  EXPECT_TRUE(config.ips.empty());
  EXPECT_EQ(std::filesystem::file_size(ProtectedFile()), 0u);
}

TEST_F(LoadSplitTunnelRuntimeConfigTest, CorruptProtectedFileFallsBackToSeedAndIsReplaced) {
  WriteSeed("[ips]\n192.0.2.8\n");
  testing::WriteAll(ProtectedFile(), "not a protected blob");
  ASSERT_TRUE(std::filesystem::exists(ProtectedFile()));
  std::u16string source;
  SplitTunnelRuntimeConfig config = Load(source);
  EXPECT_EQ(source, u"seed");
  EXPECT_EQ(config.ips, Texts{u"192.0.2.8"});
  std::string plain;
  ASSERT_TRUE(UnprotectFromFile(root_.paths().splitTunnelListFile, plain, u"VELTVPN runtime"));
  EXPECT_EQ(plain, Utf16Le(u"[ips]\n192.0.2.8"));
  // The second load proves the repair: the damaged file was overwritten by the import, so it is
  // now read as encrypted.
  config = Load(source);
  EXPECT_EQ(source, u"encrypted");
  EXPECT_EQ(config.ips, Texts{u"192.0.2.8"});
}

TEST_F(LoadSplitTunnelRuntimeConfigTest, CorruptProtectedFileWithoutSeedIsEmpty) {
  testing::WriteAll(ProtectedFile(), "garbage");
  std::u16string source;
  const SplitTunnelRuntimeConfig config = Load(source);
  EXPECT_EQ(source, u"empty");
  EXPECT_TRUE(config.ips.empty());
}

TEST_F(LoadSplitTunnelRuntimeConfigTest, OddTrailingByteOfProtectedTextIsDropped) {
  // The text has 15 UTF-16 units, so 30 bytes, and the extra byte makes 31. Only whole units are
  // decoded, which keeps the last address intact.
  ASSERT_TRUE(ProtectToFile(root_.paths().splitTunnelListFile,
                            Utf16Le(u"[ips]\n192.0.2.4") + std::string(1, '\x01'),
                            u"VELTVPN runtime"));
  std::u16string source;
  const SplitTunnelRuntimeConfig config = Load(source);
  EXPECT_EQ(source, u"encrypted");
  EXPECT_EQ(config.ips, Texts{u"192.0.2.4"});
}

TEST_F(LoadSplitTunnelRuntimeConfigTest, SeedByteOrderMarkStaysOnTheFirstLine) {
  // The three bytes decode to U+FEFF, which is not trimmed. The first line is then no header, so
  // example.com stands before any section and is ignored.
  WriteSeed("\xEF\xBB\xBF[domains]\nexample.com\n[ips]\n192.0.2.5\n");
  std::u16string source;
  const SplitTunnelRuntimeConfig config = Load(source);
  EXPECT_EQ(source, u"seed");
  EXPECT_TRUE(config.domains.empty());
  EXPECT_EQ(config.ips, Texts{u"192.0.2.5"});
}

TEST_F(LoadSplitTunnelRuntimeConfigTest, SeedUnusableWhenExecutableDirectoryUnknown) {
  WriteSeed("[ips]\n192.0.2.5\n");
  struct Case {
    bool known;
    std::u16string path;
  };
  // Two ways to have no directory: the path is unknown, or it is a bare file name. Both give an
  // empty seed path, so the seed written above is not found.
  const Case cases[] = {{false, u""}, {true, u"veltvpn-service"}};
  for (const Case& c : cases) {
    process_.known = c.known;
    process_.path = c.path;
    EXPECT_TRUE(SplitTunnelSeedPath().empty());
    std::u16string source;
    EXPECT_TRUE(Load(source).ips.empty());
    EXPECT_EQ(source, u"empty");
  }
}

TEST_F(LoadSplitTunnelRuntimeConfigTest, InvalidUtf8SeedCountsAsNoSeed) {
  // 0xC3 opens a two-byte sequence, but 0x28 is not a continuation byte (0x80 to 0xBF). The whole
  // seed is rejected, not just the bad line.
  WriteSeed("[ips]\n\xC3\x28\n");
  std::u16string source;
  EXPECT_TRUE(Load(source).ips.empty());
  EXPECT_EQ(source, u"empty");
}

}  // namespace
}  // namespace veltvpn
