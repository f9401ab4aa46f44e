#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace veltvpn {

// A key's text in fixed storage: 43 symbols and "=", no terminating zero.
using WgKeyText = std::array<char, 44>;

// The text of a key, straight from the core's codec: no heap, no platform call,
// no failure, and no branch or table index on the key.
void Base64EncodeKeyText(const std::array<std::uint8_t, 32>& bytes, WgKeyText& text);

// Standard Base64 of a 32-byte key: 44 characters ending in "=", through the
// platform codec.
bool Base64Encode32(const std::array<std::uint8_t, 32>& bytes, std::string& out,
                    std::u16string& error);

// Decodes at most 32 bytes; a text that decodes to more fails before anything
// is written. count is the number of bytes decoded into out. A text in the key
// form (43 symbols and "=") is decoded by the core's codec in constant time;
// any other goes to the platform codec, whose rules it follows.
bool Base64Decode(const std::string& text, std::array<std::uint8_t, 32>& out, std::size_t& count,
                  std::u16string& error);

}  // namespace veltvpn
