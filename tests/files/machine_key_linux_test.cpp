// The Linux protection backend: blob layout and the machine key file.
#if !defined(_WIN32)

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/paths.h"
#include "platform/protect.h"
#include "support/temp_dir.h"

namespace veltvpn {
namespace {

namespace fs = std::filesystem;

// The backend is shared by the whole process and finds its key through the active paths, so a
// TempServiceRoot or ScopedPathsForTesting must be alive before a test calls it.
platform::ProtectionPort& Aes() { return platform::NativeProtection(); }

// Uses lstat, so a link would report its own mode and not that of its target. The mask drops the
// file type but keeps the setuid, setgid and sticky bits, so an unexpected one of those fails a
// comparison with 0600 or 0700 as well.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Offsets of the regions of a blob made with a description of `descChars` units.
struct Layout {
  std::size_t header;
  std::size_t nonce;
  std::size_t cipher;
  std::size_t tag;
};

// The header is 4 bytes of magic, 1 of version, 4 of description length and 2 per UTF-16 unit. A
// 12-byte nonce follows, then a ciphertext as long as the plain text, then the tag. With 15 units
// and 21 plain bytes: header 4+1+4+30 = 39, nonce at 39, ciphertext at 51, tag at 72.
Layout LayoutOf(std::size_t descChars, std::size_t plainSize) {
  const std::size_t header = 4 + 1 + 4 + 2 * descChars;
  return Layout{header, header, header + 12, header + 12 + plainSize};
}

TEST(MachineKey, CreatedOwnerOnlyInANewDirectoryAndReused) {
  testing::TempServiceRoot root;
  config::Paths paths = root.paths();
  // The "etc" directory does not exist yet, so Protect has to make it as well as the key, and both
  // modes can be checked.
  paths.machineKeyFile = root.dir().Child(u"etc") + u"/machine.key";
  const config::ScopedPathsForTesting scope(paths);

  std::string first;
  ASSERT_TRUE(Aes().Protect("secret", u"", first));
  const fs::path key(paths.machineKeyFile);
  EXPECT_EQ(fs::file_size(key), 32U);
  EXPECT_EQ(ModeOf(key), 0600U);
  EXPECT_EQ(ModeOf(key.parent_path()), 0700U);
  const std::string keyBytes = testing::ReadAll(key);

  std::string second;
  ASSERT_TRUE(Aes().Protect("secret", u"", second));
  EXPECT_EQ(testing::ReadAll(key), keyBytes);
  // Key and plain text are the same in both calls, so only a fresh nonce can make the blobs
  // differ.
  EXPECT_NE(first, second) << "nonce reused";
  std::string out;
  ASSERT_TRUE(Aes().Unprotect(first, out));
  EXPECT_EQ(out, "secret");
  ASSERT_TRUE(Aes().Unprotect(second, out));
  EXPECT_EQ(out, "secret");
  // The key must be the directory's sole entry: a temp file used while making it would show up
  // here.
  for (const auto& entry : fs::directory_iterator(key.parent_path())) {
    EXPECT_EQ(entry.path(), key) << "left behind";
  }
}

TEST(MachineKey, UnprotectWithoutKeyFailsAndCreatesNone) {
  testing::TempServiceRoot root;
  std::string blob;
  {
    // The inner root has a key of its own. When it goes out of scope the active paths return to
    // the outer root, where no key has been made.
    testing::TempServiceRoot other;
    ASSERT_TRUE(Aes().Protect("x", u"", blob));
  }
  std::string out;
  EXPECT_FALSE(Aes().Unprotect(blob, out));
  // A key made while reading could not open the blob anyway, so a failed read must leave no file.
  EXPECT_FALSE(fs::exists(fs::path(root.paths().machineKeyFile)));
}

TEST(MachineKey, BlobOfAnotherMachineFails) {
  testing::TempServiceRoot root;
  std::string blob;
  {
    testing::TempServiceRoot other;
    ASSERT_TRUE(Aes().Protect("x", u"", blob));
  }
  std::string mine;
  // Gives the outer root a key first. The failure below then comes from a wrong key, not from a
  // missing one as in the test before.
  ASSERT_TRUE(Aes().Protect("x", u"", mine));
  std::string out;
  EXPECT_FALSE(Aes().Unprotect(blob, out));
  EXPECT_TRUE(out.empty());
}

// One key file that must be refused. The name becomes the test's suffix, so it may hold only
// letters, digits and underscores.
struct BadKeyCase {
  const char* name;
  std::string content;
  mode_t mode;
};

class UnusableKey : public ::testing::TestWithParam<BadKeyCase> {};

// Such a key is never silently replaced: that would orphan every existing blob.
TEST_P(UnusableKey, FailsClosedAndIsKept) {
  testing::TempServiceRoot root;
  const fs::path key(root.paths().machineKeyFile);
  testing::WriteAll(key, GetParam().content);
  // Set explicitly because chmod, unlike a mode given at creation, is not narrowed by the umask.
  ASSERT_EQ(::chmod(key.c_str(), GetParam().mode), 0);
  std::string blob;
  EXPECT_FALSE(Aes().Protect("x", u"", blob));
  EXPECT_TRUE(blob.empty());
  EXPECT_EQ(testing::ReadAll(key), GetParam().content);
}

// The lengths 31 and 33 sit on both sides of the required 32. The last key has the right length,
// so its mode 0644 alone must cause the refusal.
INSTANTIATE_TEST_SUITE_P(Keys, UnusableKey,
                         ::testing::Values(BadKeyCase{"Empty", "", 0600},
                                           BadKeyCase{"Short", std::string(31, 'k'), 0600},
                                           BadKeyCase{"Long", std::string(33, 'k'), 0600},
                                           BadKeyCase{"ReadableByOthers", std::string(32, 'k'),
                                                      0644}),
                         [](const auto& p) { return std::string(p.param.name); });

// What is done to the key's directory once a good key is in it: a mode, another owner, or access
// through a link.
struct KeyDirCase {
  const char* name;
  mode_t mode;
  bool otherOwner;
  bool link;
};

class UnsafeKeyDirectory : public ::testing::TestWithParam<KeyDirCase> {};

// Whoever may write to the key's directory could swap or remove the key: such a
// directory is not used, neither to make a key nor to read an existing one.
TEST_P(UnsafeKeyDirectory, FailsClosed) {
  const KeyDirCase& c = GetParam();
  if (c.otherOwner && ::geteuid() != 0) {
    GTEST_SKIP() << "changing owners needs root";
  }
  testing::TempServiceRoot root;
  const fs::path real = root.dir().path() / "etc-real";
  fs::create_directory(real);
  // In the link case the key path runs through "etc", a link to "etc-real"; the mode and owner
  // changes below still act on the real directory.
  const fs::path dir = c.link ? root.dir().path() / "etc" : real;
  if (c.link) {
    fs::create_directory_symlink(real, dir);
  }
  config::Paths paths = root.paths();
  paths.machineKeyFile = (dir / "machine.key").u16string();
  const config::ScopedPathsForTesting scope(paths);

  // A good key, made while the directory was still safe.
  ASSERT_EQ(::chmod(real.c_str(), 0700), 0);
  {
    // The key is made through the real path, so the link case also has a valid key behind its
    // link.
    config::Paths direct = paths;
    direct.machineKeyFile = (real / "machine.key").u16string();
    const config::ScopedPathsForTesting directScope(direct);
    std::string blob;
    ASSERT_TRUE(Aes().Protect("x", u"", blob));
  }
  std::string good;
  // Through a link, Protect must fail even now, with a good key and mode 0700, and `good` stays
  // empty. In the other cases it must succeed, which shows that the later change is what stops it.
  ASSERT_EQ(c.link, !Aes().Protect("x", u"", good));
  ASSERT_EQ(::chmod(real.c_str(), c.mode), 0);
  // This case runs as root, which permission bits do not hold back, so the refusal has to come
  // from a check of the owner.
  if (c.otherOwner) {
    ASSERT_EQ(::chown(real.c_str(), 65534, 65534), 0);
  }

  std::string blob;
  EXPECT_FALSE(Aes().Protect("x", u"", blob));
  EXPECT_TRUE(blob.empty());
  // Empty in the link case, where no blob could be made through the link.
  if (!good.empty()) {
    std::string out;
    EXPECT_FALSE(Aes().Unprotect(good, out));
  }

  // Without a key, none is made there either.
  fs::remove(real / "machine.key");
  // The owner may still write in each of these modes, so making a key would work if the directory
  // were not checked first.
  EXPECT_FALSE(Aes().Protect("x", u"", blob));
  EXPECT_TRUE(fs::is_empty(real));
}

// 0770 and 0703 open the directory to the group and to others separately, so a check of just one
// of the two bits fails a case. The last two keep 0700, so their mode cannot be the reason.
INSTANTIATE_TEST_SUITE_P(Dirs, UnsafeKeyDirectory,
                         ::testing::Values(KeyDirCase{"WorldWritable", 0777, false, false},
                                           KeyDirCase{"GroupWritable", 0770, false, false},
                                           KeyDirCase{"OthersWrite", 0703, false, false},
                                           KeyDirCase{"OtherOwner", 0700, true, false},
                                           KeyDirCase{"Link", 0700, false, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// The target has a valid length and mode, which leaves the link as the only reason to refuse it.
TEST(MachineKey, LinkAsKeyFileIsRefused) {
  testing::TempServiceRoot root;
  const fs::path target = root.dir().path() / "elsewhere.key";
  testing::WriteAll(target, std::string(32, 'k'));
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  fs::create_symlink(target, fs::path(root.paths().machineKeyFile));
  std::string blob;
  EXPECT_FALSE(Aes().Protect("x", u"", blob));
}

TEST(MachineKey, ConcurrentFirstUsersShareOneKey) {
  testing::TempServiceRoot root;
  constexpr int kThreads = 8;
  std::vector<std::string> blobs(kThreads);
  // Holds int and not bool: vector<bool> packs its elements into shared words, so threads writing
  // neighbouring slots would race. Both vectors have their full size before the threads start, so
  // no slot moves.
  std::vector<int> ok(kThreads, 0);
  {
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ok[static_cast<std::size_t>(i)] =
            Aes().Protect("same", u"", blobs[static_cast<std::size_t>(i)]) ? 1 : 0;
      });
    }
    for (std::thread& t : threads) {
      t.join();
    }
  }
  // Each blob must open with the key now on disk. A thread that had used its own key, later
  // replaced by another thread's, would fail here.
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    ASSERT_EQ(ok[i], 1) << i;
    std::string out;
    EXPECT_TRUE(Aes().Unprotect(blobs[i], out)) << i;
  }
}

// The offset is a function because it depends on the layout, which is known only once the test has
// chosen its description and text.
struct RegionCase {
  const char* name;
  std::size_t (*offset)(const Layout&);
};

class TamperedRegion : public ::testing::TestWithParam<RegionCase> {};

TEST_P(TamperedRegion, Fails) {
  testing::TempServiceRoot root;
  const std::u16string desc = u"VELTVPN runtime";
  const std::string plain = "example.com\n10.0.0.1\n";
  std::string blob;
  ASSERT_TRUE(Aes().Protect(plain, desc, blob));
  const Layout layout = LayoutOf(desc.size(), plain.size());
  // Ties LayoutOf to the real format: 72 + 16 = 88 bytes here. If the format changes, this fails
  // before a flip lands in the wrong region.
  ASSERT_EQ(blob.size(), layout.tag + 16);
  std::string bad = blob;
  const std::size_t at = GetParam().offset(layout);
  // Flipping one bit changes the byte whatever its value was.
  bad[at] = static_cast<char>(bad[at] ^ 0x80);
  std::string out;
  EXPECT_FALSE(Aes().Unprotect(bad, out));
  EXPECT_TRUE(out.empty());
  // The untouched blob still opens, so the failure above came from the flipped bit and not from
  // the key.
  EXPECT_TRUE(Aes().Unprotect(blob, out));
}

INSTANTIATE_TEST_SUITE_P(
    Regions, TamperedRegion,
    ::testing::Values(RegionCase{"Magic", [](const Layout&) -> std::size_t { return 0; }},
                      RegionCase{"Version", [](const Layout&) -> std::size_t { return 4; }},
                      RegionCase{"DescriptionLength",
                                 [](const Layout&) -> std::size_t { return 5; }},
                      RegionCase{"Description", [](const Layout& l) { return l.header - 1; }},
                      RegionCase{"Nonce", [](const Layout& l) { return l.nonce + 3; }},
                      RegionCase{"Ciphertext", [](const Layout& l) { return l.cipher + 2; }},
                      RegionCase{"Tag", [](const Layout& l) { return l.tag + 15; }}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace veltvpn

#endif
