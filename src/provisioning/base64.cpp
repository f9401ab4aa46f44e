#include "provisioning/base64.h"

#include <vector>

#include "base/secure_wipe.h"
#include "platform/base64.h"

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
  std::vector<char> buffer(size, '\0');
  std::uint32_t written = size;
  code = codec.Encode(bytes.data(), count, buffer.data(), written);
  if (code != 0) {
    SecureWipe(buffer.data(), buffer.size());
    error = WithCode(u"CryptBinaryToStringA(data) failed: ", code);
    return false;
  }
  std::size_t length = buffer.size();
  while (length > 0 && buffer[length - 1] == '\0') {
    --length;
  }
  out.assign(buffer.data(), length);
  SecureWipe(buffer.data(), buffer.size());
  return true;
}

bool Base64Decode(const std::string& text, std::array<std::uint8_t, 32>& out, std::size_t& count,
                  std::u16string& error) {
  count = 0;
  error.clear();
  platform::Base64Port& codec = platform::Base64();
  std::uint32_t size = 0;
  std::uint32_t code = codec.DecodedSize(text.c_str(), size);
  if (code != 0) {
    error = WithCode(u"CryptStringToBinaryA(size) failed: ", code);
    return false;
  }
  if (size > out.size()) {
    error = u"Base64Decode: output too large";
    return false;
  }
  std::uint32_t written = static_cast<std::uint32_t>(out.size());
  code = codec.Decode(text.c_str(), out.data(), written);
  if (code != 0) {
    SecureWipe(out.data(), out.size());
    error = WithCode(u"CryptStringToBinaryA(data) failed: ", code);
    return false;
  }
  count = written < out.size() ? written : out.size();
  return true;
}

}  // namespace veltvpn
