/*
 * Encrypts and decrypts byte strings with the Windows data protection API and reads back the
 * description stored in an encrypted blob. Input strings are lent to the API without a copy, and
 * its results land in small owners that free them at the end of the scope, after the bytes have
 * been copied out. Each operation clears its output first, so a failure leaves it empty.
 */
#include <windows.h>
// Separate block: dpapi.h needs the types of windows.h.
#include <dpapi.h>

#include <string>

#include "platform/protect.h"

namespace veltvpn::platform {
namespace {

// DPAPI hands out its buffers from LocalAlloc; they are freed on every path.
class LocalBlob {
 public:
  LocalBlob() = default;
  ~LocalBlob() {
    if (blob_.pbData != nullptr) {
      // The wipe has to come before LocalFree, after which the memory is no longer ours.
      // SecureZeroMemory is used because the compiler may drop a plain memset on memory about to
      // be freed.
      if (wipe_) {
        SecureZeroMemory(blob_.pbData, blob_.cbData);
      }
      LocalFree(blob_.pbData);
    }
  }
  LocalBlob(const LocalBlob&) = delete;
  LocalBlob& operator=(const LocalBlob&) = delete;
  DATA_BLOB* out() { return &blob_; }
  std::string bytes() const {
    if (blob_.pbData == nullptr) {
      return std::string();
    }
    // The length comes from cbData, so zero bytes inside the data survive.
    return std::string(reinterpret_cast<const char*>(blob_.pbData), blob_.cbData);
  }
  void WipeOnRelease() { wipe_ = true; }

 private:
  DATA_BLOB blob_{};
  bool wipe_ = false;
};

class LocalText {
 public:
  LocalText() = default;
  ~LocalText() {
    if (text_ != nullptr) {
      LocalFree(text_);
    }
  }
  LocalText(const LocalText&) = delete;
  LocalText& operator=(const LocalText&) = delete;
  LPWSTR* out() { return &text_; }
  std::u16string text() const {
    if (text_ == nullptr) {
      return std::u16string();
    }
    return std::u16string(reinterpret_cast<const char16_t*>(text_));
  }

 private:
  LPWSTR text_ = nullptr;
};

// The result borrows the string's memory, so the string must outlive it and stay unchanged. The
// size is narrowed to 32 bits, which is why callers compare it with MAXDWORD first. The const_cast
// is there because DATA_BLOB has no const form; the API only reads its input.
DATA_BLOB InputBlob(const std::string& bytes) {
  DATA_BLOB in{};
  in.cbData = static_cast<DWORD>(bytes.size());
  in.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
  return in;
}

class DpapiProtection final : public ProtectionPort {
 public:
  bool Protect(const std::string& plain, const std::u16string& description,
               std::string& blob) override {
    blob.clear();
    if (plain.size() > MAXDWORD) {
      return false;
    }
    DATA_BLOB in = InputBlob(plain);
    const std::wstring desc(description.begin(), description.end());
    LocalBlob out;
    // Machine scope ties the blob to this computer and not to one account, so a process under
    // another account here can decrypt it. The second flag makes the call fail where it would
    // otherwise show a prompt.
    if (CryptProtectData(&in, desc.empty() ? nullptr : desc.c_str(), nullptr, nullptr, nullptr,
                         CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN,
                         out.out()) == FALSE) {
      return false;
    }
    blob = out.bytes();
    return true;
  }

  // The description is stored inside the blob; reading it back means unprotecting
  // once more, and the plaintext of that pass is wiped unread.
  bool BlobDescription(const std::string& blob, std::u16string& description) override {
    description.clear();
    if (blob.size() > MAXDWORD) {
      return false;
    }
    DATA_BLOB in = InputBlob(blob);
    LocalText stored;
    LocalBlob out;
    // Only the description is wanted, but the API hands out the plaintext as well, so the wipe is
    // arranged before the call.
    out.WipeOnRelease();
    if (CryptUnprotectData(&in, stored.out(), nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                           out.out()) == FALSE) {
      return false;
    }
    description = stored.text();
    return true;
  }

  bool Unprotect(const std::string& blob, std::string& plain) override {
    plain.clear();
    if (blob.size() > MAXDWORD) {
      return false;
    }
    DATA_BLOB in = InputBlob(blob);
    LocalBlob out;
    // No machine flag is passed, since the blob itself records the scope it was protected with.
    if (CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                           out.out()) == FALSE) {
      return false;
    }
    // Takes effect when out is destroyed, after the next line has copied the bytes to the caller.
    out.WipeOnRelease();
    plain = out.bytes();
    return true;
  }
};

}  // namespace

ProtectionPort& NativeProtection() {
  static DpapiProtection instance;
  return instance;
}

}  // namespace veltvpn::platform
