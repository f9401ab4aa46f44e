#include "provisioning/device_id.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/protected_file.h"
#include "fakes.h"
#include "platform/fs.h"
#include "platform/port.h"
#include "platform/protect.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace veltvpn {
namespace {

namespace fs = std::filesystem;
using testing::ReadAll;
using testing::WriteAll;

constexpr char kMismatch[] =
    "LoadOrCreateDeviceId: device_id.txt mismatch detected; restoring original value from "
    "protected verifier";
constexpr char kUndecryptable[] =
    "LoadOrCreateDeviceId: protected verifier present but could not be decrypted; treating it "
    "as missing";

// One file state before the call: absent, raw bytes (readable but refusing writes
// when unwritable), or (for the plain file) a directory standing in its place.
struct FileState {
  // Absent is the default, which lets an empty initializer stand for a missing file. For the
  // protected kind, the bytes are the text before protection, not the file's content.
  enum Kind { kAbsent, kBytes, kUnwritableBytes, kProtected, kDirectory } kind = kAbsent;
  std::string bytes;
};
FileState Absent() { return {}; }
FileState Bytes(std::string b) { return {FileState::kBytes, std::move(b)}; }
FileState UnwritableBytes(std::string b) { return {FileState::kUnwritableBytes, std::move(b)}; }

// The native file system, except that whole-file writes to one path fail.
class RefusingWritesTo final : public platform::FileSystemPort {
 public:
  explicit RefusingWritesTo(std::u16string path) : path_(std::move(path)) {}
  std::uint32_t CreateDirectory(const std::u16string& path) override {
    return native().CreateDirectory(path);
  }
  bool Exists(const std::u16string& path) override { return native().Exists(path); }
  bool IsPlainDirectory(const std::u16string& path) override {
    return native().IsPlainDirectory(path);
  }
  bool ReadWholeFile(const std::u16string& path, std::uint64_t maxBytes,
                     std::string& out) override {
    return native().ReadWholeFile(path, maxBytes, out);
  }
  bool WriteWholeFile(const std::u16string& path, const std::string& bytes) override {
    // The comparison comes first, so a write to the refused path never reaches the disk and the
    // old content stays.
    return path != path_ && native().WriteWholeFile(path, bytes);
  }
  bool ReplaceFile(const std::u16string& from, const std::u16string& to) override {
    // A file can also be changed by moving a finished one over it, so the destination is refused
    // here too; blocking direct writes alone would leave that way open.
    return to != path_ && native().ReplaceFile(from, to);
  }
  bool DeleteFile(const std::u16string& path) override { return native().DeleteFile(path); }
  bool ListDirectory(const std::u16string& path, std::vector<platform::DirEntry>& out) override {
    return native().ListDirectory(path, out);
  }

 private:
  // Asks for the native port by name. Going through the active port would lead back to this object
  // while it is installed.
  static platform::FileSystemPort& native() { return platform::NativeFileSystem(); }
  std::u16string path_;
};
FileState Protected(std::string b) { return {FileState::kProtected, std::move(b)}; }
FileState Directory() { return {FileState::kDirectory, {}}; }

struct Case {
  // Becomes part of the gtest name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  FileState plain;
  FileState verifier;
  std::u16string hostName;
  // 0 lets the name lookup succeed; another value makes it fail with that code.
  std::uint32_t hostCode;
  bool ok;
  std::u16string id;
  std::optional<std::string> plainAfter;     // exact bytes; nullopt: not checked
  std::optional<std::string> verifierAfter;  // what it unprotects to; nullopt: not checked
  // The full list of expected lines in order. An empty list demands silence.
  std::vector<std::string> log;
};

// Gives each row a fresh service directory, log capture and fake host. Members are built in the
// order written, and several depend on earlier ones: the override needs the host, and the paths
// need the root.
class DeviceId : public ::testing::TestWithParam<Case> {
 protected:
  testing::TempServiceRoot root_;
  testing::LogCapture log_;
  testing::FakeHost host_;
  platform::ScopedPortOverride<platform::HostPort> hostOverride_{host_};
  const std::u16string path_ = root_.paths().deviceIdFile;
  // Must match the name the tested function builds, or prepared verifiers would go unseen and rows
  // would take the path for a missing one.
  const std::u16string verifierPath_ = path_ + u".protected";

