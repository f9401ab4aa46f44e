// Runs the key codec with the key, or the key's text, marked undefined for
// memcheck. Results are marked defined again before they are compared, so only
// the codec itself can raise a report. The refusal of a text is the caller's to
// act on: the verdict is declassified before anything branches on it.
#include <valgrind/memcheck.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/base64_codec.h"
#include "provisioning/base64.h"

namespace {

using Key = std::array<std::uint8_t, 32>;

Key Pattern(std::uint8_t seed) {
  Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) {
    k[i] = static_cast<std::uint8_t>(std::size_t{seed} * 53 + i * 29 + 7);
  }
  return k;
}

void MarkSecret(void* data, std::size_t size) { VALGRIND_MAKE_MEM_UNDEFINED(data, size); }
void Declassify(void* data, std::size_t size) { VALGRIND_MAKE_MEM_DEFINED(data, size); }

int Fail(const char* what, unsigned seed) {
  static_cast<void>(std::fprintf(stderr, "%s for seed %u\n", what, seed));
  return 1;
}

int CheckKey(std::uint8_t seed) {
  const Key plain = Pattern(seed);
  Key key = plain;
  MarkSecret(key.data(), key.size());
  veltvpn::WgKeyText text{};
  veltvpn::Base64EncodeKeyText(key, text);
  // The platform's encoder of any length, a key's included.
  std::array<char, 64> general{};
  veltvpn::platform::Base64EncodeInto(key.data(), key.size(), general.data());
  std::array<char, 64> shorter{};
  veltvpn::platform::Base64EncodeInto(key.data(), key.size() - 1, shorter.data());

  // Decoded back while secret, then once with a character out of place.
  veltvpn::WgKeyText secretText = text;
  Key back{};
  bool accepted = veltvpn::platform::Base64DecodeKey(secretText.data(), back.data());
  veltvpn::WgKeyText broken = text;
  broken[seed % broken.size()] = '*';
  Key untouched{};
  bool refused = !veltvpn::platform::Base64DecodeKey(broken.data(), untouched.data());

  Declassify(text.data(), text.size());
  Declassify(general.data(), general.size());
  Declassify(shorter.data(), shorter.size());
  Declassify(back.data(), back.size());
  Declassify(untouched.data(), untouched.size());
  Declassify(&accepted, sizeof accepted);
  Declassify(&refused, sizeof refused);
  if (std::memcmp(general.data(), text.data(), text.size()) != 0 ||
      std::memcmp(shorter.data(), text.data(), 40) != 0) {
    return Fail("the encoders differ", seed);
  }
  if (!accepted || back != plain) {
    return Fail("the key text does not decode back", seed);
  }
  if (!refused || untouched != Key{}) {
    return Fail("a broken key text was taken", seed);
  }
  return 0;
}

}  // namespace

int main() {
  int failures = 0;
  for (std::uint8_t seed = 0; seed < 3; ++seed) {
    failures += CheckKey(seed);
  }
  if (VALGRIND_COUNT_ERRORS != 0) {
    static_cast<void>(std::fprintf(stderr, "memcheck saw secret-dependent branches or indexes\n"));
    return 1;
  }
  return failures == 0 ? 0 : 1;
}
