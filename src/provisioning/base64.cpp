#include "provisioning/base64.h"

#include <vector>

#include "base/secure_wipe.h"
#include "platform/base64.h"
#include "platform/base64_codec.h"

namespace veltvpn {
namespace {

std::u16string WithCode(const std::u16string& label, std::uint32_t code) {
  std::u16string text = label;
  for (const char c : std::to_string(code)) {
    text.push_back(static_cast<char16_t>(c));
  }
  return text;
}

}  // namespace

void Base64EncodeKeyText(const std::array<std::uint8_t, 32>& bytes, WgKeyText& text) {
  static_assert(sizeof bytes == platform::kBase64KeyBytes &&
                sizeof text == platform::kBase64KeyTextLength);
  platform::Base64EncodeKey(bytes.data(), text.data());
}

bool Base64Encode32(const std::array<std::uint8_t, 32>& bytes, std::string& out,
                    std::u16string& error) {
  out.clear();
  error.clear();
  platform::Base64Port& codec = platform::Base64();
  const auto count = static_cast<std::uint32_t>(bytes.size());
  std::uint32_t size = 0;
  std::uint32_t code = codec.EncodedSize(bytes.data(), count, size);
  if (code != 0) {
    error = WithCode(u"CryptBinaryToStringA(size) failed: ", code);
    return false;
  }
  // A key's text fits on the stack; a codec asking for more gets it from the heap.
  std::array<char, 64> small{};
  std::vector<char> large;
  char* buffer = small.data();
  if (size > small.size()) {
    large.assign(size, '\0');
    buffer = large.data();
  }
  std::uint32_t written = size;
  code = codec.Encode(bytes.data(), count, buffer, written);
  if (code != 0) {
    SecureWipe(buffer, size);
    error = WithCode(u"CryptBinaryToStringA(data) failed: ", code);
    return false;
  }
  std::size_t length = size;
  while (length > 0 && buffer[length - 1] == '\0') {
    --length;
  }
  out.assign(buffer, length);
  SecureWipe(buffer, size);
  return true;
}

bool Base64Decode(const std::string& text, std::array<std::uint8_t, 32>& out, std::size_t& count,
                  std::u16string& error) {
  count = 0;
  error.clear();
  // Every key text takes this way; the platform's codec, with its own rules for
  // white space and padding, sees only the others.
  static_assert(sizeof out == platform::kBase64KeyBytes);
  if (text.size() == platform::kBase64KeyTextLength &&
      platform::Base64DecodeKey(text.data(), out.data())) {
    count = out.size();
    return true;
  }
  std::uint32_t written = 0;
  bool tooLarge = false;
  bool sizing = true;
  const std::uint32_t code = platform::Base64().DecodeBounded(
      text.c_str(), out.data(), static_cast<std::uint32_t>(out.size()), written, tooLarge, sizing);
  if (code != 0 && sizing) {
    error = WithCode(u"CryptStringToBinaryA(size) failed: ", code);
    return false;
  }
  if (tooLarge) {
    error = u"Base64Decode: output too large";
    return false;
  }
  if (code != 0) {
    SecureWipe(out.data(), out.size());
    error = WithCode(u"CryptStringToBinaryA(data) failed: ", code);
    return false;
  }
  count = written < out.size() ? written : out.size();
  return true;
}

}  // namespace veltvpn
