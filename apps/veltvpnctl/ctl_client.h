#pragma once

#include <cstdint>
#include <string>

namespace veltvpn::ctl {

enum class CallStatus { Ok, Unreachable, NoReply, NotTheService };

struct CallResult {
  CallStatus status = CallStatus::NoReply;
  std::string reply;        // the reply line without its line feed
  std::uint32_t error = 0;  // platform code when unreachable
  std::string notService;   // what the server is instead, for NotTheService
};

// One request on a connection of its own, as the wire protocol has it. Nothing
// is sent unless the server is the service (ServerIsTheService).
CallResult CallService(const std::u16string& pipeName, const std::string& requestLine);

// {"jsonrpc":"2.0","id":1,"method":...,"params":{...}}; params is an object's
// raw members ("" for none).
std::string BuildRequest(const std::string& method, const std::string& params);

// "," joined "key":"value" members, every value a JSON string.
std::string StringParam(const std::string& key, const std::string& value);

}  // namespace veltvpn::ctl
