/*
 * Protects byte strings with AES-256-GCM under a key kept in a file owned by the current user.
 * Protect builds a header from the description, loads the key, creating it on first use, and
 * appends nonce, ciphertext and tag. Unprotect parses the same header, loads the key without
 * creating one, and releases the plaintext after the tag has verified. LoadMachineKey opens the
 * key's directory first and does its later file work through that descriptor, so the checks and
 * the accesses concern the same directory. Key bytes live in a MachineKey local to each call.
 */
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "config/paths.h"
#include "platform/linux/fd_io.h"
#include "platform/linux/linux_text.h"
#include "platform/protect.h"

namespace veltvpn::platform {
namespace {

using fd_io::UniqueFd;

// Blob: magic, version, description length (LE32), description (UTF-16LE),
// nonce, ciphertext, tag. Everything before the nonce is authenticated too, so
// neither the version nor the description can be changed unnoticed.
constexpr std::array<unsigned char, 4> kMagic = {'V', 'V', 'P', 'B'};
constexpr unsigned char kVersion = 1;
constexpr std::size_t kFixedHeaderSize = kMagic.size() + 1 + 4;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr mode_t kKeyDirMode = 0700;
constexpr mode_t kKeyFileMode = 0600;

// Wipes the key when it goes out of scope, on early returns too. Copying is disabled so that no
// second copy escapes the wipe.
class MachineKey {
 public:
  MachineKey() = default;
  ~MachineKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  MachineKey(const MachineKey&) = delete;
  MachineKey& operator=(const MachineKey&) = delete;
  unsigned char* data() { return bytes_.data(); }

 private:
  std::array<unsigned char, kKeySize> bytes_{};
};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// A key that anyone but its owner could read or replace is no secret: fail closed
// rather than protect with it, and never replace it (that would orphan every blob).
bool ReadKeyFile(int fd, MachineKey& key) {
  // The checks run on the open descriptor, so they hold for the very file that is read next. Mode
  // 0600 passes; 0640 leaves 040 after the mask and is refused, as is a file that is not exactly
  // 32 bytes long.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0 || st.st_size != static_cast<off_t>(kKeySize)) {
    return false;
  }
  return fd_io::ReadExactly(fd, key.data(), kKeySize);
}

// Whoever may write to the key's directory could remove or swap the key file, so
// the directory must be ours alone; every later step works relative to it.
UniqueFd OpenKeyDirectory(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return UniqueFd(-1);
  }
  return fd;
}

bool OpenExistingKey(int dirFd, const std::string& name, MachineKey& key, bool& missing) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, which ReadKeyFile then rejects as not a
  // regular file.
  UniqueFd fd(
      ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // Only ENOENT counts as missing. A key that exists but is refused leaves this false, so
  // LoadMachineKey fails rather than going on to create one.
  missing = !fd.valid() && errno == ENOENT;
  return fd.valid() && ReadKeyFile(fd.get(), key);
}

bool WriteNewKeyFile(int fd, MachineKey& key) {
  if (RAND_bytes(key.data(), static_cast<int>(kKeySize)) != 1) {
    return false;
  }
  if (!fd_io::WriteAll(fd, key.data(), kKeySize)) {
    return false;
  }
  // The umask may have reduced the mode given at creation, so it is set again here. fsync then
  // puts the bytes on disk before CreateKey links the final name.
  return ::fchmod(fd, kKeyFileMode) == 0 && ::fsync(fd) == 0;
}

// A new, uniquely named file beside the key; `temp` receives its name.
UniqueFd CreateTempBeside(int dirFd, const std::string& name, std::string& temp) {
  constexpr int kAttempts = 16;
  constexpr char kHex[] = "0123456789abcdef";
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::array<unsigned char, 6> random{};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
      break;
    }
    temp = name + ".new-";
    for (const unsigned char b : random) {
      temp.push_back(kHex[b >> 4]);
      temp.push_back(kHex[b & 0xFU]);
    }
    UniqueFd fd(::openat(dirFd, temp.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                         kKeyFileMode));
    if (fd.valid() || errno != EEXIST) {
      return fd;
    }
  }
  return UniqueFd(-1);
}

