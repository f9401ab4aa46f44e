#include "platform/base64_codec.h"

#include <array>

namespace veltvpn::platform {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int kWhite = -1;
constexpr int kPad = -2;
constexpr int kInvalid = -3;

constexpr std::array<int, 256> MakeDecodeTable() {
  std::array<int, 256> table{};
  for (int& v : table) {
    v = kInvalid;
  }
  for (int i = 0; i < 64; ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = i;
  }
  table[' '] = kWhite;
  table['\t'] = kWhite;
  table['\r'] = kWhite;
  table['\n'] = kWhite;
  table['='] = kPad;
  return table;
}

constexpr std::array<int, 256> kDecode = MakeDecodeTable();

int Classify(char c) { return kDecode[static_cast<unsigned char>(c)]; }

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
    out[o++] = kAlphabet[(v >> 18) & 63U];
    out[o++] = kAlphabet[(v >> 12) & 63U];
    out[o++] = kAlphabet[(v >> 6) & 63U];
    out[o++] = kAlphabet[v & 63U];
  }
  const std::size_t rest = count - i;
  if (rest == 0) {
    return;
  }
  std::uint32_t v = std::uint32_t{data[i]} << 16;
  if (rest == 2) {
    v |= std::uint32_t{data[i + 1]} << 8;
  }
  out[o++] = kAlphabet[(v >> 18) & 63U];
  out[o++] = kAlphabet[(v >> 12) & 63U];
  out[o++] = rest == 2 ? kAlphabet[(v >> 6) & 63U] : '=';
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
