#include <gtest/gtest.h>

#include <cstddef>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "log_fixture.h"

namespace veltvpn {
namespace {

constexpr int kThreads = 8;
constexpr int kLinesPerThread = 300;

std::u16string Widen(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }

// "t<thread> i<index> n<padding length> xxx...": every line carries its own
// length check, and lengths differ from line to line.
std::string Payload(int thread, int index) {
  // Thread 3, index 10 gives (111 + 130) % 211 = 30 filler characters; the remainder keeps the
  // padding within 0 to 210.
  const auto pad = static_cast<std::size_t>((thread * 37 + index * 13) % 211);
  std::string out = "t";
  out += std::to_string(thread);
  out += " i";
  out += std::to_string(index);
  out += " n";
  out += std::to_string(pad);
  out += ' ';
  out.append(pad, 'x');
  return out;
}

TEST(LogConcurrency, LinesFromManyThreadsStayWholeAndComplete) {
  // Made before the threads start and destroyed after they are joined, because its clock and log
  // folder serve all of them.
  testing::LogRootFixture root;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLinesPerThread; ++i) {
        // Both writers share the file, as they do in the service.
        if (t % 2 == 0) {
          Log(Widen(Payload(t, i)));
        } else {
          WfpLog(Widen(Payload(t, i)));
        }
      }
    });
  }
  // The file is read after the joins, when no writer can still be adding to it.
  for (std::thread& th : threads) {
    th.join();
  }

  const std::string log = root.ReadLog();
  std::vector<int> nextIndex(kThreads, 0);
  std::size_t lines = 0;
  std::size_t pos = 0;
  while (pos < log.size()) {
    const std::size_t end = log.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos) << "unterminated tail at " << pos;
    const std::string line = log.substr(pos, end - pos);
    pos = end + 2;
    ++lines;
    // rfind with position 0 can match at the start alone, so this is a prefix test.
    ASSERT_EQ(line.rfind(testing::kStamp, 0), 0u) << line;
    std::istringstream in(line.substr(std::string(testing::kStamp).size()));
    char tc = 0;
    char ic = 0;
    int t = -1;
    int i = -1;
    in >> tc >> t >> ic >> i;
    ASSERT_TRUE(in && tc == 't' && ic == 'i' && t >= 0 && t < kThreads) << line;
    // Each thread's lines arrive in the order it wrote them, none missing.
    ASSERT_EQ(i, nextIndex[static_cast<std::size_t>(t)]) << line;
    ++nextIndex[static_cast<std::size_t>(t)];
    std::string expected = testing::kStamp;
    expected += Payload(t, i);
    EXPECT_EQ(line, expected);
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kLinesPerThread));
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(nextIndex[static_cast<std::size_t>(t)], kLinesPerThread) << "thread " << t;
  }
}

}  // namespace
}  // namespace veltvpn
