#include "base/json.h"
#include "base/json_lookup.h"

namespace veltvpn {

namespace {

using json_lookup::IsCSpace;

// From the "{" at `open`, the position of the "}" that closes it, or npos when
// the text ends first. Braces inside string values do not count.
std::size_t FindObjectEnd(const std::string& text, std::size_t open) {
  // As wide as the text: a hostile body of 2 GiB of "{" cannot overflow it.
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t pos = open; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (inString) {
      if (c == '\\') {
        ++pos;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      --depth;
      if (depth == 0) {
        return pos;
      }
    }
  }
  return std::string::npos;
}

}  // namespace

bool JsonGetServerObjects(const std::string& text, std::vector<std::string>& out) {
  out.clear();
  std::size_t pos = json_lookup::FindValueAfterKeyColon(text, "servers");
  if (pos == std::string::npos) {
    return false;
  }
  const auto skipSpace = [&text, &pos] {
    while (pos < text.size() && IsCSpace(text[pos])) {
      ++pos;
    }
    return pos < text.size();
  };
  if (!skipSpace() || text[pos] != '[' || pos + 1 >= text.size()) {
    return false;
  }
  ++pos;
  while (true) {
    if (!skipSpace()) {
      return false;
    }
    if (text[pos] == ']') {
      return true;
    }
    if (text[pos] != '{') {
      return false;
    }
    const std::size_t end = FindObjectEnd(text, pos);
    if (end == std::string::npos) {
      return false;
    }
    out.push_back(text.substr(pos, end - pos + 1));
    pos = end + 1;
    if (!skipSpace()) {
      return false;
    }
    if (text[pos] == ',') {
      ++pos;
      if (pos >= text.size()) {
        return false;
      }
    }
  }
}

}  // namespace veltvpn
