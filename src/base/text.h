#pragma once

#include <string>

namespace veltvpn {

// Strict: any invalid UTF-8 sequence gives an empty result.
std::u16string Utf8ToWide(const std::string& bytes);

// Lenient: unpaired surrogates become U+FFFD.
std::string WideToUtf8(const std::u16string& text);

// Spaces, tabs, CRs and LFs removed at both ends.
std::string TrimAsciiWhitespace(const std::string& text);
std::u16string TrimAsciiWhitespace(const std::u16string& text);

// Equal when only the case of A-Z differs.
bool EqualsIgnoreAsciiCase(const std::u16string& a, const std::u16string& b);

}  // namespace veltvpn
