// Runs X25519 with the scalar (and, for the shared secret, the peer's point)
// marked undefined for memcheck. Results are marked defined again before they
// are compared, so only the arithmetic itself can raise a report.
#include <valgrind/memcheck.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "provisioning/x25519.h"

namespace {

using veltvpn::X25519Key;

X25519Key Pattern(std::uint8_t seed) {
  X25519Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) {
    k[i] = static_cast<std::uint8_t>(std::size_t{seed} * 37 + i * 11 + 5);
  }
  return k;
}

void MarkSecret(X25519Key& k) { VALGRIND_MAKE_MEM_UNDEFINED(k.data(), k.size()); }
void Declassify(X25519Key& k) { VALGRIND_MAKE_MEM_DEFINED(k.data(), k.size()); }

}  // namespace

int main() {
  int failures = 0;
  for (std::uint8_t seed = 0; seed < 3; ++seed) {
    X25519Key alice = Pattern(seed);
    X25519Key bob = Pattern(static_cast<std::uint8_t>(seed + 100));
    MarkSecret(alice);
    MarkSecret(bob);
    X25519Key alicePublic = veltvpn::X25519Base(alice);
    X25519Key bobPublic = veltvpn::X25519Base(bob);
    X25519Key peer = bobPublic;
    MarkSecret(peer);
    X25519Key shared1 = veltvpn::X25519(alice, peer);
    X25519Key shared2 = veltvpn::X25519(bob, alicePublic);
    Declassify(shared1);
    Declassify(shared2);
    if (shared1 != shared2) {
      static_cast<void>(
          std::fprintf(stderr, "shared secrets differ for seed %u\n", static_cast<unsigned>(seed)));
      ++failures;
    }
  }
  if (VALGRIND_COUNT_ERRORS != 0) {
    static_cast<void>(std::fprintf(stderr, "memcheck saw secret-dependent branches or indexes\n"));
    return 1;
  }
  return failures == 0 ? 0 : 1;
}
