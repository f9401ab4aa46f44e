#pragma once

#include <string>

namespace veltvpn {

// The WireGuard key pair of this device. Key texts are standard Base64 of 32
// bytes; the private key is stored clamped and, on disk, only in protected form.

bool WgGenerateKeypairBase64(std::string& privateKeyB64, std::string& publicKeyB64,
                             std::u16string& error);
bool DeriveWgPublicKeyB64FromPrivateB64(const std::string& privateKeyB64, std::string& publicKeyB64,
                                        std::u16string& error);
bool GenerateWgPrivateKeyB64(std::string& privateKeyB64);

// Reads the protected private key file (an older clear file is accepted and
// rewritten protected), or generates and stores a new key.
bool LoadOrCreateWgPrivateKey(const std::u16string& privateKeyPath, std::string& privateKeyB64);

// Returns the stored public key as it stands, or derives it from the private key
// and stores it.
bool LoadOrDeriveWgPublicKey(const std::u16string& publicKeyPath, const std::string& privateKeyB64,
                             std::string& publicKeyB64);

// Replaces both key files of the active paths with a new pair.
bool RotateActiveBootstrapWgKeypair(std::string& privateKeyB64, std::string& publicKeyB64);

}  // namespace veltvpn
