/*
 * Replaces the platform ports used by key code with controllable versions, so tests can force
 * failures and fixed values. Each fake is set up through its public fields and then installed with
 * a ScopedPortOverride; tests declare the fake before the override, so it is destroyed after it.
 * The codec and protection fakes pass calls on to the native port unless a field asks for a
 * failure.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/base64.h"
#include "platform/host.h"
#include "platform/protect.h"
#include "platform/random.h"

namespace veltvpn::testing {

// Fails with a chosen status, or hands out fixed bytes.
class FakeRandom final : public platform::RandomPort {
 public:
  std::uint32_t status = 0;
  std::optional<std::array<std::uint8_t, 32>> bytes;

  // Without bytes the buffer gets a counting pattern that wraps after 255; with bytes the 32
  // values repeat, so buffer[32] equals buffer[0]. A failing status returns before the buffer is
  // touched.
  std::uint32_t GenRandom(std::uint8_t* buffer, std::uint32_t count) override {
    if (status != 0) {
      return status;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      buffer[i] = bytes ? (*bytes)[i % 32] : static_cast<std::uint8_t>(i);
    }
    return 0;
  }
};

class FakeHost final : public platform::HostPort {
 public:
  std::uint32_t code = 0;
  std::u16string name = u"DESKTOP-7QX2ZK9";

  std::uint32_t ComputerName(std::u16string& out) override {
    out = code == 0 ? name : std::u16string();
    return code;
  }
};

// The native codec, with failures on chosen calls (numbered from 1).
class FakeBase64 final : public platform::Base64Port {
 public:
  // Zero means no failure: the counters are raised before the comparison, so the first call
  // compares as 1.
  int failEncodedSizeAtCall = 0;
  int failEncodeAtCall = 0;
  std::uint32_t decodedSizeError = 0;
  std::uint32_t decodeError = 0;
  bool emptyText = false;

  std::uint32_t EncodedSize(const std::uint8_t* data, std::uint32_t count,
                            std::uint32_t& size) override {
    // The counter also moves on the failing call, so a value of 2 lets call 1 through, fails call
    // 2 and lets call 3 through again.
    if (++encodedSizeCalls_ == failEncodedSizeAtCall) {
      return kErrorInvalidParameter;
    }
    if (emptyText) {
      // The size includes the terminating null, so empty text needs one byte here, while Encode
      // reports a length of 0 without it.
      size = 1;
      return 0;
    }
    return platform::NativeBase64().EncodedSize(data, count, size);
  }
  std::uint32_t Encode(const std::uint8_t* data, std::uint32_t count, char* buffer,
                       std::uint32_t& size) override {
    if (++encodeCalls_ == failEncodeAtCall) {
      return kErrorMoreData;
    }
    if (emptyText) {
      buffer[0] = '\0';
      size = 0;
      return 0;
    }
    return platform::NativeBase64().Encode(data, count, buffer, size);
  }
  std::uint32_t DecodedSize(const char* text, std::uint32_t& size) override {
    return decodedSizeError != 0 ? decodedSizeError
                                 : platform::NativeBase64().DecodedSize(text, size);
  }
  std::uint32_t Decode(const char* text, std::uint8_t* buffer, std::uint32_t& size) override {
    return decodeError != 0 ? decodeError : platform::NativeBase64().Decode(text, buffer, size);
  }

 private:
  int encodedSizeCalls_ = 0;
  int encodeCalls_ = 0;
};

// The native protection, or a refusal.
class FakeProtection final : public platform::ProtectionPort {
 public:
  bool failProtect = false;

  bool Protect(const std::string& plain, const std::u16string& description,
               std::string& blob) override {
    // A refusal leaves blob as it was. Unprotect stays native, so blobs made earlier can still be
    // opened.
    return !failProtect && platform::NativeProtection().Protect(plain, description, blob);
  }
  bool Unprotect(const std::string& blob, std::string& plain) override {
    return platform::NativeProtection().Unprotect(blob, plain);
  }
  bool BlobDescription(const std::string& blob, std::u16string& description) override {
    return platform::NativeProtection().BlobDescription(blob, description);
  }
};

}  // namespace veltvpn::testing