// The new key is complete on disk before its name appears, and link() never
// replaces an existing name: of two first users exactly one key wins, and the
// loser reads the winner's.
bool CreateKey(int dirFd, const std::string& name, MachineKey& key) {
  std::string temp;
  UniqueFd fd = CreateTempBeside(dirFd, name, temp);
  if (!fd.valid()) {
    return false;
  }
  const bool written = WriteNewKeyFile(fd.get(), key);
  // A failed close can report a write that did not reach the disk, so it also rules out the link.
  const bool closed = fd.Close();
  bool linked = false;
  bool lostRace = false;
  if (written && closed) {
    linked = ::linkat(dirFd, temp.c_str(), dirFd, name.c_str(), 0) == 0;
    // errno is read at once because the unlinkat below may overwrite it.
    lostRace = !linked && errno == EEXIST;
  }
  ::unlinkat(dirFd, temp.c_str(), 0);
  if (linked) {
    // The link is durable only once the directory entry is on disk; some file
    // systems cannot sync a directory, and the link has happened all the same.
    static_cast<void>(::fsync(dirFd));
    return true;
  }
  bool missing = false;
  // The loser still has its own unused bytes in key; reading the winner's file overwrites them.
  return lostRace && OpenExistingKey(dirFd, name, key, missing);
}

bool LoadMachineKey(bool createWhenMissing, MachineKey& key) {
  std::string path;
  if (!linux_text::ToNativePath(config::ActivePaths().machineKeyFile, path) || path.empty() ||
      path.back() == '/') {
    return false;
  }
  const std::string dir = fd_io::ParentOf(path);
  const std::size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // mkdir creates just the last path component, so its parent must already exist. EEXIST is fine,
  // since OpenKeyDirectory judges whatever is there.
  if (createWhenMissing && ::mkdir(dir.c_str(), kKeyDirMode) != 0 && errno != EEXIST) {
    return false;
  }
  const UniqueFd dirFd = OpenKeyDirectory(dir);
  if (!dirFd.valid()) {
    return false;
  }
  bool missing = false;
  if (OpenExistingKey(dirFd.get(), name, key, missing)) {
    return true;
  }
  return missing && createWhenMissing && CreateKey(dirFd.get(), name, key);
}

