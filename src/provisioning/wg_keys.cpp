#include "provisioning/wg_keys.h"

#include <mutex>
#include <utility>

#include "base/atomic_file.h"
#include "base/file_helpers.h"
#include "base/json.h"
#include "base/log.h"
#include "base/secure_wipe.h"
#include "base/text.h"
#include "config/paths.h"
#include "platform/protect.h"
#include "platform/random.h"
#include "provisioning/base64.h"
#include "provisioning/x25519.h"

namespace veltvpn {
namespace {

constexpr char kCrLf[] = "\r\n";

// The worker's load and the login's rotation may run at once: whoever reads or
// writes a key file holds this lock, so that the two files always stay one pair.
// Nothing done under it waits on the network.
std::mutex& KeyMaterialMutex() {
  // Created on first use, which the language makes thread-safe. The mutex is not recursive, so the
  // functions that lock it must not call one another while they hold it.
  static std::mutex mutex;
  return mutex;
}

std::u16string HexStatus(std::uint32_t status) {
  constexpr char16_t kDigits[] = u"0123456789abcdef";
  std::u16string digits;
  // The lowest digit is taken first and each later one goes in front: 0x1F gives "f", then "1f".
  // Testing at the end makes a status of 0 come out as "0" and not as empty text.
  do {
    digits.insert(digits.begin(), kDigits[status & 0xFU]);
    status >>= 4;
  } while (status != 0);
  return digits;
}

// Blob of the key text and its line end, written whole.
bool WriteProtectedPrivateKey(const std::u16string& path, const std::string& privateKeyB64) {
  std::string plain = privateKeyB64 + kCrLf;
  std::string blob;
  const bool isProtected = platform::Protection().Protect(plain, u"", blob);
  // Wiped before the result is looked at, so the clear copy is gone on failure too. A failed
  // Protect also skips the write and leaves the existing file as it was.
  SecureWipe(plain);
  return isProtected && AtomicWriteFile(path, blob);
}

// Compares every character, so the time taken says nothing of where two key
// texts differ.
bool SameKeyText(const WgKeyText& a, const std::string& b) {
  if (b.size() != a.size()) {
    return false;
  }
  unsigned difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

// A stored key must be the exact text we write: 32 bytes in canonical Base64.
// Anything else (a damaged file read as the clear form) must not reach the
// WireGuard configuration.
bool IsWgKeyText(const std::string& text) {
  X25519Key bytes{};
  std::size_t count = 0;
  std::u16string error;
  bool valid = Base64Decode(text, bytes, count, error) && count == bytes.size();
  if (valid) {
    WgKeyText canonical{};
    Base64EncodeKeyText(bytes, canonical);
    valid = SameKeyText(canonical, text);
    SecureWipe(canonical.data(), canonical.size());
  }
  SecureWipe(bytes.data(), bytes.size());
  return valid;
}

}  // namespace

bool WgGenerateKeypairBase64(std::string& privateKeyB64, std::string& publicKeyB64,
                             std::u16string& error) {
  privateKeyB64.clear();
  publicKeyB64.clear();
  error.clear();

  X25519Key privateKey{};
  const std::uint32_t status = platform::Random().GenRandom(
      privateKey.data(), static_cast<std::uint32_t>(privateKey.size()));
  if (status != platform::RandomPort::kStatusSuccess) {
    // The buffer is wiped even here, since a failed call may have filled part of it.
    SecureWipe(privateKey.data(), privateKey.size());
    error = u"BCryptGenRandom failed: 0x" + HexStatus(status);
    return false;
  }
  // Clamping comes before encoding, so the stored text is the clamped form. It clears the low
  // three bits of byte 0 (0xFF becomes 0xF8) and, in byte 31, clears the top bit and sets the next
  // one (0x00 becomes 0x40).
  ClampX25519Scalar(privateKey);

  X25519Key scalar = privateKey;
  const X25519Key publicKey = X25519Base(scalar);
  SecureWipe(scalar.data(), scalar.size());

  std::string privateText;
  std::u16string encodeError;
  const bool privateEncoded = Base64Encode32(privateKey, privateText, encodeError);
  SecureWipe(privateKey.data(), privateKey.size());
  if (!privateEncoded) {
    error = u"Base64(priv) " + encodeError;
    return false;
  }
  std::string publicText;
  if (!Base64Encode32(publicKey, publicText, encodeError)) {
    SecureWipe(privateText);
    error = u"Base64(pub) " + encodeError;
    return false;
  }
  // Both outputs are set together after the last step that can fail, so a caller never gets half a
  // pair.
  privateKeyB64 = std::move(privateText);
  publicKeyB64 = std::move(publicText);
  return true;
}

bool DeriveWgPublicKeyB64FromPrivateB64(const std::string& privateKeyB64, std::string& publicKeyB64,
                                        std::u16string& error) {
  publicKeyB64.clear();
  error.clear();

  X25519Key scalar{};
  std::size_t count = 0;
  if (!Base64Decode(privateKeyB64, scalar, count, error)) {
    SecureWipe(scalar.data(), scalar.size());
    return false;
  }
  // Text can decode without error and still be too short, for example to 31 bytes; the rest of the
  // scalar would then be leftover zeros.
  if (count != scalar.size()) {
    SecureWipe(scalar.data(), scalar.size());
    error = u"Private key decoded length != 32";
    return false;
  }
  // An unclamped key gives the same public key as its clamped form. X25519 clamps its own copy
  // again, which changes nothing.
  ClampX25519Scalar(scalar);
  const X25519Key publicKey = X25519Base(scalar);
  SecureWipe(scalar.data(), scalar.size());

  std::string text;
  if (!Base64Encode32(publicKey, text, error)) {
    return false;
  }
  publicKeyB64 = TrimAsciiWhitespace(text);
  return true;
}

bool GenerateWgPrivateKeyB64(std::string& privateKeyB64) {
  privateKeyB64.clear();
  // The public half is dropped here; LoadOrDeriveWgPublicKey can compute it again from the private
  // text.
  std::string publicKeyB64;
  std::u16string error;
  if (!WgGenerateKeypairBase64(privateKeyB64, publicKeyB64, error)) {
    Log(u"WgGenerateKeypairBase64 failed: " + error);
    return false;
  }
  return true;
}

bool LoadOrCreateWgPrivateKey(const std::u16string& privateKeyPath, std::string& privateKeyB64) {
  privateKeyB64.clear();
  const std::lock_guard<std::mutex> lock(KeyMaterialMutex());
  if (!EnsureParentDirForFile(privateKeyPath)) {
    return false;
  }

  std::string stored;
  if (ReadFileBytes(privateKeyPath, stored)) {
    std::string plain;
    // A blob that does not unprotect is taken as the older clear form. A damaged blob lands here
    // as well, and IsWgKeyText below keeps its bytes from being used as a key.
    const bool wasClear = !platform::Protection().Unprotect(stored, plain);
    std::string text = TrimAsciiWhitespace(wasClear ? stored : plain);
    SecureWipe(stored);
    SecureWipe(plain);
    if (!text.empty()) {
      if (IsWgKeyText(text)) {
        // A clear key is handed out only once its protected form has replaced it on disk; if that
        // write fails, the whole load fails.
        if (wasClear && !WriteProtectedPrivateKey(privateKeyPath, text)) {
          SecureWipe(text);
          return false;
        }
        privateKeyB64 = std::move(text);
        return true;
      }
      SecureWipe(text);
      Log(u"LoadOrCreateWgPrivateKey: stored private key is not a valid key; generating a new one");
    }
  }

  // Reached when the file could not be read, was blank or held no valid key.
  std::string generated;
  if (!GenerateWgPrivateKeyB64(generated)) {
    return false;
  }
  std::string text = TrimAsciiWhitespace(generated);
  SecureWipe(generated);
  if (text.empty()) {
    return false;
  }
  // The key is stored before it is returned, so a caller never works with one that the next start
  // could not load.
  if (!WriteProtectedPrivateKey(privateKeyPath, text)) {
    SecureWipe(text);
    return false;
  }
  privateKeyB64 = std::move(text);
  return true;
}

bool LoadOrDeriveWgPublicKey(const std::u16string& publicKeyPath, const std::string& privateKeyB64,
                             std::string& publicKeyB64) {
  publicKeyB64.clear();
  const std::lock_guard<std::mutex> lock(KeyMaterialMutex());
  if (!EnsureParentDirForFile(publicKeyPath)) {
    return false;
  }

  std::string stored;
  // The private key is used only when this file is unreadable or blank; otherwise its trimmed text
  // is returned without deriving anything.
  if (ReadFileBytes(publicKeyPath, stored)) {
    std::string text = TrimAsciiWhitespace(stored);
    if (!text.empty()) {
      publicKeyB64 = std::move(text);
      return true;
    }
  }

  std::string derived;
  std::u16string error;
  if (!DeriveWgPublicKeyB64FromPrivateB64(privateKeyB64, derived, error)) {
    Log(u"DeriveWgPublicKeyB64FromPrivateB64 failed: " + error);
    return false;
  }
  if (derived.empty()) {
    return false;
  }
  if (!AtomicWriteFile(publicKeyPath, derived + kCrLf)) {
    return false;
  }
  publicKeyB64 = std::move(derived);
  return true;
}

bool RotateActiveBootstrapWgKeypair(std::string& privateKeyB64, std::string& publicKeyB64) {
  privateKeyB64.clear();
  publicKeyB64.clear();
  Log(u"RotateActiveBootstrapWgKeypair: begin");

  const config::Paths& paths = config::ActivePaths();
  if (!EnsureParentDirForFile(paths.wgPrivateKeyFile)) {
    Log(u"RotateActiveBootstrapWgKeypair: failed creating parent dir for private key path");
    return false;
  }
  if (!EnsureParentDirForFile(paths.wgPublicKeyFile)) {
    Log(u"RotateActiveBootstrapWgKeypair: failed creating parent dir for public key path");
    return false;
  }

  std::string generatedPrivate;
  std::string generatedPublic;
  std::u16string error;
  // Generation touches no file and so runs before the lock, which then covers just the two writes.
  if (!WgGenerateKeypairBase64(generatedPrivate, generatedPublic, error)) {
    Log(u"RotateActiveBootstrapWgKeypair: WgGenerateKeypairBase64 failed: " + error);
    return false;
  }
  std::string privateText = TrimAsciiWhitespace(generatedPrivate);
  std::string publicText = TrimAsciiWhitespace(generatedPublic);
  SecureWipe(generatedPrivate);
  if (privateText.empty() || publicText.empty()) {
    SecureWipe(privateText);
    Log(u"RotateActiveBootstrapWgKeypair: generated empty key material");
    return false;
  }
  Log(u"RotateActiveBootstrapWgKeypair: keypair generated");

  const std::lock_guard<std::mutex> lock(KeyMaterialMutex());
  // If this write fails, the public key file has not been touched yet.
  if (!WriteProtectedPrivateKey(paths.wgPrivateKeyFile, privateText)) {
    SecureWipe(privateText);
    Log(u"RotateActiveBootstrapWgKeypair: failed writing wg_client_privatekey.txt");
    return false;
  }
  Log(u"RotateActiveBootstrapWgKeypair: private key written");

  if (!AtomicWriteFile(paths.wgPublicKeyFile, publicText + kCrLf)) {
    SecureWipe(privateText);
    Log(u"RotateActiveBootstrapWgKeypair: failed writing wg_client_publickey.txt");
    return false;
  }
  // The new pair reaches the caller only after both files are written.
  privateKeyB64 = std::move(privateText);
  publicKeyB64 = std::move(publicText);
  Log(u"RotateActiveBootstrapWgKeypair: public key written; success");
  return true;
}

}  // namespace veltvpn
