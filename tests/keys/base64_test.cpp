#include "provisioning/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fakes.h"
#include "platform/base64_codec.h"
#include "provisioning/wg_keys.h"
#include "support/host_system.h"

namespace veltvpn {
namespace {

using Bytes32 = std::array<std::uint8_t, 32>;

// The codec writes into memory the caller provides, so the string is given its full length before
// encoding.
std::string EncodeWithCodec(const std::string& bytes) {
  std::string text(platform::Base64TextLength(bytes.size()), '\0');
  platform::Base64EncodeInto(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                             text.data());
  return text;
}

TEST(Base64Codec, Rfc4648Vectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, text] : vectors) {
    EXPECT_EQ(EncodeWithCodec(plain), text);
    std::array<std::uint8_t, 8> out{};
    // Preset to a wrong count, so the empty vector passes only if the decoder really stores 0.
    std::size_t decoded = 99;
    // Must stop on failure, since the decoded count is used as a length just below.
    ASSERT_EQ(platform::Base64DecodeInto(text.data(), text.size(), out.data(), out.size(), decoded),
              platform::Base64DecodeResult::kOk)
        << text;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), decoded), plain);
  }
}

// Every symbol both ways, and no other byte value taken for one.
TEST(Base64Codec, WholeAlphabet) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t v = 0; v < 64; ++v) {
    // The shift puts the six-bit value at the top of the byte, where the first symbol is taken
    // from: v = 1 gives byte 0x04, which encodes with a leading B.
    const std::string bytes(1, static_cast<char>(v << 2));
    EXPECT_EQ(EncodeWithCodec(bytes)[0], alphabet[v]);
  }
  for (int c = 0; c < 256; ++c) {
    // The byte under test comes first and the three A symbols add only zero bits, so a valid
    // symbol shows up as its index shifted left by two in the first output byte.
    const std::string text = std::string(1, static_cast<char>(c)) + "AAA";
    std::size_t decoded = 0;
    std::array<std::uint8_t, 3> out{};
    const auto result =
        platform::Base64DecodeInto(text.data(), text.size(), out.data(), out.size(), decoded);
    const std::size_t at = alphabet.find(static_cast<char>(c));
    const bool white = c == ' ' || c == '\t' || c == '\r' || c == '\n';
    if (at != std::string::npos && c != 0) {
      ASSERT_EQ(result, platform::Base64DecodeResult::kOk) << c;
      EXPECT_EQ(out[0], static_cast<std::uint8_t>(at << 2)) << c;
    } else if (!white) {
      // The padding sign lands here too, because it can't open a text. White space is left
      // unasserted, as skipping it changes the number of symbols.
      EXPECT_EQ(result, platform::Base64DecodeResult::kMalformed) << c;
    }
  }
}

// The decoder reads sixteen characters at a time on short and long texts alike:
// a blank or a foreign byte must count the same at every position of a block.
TEST(Base64Codec, EveryPositionOfShortAndLongTexts) {
  // 32 bytes give 44 characters with one padding sign, 100 bytes give 136 with two. Neither length
  // is a multiple of sixteen, so both full blocks and a remainder are exercised.
  for (const std::size_t size : {std::size_t{32}, std::size_t{100}}) {
    std::string bytes;
    for (std::size_t i = 0; i < size; ++i) {
      bytes.push_back(static_cast<char>(i * 37 + 11));
    }
    const std::string text = EncodeWithCodec(bytes);
    const auto decode = [](const std::string& t, std::string& out) {
      std::array<std::uint8_t, 128> buffer{};
      std::size_t decoded = 0;
      const auto result =
          platform::Base64DecodeInto(t.data(), t.size(), buffer.data(), buffer.size(), decoded);
      out.assign(reinterpret_cast<const char*>(buffer.data()), decoded);
      return result;
    };
    for (std::size_t at = 0; at <= text.size(); ++at) {
      SCOPED_TRACE(::testing::Message() << size << " bytes, position " << at);
      std::string out;
      std::string spaced = text;
      // Alternating one and two inserted characters shifts the rest of the text by different
      // amounts against the block boundaries. White space between two padding signs is accepted as
      // well.
      spaced.insert(at, at % 2 == 0 ? " " : "\r\n");
      ASSERT_EQ(decode(spaced, out), platform::Base64DecodeResult::kOk);
      EXPECT_EQ(out, bytes);
      // A blank may follow the last character, but there is no character at this position to
      // overwrite.
      if (at == text.size()) {
        continue;
      }
      // The codec refuses a zero byte here, whereas Base64Decode treats it as the end of the text.
      for (const char foreign : {'*', '\x80', '\0'}) {
        std::string broken = text;
        broken[at] = foreign;
        EXPECT_EQ(decode(broken, out), platform::Base64DecodeResult::kMalformed);
      }
    }
  }
}

