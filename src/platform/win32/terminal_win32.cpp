/*
 * Tells whether standard input is a console and reads a line from it without echo. ReadHiddenLine
 * saves the console mode, changes it for the read and puts it back on both ways out of the loop,
 * then converts the typed UTF-16 to UTF-8.
 */
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/terminal.h"

namespace veltvpn::platform {
namespace {

std::string ToUtf8(const std::wstring& text) {
  if (text.empty()) {
    return {};
  }
  // The first call only measures, because one UTF-16 unit can need up to three UTF-8 bytes. A
  // failed conversion gives an empty string.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
  }
  return out;
}

class Win32Terminal final : public TerminalPort {
 public:
  bool StdinIsTerminal() override {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
  }

  bool ReadHiddenLine(const std::string& prompt, std::string& line) override {
    line.clear();
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD saved = 0;
    // A pipe or file has no console mode, so redirected input fails here before a prompt is shown.
    if (GetConsoleMode(input, &saved) == 0) {
      return false;
    }
    // Echo goes off before the prompt shows, so nothing typed after it can echo.
    SetConsoleMode(input, (saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT);
    static_cast<void>(std::fputs(prompt.c_str(), stderr));
    static_cast<void>(std::fflush(stderr));
    std::wstring wide;
    bool ok = false;
    for (;;) {
      // Line input holds characters back until Enter, so the console still handles backspace.
      // Typing "ab" and Enter arrives as a, b, \r, \n and yields "ab". If input ends before \n, ok
      // stays false though line gets what was read.
      wchar_t c = 0;
      DWORD read = 0;
      if (ReadConsoleW(input, &c, 1, &read, nullptr) == 0 || read == 0) {
        break;
      }
      if (c == L'\n') {
        ok = true;
        break;
      }
      if (c != L'\r') {
        wide.push_back(c);
      }
    }
    SetConsoleMode(input, saved);
    // The user's Enter was not echoed, so the cursor is moved to a new line here.
    static_cast<void>(std::fputs("\n", stderr));
    line = ToUtf8(wide);
    SecureZeroMemory(wide.data(), wide.size() * sizeof(wchar_t));
    return ok;
  }
};

}  // namespace

TerminalPort& NativeTerminal() {
  static Win32Terminal port;
  return port;
}

}  // namespace veltvpn::platform
