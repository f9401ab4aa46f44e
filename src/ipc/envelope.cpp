/*
 * Builds the JSON text shared by all replies, with both result and error present in each.
 * ResultReply(7, "true") gives {"jsonrpc":"2.0","id":7,"result":true,"error":null}.
 */
#include "ipc/envelope.h"

#include "base/json.h"

namespace veltvpn {
namespace {

// Inserts result and error unquoted, so both must already be valid JSON. IsSignedInReply compares
// whole replies, so equal input must keep giving equal text.
std::string Envelope(std::int32_t id, const std::string& result, const std::string& error) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  out += std::to_string(id);
  out += ",\"result\":";
  out += result;
  out += ",\"error\":";
  out += error;
  out += '}';
  return out;
}

std::string ErrorObject(const std::string& message) {
  return "{\"message\":" + JsonQuote(message) + "}";
}

}  // namespace

std::string ResultReply(std::int32_t id, const std::string& result) {
  return Envelope(id, result, "null");
}

std::string ErrorReply(std::int32_t id, const std::string& message) {
  return Envelope(id, "null", ErrorObject(message));
}

std::string ResultWithErrorReply(std::int32_t id, const std::string& result,
                                 const std::string& message) {
  return Envelope(id, result, ErrorObject(message));
}

std::string QuoteOrNull(const std::string& text) {
  return text.empty() ? std::string("null") : JsonQuote(text);
}

}  // namespace veltvpn
