/*
 * Runs the native log file and system message backends against the real file system and the host's
 * message texts. The file tests call the port in a fresh temp directory and then inspect the disk
 * by other means, so both the returned code and its effect are checked.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/fs.h"
#include "platform/log_file.h"
#include "platform/system_message.h"
#include "support/host_system.h"
#include "support/temp_dir.h"

namespace veltvpn {
namespace {

namespace fs = std::filesystem;

TEST(LogFileBackend, CreateDirectoryReportsWin32Codes) {
  const testing::TempDir dir;
  platform::LogFilePort& files = platform::NativeLogFile();
  const std::u16string sub = dir.Child(u"logs");
  EXPECT_EQ(files.CreateDirectory(sub), platform::kErrorSuccess);
  EXPECT_TRUE(fs::is_directory(fs::path(sub)));
  EXPECT_EQ(files.CreateDirectory(sub), platform::kErrorAlreadyExists);
  // One level is made per call: with the parent missing, nothing at all is left behind.
  EXPECT_EQ(files.CreateDirectory(dir.Child(u"missing/child")), platform::kErrorPathNotFound);
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(LogFileBackend, AppendCreatesThenAppends) {
  const testing::TempDir dir;
  platform::LogFilePort& files = platform::NativeLogFile();
  const std::u16string file = dir.Child(u"a.log");
  EXPECT_EQ(files.AppendToFile(file, "one\r\n"), platform::kErrorSuccess);
  // The explicit length 5 keeps the NUL inside the string, so a backend that stopped at a
  // terminator would write fewer than the 10 bytes expected below.
  EXPECT_EQ(files.AppendToFile(file, std::string("t\0o\r\n", 5)), platform::kErrorSuccess);
  EXPECT_EQ(testing::ReadAll(fs::path(file)), std::string("one\r\nt\0o\r\n", 10));
  EXPECT_EQ(files.AppendToFile(dir.Child(u"missing/a.log"), "x"), platform::kErrorPathNotFound);
}

TEST(SystemMessageBackend, KnownCodesCarryTheSystemLineBreak) {
  platform::SystemMessagePort& messages = platform::NativeSystemMessage();
  std::u16string text;
  for (const std::uint32_t code : {5u, 2u}) {
    SCOPED_TRACE(code);
    ASSERT_TRUE(messages.MessageForCode(code, text));
    EXPECT_EQ(text, testing::SystemTextForCode(code));
    EXPECT_EQ(text.substr(text.size() - 2), u"\r\n");
  }
  // text still holds the message for code 2 here, so the empty check below shows that a failed
  // lookup clears the output.
  EXPECT_FALSE(messages.MessageForCode(0x80320009u, text));
  EXPECT_TRUE(text.empty());
}

}  // namespace
}  // namespace veltvpn
