/*
 * Checks how the end of the log file becomes a JSON array of entries, and how the bytes of a log
 * line become valid UTF-8. Small files are compared with JSON written out by hand, while large
 * ones are compared with Reference, a plain reading of the whole file that the block-wise reader
 * has to match. The dispatch test sends real requests and uses Reference again to tell which limit
 * was applied. The last test puts a made-up log behind the file port and counts the bytes asked
 * for, since correct output alone would not show that the rest of the file was left alone.
 */
#include "ipc/log_tail.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "ipc/dispatch.h"
#include "platform/file_range.h"
#include "support/ipc_world.h"

namespace veltvpn::testing {
namespace {

// The entries as the whole-file reading defines them: split at LF, one CR
// dropped per line, no empty last line after a final LF, the last `limit` kept.
std::string Reference(const std::string& file, std::int32_t limit) {
  std::vector<std::string> lines;
  std::string current;
  for (const char c : file) {
    if (c == '\n') {
      lines.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // Text without a closing line feed still counts as a line: "a\nb" gives two lines, and so does
  // "a\nb\n".
  if (!current.empty()) {
    lines.push_back(current);
  }
  // Clamped to 1 through 2000: -50 and 0 become 1, and 5000 becomes 2000.
  limit = limit < 1 ? 1 : (limit > 2000 ? 2000 : limit);
  // Compared before subtracting, because the sizes are unsigned and 3 lines with a limit of 5
  // would wrap around instead of starting at 0.
  const std::size_t first = lines.size() > static_cast<std::size_t>(limit)
                                ? lines.size() - static_cast<std::size_t>(limit)
                                : 0;
  std::string out = "[";
  for (std::size_t i = first; i < lines.size(); ++i) {
    std::string line = lines[i];
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    out += (i == first ? "" : ",");
    // The time and level are fixed; a timestamp inside the line stays part of the message.
    out += "{\"ts\":\"\",\"level\":\"INFO\",\"msg\":" + JsonQuote(line) + "}";
  }
  return out + "]";
}

class LogTailTest : public ::testing::Test {
 protected:
  void WriteLog(const std::string& bytes) {
    // The folder may not exist yet, and opening a file for writing does not create it.
    std::filesystem::create_directories(world_.log.folder());
    WriteAll(world_.log.file(), bytes);
  }
  IpcWorld world_;
};

TEST_F(LogTailTest, SmallFilesAndLimits) {
  // Has to come before the first WriteLog, while there is still no file.
  EXPECT_EQ(BuildRecentLogsJson(10), "[]") << "missing file";
  struct Case {
    const char* name;
    std::string file;
    std::int32_t limit;
    std::string json;
  } cases[] = {
      {"cr lf and lf", "a\r\nb\n", 120,
       R"([{"ts":"","level":"INFO","msg":"a"},{"ts":"","level":"INFO","msg":"b"}])"},
      {"empty file", "", 5, "[]"},
      {"a lone line feed", "\n", 5, R"([{"ts":"","level":"INFO","msg":""}])"},
      {"text after the last lf", "a\nb", 1, R"([{"ts":"","level":"INFO","msg":"b"}])"},
      {"limit 0 is 1", "a\nb\nc\n", 0, R"([{"ts":"","level":"INFO","msg":"c"}])"},
      {"negative limit is 1", "a\nb\nc\n", -50, R"([{"ts":"","level":"INFO","msg":"c"}])"},
      {"empty lines inside", "a\n\n\r\nb\n", 3,
       R"([{"ts":"","level":"INFO","msg":""},{"ts":"","level":"INFO","msg":""},)"
       R"({"ts":"","level":"INFO","msg":"b"}])"},
      {"one cr only", "a\r\r\n", 1, R"([{"ts":"","level":"INFO","msg":"a\r"}])"},
      {"quote and tab", "say \"hi\"\tnow\n", 1,
       R"([{"ts":"","level":"INFO","msg":"say \"hi\"\tnow"}])"},
  };
  // In "empty lines inside" the file holds the four lines a, empty, CR and b. A limit of 3 drops
  // a, and the CR line becomes a second empty entry. In "one cr only" the line is "a\r\r", so one
  // CR stays in the message.
  for (const Case& c : cases) {
    WriteLog(c.file);
    EXPECT_EQ(BuildRecentLogsJson(c.limit), c.json) << c.name;
  }
}

TEST_F(LogTailTest, MatchesTheWholeFileReadingAcrossBlockBoundaries) {
  // Lines of many lengths so that line ends fall on, before and after the
  // 64 KiB block edges; one line longer than a block.
  std::string file;
  for (int i = 0; i < 3000; ++i) {
    file += "[2024-01-02 03:04:05] line " + std::to_string(i) +
            std::string(static_cast<std::size_t>(i % 97), 'x') + "\r\n";
    if (i == 1500) {
      // 70000 bytes exceed the 65536 of a block, so at least one block edge falls inside this line
      // and it has to be joined from several reads.
      file += std::string(70000, 'L') + "\r\n";
    }
  }
  for (const std::string& tail : {std::string(), std::string("no line end")}) {
    WriteLog(file + tail);
    // The long line is followed by 1499 others, so without the tail 1499 stops just short of it
    // and 1500 is the first limit to include it. With the tail as one more line that moves to
    // 1501. The 5000 runs into the cap of 2000.
    for (const std::int32_t limit : {1, 2, 120, 200, 1499, 1500, 1501, 2000, 5000}) {
      EXPECT_EQ(BuildRecentLogsJson(limit), Reference(file + tail, limit))
          << "limit " << limit << " tail '" << tail << "'";
    }
  }
}

TEST_F(LogTailTest, MethodsUseTheirDefaultsAndTheLimitParameter) {
  std::string file;
  // 2500 lines are more than the cap, so a limit of 5000 that was not cut down would give a
  // different reply.
  for (int i = 0; i < 2500; ++i) {
    file += 'l';
    file += std::to_string(i);
    file += "\r\n";
  }
  WriteLog(file);
  const auto reply = [](const std::string& limitJson, int /*lines*/) {
    return "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":" + limitJson + ",\"error\":null}";
  };
  EXPECT_EQ(DispatchIpcRequest(R"({"id":1,"method":"GetRecentLogs"})"),
            reply(Reference(file, 120), 120));
  // The same reading under another method, with a default of 200 instead of 120.
  EXPECT_EQ(DispatchIpcRequest(R"({"id":1,"method":"GET /ui/logs"})"),
            reply(Reference(file, 200), 200));
  // Here the limit sits inside "params"; the next requests put it beside "method". Both places
  // have to work.
  EXPECT_EQ(DispatchIpcRequest(R"({"id":1,"method":"GET /ui/logs","params":{"limit":5000}})"),
            reply(Reference(file, 2000), 2000));
  EXPECT_EQ(DispatchIpcRequest(R"({"id":1,"method":"GetRecentLogs","limit":"3"})"),
            reply(Reference(file, 120), 120))
      << "a limit that is not a number leaves the default";
  EXPECT_EQ(DispatchIpcRequest(R"({"id":1,"method":"GetRecentLogs","limit":-1})"),
            reply(Reference(file, 1), 1));
}

// A byte that is not part of a valid sequence is taken as the code point of the same value and
// written as two bytes: E9 becomes C3 A9. In a broken sequence this happens to each byte by
// itself, so E2 82 gives four bytes.
TEST(LogLineToUtf8, KeepsValidSequencesAndWidensSingleBytes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xE9", "caf\xC3\xA9"},                      // Latin-1 byte of the log writer
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},      // already UTF-8
      {"\xE2\x82\xAC \xFF", "\xE2\x82\xAC \xC3\xBF"},  // euro sign stays, 0xFF widens
      {"\xC0\xAF", "\xC3\x80\xC2\xAF"},                // overlong form is not UTF-8
      {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},    // surrogate is not UTF-8
      {"\xE2\x82", "\xC3\xA2\xC2\x82"},                // cut sequence
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogLineToUtf8(c.in), c.out);
  }
}

