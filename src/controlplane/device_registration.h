#pragma once

#include <cstdint>
#include <string>

namespace veltvpn {

// Both run on every bootstrap. A 401 is answered with one GetValidAccessToken
// and one retry; the token it returns replaces the caller's token. Without a
// session they report success so the bootstrap meets the missing sign-in at its
// next authenticated step.

// POST /v1/devices; success is status 200 or 201.
bool EnsureDeviceRegistered(const std::u16string& baseUrl, std::u16string& token,
                            const std::u16string& deviceId);

// PUT /v1/devices/{id}/wg-key; success is status 200 only.
bool EnsureWgKeyUploaded(const std::u16string& baseUrl, std::u16string& token,
                         const std::u16string& deviceId, const std::string& publicKeyB64);

// The same, with the status of the last answer (0: none arrived).
bool EnsureDeviceRegistered(const std::u16string& baseUrl, std::u16string& token,
                            const std::u16string& deviceId, std::uint32_t& status);
bool EnsureWgKeyUploaded(const std::u16string& baseUrl, std::u16string& token,
                         const std::u16string& deviceId, const std::string& publicKeyB64,
                         std::uint32_t& status);

}  // namespace veltvpn
