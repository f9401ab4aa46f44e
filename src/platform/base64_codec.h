#pragma once

#include <cstddef>
#include <cstdint>

namespace veltvpn::platform {

// Our own standard Base64 (RFC 4648), for platforms without a system codec.

// Characters of the padded text of `count` bytes (no terminating zero).
std::size_t Base64TextLength(std::size_t count);

// Writes exactly Base64TextLength(count) characters to out.
void Base64EncodeInto(const std::uint8_t* data, std::size_t count, char* out);

enum class Base64DecodeResult { kOk, kMalformed, kBufferTooSmall };

// Decodes `length` characters. Blanks, TABs, CRs and LFs anywhere are skipped;
// padding is optional but, when present, must complete the last group and be
// followed by nothing but white space. decoded is set to the decoded size when
// the text is well formed. out may be null to only measure; nothing is written
// unless the whole result fits in capacity.
Base64DecodeResult Base64DecodeInto(const char* text, std::size_t length, std::uint8_t* out,
                                    std::size_t capacity, std::size_t& decoded);

}  // namespace veltvpn::platform
