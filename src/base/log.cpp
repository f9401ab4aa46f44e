#include "base/log.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/log_file.h"
#include "platform/system_message.h"

namespace veltvpn {
namespace {

void AppendPadded(std::u16string& out, unsigned value, std::size_t width) {
  const std::string digits = std::to_string(value);
  for (std::size_t i = digits.size(); i < width; ++i) {
    out += u'0';
  }
  for (const char c : digits) {
    out += static_cast<char16_t>(c);
  }
}

std::u16string Decimal(std::uint32_t value) {
  std::u16string out;
  AppendPadded(out, value, 0);
  return out;
}

// "[YYYY-MM-DD hh:mm:ss] " in local time.
std::u16string TimeStamp() {
  const platform::CalendarTime t = platform::Clock().LocalNow();
  std::u16string s;
  s += u'[';
  AppendPadded(s, t.year, 4);
  s += u'-';
  AppendPadded(s, t.month, 2);
  s += u'-';
  AppendPadded(s, t.day, 2);
  s += u' ';
  AppendPadded(s, t.hour, 2);
  s += u':';
  AppendPadded(s, t.minute, 2);
  s += u':';
  AppendPadded(s, t.second, 2);
  s += u"] ";
  return s;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Reads one character at i (a surrogate pair as one; a lone surrogate as
// U+FFFD) and moves i past it.
char32_t NextCodePoint(const std::u16string& s, std::size_t& i) {
  const char16_t c = s[i++];
  if (IsHighSurrogate(c) && i < s.size() && IsLowSurrogate(s[i])) {
    const char16_t low = s[i++];
    return 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) +
           (static_cast<char32_t>(low) - 0xDC00);
  }
  if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
    return 0xFFFD;
  }
  return c;
}

// The general writer's byte form: code units up to 255 as one byte each, every
// LF as CR LF (as a text-mode stream writes it), anything wider as UTF-8 so the
// line is never cut short.
std::string EightBitTextMode(const std::u16string& line) {
  std::string out;
  out.reserve(line.size() + 8);
  std::size_t i = 0;
  while (i < line.size()) {
    const char16_t c = line[i];
    if (c <= 0xFF) {
      ++i;
      if (c == u'\n') {
        out += '\r';
      }
      out += static_cast<char>(static_cast<unsigned char>(c));
    } else {
      AppendUtf8(out, NextCodePoint(line, i));
    }
  }
  return out;
}

std::string Utf8(const std::u16string& line) {
  std::string out;
  out.reserve(line.size() + 8);
  std::size_t i = 0;
  while (i < line.size()) {
    AppendUtf8(out, NextCodePoint(line, i));
  }
  return out;
}

void TrimTrailing(std::u16string& text, const std::u16string& chars) {
  const std::size_t keep = text.find_last_not_of(chars);
  text.erase(keep == std::u16string::npos ? 0 : keep + 1);
}

// Not every platform keeps one append whole against appends through other
// handles (Wine tears them), so this process's lines go out one at a time. The
// file stays unopened between lines; the lock covers nothing but the append.
void AppendLine(const std::u16string& path, const std::string& bytes) {
  static std::mutex appendMutex;
  const std::lock_guard<std::mutex> lock(appendMutex);
  (void)platform::LogFile().AppendToFile(path, bytes);
}

}  // namespace

void Log(const std::u16string& message) {
  try {
    const std::u16string path = GetServiceLogPath();
    const std::string bytes = EightBitTextMode(TimeStamp() + message + u'\n');
    AppendLine(path, bytes);
  } catch (...) {  // NOLINT(bugprone-empty-catch): a line that cannot be built is lost
  }
}

void WfpLog(const std::u16string& message) {
  try {
    const std::u16string line = TimeStamp() + message + u"\r\n";
    const std::u16string path = GetServiceLogPath();
    const std::string bytes = Utf8(line);
    if (bytes.empty()) {
      return;
    }
    AppendLine(path, bytes);
  } catch (...) {  // NOLINT(bugprone-empty-catch): a line that cannot be built is lost
  }
}

void LogWin32Error(const std::u16string& label, std::uint32_t code) {
  try {
    std::u16string text;
    if (platform::SystemMessage().MessageForCode(code, text)) {
      TrimTrailing(text, u"\r\n ");
    } else {
      text = u"(no message available)";
    }
    Log(label + u" failed: " + Decimal(code) + u" (" + text + u")");
  } catch (...) {  // NOLINT(bugprone-empty-catch): logging never fails its caller
  }
}

void WfpLogError(const std::optional<std::u16string>& label, std::uint32_t code) {
  try {
    std::u16string line = u"WFP: ";
    line += label.has_value() ? *label : std::u16string(u"(null)");
    line += u" failed: ";
    line += Decimal(code);
    line += u" (";
    std::u16string text;
    if (platform::SystemMessage().MessageForCode(code, text)) {
      TrimTrailing(text, u"\r\n");
    } else {
      text = u"(no system message)";
    }
    line += text;
    line += u')';
    WfpLog(line);
  } catch (...) {  // NOLINT(bugprone-empty-catch): logging never fails its caller
  }
}

}  // namespace veltvpn