// A 1 GiB log made up on the fly: the reader must look only at its end.
class HugeLog final : public platform::FileRangePort {
 public:
  static constexpr std::uint64_t kSize = 1ULL << 30U;
  // The content follows from the offset alone, so any range can be produced without building what
  // comes before it.
  static char ByteAt(std::uint64_t offset) {
    static const std::string kLine = "[2024-01-02 03:04:05] Bootstrap: some line of the log\r\n";
    return kLine[offset % kLine.size()];
  }
  bool FileSize(const std::u16string& /*path*/, std::uint64_t& size) override {
    size = kSize;
    return true;
  }
  bool ReadRange(const std::u16string& /*path*/, std::uint64_t offset, std::uint32_t length,
                 std::string& out) override {
    out.clear();
    // A range that runs past the end gives fewer bytes and still succeeds.
    for (std::uint64_t i = offset; i < offset + length && i < kSize; ++i) {
      out.push_back(ByteAt(i));
    }
    bytesRead += out.size();
    return true;
  }
  // The sum over all reads, so many small reads count as much as one large one.
  std::uint64_t bytesRead = 0;
};

TEST(BuildRecentLogsJson, AHugeLogIsReadOnlyAtItsEnd) {
  const IpcWorld world;
  HugeLog log;
  const platform::ScopedPortOverride<platform::FileRangePort> o(log);
  const std::string json = BuildRecentLogsJson(2000);
  std::size_t entries = 0;
  // The generated line holds no quotes, so each match is the key of one entry. The log's size is
  // no multiple of the line's length, so it ends in the middle of a line, and that piece counts as
  // an entry too.
  for (std::size_t pos = json.find("\"msg\""); pos != std::string::npos;
       pos = json.find("\"msg\"", pos + 1)) {
    ++entries;
  }
  EXPECT_EQ(entries, 2000u);
  // 2000 lines of 56 bytes fit in two 64 KiB blocks.
  EXPECT_LE(log.bytesRead, 2U * 65536U);
}

}  // namespace
}  // namespace veltvpn::testing
