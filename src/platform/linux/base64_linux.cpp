/*
 * Base64 for Linux, built on the shared codec, with results given as Win32-style codes. Encoding
 * is two calls: the sizing call counts the terminator, while the encoding call reports the length
 * without it. The decoding calls share one helper, in which the size argument carries the capacity
 * in and the decoded length out. The class keeps no state, so one static instance serves the
 * process.
 */
#include <cstring>
#include <limits>

#include "platform/base64.h"
#include "platform/base64_codec.h"

namespace veltvpn::platform {
namespace {

class LinuxBase64 final : public Base64Port {
 public:
  std::uint32_t EncodedSize(const std::uint8_t* /*data*/, std::uint32_t count,
                            std::uint32_t& size) override {
    const std::size_t needed = Base64TextLength(count) + 1;
    // Encoded text is longer than its data, so a large 32-bit count can need a size that the cast
    // below would truncate.
    if (needed > std::numeric_limits<std::uint32_t>::max()) {
      return kErrorInvalidParameter;
    }
    size = static_cast<std::uint32_t>(needed);
    return kErrorSuccess;
  }

  std::uint32_t Encode(const std::uint8_t* data, std::uint32_t count, char* buffer,
                       std::uint32_t& size) override {
    const std::size_t length = Base64TextLength(count);
    // The terminator needs room too: for a text of 8 characters a buffer of 8 is refused and one
    // of 9 accepted, and size then comes back as 8.
    if (buffer == nullptr || size < length + 1) {
      return kErrorMoreData;
    }
    Base64EncodeInto(data, count, buffer);
    buffer[length] = '\0';
    size = static_cast<std::uint32_t>(length);
    return kErrorSuccess;
  }

  std::uint32_t DecodedSize(const char* text, std::uint32_t& size) override {
    return Run(text, nullptr, size);
  }

  std::uint32_t Decode(const char* text, std::uint8_t* buffer, std::uint32_t& size) override {
    if (buffer == nullptr) {
      return kErrorInvalidParameter;
    }
    return Run(text, buffer, size);
  }

  // One pass: the sizing's failures are the decoder's, and a text that does not
  // fit writes nothing.
  std::uint32_t DecodeBounded(const char* text, std::uint8_t* buffer, std::uint32_t capacity,
                              std::uint32_t& size, bool& tooLarge, bool& sizing) override {
    tooLarge = false;
    sizing = true;
    if (buffer == nullptr) {
      return kErrorInvalidParameter;
    }
    size = capacity;
    const std::uint32_t code = Run(text, buffer, size);
    if (code == kErrorMoreData) {
      // Too long a text counts as success here, so a caller must look at tooLarge before using the
      // buffer; size then holds the length needed.
      tooLarge = true;
      return kErrorSuccess;
    }
    return code;
  }

 private:
  static constexpr std::uint32_t kErrorSuccess = 0;

  static std::uint32_t Run(const char* text, std::uint8_t* buffer, std::uint32_t& size) {
    if (text == nullptr) {
      return kErrorInvalidParameter;
    }
    std::size_t decoded = 0;
    switch (Base64DecodeInto(text, std::strlen(text), buffer, size, decoded)) {
      case Base64DecodeResult::kOk:
        size = static_cast<std::uint32_t>(decoded);
        return kErrorSuccess;
      case Base64DecodeResult::kBufferTooSmall:
        size = static_cast<std::uint32_t>(decoded);
        return kErrorMoreData;
      case Base64DecodeResult::kMalformed:
        // Malformed text leaves size as the caller set it.
        break;
    }
    return kErrorInvalidData;
  }
};

}  // namespace

Base64Port& NativeBase64() {
  static LinuxBase64 port;
  return port;
}

}  // namespace veltvpn::platform