  // Puts one file into its starting state and is called once for each of the two. Unwritable bytes
  // are written like ordinary ones; the refusal is added later by the test body.
  void Prepare(const std::u16string& path, const FileState& state) {
    fs::create_directories(fs::path(root_.paths().authDir));
    switch (state.kind) {
      case FileState::kAbsent:
        break;
      case FileState::kBytes:
      case FileState::kUnwritableBytes:
        WriteAll(fs::path(path), state.bytes);
        break;
      case FileState::kProtected:
        // Uses the same protection as the code under test, so the verifier can be decrypted there.
        ASSERT_TRUE(ProtectToFile(path, state.bytes));
        break;
      case FileState::kDirectory:
        fs::create_directory(fs::path(path));
        break;
    }
  }

  // Decrypts the raw file bytes through the platform port, so the check doesn't rest on the helper
  // that reads protected files.
  std::string Unprotected(const std::u16string& path) const {
    std::string plain;
    EXPECT_TRUE(platform::Protection().Unprotect(ReadAll(fs::path(path)), plain));
    return plain;
  }
};

// Lays down both files, sets the host's answer, makes a single call and then compares everything
// the call may have touched.
TEST_P(DeviceId, FileStates) {
  const Case& c = GetParam();
  Prepare(path_, c.plain);
  Prepare(verifierPath_, c.verifier);
  host_.name = c.hostName;
  host_.code = c.hostCode;
  RefusingWritesTo refusing(path_);
  // The optional allows an override for some rows only that still lasts to the end of the test. It
  // is installed after the files are prepared and destroyed before the object it points to.
  std::optional<platform::ScopedPortOverride<platform::FileSystemPort>> refusal;
  if (c.plain.kind == FileState::kUnwritableBytes) {
    refusal.emplace(refusing);
  }

  // Failing rows expect an empty id, so this value shows whether the function clears its output.
  std::u16string id = u"stale";
  EXPECT_EQ(LoadOrCreateDeviceId(path_, id), c.ok);
  EXPECT_EQ(id, c.id);
  if (c.plainAfter) {
    EXPECT_EQ(ReadAll(fs::path(path_)), *c.plainAfter);
  }
  if (c.verifierAfter) {
    EXPECT_EQ(Unprotected(verifierPath_), *c.verifierAfter);
  }
  EXPECT_EQ(log_.StartingWith("LoadOrCreateDeviceId"), c.log);
}

// Upper case on purpose: an id made from it is lower-cased, and it differs from the stored ids, so
// a row shows which source was used.
const std::u16string kHost = u"DESKTOP-7QX2ZK9";

INSTANTIATE_TEST_SUITE_P(
    Table, DeviceId,
    ::testing::Values(
        Case{"FreshMachine",
             Absent(),
             Absent(),
             kHost,
             0,
             true,
             u"desktop-7qx2zk9",
             "desktop-7qx2zk9\r\n",
             "desktop-7qx2zk9",
             {}},
        Case{"NameIsTrimmed", Absent(), Absent(), u" PC1\t", 0, true, u"pc1", "pc1\r\n", "pc1", {}},
        Case{"BothAgree",
             Bytes("abc\r\n"),
             Protected("abc"),
             kHost,
             0,
             true,
             u"abc",
             "abc\r\n",
             "abc",
             {}},
        Case{"Tampered",
             Bytes("other-box\r\n"),
             Protected("abc"),
             kHost,
             0,
             true,
             u"abc",
             "abc\r\n",
             "abc",
             {kMismatch}},
        Case{"UpperCaseIsAMismatch",
             Bytes("ABC\r\n"),
             Protected("abc"),
             kHost,
             0,
             true,
             u"abc",
             "abc\r\n",
             "abc",
             {kMismatch}},
        Case{"Deleted", Absent(), Protected("abc"), kHost, 0, true, u"abc", "abc\r\n", "abc", {}},
        Case{"ZeroBytesCountsAsMissing",
             Bytes(""),
             Protected("abc"),
             kHost,
             0,
             true,
             u"abc",
             "abc\r\n",
             "abc",
             {}},
        Case{"BlanksCountAsMissing",
             Bytes(" \r\n\t\r\n"),
             Protected("abc"),
             kHost,
             0,
             true,
             u"abc",
             "abc\r\n",
             "abc",
             {}},
        Case{"ZeroBytesAndNoVerifierGenerates",
             Bytes(""),
             Absent(),
             kHost,
             0,
             true,
             u"desktop-7qx2zk9",
             "desktop-7qx2zk9\r\n",
             "desktop-7qx2zk9",
             {}},
        Case{"OnlyTheFileExists",
             Bytes("  My-Box\r\n"),
             Absent(),
             kHost,
             0,
             true,
             u"My-Box",
             "  My-Box\r\n",
             "My-Box",
             {}},
        // A verifier that does not decrypt counts as missing and is written anew.
        Case{"GarbageVerifier",
             Bytes("abc\r\n"),
             Bytes("garbage"),
             kHost,
             0,
             true,
             u"abc",
             "abc\r\n",
             "abc",
             {kUndecryptable}},
        Case{"GarbageVerifierWithoutFile",
             Absent(),
             Bytes("garbage"),
             kHost,
             0,
             true,
             u"desktop-7qx2zk9",
             "desktop-7qx2zk9\r\n",
             "desktop-7qx2zk9",
             {kUndecryptable}},
        Case{"EmptyVerifierFile",
             Absent(),
             Bytes(""),
             kHost,
             0,
             true,
             u"desktop-7qx2zk9",
             "desktop-7qx2zk9\r\n",
             "desktop-7qx2zk9",
             {kUndecryptable}},
        Case{"VerifierOfBlanks",
             Bytes("abc\r\n"),
             Protected(" \r\n"),
             kHost,
             0,
             false,
             u"",
             "abc\r\n",
             std::nullopt,
             {"LoadOrCreateDeviceId: protected verifier decrypted to empty device id"}},
        Case{"HostNameFails",
             Absent(),
             Absent(),
             kHost,
             5,
             false,
             u"",
             std::nullopt,
             std::nullopt,
             {"LoadOrCreateDeviceId: GetComputerNameW failed"}},
        Case{"HostNameEmpty",
             Absent(),
             Absent(),
             u"",
             0,
             false,
             u"",
             std::nullopt,
             std::nullopt,
             {"LoadOrCreateDeviceId: GetComputerNameW failed"}},
        Case{"HostNameOfBlanks",
             Absent(),
             Absent(),
             u"  ",
             0,
             false,
             u"",
             std::nullopt,
             std::nullopt,
             {"LoadOrCreateDeviceId: generated empty device id"}},
        Case{"PlainFileCannotBeWritten",
             Directory(),
             Absent(),
             kHost,
             0,
             false,
             u"",
             std::nullopt,
             std::nullopt,
             {"LoadOrCreateDeviceId: failed writing device_id.txt"}},
        Case{"TamperedFileCannotBeRestored",
             UnwritableBytes("other-box\r\n"),
             Protected("abc"),
             kHost,
             0,
             false,
             u"",
             "other-box\r\n",
             "abc",
             {kMismatch,
              "LoadOrCreateDeviceId: failed to restore tampered device_id.txt from protected "
              "verifier"}},
        Case{"MissingFileCannotBeRestored",
             Directory(),
             Protected("abc"),
             kHost,
             0,
             false,
             u"",
             std::nullopt,
             "abc",
             {"LoadOrCreateDeviceId: failed to restore missing device_id.txt from protected "
              "verifier"}}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

// Same surroundings as the table fixture, but for tests that make their own calls. Nothing is
// prepared, so a first call starts without either file.
class DeviceIdLifecycle : public ::testing::Test {
 protected:
  testing::TempServiceRoot root_;
  testing::LogCapture log_;
  testing::FakeHost host_;
  platform::ScopedPortOverride<platform::HostPort> hostOverride_{host_};
  const std::u16string path_ = root_.paths().deviceIdFile;
};

TEST_F(DeviceIdLifecycle, RenamingTheComputerKeepsTheId) {
  std::u16string id;
  ASSERT_TRUE(LoadOrCreateDeviceId(path_, id));
  // The computer name matters only when an id is first made, so the second call must return the
  // stored one.
  host_.name = u"RENAMED";
  std::u16string again;
  ASSERT_TRUE(LoadOrCreateDeviceId(path_, again));
  EXPECT_EQ(again, id);
  EXPECT_EQ(again, u"desktop-7qx2zk9");
}

// A first run that is cut short must not lose the id. The plain file is written before the
// verifier, so when protection fails it remains and seeds the verifier on a later call.
TEST_F(DeviceIdLifecycle, FailedVerifierWriteIsRepairedOnTheNextCall) {
  {
    testing::FakeProtection protection;
    protection.failProtect = true;
    platform::ScopedPortOverride<platform::ProtectionPort> o(protection);
    std::u16string id = u"stale";
    EXPECT_FALSE(LoadOrCreateDeviceId(path_, id));
    // The call reports failure with no id, although the plain file already holds one.
    EXPECT_TRUE(id.empty());
    EXPECT_EQ(ReadAll(fs::path(path_)), "desktop-7qx2zk9\r\n");
    EXPECT_FALSE(fs::exists(fs::path(path_ + u".protected")));

    // With a new name in place, an id made afresh would be "renamed". The later result shows that
    // the retry reads the file instead.
    host_.name = u"RENAMED";
    EXPECT_FALSE(LoadOrCreateDeviceId(path_, id));
  }
  // The failing protection ended with the block above, so this call can finish the repair.
  std::u16string id;
  ASSERT_TRUE(LoadOrCreateDeviceId(path_, id));
  EXPECT_EQ(id, u"desktop-7qx2zk9");
  // The two messages tell the paths apart: the first call made a new id, the second started from
  // the existing plain file. The successful third call adds nothing.
  EXPECT_EQ(log_.StartingWith("LoadOrCreateDeviceId"),
            (std::vector<std::string>{
                "LoadOrCreateDeviceId: failed writing protected verifier",
                "LoadOrCreateDeviceId: failed to create protected verifier from existing "
                "cleartext device_id.txt"}));
  std::string plain;
  ASSERT_TRUE(UnprotectFromFile(path_ + u".protected", plain));
  EXPECT_EQ(plain, "desktop-7qx2zk9");
}

TEST_F(DeviceIdLifecycle, DamagedVerifierIsLoggedOnceAndRepaired) {
  std::u16string id;
  ASSERT_TRUE(LoadOrCreateDeviceId(path_, id));
  testing::WriteAll(fs::path(path_ + u".protected"),
                    "\x01"
                    "damaged blob");
  for (int call = 0; call < 3; ++call) {
    std::u16string again;
    ASSERT_TRUE(LoadOrCreateDeviceId(path_, again)) << call;
    EXPECT_EQ(again, id) << call;
  }
  EXPECT_EQ(log_.StartingWith("LoadOrCreateDeviceId"), std::vector<std::string>{kUndecryptable});
  std::string plain;
  ASSERT_TRUE(UnprotectFromFile(path_ + u".protected", plain));
  EXPECT_EQ(plain, "desktop-7qx2zk9");
}

// A bare file name has no parent directory to prepare, so the call stops there with a single log
// line and a cleared id.
TEST_F(DeviceIdLifecycle, PathWithoutDirectoryFails) {
  std::u16string id = u"stale";
  EXPECT_FALSE(LoadOrCreateDeviceId(u"device_id.txt", id));
  EXPECT_TRUE(id.empty());
  EXPECT_EQ(log_.StartingWith("LoadOrCreateDeviceId"),
            std::vector<std::string>{"LoadOrCreateDeviceId: EnsureParentDirForFile failed"});
}

}  // namespace
}  // namespace veltvpn
