// Key texts from the key files, through the core's decoder and the platform
// codec, and the public key derived from a private key text.
#include <algorithm>
#include <array>
#include <string>

#include "fuzz_input.h"
#include "fuzz_target.h"
#include "platform/base64_codec.h"
#include "provisioning/base64.h"
#include "provisioning/wg_keys.h"

namespace veltvpn::fuzz {
namespace {

// A 44-character text is a key text for the key codec exactly when the general
// decoder reads it as 32 bytes with the padding and without white space (which
// would leave room for no padding), and then both give the same bytes.
void KeyCodecAgrees(const std::string& text) {
  if (text.size() != platform::kBase64KeyTextLength) {
    return;
  }
  std::array<std::uint8_t, 32> key{};
  const bool keyForm = platform::Base64DecodeKey(text.data(), key.data());
  std::array<std::uint8_t, 33> general{};
  std::size_t decoded = 0;
  const bool read =
      platform::Base64DecodeInto(text.data(), text.size(), general.data(), general.size(),
                                 decoded) == platform::Base64DecodeResult::kOk &&
      decoded == key.size() && text.back() == '=' &&
      text.find_first_of(" \t\r\n") == std::string::npos;
  Require(keyForm == read, "the key codec takes the texts the general decoder reads as a key");
  if (keyForm) {
    Require(std::equal(key.begin(), key.end(), general.begin()), "both decoders agree");
  }
}

int OneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = AsBytes(data, size);
  KeyCodecAgrees(text);
  std::array<std::uint8_t, 32> bytes{};
  std::size_t count = 0;
  std::u16string error;
  if (Base64Decode(text, bytes, count, error)) {
    Require(count <= bytes.size() && error.empty(), "a decoded key fits and has no error");
    if (count == bytes.size()) {
      std::string again;
      Require(Base64Encode32(bytes, again, error) && again.size() == 44,
              "32 bytes encode to 44 characters");
      std::array<std::uint8_t, 32> back{};
      std::size_t backCount = 0;
      Require(Base64Decode(again, back, backCount, error) && backCount == 32 && back == bytes,
              "a key text round-trips");
    }
  } else {
    Require(!error.empty(), "a refused text has an error text");
  }
  std::string publicKey;
  DeriveWgPublicKeyB64FromPrivateB64(text, publicKey, error);
  return 0;
}

const bool kRegistered = RegisterTarget("base64_key", &OneInput);

}  // namespace
}  // namespace veltvpn::fuzz
