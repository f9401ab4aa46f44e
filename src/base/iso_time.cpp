/*
 * Turns an ISO date and time into seconds since the epoch. The trimmed text is checked against
 * fixed positions first, then an optional fraction and zone are consumed, and only then are the
 * fields converted by the platform clock and shifted by the zone. The output is written only on
 * success.
 */
#include <cstdint>

#include "base/json.h"
#include "base/json_lookup.h"
#include "base/text.h"
#include "platform/clock.h"

namespace veltvpn {

namespace {

using json_lookup::IsDigit;

// Checks nothing itself: callers run AllDigits over the same range first. Four digits at most are
// read here, so 9999 fits in 16 bits.
std::uint16_t DigitsAt(const std::string& text, std::size_t pos, std::size_t count) {
  std::uint16_t value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    value = static_cast<std::uint16_t>(value * 10 + (text[pos + i] - '0'));
  }
  return value;
}

bool AllDigits(const std::string& text, std::size_t pos, std::size_t count) {
  // The position is compared first, because the unsigned subtraction would wrap if pos were past
  // the end.
  if (pos > text.size() || text.size() - pos < count) {
    return false;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (!IsDigit(text[pos + i])) {
      return false;
    }
  }
  return true;
}

bool HasDateTimeShape(const std::string& t) {
  // The length test must stay first: it guards the fixed index reads after it.
  return t.size() >= 19 && t[4] == '-' && t[7] == '-' && (t[10] == 'T' || t[10] == ' ') &&
         t[13] == ':' && t[16] == ':' && AllDigits(t, 0, 4) && AllDigits(t, 5, 2) &&
         AllDigits(t, 8, 2) && AllDigits(t, 11, 2) && AllDigits(t, 14, 2) && AllDigits(t, 17, 2);
}

// Reads an optional zone at pos; offsetMinutes is east of UTC.
bool ReadZone(const std::string& t, std::size_t& pos, std::int64_t& offsetMinutes) {
  offsetMinutes = 0;
  // Text that ends without a zone is taken as UTC.
  if (pos >= t.size()) {
    return true;
  }
  const char c = t[pos];
  if (c == 'Z' || c == 'z') {
    ++pos;
    return true;
  }
  if (c != '+' && c != '-') {
    return false;
  }
  ++pos;
  if (!AllDigits(t, pos, 2)) {
    return false;
  }
  const std::int64_t hours = DigitsAt(t, pos, 2);
  pos += 2;
  // The colon is optional: "+02:00" and "+0200" both give 120.
  if (pos < t.size() && t[pos] == ':') {
    ++pos;
  }
  if (!AllDigits(t, pos, 2)) {
    return false;
  }
  const std::int64_t minutes = DigitsAt(t, pos, 2);
  pos += 2;
  offsetMinutes = (c == '-' ? -1 : 1) * (hours * 60 + minutes);
  return true;
}

}  // namespace

bool ParseIsoUtcToEpoch(const std::string& text, std::int64_t& out) {
  const std::string t = TrimAsciiWhitespace(text);
  if (!HasDateTimeShape(t)) {
    return false;
  }
  std::size_t pos = 19;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    // Fraction digits are skipped, so the result is cut to whole seconds, not rounded.
    while (pos < t.size() && IsDigit(t[pos])) {
      ++pos;
    }
  }
  std::int64_t offsetMinutes = 0;
  if (!ReadZone(t, pos, offsetMinutes)) {
    return false;
  }
  for (; pos < t.size(); ++pos) {
    if (!json_lookup::IsCSpace(t[pos])) {
      return false;
    }
  }
  platform::CalendarTime utc;
  utc.year = DigitsAt(t, 0, 4);
  utc.month = DigitsAt(t, 5, 2);
  utc.day = DigitsAt(t, 8, 2);
  utc.hour = DigitsAt(t, 11, 2);
  utc.minute = DigitsAt(t, 14, 2);
  utc.second = DigitsAt(t, 17, 2);
  std::int64_t epoch = 0;
  if (!platform::Clock().UtcToEpochSeconds(utc, epoch) || epoch < 0) {
    return false;
  }
  // East of UTC is ahead, so the offset is subtracted: 12:00:00+02:00 loses 120 * 60 = 7200
  // seconds and becomes 10:00:00 UTC.
  out = epoch - offsetMinutes * 60;
  return true;
}

}  // namespace veltvpn
