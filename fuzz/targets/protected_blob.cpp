// Protected blobs read back from disk. First byte even: the rest is a blob to
// unprotect. Odd: a description piece and a plain text are protected, must
// come back unchanged, and must fail to unprotect once one byte is changed.
#include <string>

#include "fuzz_input.h"
#include "fuzz_target.h"
#include "platform/protect.h"

namespace veltvpn::fuzz {
namespace {

int OneInput(const std::uint8_t* data, std::size_t size) {
  PrepareEnvironment();
  platform::ProtectionPort& protection = platform::Protection();
  FuzzInput input(data, size);
  const std::uint8_t mode = input.Byte();
  std::string plain;
  if ((mode & 1U) == 0) {
    const std::string blob = input.Rest();
    std::u16string description;
    protection.BlobDescription(blob, description);
    protection.Unprotect(blob, plain);
    return 0;
  }
  const std::u16string description = AsUtf16(input.Piece());
  const std::uint8_t flipAt = input.Byte();
  const std::string text = input.Rest();
  std::string blob;
  Require(protection.Protect(text, description, blob), "protecting succeeds");
  Require(protection.Unprotect(blob, plain) && plain == text, "a blob unprotects to its text");
  std::u16string stored;
  Require(!protection.BlobDescription(blob, stored) || stored == description,
          "a blob tells the description it was made with");
  blob[flipAt % blob.size()] = static_cast<char>(blob[flipAt % blob.size()] ^ 0x01);
  Require(!protection.Unprotect(blob, plain), "a changed blob does not unprotect");
  return 0;
}

const bool kRegistered = RegisterTarget("protected_blob", &OneInput);

}  // namespace
}  // namespace veltvpn::fuzz
