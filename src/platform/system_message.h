#pragma once

#include <cstdint>
#include <string>

#include "platform/port.h"

namespace veltvpn::platform {

// The system's own text for an error code, exactly as the system gives it
// (Windows texts end with CR LF). False when the system has no text for it.
class SystemMessagePort {
 public:
  virtual ~SystemMessagePort() = default;
  virtual bool MessageForCode(std::uint32_t code, std::u16string& text) = 0;
};

SystemMessagePort& NativeSystemMessage();
inline SystemMessagePort& SystemMessage() {
  return ResolvePort<SystemMessagePort>(&NativeSystemMessage);
}

}  // namespace veltvpn::platform
