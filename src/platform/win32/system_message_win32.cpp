/*
 * Turns a Win32 error code into the system's message text. Windows allocates the text, LocalBuffer
 * frees it on every return path, and the caller gets a copy. A code without a message gives false
 * and an empty text.
 */
#include <windows.h>

#include <cstdint>
#include <string>

#include "platform/system_message.h"

namespace veltvpn::platform {
namespace {

// MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT): the user's default language.
constexpr DWORD kLangUserDefault = 0x400;

// Owns a buffer FormatMessageW allocated.
class LocalBuffer {
 public:
  LocalBuffer() = default;
  ~LocalBuffer() {
    if (p_ != nullptr) {
      LocalFree(p_);
    }
  }
  LocalBuffer(const LocalBuffer&) = delete;
  LocalBuffer& operator=(const LocalBuffer&) = delete;
  // Fit for one fill of an empty buffer; a second would overwrite p_ and lose the first pointer.
  wchar_t** out() { return &p_; }
  const wchar_t* get() const { return p_; }

 private:
  wchar_t* p_ = nullptr;
};

class Win32SystemMessage final : public SystemMessagePort {
 public:
  bool MessageForCode(std::uint32_t code, std::u16string& text) override {
    text.clear();
    LocalBuffer buffer;
    // With ALLOCATE_BUFFER the buffer argument receives the pointer.
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
        nullptr, code, kLangUserDefault, reinterpret_cast<wchar_t*>(buffer.out()), 0, nullptr);
    if (n == 0 || buffer.get() == nullptr) {
      return false;
    }
    // n leaves out the terminator. The line break that system messages usually end with is kept,
    // so callers that build one line must trim it.
    text.assign(reinterpret_cast<const char16_t*>(buffer.get()), n);
    return true;
  }
};

}  // namespace

SystemMessagePort& NativeSystemMessage() {
  static Win32SystemMessage instance;
  return instance;
}

}  // namespace veltvpn::platform
