#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace veltvpn {

// Standard Base64 of a 32-byte key: 44 characters ending in "=".
bool Base64Encode32(const std::array<std::uint8_t, 32>& bytes, std::string& out,
                    std::u16string& error);

// Decodes at most 32 bytes; a text that decodes to more fails before anything
// is written. count is the number of bytes decoded into out.
bool Base64Decode(const std::string& text, std::array<std::uint8_t, 32>& out, std::size_t& count,
                  std::u16string& error);

}  // namespace veltvpn
