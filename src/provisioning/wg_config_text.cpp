#include "provisioning/wg_config_text.h"

#include <algorithm>

#include "base/json.h"

namespace veltvpn {
namespace {

bool HasControlCharacter(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Plain char may be signed: without the cast the UTF-8 byte 0xC3 would be -61 and count as
    // below 0x20.
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

bool AnyHasControlCharacter(const std::vector<std::string>& items) {
  return std::any_of(items.begin(), items.end(), HasControlCharacter);
}

}  // namespace

std::string BuildWgConfigText(const WgConfigValues& values) {
  std::string text;
  text += "[Interface]\r\n";
  text += "PrivateKey = " + values.privateKey + "\r\n";
  text += "Address = " + values.clientAddress + "\r\n";
  if (!values.dns.empty()) {
    text += "DNS = " + JoinWithComma(values.dns) + "\r\n";
  }
  text += "\r\n";
  text += "[Peer]\r\n";
  text += "PublicKey = " + values.serverPublicKey + "\r\n";
  text += "AllowedIPs = " + JoinWithComma(values.allowedIps) + "\r\n";
  text += "Endpoint = " + values.endpoint + "\r\n";
  text += "PersistentKeepalive = " + std::to_string(values.persistentKeepalive) + "\r\n";
  return text;
}

// Tests in file order and returns only a name, so the private key is never part of the result. The
// keepalive is an int and needs no test.
std::string FindFieldWithControlCharacter(const WgConfigValues& values) {
  if (HasControlCharacter(values.privateKey)) return "private key";
  if (HasControlCharacter(values.clientAddress)) return "client_address";
  if (AnyHasControlCharacter(values.dns)) return "dns";
  if (HasControlCharacter(values.serverPublicKey)) return "server_public_key";
  if (AnyHasControlCharacter(values.allowedIps)) return "allowed_ips";
  if (HasControlCharacter(values.endpoint)) return "endpoint";
  return {};
}

}  // namespace veltvpn
