/*
 * Splits an https URL into scheme, host and port; out may be partly filled on false.
 */
#pragma once

#include <cstdint>
#include <string>

namespace veltvpn {

struct HttpsBaseUrl {
  std::u16string scheme;
  std::u16string host;
  std::int32_t port = 0;
};

bool ParseHttpsBaseUrl(const std::u16string& url, HttpsBaseUrl& out);

}  // namespace veltvpn
