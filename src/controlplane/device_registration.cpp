#include "controlplane/device_registration.h"

#include <cstdint>
#include <functional>

#include "base/cp_base_url_text.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "controlplane/auth_session_client.h"
#include "controlplane/cp_base_url.h"
#include "controlplane/https_client.h"

namespace veltvpn {
namespace {

constexpr const char16_t* kContentTypeJson = u"application/json";
constexpr std::size_t kLogHeadBytes = 200;

// One attempt: the transport result; status and response are its outputs.
using SendFn =
    std::function<bool(const std::u16string& token, std::uint32_t& status, std::string& response)>;
using SuccessFn = std::function<bool(bool sent, std::uint32_t status)>;

// The shared send / 401 re-login / single retry sequence; `label` prefixes every line.
bool SendWithOneRelogin(const std::u16string& label, const std::u16string& baseUrl,
                        std::u16string& token, const SendFn& send, const SuccessFn& succeeded,
                        std::uint32_t& status) {
  status = 0;
  std::string response;
  bool sent = send(token, status, response);
  if (succeeded(sent, status)) {
    Log(label + u": ok (" + DecimalText(status) + u")");
    return true;
  }

  if (status == 401) {
    Log(label + u": HTTP 401 (token invalid/expired); re-login and retry once");
    std::u16string fresh;
    std::u16string error;
    if (!GetAccessTokenAfterRejection(baseUrl, token, fresh, error)) {
      Log(u"Auth: no session; waiting for GUI login");
      return true;
    }
    token = fresh;
    status = 0;
    response.clear();
    sent = send(token, status, response);
    if (succeeded(sent, status)) {
      Log(label + u": ok after re-login (" + DecimalText(status) + u")");
      return true;
    }
  }

  if (status == 0) {
    Log(label + u": failed (transport)");
  } else {
    Log(label + u": HTTP " + DecimalText(status) + u" head=" + BodyHead(response, kLogHeadBytes));
  }
  return false;
}

}  // namespace

bool EnsureDeviceRegistered(const std::u16string& baseUrl, std::u16string& token,
                            const std::u16string& deviceId) {
  std::uint32_t status = 0;
  return EnsureDeviceRegistered(baseUrl, token, deviceId, status);
}

bool EnsureDeviceRegistered(const std::u16string& baseUrl, std::u16string& token,
                            const std::u16string& deviceId, std::uint32_t& lastStatus) {
  const std::string escapedId = JsonEscape(WideToUtf8(deviceId));
  const std::string body = "{\"device_id\":\"" + escapedId + "\",\"name\":\"" + escapedId +
                           "\",\"platform\":\"windows\"}";
  const std::u16string url = CpEndpointUrl(baseUrl, u"/v1/devices");
  const SendFn send = [&](const std::u16string& bearer, std::uint32_t& status,
                          std::string& response) {
    return HttpPostUtf8(url, bearer, body, kContentTypeJson, status, response);
  };
  const SuccessFn succeeded = [](bool sent, std::uint32_t status) {
    return sent && (status == 200 || status == 201);
  };
  return SendWithOneRelogin(u"EnsureDeviceRegistered", baseUrl, token, send, succeeded, lastStatus);
}

bool EnsureWgKeyUploaded(const std::u16string& baseUrl, std::u16string& token,
                         const std::u16string& deviceId, const std::string& publicKeyB64) {
  std::uint32_t status = 0;
  return EnsureWgKeyUploaded(baseUrl, token, deviceId, publicKeyB64, status);
}

bool EnsureWgKeyUploaded(const std::u16string& baseUrl, std::u16string& token,
                         const std::u16string& deviceId, const std::string& publicKeyB64,
                         std::uint32_t& lastStatus) {
  const std::string body = "{\"wg_public_key\":\"" + JsonEscape(publicKeyB64) + "\"}";
  // The device id goes into the path as it is; the CP knows the device by that text.
  const std::u16string url = CpEndpointUrl(baseUrl, u"/v1/devices/" + deviceId + u"/wg-key");
  const SendFn send = [&](const std::u16string& bearer, std::uint32_t& status,
                          std::string& response) {
    return HttpPutUtf8(url, bearer, body, kContentTypeJson, status, response);
  };
  const SuccessFn succeeded = [](bool sent, std::uint32_t status) { return sent && status == 200; };
  return SendWithOneRelogin(u"EnsureWgKeyUploaded", baseUrl, token, send, succeeded, lastStatus);
}

}  // namespace veltvpn
