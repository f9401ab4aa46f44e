/*
 * Finds values by searching the raw text for a quoted key and reading on from there, without
 * tracking nesting. Each lookup resets its output before searching, so a caller that ignores a
 * false result sees an empty, zero or false value. The readers differ in what may stand between
 * key and value, so they are not interchangeable.
 */
#include <cstdint>
#include <limits>

#include "base/json.h"
#include "base/json_lookup.h"

namespace veltvpn {

namespace {

using json_lookup::FindColonAfterKey;
using json_lookup::FindQuotedKey;
using json_lookup::IsDigit;
using json_lookup::IsJsonSpace;
using json_lookup::ReadSignedDigits;

constexpr std::size_t npos = std::string::npos;

// atoi's reading of a run of "-" and digits, saturating instead of overflowing
// (the value the Windows C library gives for an out-of-range number).
int AtoiSaturating(const std::string& run) {
  std::size_t pos = 0;
  const bool negative = !run.empty() && run[0] == '-';
  if (negative) {
    pos = 1;
  }
  // One above the largest int, so that the smallest int is still reachable after negation.
  // Clamping after every digit also keeps the 64-bit product from overflowing, however long the
  // run is.
  constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<int>::max()} + 1;
  std::int64_t value = 0;
  // Stops at a later "-", as atoi does: "5-3" gives 5, and a lone "-" gives 0.
  for (; pos < run.size() && IsDigit(run[pos]); ++pos) {
    value = value * 10 + (run[pos] - '0');
    if (value > kLimit) {
      value = kLimit;
    }
  }
  if (negative) {
    return static_cast<int>(-value);
  }
  return value > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                 : static_cast<int>(value);
}

}  // namespace

bool JsonFindString(const std::string& text, const std::string& key, std::string& out) {
  out.clear();
  const std::size_t colon = FindColonAfterKey(text, key);
  if (colon == npos) {
    return false;
  }
  const std::size_t open = text.find('"', colon);
  if (open == npos) {
    return false;
  }
  // Escapes are not interpreted: the value ends at the next quote and backslashes are copied as
  // they stand. JsonGetString is the reader that decodes them.
  const std::size_t close = text.find('"', open + 1);
  if (close == npos) {
    return false;
  }
  out = text.substr(open + 1, close - open - 1);
  return true;
}

bool JsonFindKeepalive(const std::string& text, int& out) {
  out = 0;
  std::size_t pos = FindColonAfterKey(text, "persistent_keepalive");
  if (pos == npos) {
    return false;
  }
  ++pos;
  while (pos < text.size() && IsJsonSpace(text[pos])) {
    ++pos;
  }
  const std::size_t start = pos;
  while (pos < text.size() && (text[pos] == '-' || IsDigit(text[pos]))) {
    ++pos;
  }
  // An empty run means the value is not a bare number, such as null or a quoted one; the output
  // stays 0.
  if (pos == start) {
    return false;
  }
  out = AtoiSaturating(text.substr(start, pos - start));
  return true;
}

bool JsonFindBool(const std::string& text, const std::string& key, bool& out) {
  out = false;
  std::size_t pos = FindColonAfterKey(text, key);
  if (pos == npos) {
    return false;
  }
  ++pos;
  while (pos < text.size() && IsJsonSpace(text[pos])) {
    ++pos;
  }
  // pos is at most one past the colon or the blanks, never beyond the end, so this cannot wrap.
  const std::size_t left = text.size() - pos;
  if (left >= 4 && text.compare(pos, 4, "true") == 0) {
    out = true;
    return true;
  }
  // The output is already false here; the return value tells a found "false" from anything else.
  return left >= 5 && text.compare(pos, 5, "false") == 0;
}

bool JsonFindStringArray(const std::string& text, const std::string& key,
                         std::vector<std::string>& out) {
  out.clear();
  const std::size_t at = FindQuotedKey(text, key);
  if (at == npos) {
    return false;
  }
  const std::size_t open = text.find('[', at);
  if (open == npos) {
    return false;
  }
  const std::size_t close = text.find(']', open + 1);
  if (close == npos) {
    return false;
  }
  std::size_t pos = open + 1;
  while (pos < close) {
    const std::size_t itemOpen = text.find('"', pos);
    // A quote past the closing bracket belongs to later text and must not become an item. An empty
    // array therefore succeeds with no items, and [1,"a"] yields just a.
    if (itemOpen == npos || itemOpen >= close) {
      break;
    }
    const std::size_t itemClose = text.find('"', itemOpen + 1);
    if (itemClose == npos || itemClose >= close) {
      break;
    }
    out.push_back(text.substr(itemOpen + 1, itemClose - itemOpen - 1));
    pos = itemClose + 1;
  }
  return true;
}

bool JsonFindInt64(const std::string& text, const std::string& key, std::int64_t& out) {
  out = 0;
  const std::size_t colon = FindColonAfterKey(text, key);
  bool negative = false;
  std::uint64_t value = 0;
  // The highest possible limit means reading never stops early, so the whole digit run is
  // consumed.
  if (colon == npos || !ReadSignedDigits(text, colon + 1, std::numeric_limits<std::uint64_t>::max(),
                                         negative, value)) {
    return false;
  }
  // Negating while unsigned avoids signed overflow: 5 becomes 2^64 - 5, which converts to -5, and
  // the smallest 64-bit value works too.
  out = static_cast<std::int64_t>(negative ? 0U - value : value);
  return true;
}

}  // namespace veltvpn
