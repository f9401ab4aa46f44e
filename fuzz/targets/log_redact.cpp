// Remote text made fit for the service log. First piece: a secret value; the
// rest: text around it. Whatever surrounds a member, its value must not reach
// the log, and no control character may start a line of its own.
#include "base/log_redact.h"

#include <string>

#include "fuzz_input.h"
#include "fuzz_target.h"

namespace veltvpn::fuzz {
namespace {

constexpr const char16_t* kMarker = u"Zq7Secret";

bool IsControl(char16_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Text that cannot open or close a JSON string or escape a quote.
bool OutsideStrings(const std::u16string& text) {
  return text.find_first_of(u"\"\\") == std::u16string::npos;
}

int OneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t which = input.Byte();
  const std::u16string secret = kMarker + AsUtf16(input.Piece());
  const std::u16string around = AsUtf16(input.Rest());

  const std::u16string plain = LogSafeRemoteText(around);
  for (const char16_t c : plain) {
    Require(!IsControl(c), "no control character reaches the log");
  }

  static constexpr const char16_t* kKeys[] = {u"password",     u"new_password",  u"code",
                                              u"access_token", u"refresh_token", u"token"};
  const std::u16string key = kKeys[which % 6];
  const std::size_t cut = around.size() / 2;
  const std::u16string before = around.substr(0, cut);
  const std::u16string after = around.substr(cut);
  if (OutsideStrings(secret) && OutsideStrings(around) &&
      around.find(kMarker) == std::u16string::npos) {
    const std::u16string json = before + u"{\"" + key + u"\":\"" + secret + u"\"}" + after;
    Require(LogSafeRemoteText(json).find(kMarker) == std::u16string::npos,
            "a secret JSON member is masked");
  }
  return 0;
}

const bool kRegistered = RegisterTarget("log_redact", &OneInput);

}  // namespace
}  // namespace veltvpn::fuzz
