// The portable Base64 decoder behind the key files, checked against a plain
// table-driven reading of the same rules. First byte: the output capacity.
#include "platform/base64_codec.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_target.h"

namespace veltvpn::fuzz {
namespace {

using platform::Base64DecodeResult;

// Blanks, TABs, CRs and LFs are skipped; "=" only completes the last group.
bool ReferenceDecode(const std::string& text, std::vector<std::uint8_t>& out) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> symbols;
  std::size_t pads = 0;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      continue;
    }
    if (c == '=') {
      ++pads;
      continue;
    }
    // strchr also finds the terminating NUL of the alphabet, so a NUL byte in the text must be
    // ruled out first.
    const char* at = c == '\0' ? nullptr : std::strchr(kAlphabet, c);
    // A symbol after a "=" is refused, which keeps padding at the end; blanks may still follow it.
    if (at == nullptr || pads != 0) {
      return false;
    }
    symbols.push_back(static_cast<std::uint8_t>(at - kAlphabet));
  }
  // A single left-over symbol has 6 bits, too few for a byte. Padding is optional, but if present
  // it must fill the group: "TQ==" has 2 + 2 and "TWE=" has 3 + 1, while "TWFu=" has a tail of 0
  // and fails.
  const std::size_t tail = symbols.size() % 4;
  if (tail == 1 || (pads != 0 && (tail < 2 || tail + pads != 4))) {
    return false;
  }
  out.clear();
  std::uint32_t acc = 0;
  int bits = 0;
  for (const std::uint8_t v : symbols) {
    // Old bits run off the top of acc and the cast keeps the low 8, so no mask is needed. "TWE"
    // gives 0x4D after two symbols with 4 bits left, then 0x61 with 2 left, which are dropped.
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return true;
}

int OneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  // One byte, so the capacity lies between 0 and 255; an empty input gives 0 and an empty text.
  const std::size_t capacity = input.Byte();
  const std::string text = input.Rest();

  std::vector<std::uint8_t> expected;
  const bool wellFormed = ReferenceDecode(text, expected);

  // First pass with no buffer: the decoder must report kOk and the full size here, not a buffer
  // that is too small.
  std::size_t measured = 0;
  const Base64DecodeResult measure =
      platform::Base64DecodeInto(text.data(), text.size(), nullptr, 0, measured);
  Require((measure == Base64DecodeResult::kOk) == wellFormed, "measuring agrees on validity");
  Require(!wellFormed || measured == expected.size(), "measured size is the decoded size");

  // Guard bytes after the capacity show any write past it.
  constexpr std::uint8_t kGuard = 0xA5;
  // The 16 extra bytes also keep the buffer non-empty when the capacity is 0.
  std::vector<std::uint8_t> buffer(capacity + 16, kGuard);
  std::size_t decoded = 0;
  const Base64DecodeResult result =
      platform::Base64DecodeInto(text.data(), text.size(), buffer.data(), capacity, decoded);
  for (std::size_t i = capacity; i < buffer.size(); ++i) {
    Require(buffer[i] == kGuard, "nothing is written past the capacity");
  }
  // The order of the cases is part of the check: malformed text must be reported as such even when
  // the buffer would also be too small.
  if (!wellFormed) {
    Require(result == Base64DecodeResult::kMalformed, "malformed text is refused");
  } else if (expected.size() > capacity) {
    Require(result == Base64DecodeResult::kBufferTooSmall, "too small a buffer is reported");
    for (std::size_t i = 0; i < capacity; ++i) {
      Require(buffer[i] == kGuard, "nothing is written when the result does not fit");
    }
  } else {
    Require(result == Base64DecodeResult::kOk && decoded == expected.size() &&
                std::equal(expected.begin(), expected.end(), buffer.begin()),
            "well-formed text decodes as the reference does");
  }
  return 0;
}

// Runs during static initialisation. The name is also that of the corpus folder the replay test
// looks for.
const bool kRegistered = RegisterTarget("base64_codec", &OneInput);

}  // namespace
}  // namespace veltvpn::fuzz
