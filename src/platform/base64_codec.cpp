#include "platform/base64_codec.h"

namespace veltvpn::platform {
namespace {

constexpr int kWhite = -1;
constexpr int kPad = -2;
constexpr int kInvalid = -3;

// Key texts pass through here, so neither direction indexes a table with a
// secret value: characters are computed and classified with masks. Arithmetic
// right shifts of negative ints give all-ones masks.
char EncodeSymbol(std::uint32_t value) {
  const int v = static_cast<int>(value & 63U);
  int c = v + 'A';
  c += ((25 - v) >> 8) & ('a' - 'Z' - 1);
  c -= ((51 - v) >> 8) & (('a' + 26) - '0');
  c -= ((61 - v) >> 8) & (('0' + 10) - '+');
  c += ((62 - v) >> 8) & ('/' - '+' - 1);
  return static_cast<char>(c);
}

// All ones when lo <= c <= hi, else zero.
int InRange(int c, int lo, int hi) { return ((lo - 1 - c) & (c - hi - 1)) >> 8; }

int Classify(char ch) {
  const int c = static_cast<unsigned char>(ch);
  int v = -1;
  v += InRange(c, 'A', 'Z') & (c - 'A' + 1);
  v += InRange(c, 'a', 'z') & (c - 'a' + 27);
  v += InRange(c, '0', '9') & (c - '0' + 53);
  v += InRange(c, '+', '+') & 63;
  v += InRange(c, '/', '/') & 64;
  if (v >= 0) {
    return v;
  }
  // Only characters outside the alphabet reach this point.
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
    return kWhite;
  }
  return c == '=' ? kPad : kInvalid;
}

// Checks the text and counts its bytes; false when it is not well formed.
bool Measure(const char* text, std::size_t length, std::size_t& decoded) {
  std::size_t symbols = 0;
  std::size_t pads = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const int v = Classify(text[i]);
    if (v == kWhite) {
      continue;
    }
    if (v == kInvalid) {
      return false;
    }
    if (v == kPad) {
      // "xx==" or "xxx=" only: padding can start after two or three symbols of a group.
      const std::size_t inGroup = symbols % 4;
      if (pads == 0 && inGroup < 2) {
        return false;
      }
      ++pads;
      if ((inGroup + pads) > 4) {
        return false;
      }
      continue;
    }
    if (pads != 0) {
      return false;
    }
    ++symbols;
  }
  const std::size_t tail = symbols % 4;
  if (tail == 1) {
    return false;
  }
  if (pads != 0 && tail + pads != 4) {
    return false;
  }
  decoded = (symbols / 4) * 3 + (tail == 0 ? 0 : tail - 1);
  return true;
}

}  // namespace

std::size_t Base64TextLength(std::size_t count) { return ((count + 2) / 3) * 4; }

void Base64EncodeInto(const std::uint8_t* data, std::size_t count, char* out) {
  std::size_t o = 0;
  std::size_t i = 0;
  for (; i + 3 <= count; i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) |
                            std::uint32_t{data[i + 2]};
    out[o++] = EncodeSymbol(v >> 18);
    out[o++] = EncodeSymbol(v >> 12);
    out[o++] = EncodeSymbol(v >> 6);
    out[o++] = EncodeSymbol(v);
  }
  const std::size_t rest = count - i;
  if (rest == 0) {
    return;
  }
  std::uint32_t v = std::uint32_t{data[i]} << 16;
  if (rest == 2) {
    v |= std::uint32_t{data[i + 1]} << 8;
  }
  out[o++] = EncodeSymbol(v >> 18);
  out[o++] = EncodeSymbol(v >> 12);
  out[o++] = rest == 2 ? EncodeSymbol(v >> 6) : '=';
  out[o] = '=';
}

Base64DecodeResult Base64DecodeInto(const char* text, std::size_t length, std::uint8_t* out,
                                    std::size_t capacity, std::size_t& decoded) {
  std::size_t size = 0;
  if (!Measure(text, length, size)) {
    return Base64DecodeResult::kMalformed;
  }
  decoded = size;
  if (out == nullptr) {
    return Base64DecodeResult::kOk;
  }
  if (size > capacity) {
    return Base64DecodeResult::kBufferTooSmall;
  }
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t o = 0;
  for (std::size_t i = 0; i < length && o < size; ++i) {
    const int v = Classify(text[i]);
    if (v < 0) {
      continue;
    }
    acc = ((acc << 6) | static_cast<std::uint32_t>(v)) & 0xFFFFFFU;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[o++] = static_cast<std::uint8_t>(acc >> bits);
    }
  }
  return Base64DecodeResult::kOk;
}

}  // namespace veltvpn::platform
