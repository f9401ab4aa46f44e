#pragma once

#include <string>

namespace veltvpn {

// Text that came from the control plane, made fit for one log line: the values of
// "password", "new_password", "code", "access_token", "refresh_token" and "token"
// (as JSON members or form fields) become "***", and control characters are written
// as escapes (\r, \n, \t, \u00XX) so the text cannot start a line of its own.
std::u16string LogSafeRemoteText(const std::u16string& text);

}  // namespace veltvpn
