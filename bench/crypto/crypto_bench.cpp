// X25519 and the Base64 key codec next to OpenSSL, with libsodium beside it for
// X25519. Keys and texts vary per iteration only through a fixed set, so every
// run measures the same work. The references are used as a caller that cares
// would use them: OpenSSL's derive context is made once per key pair, not per call.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "provisioning/base64.h"
#include "provisioning/x25519.h"

namespace veltvpn {
namespace {

// Times three pieces of work (X25519 public keys, X25519 shared secrets, Base64 of 32-byte keys),
// with one function for each pairing of work and library. Scalars and Peers build their keys once
// and lend them out by reference, so the competing functions index the same inputs with a counter
// taken modulo kKeys. Setup belongs before the state loop, because only the loop is timed. Each
// result goes to DoNotOptimize so that the work is not dropped as unused. The kRegistered
// initializer adds the functions to the benchmark library before main runs.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// Both the length RandomKeys gives its vector and the modulus in the timed loops, so an index
// stays in bounds: the call with i = 16 uses key 0 again.
constexpr std::size_t kKeys = 16;

// The standard fixes the output of mt19937_64 for a given seed, so a seed yields the same keys in
// each run. One draw is spent per byte and only its low 8 bits are kept.
std::vector<X25519Key> RandomKeys(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<X25519Key> keys(kKeys);
  for (X25519Key& k : keys) {
    for (auto& b : k) {
      b = static_cast<std::uint8_t>(rng());
    }
  }
  return keys;
}

const std::vector<X25519Key>& Scalars() {
  static const std::vector<X25519Key> keys = RandomKeys(1);
  return keys;
}

// Seed 2 keeps these apart from the scalars of seed 1. The random bytes go through X25519Base, so
// the peers are real public keys. The first call pays for that, which is why callers fetch the
// reference before their timed loop.
const std::vector<X25519Key>& Peers() {
  static const std::vector<X25519Key> keys = [] {
    std::vector<X25519Key> peers;
    for (const X25519Key& k : RandomKeys(2)) {
      peers.push_back(X25519Base(k));
    }
    return peers;
  }();
  return keys;
}

// Encodes the scalars into a new vector on each call. The decode benchmarks call it once, ahead of
// the loop, so encoding is not part of their figures.
std::vector<std::string> KeyTexts() {
  std::vector<std::string> texts;
  for (const X25519Key& k : Scalars()) {
    std::string text;
    std::u16string error;
    Base64Encode32(k, text, error);
    texts.push_back(text);
  }
  return texts;
}

void PublicOurs(benchmark::State& state) {
  const auto& scalars = Scalars();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(X25519Base(scalars[i++ % kKeys]));
  }
}

void PublicOpenSsl(benchmark::State& state) {
  const auto& scalars = Scalars();
  std::size_t i = 0;
  for (auto _ : state) {
    const X25519Key& s = scalars[i++ % kKeys];
    // The key object is made inside the loop because making it is what derives the public key; the
    // getter after it only copies the bytes out. Its allocation and release are therefore in the
    // figure too.
    const Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, s.data(), s.size()));
    X25519Key out{};
    // Goes in as the capacity of out and comes back as the length written, so it is set anew for
    // each call.
    std::size_t len = out.size();
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1) {
      // SkipWithError only marks the run as failed; the loop has to be left by hand.
      state.SkipWithError("OpenSSL X25519 public key failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}

void SharedOurs(benchmark::State& state) {
  const auto& scalars = Scalars();
  const auto& peers = Peers();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t n = i++ % kKeys;
    benchmark::DoNotOptimize(X25519(scalars[n], peers[n]));
  }
}

// Keys and their derive contexts are made outside the loop (making a private key
// also derives its public key): each call is the derivation alone.
void SharedOpenSsl(benchmark::State& state) {
  std::vector<Pkey> keys;
  std::vector<Pkey> peers;
  std::vector<PkeyCtx> contexts;
  for (std::size_t n = 0; n < kKeys; ++n) {
    keys.emplace_back(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, Scalars()[n].data(), 32));
    peers.emplace_back(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, Peers()[n].data(), 32));
    // A failed key puts a null context in the vector, which the check below catches before it is
    // used.
    contexts.emplace_back(keys.back() ? EVP_PKEY_CTX_new(keys.back().get(), nullptr) : nullptr);
    // The order is fixed: derive_init puts the context into derive mode, and set_peer is refused
    // before that.
    if (!contexts.back() || EVP_PKEY_derive_init(contexts.back().get()) != 1 ||
        EVP_PKEY_derive_set_peer(contexts.back().get(), peers.back().get()) != 1) {
      state.SkipWithError("OpenSSL X25519 derive setup failed");
      return;
    }
  }
  std::size_t i = 0;
  for (auto _ : state) {
    X25519Key out{};
    std::size_t len = out.size();
    // An initialised context keeps its key and peer, so it can derive again and again. Context n
    // pairs scalar n with peer n, the same pairs as in SharedOurs.
    if (EVP_PKEY_derive(contexts[i++ % kKeys].get(), out.data(), &len) != 1) {
      state.SkipWithError("OpenSSL X25519 derive failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}

void PublicSodium(benchmark::State& state) {
  // sodium_init returns 1 when the library is already set up, so only a negative value is a
  // failure. Whichever libsodium case runs second gets that 1.
  if (sodium_init() < 0) {
    state.SkipWithError("sodium_init failed");
    return;
  }
  const auto& scalars = Scalars();
  std::size_t i = 0;
  for (auto _ : state) {
    X25519Key out{};
    if (crypto_scalarmult_base(out.data(), scalars[i++ % kKeys].data()) != 0) {
      state.SkipWithError("libsodium X25519 public key failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}

void SharedSodium(benchmark::State& state) {
  if (sodium_init() < 0) {
    state.SkipWithError("sodium_init failed");
    return;
  }
  const auto& scalars = Scalars();
  const auto& peers = Peers();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t n = i++ % kKeys;
    X25519Key out{};
    // Nonzero means the shared value came out all zero, which happens with peers of small order.
    if (crypto_scalarmult(out.data(), scalars[n].data(), peers[n].data()) != 0) {
      state.SkipWithError("libsodium X25519 failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}

void DecodeOurs(benchmark::State& state) {
  const std::vector<std::string> texts = KeyTexts();
  std::size_t i = 0;
  for (auto _ : state) {
    std::array<std::uint8_t, 32> out{};
    std::size_t count = 0;
    std::u16string error;
    benchmark::DoNotOptimize(Base64Decode(texts[i++ % kKeys], out, count, error));
    benchmark::DoNotOptimize(out);
  }
}

void DecodeOpenSsl(benchmark::State& state) {
  const std::vector<std::string> texts = KeyTexts();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& text = texts[i++ % kKeys];
    // EVP_DecodeBlock turns every 4 characters into 3 bytes and counts padding as zero bytes: 44
    // characters give 33 bytes, one more than the key. A 32-byte array would be overrun.
    std::array<unsigned char, 36> out{};
    benchmark::DoNotOptimize(EVP_DecodeBlock(out.data(),
                                             reinterpret_cast<const unsigned char*>(text.data()),
                                             static_cast<int>(text.size())));
    benchmark::DoNotOptimize(out);
  }
}

// Both sides write a key's text into fixed storage on the stack.
void EncodeOurs(benchmark::State& state) {
  const auto& keys = Scalars();
  std::size_t i = 0;
  for (auto _ : state) {
    WgKeyText text{};
    Base64EncodeKeyText(keys[i++ % kKeys], text);
    benchmark::DoNotOptimize(text);
  }
}

void EncodeOpenSsl(benchmark::State& state) {
  const auto& keys = Scalars();
  std::size_t i = 0;
  for (auto _ : state) {
    // 32 bytes encode to 44 characters and EVP_EncodeBlock adds a terminating zero, so at least 45
    // bytes are needed.
    std::array<unsigned char, 48> out{};
    benchmark::DoNotOptimize(EVP_EncodeBlock(out.data(), keys[i++ % kKeys].data(), 32));
    benchmark::DoNotOptimize(out);
  }
}

// Both sides hand the text over as a new std::string, ours through the platform
// codec: the heap allocation is in both figures.
void EncodeStringOurs(benchmark::State& state) {
  const auto& keys = Scalars();
  std::size_t i = 0;
  for (auto _ : state) {
    // Declared inside the loop so that it starts without capacity. A string kept across iterations
    // would reuse its buffer and hide the allocation.
    std::string text;
    std::u16string error;
    benchmark::DoNotOptimize(Base64Encode32(keys[i++ % kKeys], text, error));
    benchmark::DoNotOptimize(text);
  }
}

void EncodeStringOpenSsl(benchmark::State& state) {
  const auto& keys = Scalars();
  std::size_t i = 0;
  for (auto _ : state) {
    std::array<unsigned char, 48> out{};
    // The returned length, 44 here, leaves out the terminating zero, so the string gets the
    // characters alone.
    const int length = EVP_EncodeBlock(out.data(), keys[i++ % kKeys].data(), 32);
    std::string text(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(length));
    benchmark::DoNotOptimize(text);
  }
}

// Registered by hand so both implementations of a case sit next to each other.
const bool kRegistered = [] {
  // The part before the slash is the case and the part after it the implementation. The reporter
  // in bench_main.cpp groups by the first and divides by the one named "openssl", so a renamed
  // case must change in all its lines.
  benchmark::RegisterBenchmark("x25519_public/ours", PublicOurs);
  benchmark::RegisterBenchmark("x25519_public/openssl", PublicOpenSsl);
  benchmark::RegisterBenchmark("x25519_public/libsodium", PublicSodium);
  benchmark::RegisterBenchmark("x25519_shared/ours", SharedOurs);
  benchmark::RegisterBenchmark("x25519_shared/openssl", SharedOpenSsl);
  benchmark::RegisterBenchmark("x25519_shared/libsodium", SharedSodium);
  benchmark::RegisterBenchmark("base64_decode_key/ours", DecodeOurs);
  benchmark::RegisterBenchmark("base64_decode_key/openssl", DecodeOpenSsl);
  benchmark::RegisterBenchmark("base64_encode_key/ours", EncodeOurs);
  benchmark::RegisterBenchmark("base64_encode_key/openssl", EncodeOpenSsl);
  benchmark::RegisterBenchmark("base64_encode_key_string/ours", EncodeStringOurs);
  benchmark::RegisterBenchmark("base64_encode_key_string/openssl", EncodeStringOpenSsl);
  return true;
}();

}  // namespace
}  // namespace veltvpn
