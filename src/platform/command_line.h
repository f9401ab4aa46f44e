#pragma once

#include <string>
#include <vector>

namespace veltvpn::platform {

// Splits a Windows command line into arguments the way a Windows child sees
// them, so the Linux backend hands a program the same argv: the program name
// runs to the closing quote when it starts with one (no escapes), else to the
// first blank or TAB; after it, blanks and TABs separate, double quotes group,
// 2n backslashes before a quote give n and the quote groups, 2n+1 give n and a
// literal quote, "" inside quotes is a literal quote, other backslashes stay.
std::vector<std::u16string> SplitCommandLine(const std::u16string& commandLine);

}  // namespace veltvpn::platform
