#pragma once

#include <cstdint>
#include <string>

namespace veltvpn {

// One self-contained HTTPS exchange per call: no connection reuse, nothing cached.
// status is 0 and body empty at the start of every call.

// True only when the exchange completed with status 200.
bool HttpGetUtf8(const std::u16string& url, const std::u16string& bearerToken,
                 std::uint32_t& status, std::string& body);

// True when the response and its whole body were received, whatever the status.
bool HttpPostUtf8(const std::u16string& url, const std::u16string& bearerToken,
                  const std::string& requestBody, const std::u16string& contentType,
                  std::uint32_t& status, std::string& body);

// True when the body was sent in full and a response received, whatever the status.
bool HttpPutUtf8(const std::u16string& url, const std::u16string& bearerToken,
                 const std::string& requestBody, const std::u16string& contentType,
                 std::uint32_t& status, std::string& body);

// Once an answer over 1 MiB has been read and its body freed, the heap it took is
// given back to the system; a no-op otherwise. Called where the bodies of a
// piece of work are gone: after a bootstrap and after each control-API request.
void ReleaseMemoryOfLargeAnswers();

}  // namespace veltvpn