// The text holds six bytes but only five are offered. The decoder must report the size needed and
// leave the whole buffer alone, including the five bytes it was allowed to use.
TEST(Base64Codec, NeverWritesPastTheBuffer) {
  const std::string text = "Zm9vYmFy";
  std::array<std::uint8_t, 8> out{};
  out.fill(0xAA);
  std::size_t decoded = 0;
  EXPECT_EQ(platform::Base64DecodeInto(text.data(), text.size(), out.data(), 5, decoded),
            platform::Base64DecodeResult::kBufferTooSmall);
  EXPECT_EQ(decoded, 6U);
  for (const std::uint8_t b : out) {
    EXPECT_EQ(b, 0xAA);
  }
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Plain bit-by-bit Base64 of a key, the reference for the lane-wise key codec.
std::string ReferenceKeyText(const Bytes32& key) {
  std::string text;
  for (std::size_t bit = 0; bit < key.size() * 8; bit += 6) {
    unsigned value = 0;
    for (std::size_t k = bit; k < bit + 6; ++k) {
      const unsigned b = k < key.size() * 8 ? (unsigned{key[k / 8]} >> (7 - k % 8)) & 1U : 0U;
      value = (value << 1) | b;
    }
    text.push_back(kAlphabet[value]);
  }
  return text + "=";
}

Bytes32 Filled(std::uint8_t value) {
  Bytes32 bytes{};
  bytes.fill(value);
  return bytes;
}

std::vector<Bytes32> SampleKeys() {
  std::vector<Bytes32> keys(2);
  keys[1].fill(0xFF);
  std::mt19937 rng(32);
  for (int i = 0; i < 500; ++i) {
    Bytes32 key{};
    for (auto& b : key) {
      b = static_cast<std::uint8_t>(rng());
    }
    keys.push_back(key);
  }
  return keys;
}

TEST(Base64Key, EncodesAndDecodesLikeTheReference) {
  for (const Bytes32& key : SampleKeys()) {
    const std::string expected = ReferenceKeyText(key);
    WgKeyText text{};
    Base64EncodeKeyText(key, text);
    ASSERT_EQ(std::string(text.begin(), text.end()), expected);
    std::string viaPort;
    std::u16string error;
    ASSERT_TRUE(Base64Encode32(key, viaPort, error));
    EXPECT_EQ(viaPort, expected);
    Bytes32 back{};
    ASSERT_TRUE(platform::Base64DecodeKey(expected.data(), back.data()));
    EXPECT_EQ(back, key);
  }
}

// The key codec reads the text in three overlapping blocks: any character out of
// place, at any position, is refused there and the key is left alone; what the
// core's decoder then answers is what the platform's codec answers on its own.
TEST(Base64Key, EveryPositionOfAKeyText) {
  Bytes32 key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<std::uint8_t>(i * 73 + 29);
  }
  const std::string text = ReferenceKeyText(key);
  const Bytes32 untouched = Filled(0x5A);
  for (std::size_t at = 0; at < text.size(); ++at) {
    for (const char c : {'*', '\0', '\x80', ' ', '\n', '=', '-', '_', 'A', '/'}) {
      std::string changed = text;
      changed[at] = c;
      SCOPED_TRACE(::testing::Message() << "position " << at << ", character " << int{c});
      const bool keyForm =
          at == text.size() - 1 ? c == '=' : std::string(kAlphabet).find(c) != std::string::npos;
      Bytes32 direct = untouched;
      EXPECT_EQ(platform::Base64DecodeKey(changed.data(), direct.data()), keyForm);
      if (!keyForm) {
        EXPECT_EQ(direct, untouched);
      }

      Bytes32 expected = untouched;
      std::uint32_t size = 0;
      bool tooLarge = false;
      bool sizing = false;
      const std::uint32_t code = platform::NativeBase64().DecodeBounded(
          changed.c_str(), expected.data(), 32, size, tooLarge, sizing);
      const bool accepted = code == 0 && !tooLarge;
      Bytes32 out = untouched;
      std::size_t count = 0;
      std::u16string error;
      ASSERT_EQ(Base64Decode(changed, out, count, error), accepted);
      if (accepted) {
        EXPECT_EQ(count, size);
        EXPECT_EQ(out, expected);
      } else if (sizing) {
        EXPECT_EQ(out, untouched);
      }
    }
  }
}

