#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Key searches and byte classes shared by the JSON helpers; not for other modules.
namespace veltvpn::json_lookup {

// First occurrence of the quoted key anywhere in the text (its opening quote), or npos.
std::size_t FindQuotedKey(const std::string& text, const std::string& key);
// Position of the first ":" at or after the quoted key's first occurrence, or npos.
std::size_t FindColonAfterKey(const std::string& text, const std::string& key);
// Position right after the first quoted key directly followed by ":", or npos.
std::size_t FindValueAfterKeyColon(const std::string& text, const std::string& key);

// Space, tab, CR, LF.
bool IsJsonSpace(char c);
// Space and tab.
bool IsBlank(char c);
// The C library's class: space, tab, LF, VT, FF, CR.
bool IsCSpace(char c);
bool IsDigit(char c);

// An integer at pos after blanks: an optional "-" into `negative`, then digits
// into `magnitude` (unsigned, so a too-long number wraps), stopping after the
// digit that takes it above `stopAbove`. False when no digit follows the sign.
bool ReadSignedDigits(const std::string& text, std::size_t pos, std::uint64_t stopAbove,
                      bool& negative, std::uint64_t& magnitude);

}  // namespace veltvpn::json_lookup
