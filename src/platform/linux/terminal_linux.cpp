/*
 * Asks the user for a line on standard input without showing what is typed. ReadHiddenLine holds
 * an EchoOff object while it prompts and reads, and each return path restores the saved terminal
 * settings through its destructor.
 */
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/terminal.h"

namespace veltvpn::platform {
namespace {

// Echo is off for this object's life, back on whatever happens.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) == 0) {
      termios quiet = saved_;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      // ECHONL still shows the final Enter, so later output starts on a new line.
      quiet.c_lflag |= ECHONL;
      // TCSAFLUSH discards input typed before the switch, so it cannot become part of the answer.
      active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
    }
  }
  ~EchoOff() {
    if (active_) {
      ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    }
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool active() const { return active_; }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

class LinuxTerminal final : public TerminalPort {
 public:
  bool StdinIsTerminal() override { return ::isatty(STDIN_FILENO) == 1; }

  bool ReadHiddenLine(const std::string& prompt, std::string& line) override {
    line.clear();
    // Echo goes off before the prompt shows, so nothing typed after it can echo.
    const EchoOff quiet(STDIN_FILENO);
    if (!quiet.active()) {
      return false;
    }
    static_cast<void>(std::fputs(prompt.c_str(), stderr));
    static_cast<void>(std::fflush(stderr));
    for (;;) {
      char c = 0;
      // One byte per read leaves input after the newline unread for the next reader.
      const ssize_t n = ::read(STDIN_FILENO, &c, 1);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      // End of input before a newline counts as failure, even if some characters arrived.
      if (n <= 0) {
        return false;
      }
      if (c == '\n') {
        return true;
      }
      if (c != '\r') {
        line.push_back(c);
      }
    }
  }
};

}  // namespace

TerminalPort& NativeTerminal() {
  static LinuxTerminal port;
  return port;
}

}  // namespace veltvpn::platform
