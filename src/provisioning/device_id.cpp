#include "provisioning/device_id.h"

#include <cwctype>

#include "base/file_helpers.h"
#include "base/log.h"
#include "base/protected_file.h"
#include "base/text.h"
#include "platform/fs.h"
#include "platform/host.h"

namespace veltvpn {
namespace {

// Works on one UTF-16 unit at a time, so the length stays the same: "DESK-7" becomes "desk-7".
std::u16string LowerCase(std::u16string text) {
  for (char16_t& c : text) {
    c = static_cast<char16_t>(std::towlower(static_cast<std::wint_t>(c)));
  }
  return text;
}

}  // namespace

bool LoadOrCreateDeviceId(const std::u16string& deviceIdPath, std::u16string& deviceId) {
  deviceId.clear();
  if (!EnsureParentDirForFile(deviceIdPath)) {
    Log(u"LoadOrCreateDeviceId: EnsureParentDirForFile failed");
    return false;
  }
  const std::u16string verifierPath = deviceIdPath + u".protected";

  std::u16string plain;
  const bool plainPresent = ReadTextFileTrimmed(deviceIdPath, plain) && !plain.empty();
  std::string verifierBytes;
  bool verifierPresent = platform::FileSystem().Exists(verifierPath);
  // A verifier that no longer decrypts (damaged, or protected under another machine
  // key) would refuse every connect for good; it is written anew like a missing one,
  // and the device registers again under the id that follows.
  if (verifierPresent && !UnprotectFromFile(verifierPath, verifierBytes)) {
    Log(u"LoadOrCreateDeviceId: protected verifier present but could not be decrypted; "
        u"treating it as missing");
    verifierPresent = false;
  }

  if (plainPresent && !verifierPresent) {
    if (!ProtectToFile(verifierPath, WideToUtf8(plain))) {
      Log(u"LoadOrCreateDeviceId: failed to create protected verifier from existing cleartext "
          u"device_id.txt");
      return false;
    }
    deviceId = plain;
    return true;
  }

  if (verifierPresent) {
    const std::u16string original = TrimAsciiWhitespace(Utf8ToWide(verifierBytes));
    if (original.empty()) {
      Log(u"LoadOrCreateDeviceId: protected verifier decrypted to empty device id");
      return false;
    }
    if (plainPresent && plain == original) {
      deviceId = original;
      return true;
    }
    if (plainPresent) {
      Log(u"LoadOrCreateDeviceId: device_id.txt mismatch detected; restoring original value from "
          u"protected verifier");
      if (!WriteTextFileUtf8(deviceIdPath, original + u"\r\n")) {
        Log(u"LoadOrCreateDeviceId: failed to restore tampered device_id.txt from protected "
            u"verifier");
        return false;
      }
      deviceId = original;
      return true;
    }
    if (!WriteTextFileUtf8(deviceIdPath, original + u"\r\n")) {
      Log(u"LoadOrCreateDeviceId: failed to restore missing device_id.txt from protected verifier");
      return false;
    }
    deviceId = original;
    return true;
  }

  std::u16string name;
  if (platform::Host().ComputerName(name) != 0 || name.empty()) {
    Log(u"LoadOrCreateDeviceId: GetComputerNameW failed");
    return false;
  }
  const std::u16string generated = LowerCase(TrimAsciiWhitespace(name));
  if (generated.empty()) {
    Log(u"LoadOrCreateDeviceId: generated empty device id");
    return false;
  }
  if (!WriteTextFileUtf8(deviceIdPath, generated + u"\r\n")) {
    Log(u"LoadOrCreateDeviceId: failed writing device_id.txt");
    return false;
  }
  if (!ProtectToFile(verifierPath, WideToUtf8(generated))) {
    Log(u"LoadOrCreateDeviceId: failed writing protected verifier");
    return false;
  }
  deviceId = generated;
  return true;
}

}  // namespace veltvpn
