#pragma once

#include <cstddef>
#include <cstdint>

namespace veltvpn::platform {

// Our own standard Base64 (RFC 4648), for platforms without a system codec.

// Characters of the padded text of `count` bytes (no terminating zero).
std::size_t Base64TextLength(std::size_t count);

// Writes exactly Base64TextLength(count) characters to out.
void Base64EncodeInto(const std::uint8_t* data, std::size_t count, char* out);

// A WireGuard key: 32 bytes, whose text is 43 symbols and one '='.
constexpr std::size_t kBase64KeyBytes = 32;
constexpr std::size_t kBase64KeyTextLength = 44;

// The 44 characters of a key's text (no terminating zero). Takes no branch and
// indexes no table on the key.
void Base64EncodeKey(const std::uint8_t* key, char* text);

// Decodes exactly 44 characters in the key form: 43 symbols, then '='. Any other
// text is refused, and key is then left as it was. The key's bytes decide no
// branch and no memory index; only the returned verdict is for the caller to act on.
bool Base64DecodeKey(const char* text, std::uint8_t* key);

enum class Base64DecodeResult { kOk, kMalformed, kBufferTooSmall };

// Decodes `length` characters. Blanks, TABs, CRs and LFs anywhere are skipped;
// padding is optional but, when present, must complete the last group and be
// followed by nothing but white space. decoded is set to the decoded size when
// the text is well formed. out may be null to only measure; nothing is written
// unless the whole result fits in capacity.
Base64DecodeResult Base64DecodeInto(const char* text, std::size_t length, std::uint8_t* out,
                                    std::size_t capacity, std::size_t& decoded);

}  // namespace veltvpn::platform
