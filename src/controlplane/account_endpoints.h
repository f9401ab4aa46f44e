#pragma once

#include <cstdint>
#include <string>

namespace veltvpn {

// Anonymous account calls against gCpBaseUrl. Every output is cleared at the
// start; the error text is what the GUI shows and is empty on success.

// True when the CP answered; registered holds the answer.
bool CpIsRegistered(const std::u16string& email, bool& registered, std::u16string& error);

// True when the account was created for this device.
bool CpRegister(const std::u16string& email, const std::u16string& password, std::u16string& error);

// True when the CP started the reset; expiresInSeconds is 900 unless the CP
// sent a value from 1 to 86400.
bool CpPasswordResetStart(const std::u16string& email, std::string& requestId,
                          std::string& maskedEmail, std::uint32_t& expiresInSeconds,
                          std::u16string& error);

// True when the CP accepted the new password.
bool CpPasswordResetConfirm(const std::u16string& email, const std::u16string& requestId,
                            const std::u16string& code, const std::u16string& newPassword,
                            std::u16string& error);

// Every byte other than ASCII letters, digits and "-._~" as "%" and two
// upper-case hex digits.
std::string PercentEncodeQueryValue(const std::string& utf8);

}  // namespace veltvpn
