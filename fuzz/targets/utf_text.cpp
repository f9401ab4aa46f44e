// UTF-8 <-> UTF-16 conversions of remote text and file names. First byte:
// which side the rest is read as.
#include <string>

#include "base/text.h"
#include "fuzz_input.h"
#include "fuzz_target.h"
#include "platform/linux/linux_text.h"

namespace veltvpn::fuzz {
namespace {

namespace lt = platform::linux_text;

bool HasUnpairedSurrogate(const std::u16string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    // A high unit directly followed by a low one is a pair, and both are skipped: D83D DE00
    // passes. DE00 D83D fails at its first unit, and a high unit at the very end fails too.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return true;
    }
  }
  return false;
}

void FromBytes(const std::string& bytes) {
  const std::u16string strict = Utf8ToWide(bytes);
  // An empty result can mean empty or refused input, so there is nothing to convert back.
  if (!strict.empty()) {
    Require(WideToUtf8(strict) == bytes, "strict UTF-8 converts back to the same bytes");
  }
  std::u16string prefix;
  const bool valid = lt::FromUtf8Strict(bytes, prefix);
  // The output is compared only when the reader accepts the bytes; after a refusal its content is
  // left open.
  Require(!valid || prefix == strict || bytes.empty(), "both strict readers agree");
  lt::FromUtf8Lenient(bytes);
  // Linux file names cannot contain NUL, so such bytes are no kernel name.
  if (bytes.find('\0') == std::string::npos) {
    std::string native;
    Require(lt::ToNativePath(lt::FromNativeName(bytes), native) && native == bytes,
            "a name read from the kernel goes back unchanged");
  }
  TrimAsciiWhitespace(bytes);
}

void FromUtf16(const std::u16string& text) {
  const std::string lenient = WideToUtf8(text);
  // UTF-8 has no valid form for a lone surrogate, so only well-formed text can be required to
  // round-trip.
  if (!HasUnpairedSurrogate(text)) {
    Require(Utf8ToWide(lenient) == text, "well-formed UTF-16 converts back unchanged");
  }
  Require(lt::ToUtf8Lenient(text) == lenient, "both lenient writers agree");
  lt::ToUtf8KeepingSurrogates(text);
  std::string native;
  lt::ToNativePath(text, native);
  TrimAsciiWhitespace(text);
  EqualsIgnoreAsciiCase(text, TrimAsciiWhitespace(text));
}

int OneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t mode = input.Byte();
  const std::string rest = input.Rest();
  if ((mode & 1U) == 0) {
    FromBytes(rest);
  } else {
    // Five remaining bytes give two code units; the fifth is dropped.
    FromUtf16(AsUtf16(rest));
  }
  return 0;
}

const bool kRegistered = RegisterTarget("utf_text", &OneInput);

}  // namespace
}  // namespace veltvpn::fuzz
