#pragma once

#include <string>

namespace veltvpn {

// Strict: any invalid UTF-8 sequence gives an empty result.
std::u16string Utf8ToWide(const std::string& bytes);

// Lenient: unpaired surrogates become U+FFFD.
std::string WideToUtf8(const std::u16string& text);

}  // namespace veltvpn