std::string DescriptionBytes(const std::u16string& description) {
  std::string out;
  out.reserve(description.size() * 2);
  for (const char16_t c : description) {
    // Low byte first whatever the host's byte order: U+20AC becomes AC 20.
    out.push_back(static_cast<char>(c & 0xFFU));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

std::string MakeHeader(const std::string& descriptionBytes) {
  std::string header(kMagic.begin(), kMagic.end());
  header.push_back(static_cast<char>(kVersion));
  const auto len = static_cast<std::uint32_t>(descriptionBytes.size());
  // A description of three UTF-16 units takes 6 bytes, so its length is written as 06 00 00 00.
  for (int shift = 0; shift < 32; shift += 8) {
    header.push_back(static_cast<char>((len >> shift) & 0xFFU));
  }
  return header + descriptionBytes;
}

// Length of the authenticated header of a blob of ours; 0 when it is not one.
std::size_t ParseHeader(const std::string& blob) {
  if (blob.size() < kFixedHeaderSize ||
      std::memcmp(blob.data(), kMagic.data(), kMagic.size()) != 0 ||
      static_cast<unsigned char>(blob[kMagic.size()]) != kVersion) {
    return 0;
  }
  std::uint32_t len = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    len |= static_cast<std::uint32_t>(static_cast<unsigned char>(blob[kMagic.size() + 1 + i]))
           << (8 * i);
  }
  const std::size_t header = kFixedHeaderSize + len;
  // Room for the nonce and tag is checked here, so the subtraction in Unprotect cannot wrap. The
  // smallest blob accepted, with empty description and plaintext, is 9 + 12 + 16 = 37 bytes.
  if (len > blob.size() || header + kNonceSize + kTagSize > blob.size()) {
    return 0;
  }
  return header;
}

class AesGcmProtection final : public ProtectionPort {
 public:
  bool Protect(const std::string& plain, const std::u16string& description,
               std::string& blob) override {
    blob.clear();
    const std::string header = MakeHeader(DescriptionBytes(description));
    // The EVP calls take int lengths, so larger sizes must be turned away before the casts below.
    if (plain.size() > INT_MAX - kTagSize || header.size() > INT_MAX) {
      return false;
    }
    MachineKey key;
    if (!LoadMachineKey(true, key)) {
      return false;
    }
    std::string out = header;
    // Sized once up front, because the three pointers below point into this buffer and a later
    // resize could invalidate them. An empty description and 5 plaintext bytes give 9 + 12 + 5 +
    // 16 = 42.
    out.resize(header.size() + kNonceSize + plain.size() + kTagSize);
    unsigned char* nonce = Bytes(out) + header.size();
    unsigned char* cipher = nonce + kNonceSize;
    unsigned char* tag = cipher + plain.size();
    // GCM loses its protection if a nonce repeats under the same key, so each call draws a new
    // one.
    if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) {
      return false;
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int finalLen = 0;
    // The cipher is chosen first, then the nonce length, and only then key and nonce. The update
    // with a null output feeds the header as authenticated data and must precede the plaintext;
    // the tag exists only after the final step.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                            nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, Bytes(header),
                          static_cast<int>(header.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), cipher, &len, Bytes(plain), static_cast<int>(plain.size())) !=
            1 ||
        EVP_EncryptFinal_ex(ctx.get(), cipher + len, &finalLen) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) !=
            1) {
      return false;
    }
    blob = std::move(out);
    return true;
  }

  bool BlobDescription(const std::string& blob, std::u16string& description) override {
    description.clear();
    const std::size_t headerSize = ParseHeader(blob);
    // No key is used here, so the tag is not checked; a description is confirmed only once
    // Unprotect succeeds on the same blob. An odd byte count cannot be whole UTF-16 units.
    if (headerSize == 0 || (headerSize - kFixedHeaderSize) % 2 != 0) {
      return false;
    }
    for (std::size_t i = kFixedHeaderSize; i + 1 < headerSize; i += 2) {
      const auto low = static_cast<unsigned char>(blob[i]);
      const auto high = static_cast<unsigned char>(blob[i + 1]);
      description.push_back(static_cast<char16_t>(low | (high << 8)));
    }
    return true;
  }

  bool Unprotect(const std::string& blob, std::string& plain) override {
    plain.clear();
    const std::size_t headerSize = ParseHeader(blob);
    if (headerSize == 0 || blob.size() > INT_MAX) {
      return false;
    }
    const std::size_t cipherSize = blob.size() - headerSize - kNonceSize - kTagSize;
    const unsigned char* nonce = Bytes(blob) + headerSize;
    const unsigned char* cipher = nonce + kNonceSize;
    // OpenSSL takes the expected tag through a non-const pointer; give it a copy.
    std::array<unsigned char, kTagSize> tag{};
    std::memcpy(tag.data(), cipher + cipherSize, kTagSize);
    MachineKey key;
    // A newly made key could not open an existing blob, so a missing one is simply a failure.
    if (!LoadMachineKey(false, key)) {
      return false;
    }
    // The update below writes plaintext before it has been verified, so it stays in this local
    // buffer until the final call accepts the tag, which must be set beforehand.
    std::string out(cipherSize, '\0');
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int finalLen = 0;
    const bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                            nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, Bytes(blob), static_cast<int>(headerSize)) ==
            1 &&
        EVP_DecryptUpdate(ctx.get(), Bytes(out), &len, cipher, static_cast<int>(cipherSize)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                            tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), Bytes(out) + len, &finalLen) == 1;
    if (!ok) {
      // Nothing of an unauthenticated plaintext may reach the caller.
      OPENSSL_cleanse(out.data(), out.size());
      return false;
    }
    plain = std::move(out);
    return true;
  }
};

}  // namespace

ProtectionPort& NativeProtection() {
  static AesGcmProtection instance;
  return instance;
}

}  // namespace veltvpn::platform
