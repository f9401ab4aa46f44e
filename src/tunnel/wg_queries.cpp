#include "tunnel/wg_queries.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <mutex>
#include <vector>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/secure_wipe.h"
#include "base/stop_event.h"
#include "platform/clock.h"
#include "platform/wg_device.h"
#include "provisioning/base64.h"
#include "tunnel/process_runner.h"
#include "tunnel/wg_tools.h"

namespace veltvpn {
namespace {

constexpr int kHandshakeAttempts = 15;
constexpr std::uint32_t kHandshakePollMs = 1000;
constexpr std::size_t kWaitingHeadChars = 140;
constexpr std::uint32_t kAbandonCheckMs = 250;
constexpr std::uint32_t kDeviceHintPollMs = 10;
// Status calls come in bursts (several clients, each polling): the interface is
// asked at most this often and its answer shared meanwhile.
constexpr std::uint64_t kCountersFreshMs = 100;

struct CountersCache {
  std::mutex mutex;
  const platform::WgDevicePort* port = nullptr;  // the answer is that port's
  std::u16string interfaceName;
  std::uint64_t atTick = 0;
  bool valid = false;
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
};

CountersCache& Counters() {
  static CountersCache cache;
  return cache;
}

// The interface's own counters, fresh enough; false when it does not answer.
bool DeviceCounters(const std::u16string& interfaceName, std::uint64_t& rx, std::uint64_t& tx) {
  CountersCache& cache = Counters();
  platform::WgDevicePort& port = platform::WgDevice();
  const std::uint64_t now = platform::Clock().TickCountMs();
  {
    const std::lock_guard<std::mutex> lock(cache.mutex);
    if (cache.valid && cache.port == &port && cache.interfaceName == interfaceName &&
        now >= cache.atTick && now - cache.atTick < kCountersFreshMs) {
      rx = cache.rx;
      tx = cache.tx;
      return true;
    }
  }
  platform::WgDeviceStatus status;
  if (!port.Query(interfaceName, status)) {
    return false;
  }
  const std::lock_guard<std::mutex> lock(cache.mutex);
  cache.port = &port;
  cache.interfaceName = interfaceName;
  cache.atTick = now;
  cache.valid = true;
  cache.rx = rx = status.rxBytes;
  cache.tx = tx = status.txBytes;
  return true;
}

std::u16string UnsignedText(std::uint64_t value) {
  const std::string digits = std::to_string(value);
  return {digits.begin(), digits.end()};
}

bool IsBlankOrTab(char16_t c) { return c == u' ' || c == u'\t'; }

// Leading white space skipped, digits until the first other character, 0 when
// there is none; a value beyond 64 bits keeps the largest one (it is non-zero,
// which is all the handshake test needs).
std::uint64_t LenientUnsigned(const std::u16string& text) {
  std::size_t i = 0;
  while (i < text.size() && (IsBlankOrTab(text[i]) || text[i] == u'\v' || text[i] == u'\f')) {
    ++i;
  }
  std::uint64_t value = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - u'0');
    // Tested before multiplying, because the product itself could wrap. With value
    // 1844674407370955161, digit 5 still fits (it gives UINT64_MAX), while digit 6 lowers the
    // limit to 1844674407370955160 and is caught.
    if (value > (UINT64_MAX - digit) / 10) {
      return UINT64_MAX;
    }
    value = value * 10 + digit;
  }
  return value;
}

// Leading white space skipped, at least one digit, nothing beyond 64 bits.
// Conversion stops at the first non-digit.
bool StrictUnsigned(const std::u16string& text, std::uint64_t& value) {
  std::size_t i = 0;
  while (i < text.size() && IsBlankOrTab(text[i])) {
    ++i;
  }
  value = 0;
  bool anyDigit = false;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - u'0');
    // Same overflow test as in LenientUnsigned, but the field is rejected here: a capped number
    // would falsify the byte totals.
    if (value > (UINT64_MAX - digit) / 10) {
      return false;
    }
    value = value * 10 + digit;
    anyDigit = true;
  }
  return anyDigit;
}

// Reads the number between the first tab and the end of that line, so "key<tab>1700000000" gives
// 1700000000 and later peers are ignored. Output without a tab gives 0, the same as a peer that
// has had no handshake.
std::uint64_t FirstPeerHandshake(const std::u16string& out) {
  const std::size_t tab = out.find(u'\t');
  if (tab == std::u16string::npos) {
    return 0;
  }
  const std::size_t end = out.find_first_of(u"\r\n", tab + 1);
  return LenientUnsigned(out.substr(tab + 1, end == std::u16string::npos ? end : end - tab - 1));
}

std::vector<std::u16string> SplitFields(const std::u16string& line) {
  std::vector<std::u16string> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlankOrTab(line[i])) {
      ++i;
    }
    const std::size_t start = i;
    while (i < line.size() && !IsBlankOrTab(line[i])) {
      ++i;
    }
    // Trailing blanks leave start at the end of the line; the test keeps them from adding an empty
    // field.
    if (i > start) {
      fields.push_back(line.substr(start, i - start));
    }
  }
  return fields;
}

