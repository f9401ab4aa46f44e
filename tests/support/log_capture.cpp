/*
 * Redirects the service log into a temp folder and turns its text into messages that tests can
 * compare. Each query reads and parses the file anew, so it sees what was logged up to that call.
 * Exact, prefix and ordered matches all work on lines whose stamp LogMessages has already removed.
 */
#include "support/log_capture.h"

#include <algorithm>

#include "config/build_constants.h"

namespace veltvpn::testing {

platform::EnvLookup FakeLogEnvironment::GetVariable(const std::u16string& name,
                                                    std::u16string& value) {
  value.clear();
  if (name != config::kLogRootEnvVar || logRoot_.empty()) {
    return platform::EnvLookup::kMissing;
  }
  value = logRoot_;
  return platform::EnvLookup::kValue;
}

std::vector<std::string> LogMessages(const std::string& logText) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < logText.size()) {
    std::size_t end = logText.find('\n', start);
    // A last line without a line feed still counts as a message.
    if (end == std::string::npos) {
      end = logText.size();
    }
    std::string line = logText.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    const std::size_t stamp = line.find("] ");
    // "[stamp] ready" becomes "ready"; a line that does not open with a bracket keeps its whole
    // text.
    if (!line.empty() && line.front() == '[' && stamp != std::string::npos) {
      line.erase(0, stamp + 2);
    }
    lines.push_back(line);
    // Text "a\n\nb\n" gives "a", "" and "b": empty lines are kept, but the final line feed adds
    // none.
    start = end + 1;
  }
  return lines;
}

// Members are built in declaration order, folder, environment, override, and destroyed in reverse,
// so the override ends before the folder is removed.
LogCapture::LogCapture() : env_(dir_.u16()), override_(env_) {}

std::string LogCapture::Raw() const { return ReadAll(file()); }

bool LogCapture::Contains(const std::string& message) const {
  const std::vector<std::string> lines = Lines();
  return std::find(lines.begin(), lines.end(), message) != lines.end();
}

bool LogCapture::ContainsPrefix(const std::string& prefix) const {
  return CountStartingWith(prefix) != 0;
}

std::size_t LogCapture::CountStartingWith(const std::string& prefix) const {
  return StartingWith(prefix).size();
}

std::vector<std::string> LogCapture::StartingWith(const std::string& prefix) const {
  std::vector<std::string> out;
  for (std::string& line : Lines()) {
    if (line.rfind(prefix, 0) == 0) {
      out.push_back(std::move(line));
    }
  }
  return out;
}

bool LogCapture::ContainsInOrder(const std::vector<std::string>& expected) const {
  std::size_t next = 0;
  for (const std::string& line : Lines()) {
    // One pass suffices. Expecting a, b in the lines a, x, b moves the index 0, 1, 1, 2; a message
    // expected twice needs two lines.
    if (next < expected.size() && line == expected[next]) {
      ++next;
    }
  }
  return next == expected.size();
}

}  // namespace veltvpn::testing
