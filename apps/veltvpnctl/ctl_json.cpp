#include "ctl_json.h"

#include <cstdint>

#include "base/json.h"

namespace veltvpn::ctl {
namespace {

constexpr std::size_t kNpos = std::string::npos;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::size_t SkipSpace(const std::string& text, std::size_t pos) {
  while (pos < text.size() && IsSpace(text[pos])) {
    ++pos;
  }
  return pos;
}

// One past the end of the string starting at pos (a quote).
std::size_t StringEnd(const std::string& text, std::size_t pos) {
  for (++pos; pos < text.size(); ++pos) {
    // The character after a backslash is skipped, so an escaped quote does not end the string.
    if (text[pos] == '\\') {
      ++pos;
    } else if (text[pos] == '"') {
      return pos + 1;
    }
  }
  return kNpos;
}

// One past the end of the value starting at pos.
std::size_t ValueEnd(const std::string& text, std::size_t pos) {
  if (pos >= text.size()) {
    return kNpos;
  }
  if (text[pos] == '"') {
    return StringEnd(text, pos);
  }
  if (text[pos] == '{' || text[pos] == '[') {
    // One counter serves both kinds of bracket. Strings are jumped over whole, so in {"a":"}"} the
    // quoted brace does not count and depth reaches 0 at the last one.
    int depth = 0;
    while (pos < text.size()) {
      const char c = text[pos];
      if (c == '"') {
        pos = StringEnd(text, pos);
        if (pos == kNpos) {
          return kNpos;
        }
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) {
          return pos + 1;
        }
      }
      ++pos;
    }
    return kNpos;
  }
  // Numbers, true, false and null run up to a comma, a closing bracket or white space.
  while (pos < text.size() && text[pos] != ',' && text[pos] != '}' && text[pos] != ']' &&
         !IsSpace(text[pos])) {
    ++pos;
  }
  return pos;
}

}  // namespace

bool TopLevelMember(const std::string& object, const std::string& key, std::string& raw) {
  raw.clear();
  std::size_t pos = SkipSpace(object, 0);
  if (pos >= object.size() || object[pos] != '{') {
    return false;
  }
  pos = SkipSpace(object, pos + 1);
  while (pos < object.size() && object[pos] == '"') {
    const std::size_t keyEnd = StringEnd(object, pos);
    if (keyEnd == kNpos) {
      return false;
    }
    std::string name;
    // Keys are unescaped before the comparison, so one written with escapes still matches.
    if (!StringValue(object.substr(pos, keyEnd - pos), name)) {
      return false;
    }
    pos = SkipSpace(object, keyEnd);
    if (pos >= object.size() || object[pos] != ':') {
      return false;
    }
    pos = SkipSpace(object, pos + 1);
    const std::size_t end = ValueEnd(object, pos);
    if (end == kNpos) {
      return false;
    }
    // The first match wins when a key is repeated. Members of nested objects are never compared,
    // as ValueEnd steps over the whole value.
    if (name == key) {
      raw = object.substr(pos, end - pos);
      return true;
    }
    pos = SkipSpace(object, end);
    if (pos < object.size() && object[pos] == ',') {
      pos = SkipSpace(object, pos + 1);
    }
  }
  return false;
}

bool ArrayElements(const std::string& array, std::vector<std::string>& elements) {
  elements.clear();
  std::size_t pos = SkipSpace(array, 0);
  if (pos >= array.size() || array[pos] != '[') {
    return false;
  }
  pos = SkipSpace(array, pos + 1);
  if (pos < array.size() && array[pos] == ']') {
    return true;
  }
  // A false return from this loop can leave the elements found so far in the vector, so callers
  // must check the result before using them.
  while (pos < array.size()) {
    const std::size_t end = ValueEnd(array, pos);
    if (end == kNpos) {
      return false;
    }
    elements.push_back(array.substr(pos, end - pos));
    pos = SkipSpace(array, end);
    if (pos < array.size() && array[pos] == ',') {
      pos = SkipSpace(array, pos + 1);
      continue;
    }
    return pos < array.size() && array[pos] == ']';
  }
  return false;
}

bool StringValue(const std::string& raw, std::string& text) {
  text.clear();
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') {
    return false;
  }
  // The shared unescaper reads a member; give it one.
  return JsonGetString("{\"v\":" + raw + "}", "v", text);
}

}  // namespace veltvpn::ctl
