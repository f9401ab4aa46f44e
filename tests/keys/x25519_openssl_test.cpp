// OpenSSL is the reference on Linux only; the Windows build has no libcrypto.
#if !defined(_WIN32)

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <random>

#include "provisioning/x25519.h"

namespace veltvpn {
namespace {

// Deleters for unique_ptr, so OpenSSL objects are released on each return path, including the
// early ones.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// Takes the low byte of each draw. The engine's sequence is fixed by the C++ standard, so a seed
// gives the same keys on each run and a reported iteration can be repeated.
X25519Key RandomKey(std::mt19937_64& rng) {
  X25519Key k{};
  for (auto& b : k) {
    b = static_cast<std::uint8_t>(rng());
  }
  return k;
}

// The scalar goes in unclamped and OpenSSL clamps it internally, so agreement also shows that
// X25519Base clamps. A null key ends the chain before it is used.
bool OpenSslPublic(const X25519Key& scalar, X25519Key& out) {
  const Pkey key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
  std::size_t len = out.size();
  return key && EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) == 1 && len == 32;
}

bool OpenSslShared(const X25519Key& scalar, const X25519Key& peer, X25519Key& out) {
  const Pkey key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
  const Pkey peerKey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!key || !peerKey) {
    return false;
  }
  const PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  // Carries the buffer size in and the written length out, hence the check for 32 afterwards.
  std::size_t len = out.size();
  // The order is required: the context must be initialized for derivation before it accepts a
  // peer, and it needs the peer before it can derive.
  return ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
         EVP_PKEY_derive_set_peer(ctx.get(), peerKey.get()) == 1 &&
         EVP_PKEY_derive(ctx.get(), out.data(), &len) == 1 && len == 32;
}

TEST(X25519OpenSsl, PublicKeysAgreeOnRandomScalars) {
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 2000; ++i) {
    const X25519Key scalar = RandomKey(rng);
    X25519Key expected{};
    ASSERT_TRUE(OpenSslPublic(scalar, expected));
    ASSERT_EQ(X25519Base(scalar), expected) << "iteration " << i;
  }
}

// Random u-coordinates include non-canonical ones and points on the twist.
TEST(X25519OpenSsl, SharedSecretsAgreeOnRandomPoints) {
  std::mt19937_64 rng(7748);
  for (int i = 0; i < 1000; ++i) {
    const X25519Key scalar = RandomKey(rng);
    const X25519Key peer = RandomKey(rng);
    X25519Key expected{};
    ASSERT_TRUE(OpenSslShared(scalar, peer, expected));
    ASSERT_EQ(X25519(scalar, peer), expected) << "iteration " << i;
  }
}

}  // namespace
}  // namespace veltvpn

#endif
