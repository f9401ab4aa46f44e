#pragma once

#include <cstdint>

#include "platform/port.h"

namespace veltvpn::platform {

// Standard Base64 (RFC 4648 alphabet, padding, no line breaks) in the two-call
// shape of the system codec: ask for the size, then convert into a buffer of
// that size. Each call returns 0 or a Win32 error code.
class Base64Port {
 public:
  // Win32 codes the codec reports; the core only shows them.
  static constexpr std::uint32_t kErrorInvalidData = 13;
  static constexpr std::uint32_t kErrorInvalidParameter = 87;
  static constexpr std::uint32_t kErrorMoreData = 234;

  virtual ~Base64Port() = default;

  // size: characters of the text of `count` bytes, its terminating zero included.
  virtual std::uint32_t EncodedSize(const std::uint8_t* data, std::uint32_t count,
                                    std::uint32_t& size) = 0;
  // size in: the buffer's capacity; out: the characters written, zero excluded.
  virtual std::uint32_t Encode(const std::uint8_t* data, std::uint32_t count, char* buffer,
                               std::uint32_t& size) = 0;
  // text ends at its first zero byte. size: bytes the text decodes to.
  virtual std::uint32_t DecodedSize(const char* text, std::uint32_t& size) = 0;
  // size in: the buffer's capacity (never written past); out: bytes written.
  virtual std::uint32_t Decode(const char* text, std::uint8_t* buffer, std::uint32_t& size) = 0;

  // DecodedSize, then Decode when the result fits in capacity, as one call that a
  // backend may serve in a single pass. size: the decoded size, also when it does
  // not fit (tooLarge set, nothing written); sizing: a failure came from the sizing.
  virtual std::uint32_t DecodeBounded(const char* text, std::uint8_t* buffer,
                                      std::uint32_t capacity, std::uint32_t& size, bool& tooLarge,
                                      bool& sizing) {
    tooLarge = false;
    sizing = true;
    if (const std::uint32_t code = DecodedSize(text, size); code != 0) {
      return code;
    }
    if (size > capacity) {
      tooLarge = true;
      return 0;
    }
    sizing = false;
    size = capacity;
    return Decode(text, buffer, size);
  }
};

Base64Port& NativeBase64();
inline Base64Port& Base64() { return ResolvePort<Base64Port>(&NativeBase64); }

}  // namespace veltvpn::platform
