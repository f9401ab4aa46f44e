#pragma once

#include <cstdint>
#include <string>

namespace veltvpn {

// The reply to a connection that delivered no request line (without its line feed).
inline constexpr const char* kNoRequestReply =
    "{\"jsonrpc\":\"2.0\",\"id\":0,\"result\":null,\"error\":{\"message\":\"IPC: no request\"}}";

// The three reply forms; result is JSON text as it goes on the wire, message is
// UTF-8 and is quoted here.
std::string ResultReply(std::int32_t id, const std::string& result);
std::string ErrorReply(std::int32_t id, const std::string& message);
std::string ResultWithErrorReply(std::int32_t id, const std::string& result,
                                 const std::string& message);

// A UTF-8 text as a JSON string, or null when it is empty.
std::string QuoteOrNull(const std::string& text);

}  // namespace veltvpn