// The spare bits of the last symbol are dropped, as the platform's codec does;
// such a text is no key text of ours (see the key files' tests).
TEST(Base64Key, SpareBitsOfTheLastSymbolAreDropped) {
  const std::string canonical = ReferenceKeyText(Bytes32{});
  for (const char last : {'B', 'C', 'D'}) {
    std::string text = canonical;
    text[42] = last;
    Bytes32 out = Filled(1);
    std::size_t count = 0;
    std::u16string error;
    ASSERT_TRUE(Base64Decode(text, out, count, error)) << text;
    EXPECT_EQ(count, 32U);
    EXPECT_EQ(out, Bytes32{});
  }
}

// 32 bytes are ten groups of three plus two more, so eleven groups of four characters: 44 in all,
// the last one a padding sign.
TEST(Base64, KeyRoundTrip) {
  std::mt19937 rng(44);
  for (int i = 0; i < 200; ++i) {
    Bytes32 key{};
    for (auto& b : key) {
      b = static_cast<std::uint8_t>(rng());
    }
    std::string text;
    std::u16string error;
    ASSERT_TRUE(Base64Encode32(key, text, error));
    EXPECT_TRUE(error.empty());
    ASSERT_EQ(text.size(), 44U);
    EXPECT_EQ(text.back(), '=');
    Bytes32 back{};
    std::size_t count = 0;
    ASSERT_TRUE(Base64Decode(text, back, count, error));
    EXPECT_EQ(count, 32U);
    EXPECT_EQ(back, key);
  }
  std::string zeros;
  std::u16string error;
  ASSERT_TRUE(Base64Encode32(Bytes32{}, zeros, error));
  EXPECT_EQ(zeros, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
}

// The expected count matters only for accepted texts; a refused one must report 0 whatever the row
// says.
struct DecodeCase {
  const char* text;
  bool ok;
  std::size_t count;
};

// What the system decoder accepts: white space anywhere, padding optional but
// exact when present, nothing after it; anything else is refused.
void ExpectDecode(const DecodeCase& c) {
  SCOPED_TRACE(std::string("text: ") + c.text);
  Bytes32 out{};
  // No row expects 77, so a count left unset is noticed on success and on failure.
  std::size_t count = 77;
  std::u16string error;
  EXPECT_EQ(Base64Decode(c.text, out, count, error), c.ok);
  if (c.ok) {
    EXPECT_EQ(count, c.count);
    EXPECT_TRUE(error.empty());
  } else {
    EXPECT_EQ(count, 0U);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves the error code after it open.
    EXPECT_EQ(error.rfind(u"CryptStringToBinaryA(size) failed: ", 0), 0U);
  }
}

// Without padding, three symbols carry two bytes and two symbols carry one. The spaced row holds
// AAAA and AA==, so 3 + 1 = 4 bytes. The symbols - and _ of the URL alphabet are refused.
TEST(Base64, DecodeAcceptsAndRejects) {
  const DecodeCase cases[] = {
      {"", true, 0},
      {"AAAA", true, 3},
      {"AAA=", true, 2},
      {"AA==", true, 1},
      {"AAA", true, 2},
      {"AA", true, 1},
      {" AA\tAA\r\nAA==\r\n", true, 4},
      {"AA=", false, 0},
      {"AA=A", false, 0},
      {"AA*A", false, 0},
      {"AAA-", false, 0},
      {"AAA_", false, 0},
      {"AA\x80"
       "A",
       false, 0},
  };
  for (const DecodeCase& c : cases) {
    ExpectDecode(c);
  }
}

// A lone character left over, padding where the length allows none, or text
// after the padding.
TEST(Base64, DecodeRejectsDanglingCharactersAndMisplacedPadding) {
  // These rows have a table of their own so that the skip doesn't take the other refusals with it.
  if (testing::RunningUnderWine()) {
    GTEST_SKIP() << "Wine's CryptStringToBinaryA accepts these texts; Windows rejects them";
  }
  const DecodeCase cases[] = {
      {"A", false, 0},    {"AAAAA", false, 0}, {"A===", false, 0},     {"AAA==", false, 0},
      {"=AAA", false, 0}, {"AAAA=", false, 0}, {"AA==AA==", false, 0}, {"AA==A", false, 0},
  };
  for (const DecodeCase& c : cases) {
    ExpectDecode(c);
  }
}

// The text ends at its first zero byte, as for the system decoder.
TEST(Base64, DecodeStopsAtZeroByte) {
  // The explicit length keeps the part after the zero byte in the string; only the first four
  // characters are decoded.
  const std::string text("AAAA\0AAAA", 9);
  Bytes32 out{};
  std::size_t count = 0;
  std::u16string error;
  ASSERT_TRUE(Base64Decode(text, out, count, error));
  EXPECT_EQ(count, 3U);
}

TEST(Base64, ThirtyThreeBytesAreTooLargeAndNothingIsWritten) {
  // 33 bytes also encode to 44 characters, the length of a key's text, so the size can't be judged
  // by counting characters.
  const std::string text = EncodeWithCodec(std::string(33, 'x'));
  Bytes32 out{};
  out.fill(0x5A);
  std::size_t count = 9;
  std::u16string error;
  EXPECT_FALSE(Base64Decode(text, out, count, error));
  EXPECT_EQ(error, u"Base64Decode: output too large");
  EXPECT_EQ(count, 0U);
  for (const std::uint8_t b : out) {
    EXPECT_EQ(b, 0x5A);
  }
}

// Decoding accepts fewer than 32 bytes and reports how many it found. The exact key length is
// enforced by the derivation, so other callers of Base64Decode must check the count themselves.
TEST(Base64, ThirtyOneBytesFailTheDerivation) {
  const std::string text = EncodeWithCodec(std::string(31, 'x'));
  Bytes32 out{};
  std::size_t count = 0;
  std::u16string error;
  ASSERT_TRUE(Base64Decode(text, out, count, error));
  EXPECT_EQ(count, 31U);

  std::string publicKey = "stale";
  EXPECT_FALSE(DeriveWgPublicKeyB64FromPrivateB64(text, publicKey, error));
  EXPECT_EQ(error, u"Private key decoded length != 32");
  // The old value must not survive a failure, or it could pass for the derived key.
  EXPECT_TRUE(publicKey.empty());
}

// Each block has its own fake and override, so one forced failure ends with its scope. Encoding
// and decoding both ask for the size first and then for the data, and the message names the step
// that failed.
TEST(Base64, PlatformFailuresNameTheCallAndCode) {
  {
    testing::FakeBase64 codec;
    codec.failEncodedSizeAtCall = 1;
    platform::ScopedPortOverride<platform::Base64Port> o(codec);
    std::string text;
    std::u16string error;
    EXPECT_FALSE(Base64Encode32(Bytes32{}, text, error));
    EXPECT_EQ(error, u"CryptBinaryToStringA(size) failed: 87");
  }
  {
    testing::FakeBase64 codec;
    // The size query succeeds here, so the failure comes after room for the text is known; the
    // output must still end up empty.
    codec.failEncodeAtCall = 1;
    platform::ScopedPortOverride<platform::Base64Port> o(codec);
    std::string text;
    std::u16string error;
    EXPECT_FALSE(Base64Encode32(Bytes32{}, text, error));
    EXPECT_EQ(error, u"CryptBinaryToStringA(data) failed: 234");
    EXPECT_TRUE(text.empty());
  }
  {
    testing::FakeBase64 codec;
    codec.decodeError = 13;
    platform::ScopedPortOverride<platform::Base64Port> o(codec);
    Bytes32 out{};
    std::size_t count = 0;
    std::u16string error;
    EXPECT_FALSE(Base64Decode("AAAA", out, count, error));
    EXPECT_EQ(error, u"CryptStringToBinaryA(data) failed: 13");
  }
}

}  // namespace
}  // namespace veltvpn
