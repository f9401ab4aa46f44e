// windows.h must come first.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include "platform/base64.h"

namespace veltvpn::platform {
namespace {

// Without the NOCRLF flag CryptBinaryToStringA breaks its output into lines with CR LF. Both
// encode calls share these flags so that the measured size fits the text written.
constexpr DWORD kEncodeFlags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;

class Win32Base64 final : public Base64Port {
 public:
  // A null buffer makes the call measure only, and the count includes the terminating null: 3
  // bytes give 5.
  std::uint32_t EncodedSize(const std::uint8_t* data, std::uint32_t count,
                            std::uint32_t& size) override {
    DWORD chars = 0;
    if (!CryptBinaryToStringA(data, count, kEncodeFlags, nullptr, &chars)) {
      return GetLastError();
    }
    size = chars;
    return 0;
  }

  // size is the buffer's capacity going in and the characters written coming out, this time
  // without the terminating null: 3 bytes give 4.
  std::uint32_t Encode(const std::uint8_t* data, std::uint32_t count, char* buffer,
                       std::uint32_t& size) override {
    DWORD chars = size;
    if (!CryptBinaryToStringA(data, count, kEncodeFlags, buffer, &chars)) {
      return GetLastError();
    }
    size = chars;
    return 0;
  }

  // Length 0 makes the call read up to the terminating null, so text must have one.
  std::uint32_t DecodedSize(const char* text, std::uint32_t& size) override {
    DWORD bytes = 0;
    if (!CryptStringToBinaryA(text, 0, CRYPT_STRING_BASE64, nullptr, &bytes, nullptr, nullptr)) {
      return GetLastError();
    }
    size = bytes;
    return 0;
  }

  std::uint32_t Decode(const char* text, std::uint8_t* buffer, std::uint32_t& size) override {
    DWORD bytes = size;
    if (!CryptStringToBinaryA(text, 0, CRYPT_STRING_BASE64, buffer, &bytes, nullptr, nullptr)) {
      return GetLastError();
    }
    size = bytes;
    return 0;
  }
};

}  // namespace

Base64Port& NativeBase64() {
  static Win32Base64 port;
  return port;
}

}  // namespace veltvpn::platform
