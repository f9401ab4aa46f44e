/*
 * Turns the text reply of a WireGuard interface into status fields, line by line, keeping nothing
 * between calls. ParseWgDeviceReply splits the text at line feeds and equals signs, Decimal
 * converts the numbers, and the results gather in a local copy that reaches the caller only when
 * the whole reply has passed. The order of lines matters: a public_key line opens a peer, and the
 * counters after it belong to that peer.
 */
#include <string_view>

#include "platform/wg_device.h"

namespace veltvpn::platform {
namespace {

bool Decimal(std::string_view text, std::uint64_t& value) {
  value = 0;
  if (text.empty()) {
    return false;
  }
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the value cannot wrap: at 1844674407370955161 a next digit 5
    // gives exactly UINT64_MAX and passes, while 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) {
      return false;
    }
    value = value * 10 + digit;
  }
  return true;
}

}  // namespace

bool ParseWgDeviceReply(const std::string& reply, WgDeviceStatus& status) {
  // Cleared first, so a caller sees zeros rather than old values after a false return.
  status = WgDeviceStatus{};
  WgDeviceStatus seen;
  std::size_t peers = 0;
  bool ended = false;
  std::size_t start = 0;
  while (start < reply.size()) {
    const std::size_t lf = reply.find('\n', start);
    if (lf == std::string::npos) {
      return false;  // cut short
    }
    const std::string_view line(reply.data() + start, lf - start);
    start = lf + 1;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      continue;
    }
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    std::uint64_t number = 0;
    if (key == "public_key") {
      ++peers;
      if (peers == 1) {
        seen.firstPeerPublicKeyHex = std::string(value);
      }
    } else if (key == "rx_bytes" || key == "tx_bytes") {
      if (!Decimal(value, number) || peers == 0) {
        return false;
      }
      std::uint64_t& sum = key == "rx_bytes" ? seen.rxBytes : seen.txBytes;
      if (sum > UINT64_MAX - number) {
        return false;
      }
      sum += number;
    } else if (key == "last_handshake_time_sec") {
      if (!Decimal(value, number) || peers == 0) {
        return false;
      }
      if (peers == 1) {
        seen.firstPeerHandshakeSec = number;
      }
    } else if (key == "fwmark" && peers == 0) {
      if (!Decimal(value, number) || number > UINT32_MAX) {
        return false;
      }
      seen.fwmark = static_cast<std::uint32_t>(number);
    } else if (key == "errno") {
      if (value != "0") {
        return false;
      }
      ended = true;
    }
  }
  if (!ended) {
    return false;
  }
  status = seen;
  return true;
}

}  // namespace veltvpn::platform