// Adds one peer's line to the totals: the first field is skipped, the second goes to rx and the
// third to tx, so "key 100 200" adds 100 and 200. Blank lines and lines with fewer than three
// fields add nothing.
void AddTransferLine(std::u16string line, std::uint64_t& rx, std::uint64_t& tx) {
  while (!line.empty() && (line.back() == u'\r' || IsBlankOrTab(line.back()))) {
    line.pop_back();
  }
  std::size_t lead = 0;
  while (lead < line.size() && IsBlankOrTab(line[lead])) {
    ++lead;
  }
  line.erase(0, lead);
  if (line.empty()) {
    return;
  }
  const std::vector<std::u16string> fields = SplitFields(line);
  if (fields.size() < 3) {
    return;
  }
  std::uint64_t value = 0;
  if (!StrictUnsigned(fields[1], value)) {
    return;
  }
  // Added before the third field is parsed, so an unreadable tx value still leaves this peer's rx
  // counted.
  rx += value;
  if (!StrictUnsigned(fields[2], value)) {
    return;
  }
  tx += value;
}

// Sleeps ms in slices of kAbandonCheckMs; false as soon as the service stops or
// the caller gives up.
bool WaitUnlessAbandoned(std::uint32_t ms, const std::function<bool()>& abandoned) {
  for (std::uint32_t waited = 0; waited < ms; waited += kAbandonCheckMs) {
    if (gStopEvent.IsSet() || (abandoned && abandoned())) {
      return false;
    }
    platform::Clock().SleepMs(std::min(kAbandonCheckMs, ms - waited));
  }
  return !gStopEvent.IsSet() && !(abandoned && abandoned());
}

// The pause between two tool runs; false, at once, when the service stops or the
// caller gives up. Where the interface answers by itself it is watched meanwhile,
// so a handshake ends the pause at once and the next run confirms it; elsewhere,
// and after one such early end, the pause is whole, so the wait keeps its bound
// even where the two disagree.
bool PauseUntilNextAttempt(const std::u16string& interfaceName, bool& endedEarly,
                           const std::function<bool()>& abandoned) {
  platform::WgDeviceStatus status;
  if (endedEarly || !platform::WgDevice().Query(interfaceName, status)) {
    return WaitUnlessAbandoned(kHandshakePollMs, abandoned);
  }
  for (std::uint32_t waited = 0; waited < kHandshakePollMs; waited += kDeviceHintPollMs) {
    if (status.firstPeerHandshakeSec != 0) {
      endedEarly = true;
      return true;
    }
    if (gStopEvent.IsSet() || (abandoned && abandoned())) {
      return false;
    }
    platform::Clock().SleepMs(kDeviceHintPollMs);
    if (!platform::WgDevice().Query(interfaceName, status)) {
      return WaitUnlessAbandoned(kHandshakePollMs - waited - kDeviceHintPollMs, abandoned);
    }
  }
  return !gStopEvent.IsSet() && !(abandoned && abandoned());
}

// The value of the first "PublicKey" line of the [Peer] section, blanks around it cut.
std::string PeerPublicKey(const std::string& config) {
  bool inPeer = false;
  std::size_t start = 0;
  while (start < config.size()) {
    std::size_t end = config.find('\n', start);
    if (end == std::string::npos) {
      end = config.size();
    }
    std::string line = config.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.pop_back();
    }
    const std::size_t first = line.find_first_not_of(" \t");
    line.erase(0, first == std::string::npos ? line.size() : first);
    if (!line.empty() && line.front() == '[') {
      inPeer = line == "[Peer]";
      continue;
    }
    const std::size_t eq = line.find('=');
    if (!inPeer || eq == std::string::npos) {
      continue;
    }
    std::string key = line.substr(0, eq);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) {
      key.pop_back();
    }
    if (key != "PublicKey") {
      continue;
    }
    std::string value = line.substr(eq + 1);
    const std::size_t v = value.find_first_not_of(" \t");
    return v == std::string::npos ? std::string() : value.substr(v);
  }
  return {};
}

std::string HexOf(const std::array<std::uint8_t, 32>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

}  // namespace

bool WgRunsConfiguration(const std::u16string& interfaceName, const std::u16string& configPath) {
  platform::WgDeviceStatus status;
  if (!platform::WgDevice().Query(interfaceName, status) || status.firstPeerPublicKeyHex.empty()) {
    return false;
  }
  std::string config;
  const bool read = ReadFileBytes(configPath, config);
  const std::string peerKey = read ? PeerPublicKey(config) : std::string();
  SecureWipe(config);  // the file holds the interface's private key too
  std::array<std::uint8_t, 32> bytes{};
  std::size_t count = 0;
  std::u16string error;
  if (peerKey.empty() || !Base64Decode(peerKey, bytes, count, error) || count != bytes.size()) {
    return false;
  }
  return HexOf(bytes) == status.firstPeerPublicKeyHex;
}

