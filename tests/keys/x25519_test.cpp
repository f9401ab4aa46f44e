/*
 * Checks the X25519 functions against fixed answers: the Wycheproof vectors, the RFC 7748 examples
 * and hand-worked clamping cases. The vectors are cut out of the JSON text by plain string
 * searches, so the loader relies on the layout of that file and is no general parser. Hex strings
 * become keys through Hex32, and results are compared as hex so that a failure prints readable
 * values.
 */
#include "provisioning/x25519.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hex.h"
#include "support/temp_dir.h"

namespace veltvpn {
namespace {

using testing::Hex32;
using testing::ToHex;

struct WycheproofCase {
  std::string id;
  std::string privateHex;
  std::string publicHex;
  std::string sharedHex;
};

// The value of "name": "..." in one test object.
std::string Field(const std::string& object, const std::string& name) {
  // Searching with the quotes included keeps a longer name that contains this one from matching.
  const std::size_t key = object.find("\"" + name + "\"");
  if (key == std::string::npos) {
    return {};
  }
  const std::size_t colon = object.find(':', key);
  const std::size_t open = object.find('"', colon);
  const std::size_t close = object.find('"', open + 1);
  // One check after all three searches is enough: a search that starts at npos finds nothing, so a
  // missing colon carries through to open.
  if (colon == std::string::npos || open == std::string::npos || close == std::string::npos) {
    return {};
  }
  return object.substr(open + 1, close - open - 1);
}

// Each test object starts at its "tcId" and runs to the next one.
std::vector<WycheproofCase> LoadWycheproof() {
  const std::string text = testing::ReadAll(VELTVPN_VECTORS_DIR "/x25519_test.json");
  std::vector<WycheproofCase> cases;
  const std::string marker = "\"tcId\"";
  std::size_t at = text.find(marker);
  while (at != std::string::npos) {
    const std::size_t next = text.find(marker, at + marker.size());
    // The last object has no following marker, so npos is passed as the length and substr runs to
    // the end of the text.
    const std::string object = text.substr(at, next == std::string::npos ? next : next - at);
    const std::size_t colon = object.find(':');
    const std::size_t comma = object.find(',');
    cases.push_back({object.substr(colon + 1, comma - colon - 1), Field(object, "private"),
                     Field(object, "public"), Field(object, "shared")});
    at = next;
  }
  return cases;
}

TEST(X25519, AllWycheproofCasesGiveTheExpectedSharedSecret) {
  const std::vector<WycheproofCase> cases = LoadWycheproof();
  // Guards the loader: if its searches missed objects, the loop below would run over fewer cases
  // and still pass.
  ASSERT_EQ(cases.size(), 518U);
  for (const WycheproofCase& c : cases) {
    SCOPED_TRACE("tcId" + c.id);
    // Hex32 fills a short string up with zeros, so a missing field would turn into a zero key
    // unless the lengths are checked first.
    ASSERT_EQ(c.privateHex.size(), 64U);
    ASSERT_EQ(c.publicHex.size(), 64U);
    ASSERT_EQ(c.sharedHex.size(), 64U);
    EXPECT_EQ(ToHex(X25519(Hex32(c.privateHex), Hex32(c.publicHex))), c.sharedHex);
  }
}

// RFC 7748 section 5.2: k and u start at 9; each round k, u = X25519(k, u), k.
TEST(X25519, RfcIterations) {
  X25519Key k{};
  k[0] = 9;
  X25519Key u = k;
  for (int i = 1; i <= 1000; ++i) {
    // Computed before either variable changes, because the step needs the old k and the old u.
    const X25519Key next = X25519(k, u);
    u = k;
    k = next;
    // The value after one round separates a plainly wrong function from an error that shows up
    // later in the chain.
    if (i == 1) {
      EXPECT_EQ(ToHex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(ToHex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519, RfcDiffieHellmanExample) {
  const X25519Key alice = Hex32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const X25519Key bob = Hex32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const X25519Key alicePublic = X25519Base(alice);
  const X25519Key bobPublic = X25519Base(bob);
  EXPECT_EQ(ToHex(alicePublic), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(ToHex(bobPublic), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  EXPECT_EQ(ToHex(X25519(alice, bobPublic)), ToHex(X25519(bob, alicePublic)));
  // Agreement between the two sides could also come from an error they share, so the secret is
  // compared with the published value too.
  EXPECT_EQ(ToHex(X25519(alice, bobPublic)),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
}

// 32 zero bytes clamp to the scalar 2^254.
TEST(X25519, ZeroKeyIsTheScalarTwoToThe254) {
  const X25519Key zero{};
  EXPECT_EQ(ToHex(X25519Base(zero)),
            "2fe57da347cd62431528daac5fbb290730fff684afc4cfc2ed90995f58cb3b74");
  X25519Key clamped{};
  ClampX25519Scalar(clamped);
  X25519Key expected{};
  // Bit 254 is bit 6 of byte 31, since 31 * 8 + 6 = 254, and that bit is worth 64.
  expected[31] = 64;
  EXPECT_EQ(clamped, expected);
}

// Starting from all ones shows which bits are cleared: the low three of byte 0 give 0xf8 and the
// top one of byte 31 gives 0x7f.
TEST(X25519, ClampKeepsTheMiddleBits) {
  X25519Key k{};
  k.fill(0xff);
  ClampX25519Scalar(k);
  EXPECT_EQ(k[0], 0xf8);
  EXPECT_EQ(k[31], 0x7f);
  for (std::size_t i = 1; i < 31; ++i) {
    EXPECT_EQ(k[i], 0xff);
  }
}

}  // namespace
}  // namespace veltvpn
