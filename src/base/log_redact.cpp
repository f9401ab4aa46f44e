#include "base/log_redact.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace veltvpn {
namespace {

constexpr std::array<std::u16string_view, 6> kSecretKeys = {
    u"password", u"new_password", u"code", u"access_token", u"refresh_token", u"token"};
constexpr std::u16string_view kMask = u"***";

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

bool IsWordChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
         c == u'_';
}

bool StartsWithAt(std::u16string_view text, std::size_t at, std::u16string_view piece) {
  return text.size() - at >= piece.size() && text.substr(at, piece.size()) == piece;
}

std::size_t SkipSpaces(std::u16string_view text, std::size_t at) {
  while (at < text.size() && IsSpace(text[at])) {
    ++at;
  }
  return at;
}

// End of a JSON string value whose opening quote is at `at`: one past the closing
// quote, or the end of a text cut inside the value.
std::size_t JsonStringEnd(std::u16string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == u'\\') {
      ++i;
    } else if (text[i] == u'"') {
      return i + 1;
    }
  }
  return text.size();
}

std::size_t ScalarEnd(std::u16string_view text, std::size_t at, std::u16string_view stops) {
  while (at < text.size() && !IsSpace(text[at]) &&
         stops.find(text[at]) == std::u16string_view::npos) {
    ++at;
  }
  return at;
}

// A secret JSON member starting with the quote at `at`: appends the key and a
// masked value to out and returns the position after the value; 0 when none starts here.
std::size_t MaskJsonMember(std::u16string_view text, std::size_t at, std::u16string& out) {
  for (const std::u16string_view key : kSecretKeys) {
    if (!StartsWithAt(text, at + 1, key) || !StartsWithAt(text, at + 1 + key.size(), u"\"")) {
      continue;
    }
    const std::size_t colon = SkipSpaces(text, at + key.size() + 2);
    if (colon >= text.size() || text[colon] != u':') {
      return 0;
    }
    const std::size_t value = SkipSpaces(text, colon + 1);
    out.append(text.substr(at, value - at));
    if (value >= text.size() || text[value] == u'{' || text[value] == u'[') {
      return value;  // nested values are walked like the rest of the text
    }
    if (text[value] == u'"') {
      const std::size_t end = JsonStringEnd(text, value);
      out += u'"';
      out.append(kMask);
      if (end > value + 1 && text[end - 1] == u'"') {
        out += u'"';
      }
      return end;
    }
    out.append(kMask);
    return ScalarEnd(text, value, u",}]");
  }
  return 0;
}

// A secret form field ("key=value") starting at `at`, after a non-word character.
std::size_t MaskFormField(std::u16string_view text, std::size_t at, std::u16string& out) {
  if (at > 0 && IsWordChar(text[at - 1])) {
    return 0;
  }
  for (const std::u16string_view key : kSecretKeys) {
    if (!StartsWithAt(text, at, key) || !StartsWithAt(text, at + key.size(), u"=")) {
      continue;
    }
    out.append(text.substr(at, key.size() + 1));
    out.append(kMask);
    return ScalarEnd(text, at + key.size() + 1, u"&;\"'");
  }
  return 0;
}

std::u16string MaskSecretValues(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t next =
        text[i] == u'"' ? MaskJsonMember(text, i, out) : MaskFormField(text, i, out);
    if (next > i) {
      i = next;
      continue;
    }
    out += text[i];
    ++i;
  }
  return out;
}

void AppendEscaped(char16_t c, std::u16string& out) {
  switch (c) {
    case u'\r':
      out += u"\\r";
      return;
    case u'\n':
      out += u"\\n";
      return;
    case u'\t':
      out += u"\\t";
      return;
    default:
      break;
  }
  constexpr std::u16string_view kHex = u"0123456789abcdef";
  out += u"\\u00";
  out += kHex[(c >> 4) & 0xF];
  out += kHex[c & 0xF];
}

}  // namespace

std::u16string LogSafeRemoteText(const std::u16string& text) {
  const std::u16string masked = MaskSecretValues(text);
  std::u16string out;
  out.reserve(masked.size());
  for (const char16_t c : masked) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      AppendEscaped(c, out);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace veltvpn