bool WgHandshakeSeen(const std::u16string& interfaceName, const std::function<bool()>& abandoned) {
  const std::u16string quoted = u"\"" + interfaceName + u"\"";
  bool endedEarly = false;
  for (int attempt = 0; attempt < kHandshakeAttempts; ++attempt) {
    std::uint32_t exitCode = 0;
    std::u16string out;
    std::u16string err;
    if (!RunProcessCaptured(WgExePath(), WgLatestHandshakesArgs(interfaceName), exitCode, out,
                            err)) {
      Log(u"WgHandshakeSeen: failed to run wg.exe latest-handshakes. iface=" + quoted);
      return false;
    }
    if (exitCode != 0) {
      Log(u"WgHandshakeSeen: wg latest-handshakes exitCode=" + UnsignedText(exitCode) + u" iface=" +
          quoted);
      if (!out.empty()) {
        Log(u"WgHandshakeSeen stdout: " + out);
      }
      if (!err.empty()) {
        Log(u"WgHandshakeSeen stderr: " + err);
      }
    } else {
      const std::uint64_t ts = FirstPeerHandshake(out);
      if (ts != 0) {
        Log(u"WgHandshakeSeen: OK ts=" + UnsignedText(ts) + u" iface=" + quoted);
        return true;
      }
      if (attempt % 5 == 0) {
        Log(u"WgHandshakeSeen: waiting... head=" + out.substr(0, kWaitingHeadChars));
      }
    }
    if (!PauseUntilNextAttempt(interfaceName, endedEarly, abandoned)) {
      return false;
    }
  }
  return false;
}

bool WgGetRxTxBytes(const std::u16string& interfaceName, std::uint64_t& rxBytes,
                    std::uint64_t& txBytes) {
  rxBytes = 0;
  txBytes = 0;
  // The interface's own counters, where it answers: no process per status call.
  if (DeviceCounters(interfaceName, rxBytes, txBytes)) {
    return true;
  }
  std::uint32_t exitCode = 0;
  std::u16string out;
  std::u16string err;
  if (!RunProcessCaptured(WgExePath(), WgTransferArgs(interfaceName), exitCode, out, err)) {
    Log(u"WgGetRxTxBytes: failed to run wg.exe");
    return false;
  }
  if (exitCode != 0) {
    Log(u"WgGetRxTxBytes: wg.exe exitCode=" + UnsignedText(exitCode));
    if (!err.empty()) {
      Log(u"WgGetRxTxBytes stderr: " + err);
    }
    return false;
  }
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
  std::size_t start = 0;
  while (start <= out.size()) {
    const std::size_t lf = out.find(u'\n', start);
    const std::size_t end = lf == std::u16string::npos ? out.size() : lf;
    AddTransferLine(out.substr(start, end - start), rx, tx);
    if (lf == std::u16string::npos) {
      break;
    }
    start = lf + 1;
  }
  rxBytes = rx;
  txBytes = tx;
  return true;
}

bool WgGetPeerStats(const std::u16string& interfaceName, WgPeerStats& stats) {
  stats = WgPeerStats{};
  std::uint32_t exitCode = 0;
  std::u16string out;
  std::u16string err;
  // The caller samples these every few seconds and says itself what a failure means.
  if (!RunProcessCaptured(WgExePath(), WgDumpArgs(interfaceName), exitCode, out, err) ||
      exitCode != 0) {
    return false;
  }
  // The first line is the interface's; each further one a peer's: key, preshared
  // key, endpoint, allowed IPs, latest handshake, received, sent, keepalive.
  constexpr std::size_t kHandshakeField = 4;
  constexpr std::size_t kRxField = 5;
  constexpr std::size_t kTxField = 6;
  std::size_t start = out.find(u'\n');
  while (start != std::u16string::npos && start < out.size()) {
    ++start;
    const std::size_t lf = out.find(u'\n', start);
    std::u16string line = out.substr(start, lf == std::u16string::npos ? lf : lf - start);
    if (!line.empty() && line.back() == u'\r') {
      line.pop_back();
    }
    const std::vector<std::u16string> fields = SplitFields(line);
    std::uint64_t handshake = 0;
    std::uint64_t rx = 0;
    std::uint64_t tx = 0;
    if (fields.size() > kTxField && StrictUnsigned(fields[kHandshakeField], handshake) &&
        StrictUnsigned(fields[kRxField], rx) && StrictUnsigned(fields[kTxField], tx)) {
      stats.latestHandshake = std::max(stats.latestHandshake, handshake);
      stats.rxBytes += rx;
      stats.txBytes += tx;
    }
    start = lf;
  }
  return true;
}

}  // namespace veltvpn
