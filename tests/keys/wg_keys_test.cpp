#include "provisioning/wg_keys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes.h"
#include "hex.h"
#include "platform/protect.h"
#include "provisioning/base64.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace veltvpn {
namespace {

namespace fs = std::filesystem;
using testing::ReadAll;
using testing::WriteAll;
using Bytes32 = std::array<std::uint8_t, 32>;

// The count needs its own check because out has a fixed size and starts as zeros, so a short
// decode would otherwise look like a key that ends in zero bytes.
Bytes32 Decode(const std::string& text) {
  Bytes32 out{};
  std::size_t count = 0;
  std::u16string error;
  EXPECT_TRUE(Base64Decode(text, out, count, error));
  EXPECT_EQ(count, 32U);
  return out;
}

std::string Encode(const Bytes32& bytes) {
  std::string text;
  std::u16string error;
  EXPECT_TRUE(Base64Encode32(bytes, text, error));
  return text;
}

// Goes through the port in force at the time of the call, so it opens blobs with the same
// protection the code under test used.
std::string Unprotect(const std::string& blob) {
  std::string plain;
  EXPECT_TRUE(platform::Protection().Unprotect(blob, plain));
  return plain;
}

// Clamping fixes five bits, so an unclamped random key would pass the bit checks about once in 32
// tries; a hundred rounds make such luck negligible.
TEST(WgKeypair, GeneratedKeysAreClampedAndDerivationAgrees) {
  for (int i = 0; i < 100; ++i) {
    std::string privateKey;
    std::string publicKey;
    std::u16string error;
    ASSERT_TRUE(WgGenerateKeypairBase64(privateKey, publicKey, error));
    EXPECT_TRUE(error.empty());
    // 32 bytes make ten full groups of three and one partial group, so 11 groups of four
    // characters, 44 with padding.
    ASSERT_EQ(privateKey.size(), 44U);
    ASSERT_EQ(publicKey.size(), 44U);
    const Bytes32 bytes = Decode(privateKey);
    EXPECT_EQ(bytes[0] & 7, 0);
    // The top bit must be clear and the one below it set, which pins the scalar's highest bit at
    // position 254.
    EXPECT_EQ(bytes[31] & 0xC0, 0x40);

    std::string derived;
    ASSERT_TRUE(DeriveWgPublicKeyB64FromPrivateB64(privateKey, derived, error));
    EXPECT_EQ(derived, publicKey);
  }
}

// 32 zero bytes become the scalar 2^254 after clamping, whichever way they enter.
TEST(WgKeypair, ZeroRandomGivesTheKnownPair) {
  testing::FakeRandom random;
  random.bytes = Bytes32{};
  platform::ScopedPortOverride<platform::RandomPort> o(random);
  std::string privateKey;
  std::string publicKey;
  std::u16string error;
  ASSERT_TRUE(WgGenerateKeypairBase64(privateKey, publicKey, error));
  // The last two bytes are 0x00 and 0x40 after clamping, and they encode as "AEA="; the 30 zero
  // bytes before them give forty letters A. The returned private key is therefore the clamped one,
  // not the raw random bytes.
  EXPECT_EQ(privateKey, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAEA=");
  const std::string expected =
      Encode(testing::Hex32("2fe57da347cd62431528daac5fbb290730fff684afc4cfc2ed90995f58cb3b74"));
  EXPECT_EQ(publicKey, expected);

  std::string derived;
  // Here the zero key goes in unclamped, so derivation has to clamp its input itself to reach the
  // same public key.
  ASSERT_TRUE(DeriveWgPublicKeyB64FromPrivateB64(Encode(Bytes32{}), derived, error));
  EXPECT_EQ(derived, expected);
}

TEST(WgKeypair, RandomFailureIsReported) {
  testing::LogCapture log;
  testing::FakeRandom random;
  random.status = 0xC0000001U;
  platform::ScopedPortOverride<platform::RandomPort> o(random);
  // Filled beforehand so that the emptiness checks prove the outputs are cleared on failure, not
  // merely left unset.
  std::string privateKey = "x";
  std::string publicKey = "y";
  std::u16string error;
  EXPECT_FALSE(WgGenerateKeypairBase64(privateKey, publicKey, error));
  EXPECT_EQ(error, u"BCryptGenRandom failed: 0xc0000001");
  EXPECT_TRUE(privateKey.empty());
  EXPECT_TRUE(publicKey.empty());

  // After both failing calls the log holds a single line, so one of the two functions logs the
  // failure and the other leaves it to its caller. The exact comparison also catches a second line
  // if both begin to log.
  EXPECT_FALSE(GenerateWgPrivateKeyB64(privateKey));
  EXPECT_EQ(log.StartingWith("WgGenerateKeypairBase64"),
            std::vector<std::string>{
                "WgGenerateKeypairBase64 failed: BCryptGenRandom failed: 0xc0000001"});
}

// The private key is encoded first and the public key second, each with a size call followed by a
// data call. The call number therefore selects the key, and the field that is set selects the
// step. 87 and 234 are the Windows codes for an invalid parameter and for more data.
TEST(WgKeypair, EncoderFailureNamesTheKey) {
  struct Case {
    int failSizeAt;
    int failDataAt;
    std::u16string error;
  };
  const Case cases[] = {
      {1, 0, u"Base64(priv) CryptBinaryToStringA(size) failed: 87"},
      {0, 1, u"Base64(priv) CryptBinaryToStringA(data) failed: 234"},
      {2, 0, u"Base64(pub) CryptBinaryToStringA(size) failed: 87"},
      {0, 2, u"Base64(pub) CryptBinaryToStringA(data) failed: 234"},
  };
  for (const Case& c : cases) {
    // A new codec for each case restarts its call counters, which the call numbers in the table
    // rely on.
    testing::FakeBase64 codec;
    codec.failEncodedSizeAtCall = c.failSizeAt;
    codec.failEncodeAtCall = c.failDataAt;
    platform::ScopedPortOverride<platform::Base64Port> o(codec);
    std::string privateKey;
    std::string publicKey;
    std::u16string error;
    EXPECT_FALSE(WgGenerateKeypairBase64(privateKey, publicKey, error));
    EXPECT_EQ(error, c.error);
    // In the last two cases the private key was already encoded when the public one failed; it
    // must still not reach the caller.
    EXPECT_TRUE(privateKey.empty());
    EXPECT_TRUE(publicKey.empty());
  }
}

// Gives each test its own service root and log capture. Members are initialized in declaration
// order, so root_ must stay above the two paths that are read from it.
class WgKeyFiles : public ::testing::Test {
 protected:
  testing::TempServiceRoot root_;
  testing::LogCapture log_;
  const std::u16string privatePath_ = root_.paths().wgPrivateKeyFile;
  const std::u16string publicPath_ = root_.paths().wgPublicKeyFile;

  static fs::path P(const std::u16string& path) { return fs::path(path); }
  // For tests that put a file in place before the code under test has run. Calling it when the
  // folder exists is harmless.
  void MakeAuthDir() const { fs::create_directories(P(root_.paths().authDir)); }
};

TEST_F(WgKeyFiles, FirstRunWritesBothFilesInTheirForms) {
  std::string privateKey;
  ASSERT_TRUE(LoadOrCreateWgPrivateKey(privatePath_, privateKey));
  const std::string blob = ReadAll(P(privatePath_));
  // The stored bytes must not contain the key text anywhere, which would mean it had been written
  // unprotected.
  EXPECT_EQ(blob.find(privateKey), std::string::npos);
  EXPECT_EQ(Unprotect(blob), privateKey + "\r\n");
  // The replacement goes through a ".tmp" sibling, and a finished write must leave none behind.
  EXPECT_FALSE(fs::exists(P(privatePath_ + u".tmp")));

  std::string publicKey;
  ASSERT_TRUE(LoadOrDeriveWgPublicKey(publicPath_, privateKey, publicKey));
  EXPECT_EQ(ReadAll(P(publicPath_)), publicKey + "\r\n");
  std::string derived;
  std::u16string error;
  ASSERT_TRUE(DeriveWgPublicKeyB64FromPrivateB64(privateKey, derived, error));
  EXPECT_EQ(publicKey, derived);

  // Loaded again, the same pair comes back and the files stay as they are.
  std::string again;
  ASSERT_TRUE(LoadOrCreateWgPrivateKey(privatePath_, again));
  EXPECT_EQ(again, privateKey);
  // Equal bytes show that loading a file that is already protected does not write it again.
  EXPECT_EQ(ReadAll(P(privatePath_)), blob);
  // The same string is both the private key going in and the public key coming out, so the
  // function has to cope with its two arguments naming one object.
  ASSERT_TRUE(LoadOrDeriveWgPublicKey(publicPath_, again, again));
  EXPECT_EQ(again, publicKey);
}

// Whatever the private key file holds, the key comes back usable and the file
// ends in the protected form; only a key in the clear is kept.
TEST_F(WgKeyFiles, EveryStateOfThePrivateKeyFileEndsProtected) {
  std::string generated;
  std::string unused;
  std::u16string error;
  ASSERT_TRUE(WgGenerateKeypairBase64(generated, unused, error));
  // The same bytes, with a spare bit of the last symbol set.
  const std::string symbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string nonCanonical = generated;
  nonCanonical[42] = symbols[symbols.find(generated[42]) ^ 1U];
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    bool keeps;                          // the clear key is the one returned
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, false, {}},
      {"empty counts as missing", "", false, {}},
      {"clear form accepted and rewritten protected", generated + "\r\n", true, {}},
      {"damaged, replaced by a new key",
       "PrivateKey = x\r\nPostUp = evil\r\n",
       false,
       {"LoadOrCreateWgPrivateKey: stored private key is not a valid key; generating a new one"}},
      {"not in the canonical form, replaced by a new key",
       nonCanonical + "\r\n",
       false,
       {"LoadOrCreateWgPrivateKey: stored private key is not a valid key; generating a new one"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::LogCapture log;
    fs::remove(P(privatePath_));
    if (c.content) {
      MakeAuthDir();
      WriteAll(P(privatePath_), *c.content);
    }
    std::string privateKey;
    ASSERT_TRUE(LoadOrCreateWgPrivateKey(privatePath_, privateKey));
    EXPECT_EQ(Decode(privateKey).size(), 32U);
    EXPECT_EQ(privateKey == generated, c.keeps);
    const std::string blob = ReadAll(P(privatePath_));
    EXPECT_EQ(blob.find(privateKey), std::string::npos);
    EXPECT_EQ(Unprotect(blob), privateKey + "\r\n");
    EXPECT_FALSE(fs::exists(P(privatePath_ + u".tmp")));
    EXPECT_EQ(log.StartingWith("LoadOrCreateWgPrivateKey"), c.lines);
  }
}

// A stored public key takes precedence over derivation, even when it does not belong to the
// private key. The spaces and the line break around it are trimmed in the returned value, while
// the file keeps them.
TEST_F(WgKeyFiles, OldPublicKeyFileIsReturnedUnchangedWithANewPrivateKey) {
  MakeAuthDir();
  const std::string oldPublic = "  b2xkIHB1YmxpYyBrZXkgb2YgYW5vdGhlciBwYWlyISE=\r\n";
  WriteAll(P(publicPath_), oldPublic);

  std::string privateKey;
  ASSERT_TRUE(LoadOrCreateWgPrivateKey(privatePath_, privateKey));
  std::string publicKey;
  ASSERT_TRUE(LoadOrDeriveWgPublicKey(publicPath_, privateKey, publicKey));
  EXPECT_EQ(publicKey, "b2xkIHB1YmxpYyBrZXkgb2YgYW5vdGhlciBwYWlyISE=");
  EXPECT_EQ(ReadAll(P(publicPath_)), oldPublic);
}

TEST_F(WgKeyFiles, DerivationFailureIsLoggedAndNothingIsWritten) {
  std::string publicKey = "stale";
  // "AAAA" is valid Base64 but decodes to 3 bytes, so it passes the decoder and fails the length
  // check. The file must not be created on this path.
  EXPECT_FALSE(LoadOrDeriveWgPublicKey(publicPath_, "AAAA", publicKey));
  EXPECT_TRUE(publicKey.empty());
  EXPECT_FALSE(fs::exists(P(publicPath_)));
  EXPECT_EQ(log_.StartingWith("DeriveWgPublicKeyB64FromPrivateB64"),
            std::vector<std::string>{
                "DeriveWgPublicKeyB64FromPrivateB64 failed: Private key decoded length != 32"});
}

// Covers both routes to a protected write: storing a newly created key, and converting a clear
// one. In each, the key is withheld from the caller because it could not be stored in its
// protected form.
TEST_F(WgKeyFiles, ProtectionFailureWritesNothing) {
  testing::FakeProtection protection;
  protection.failProtect = true;
  platform::ScopedPortOverride<platform::ProtectionPort> o(protection);
  std::string privateKey = "stale";
  EXPECT_FALSE(LoadOrCreateWgPrivateKey(privatePath_, privateKey));
  EXPECT_TRUE(privateKey.empty());
  EXPECT_FALSE(fs::exists(P(privatePath_)));

  // A clear file that cannot be rewritten protected is not handed out.
  std::string generated;
  std::string unused;
  std::u16string error;
  ASSERT_TRUE(WgGenerateKeypairBase64(generated, unused, error));
  WriteAll(P(privatePath_), generated + "\r\n");
  EXPECT_FALSE(LoadOrCreateWgPrivateKey(privatePath_, privateKey));
  EXPECT_TRUE(privateKey.empty());
  // The clear file survives the failed conversion, so the key is not lost and a later load can try
  // again.
  EXPECT_EQ(ReadAll(P(privatePath_)), generated + "\r\n");
}

// A bare file name has no parent folder to create, and the loaders treat that as a failure instead
// of writing to the current directory.
TEST_F(WgKeyFiles, PathWithoutDirectoryFails) {
  std::string key = "stale";
  EXPECT_FALSE(LoadOrCreateWgPrivateKey(u"wg_client_privatekey.txt", key));
  EXPECT_TRUE(key.empty());
  EXPECT_FALSE(LoadOrDeriveWgPublicKey(u"wg_client_publickey.txt", "", key));
}

class WgRotation : public WgKeyFiles {
 protected:
  std::vector<std::string> Messages() const {
    return log_.StartingWith("RotateActiveBootstrapWgKeypair");
  }
};

// The first rotation starts with no files and the second replaces existing ones, so both
// situations are covered by one test.
TEST_F(WgRotation, ReplacesBothFiles) {
  std::string firstPrivate;
  std::string firstPublic;
  ASSERT_TRUE(RotateActiveBootstrapWgKeypair(firstPrivate, firstPublic));
  std::string privateKey;
  std::string publicKey;
  ASSERT_TRUE(RotateActiveBootstrapWgKeypair(privateKey, publicKey));
  EXPECT_NE(privateKey, firstPrivate);

  EXPECT_EQ(Unprotect(ReadAll(P(privatePath_))), privateKey + "\r\n");
  EXPECT_EQ(ReadAll(P(publicPath_)), publicKey + "\r\n");
  std::string derived;
  std::u16string error;
  ASSERT_TRUE(DeriveWgPublicKeyB64FromPrivateB64(privateKey, derived, error));
  EXPECT_EQ(derived, publicKey);

  const std::vector<std::string> once = {
      "RotateActiveBootstrapWgKeypair: begin",
      "RotateActiveBootstrapWgKeypair: keypair generated",
      "RotateActiveBootstrapWgKeypair: private key written",
      "RotateActiveBootstrapWgKeypair: public key written; success",
  };
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  // Comparing the whole list fixes the order of the steps and also fails on extra lines: two
  // rotations give exactly eight messages.
  EXPECT_EQ(Messages(), twice);

  // The loaders pick up the rotated pair as it stands.
  std::string loaded;
  ASSERT_TRUE(LoadOrCreateWgPrivateKey(privatePath_, loaded));
  EXPECT_EQ(loaded, privateKey);
  ASSERT_TRUE(LoadOrDeriveWgPublicKey(publicPath_, loaded, loaded));
  EXPECT_EQ(loaded, publicKey);
}

// Generation comes before any write, so a failure there must leave the pair from the first
// rotation byte for byte. The second case has an encoder that reports success with empty text,
// which rotation has to notice for itself.
TEST_F(WgRotation, GenerationFailuresLeaveTheFilesAlone) {
  std::string oldPrivate;
  std::string oldPublic;
  ASSERT_TRUE(RotateActiveBootstrapWgKeypair(oldPrivate, oldPublic));
  const std::string privateBlob = ReadAll(P(privatePath_));
  const std::string publicFile = ReadAll(P(publicPath_));

  struct Case {
    bool randomFails;
    bool emptyText;
    std::string logLine;
  };
  const Case cases[] = {
      {true, false,
       "RotateActiveBootstrapWgKeypair: WgGenerateKeypairBase64 failed: BCryptGenRandom "
       "failed: 0xc0000001"},
      {false, true, "RotateActiveBootstrapWgKeypair: generated empty key material"},
  };
  for (const Case& c : cases) {
    // A capture for each case keeps the messages of the first, successful rotation out of the
    // comparison.
    testing::LogCapture log;
    testing::FakeRandom random;
    random.status = c.randomFails ? 0xC0000001U : 0U;
    testing::FakeBase64 codec;
    codec.emptyText = c.emptyText;
    platform::ScopedPortOverride<platform::RandomPort> r(random);
    platform::ScopedPortOverride<platform::Base64Port> b(codec);
    std::string privateKey = "stale";
    std::string publicKey = "stale";
    EXPECT_FALSE(RotateActiveBootstrapWgKeypair(privateKey, publicKey));
    EXPECT_TRUE(privateKey.empty());
    EXPECT_TRUE(publicKey.empty());
    EXPECT_EQ(log.StartingWith("RotateActiveBootstrapWgKeypair"),
              (std::vector<std::string>{"RotateActiveBootstrapWgKeypair: begin", c.logLine}));
    EXPECT_EQ(ReadAll(P(privatePath_)), privateBlob);
    EXPECT_EQ(ReadAll(P(publicPath_)), publicFile);
  }
}

// A directory in the file's place makes the replacement fail for real.
TEST_F(WgRotation, PrivateKeyWriteFailureStopsBeforeThePublicKey) {
  MakeAuthDir();
  fs::create_directory(P(privatePath_));
  WriteAll(P(publicPath_), "old\r\n");
  std::string privateKey;
  std::string publicKey;
  EXPECT_FALSE(RotateActiveBootstrapWgKeypair(privateKey, publicKey));
  EXPECT_TRUE(privateKey.empty());
  EXPECT_EQ(Messages().back(),
            "RotateActiveBootstrapWgKeypair: failed writing wg_client_privatekey.txt");
  // The private key is written first, so its failure must leave the public key file as it was.
  EXPECT_EQ(ReadAll(P(publicPath_)), "old\r\n");
  EXPECT_FALSE(fs::exists(P(privatePath_ + u".tmp")));
}

// The private key has already been replaced when the public write fails, and it is not rolled
// back. The caller gets false and two empty strings although the file now holds a new key.
TEST_F(WgRotation, PublicKeyWriteFailureKeepsTheNewPrivateKey) {
  std::string oldPrivate;
  std::string oldPublic;
  ASSERT_TRUE(RotateActiveBootstrapWgKeypair(oldPrivate, oldPublic));
  // The file has to go first, because a directory cannot be created while a file holds that name.
  fs::remove(P(publicPath_));
  fs::create_directory(P(publicPath_));

  std::string privateKey;
  std::string publicKey;
  EXPECT_FALSE(RotateActiveBootstrapWgKeypair(privateKey, publicKey));
  EXPECT_TRUE(privateKey.empty());
  EXPECT_TRUE(publicKey.empty());
  const std::vector<std::string> messages = Messages();
  ASSERT_GE(messages.size(), 2U);
  EXPECT_EQ(messages[messages.size() - 2], "RotateActiveBootstrapWgKeypair: private key written");
  EXPECT_EQ(messages.back(),
            "RotateActiveBootstrapWgKeypair: failed writing wg_client_publickey.txt");
  const std::string newPrivate = Unprotect(ReadAll(P(privatePath_)));
  EXPECT_NE(newPrivate, oldPrivate + "\r\n");
  EXPECT_FALSE(fs::exists(P(publicPath_ + u".tmp")));
}

// The worker's load and the login's rotation may run at once on a fresh machine;
// whatever the interleaving, the two files must end up as one pair.
TEST_F(WgRotation, ConcurrentLoadAndRotationLeaveOnePair) {
  constexpr int kRounds = 150;
  int mismatched = 0;
  int failed = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::error_code ec;
    // The first round has nothing to delete, and the error_code form keeps a failed removal from
    // throwing. Starting without files makes the worker create a key while the login rotates one.
    fs::remove(P(privatePath_), ec);
    fs::remove(P(publicPath_), ec);
    std::atomic<int> ready{0};
    // A small barrier: each thread reports in and then spins until both have, so thread start-up
    // time does not put them one after the other.
    const auto startTogether = [&ready] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
        std::this_thread::yield();
      }
    };
    std::atomic<bool> ok{true};
    std::thread worker([&] {
      startTogether();
      std::string privateKey;
      std::string publicKey;
      if (!LoadOrCreateWgPrivateKey(privatePath_, privateKey) ||
          !LoadOrDeriveWgPublicKey(publicPath_, privateKey, publicKey)) {
        // The threads just record a failure in the atomic flag, and the main thread does the
        // counting after both joins.
        ok = false;
      }
    });
    std::thread login([&] {
      startTogether();
      std::string privateKey;
      std::string publicKey;
      if (!RotateActiveBootstrapWgKeypair(privateKey, publicKey)) {
        ok = false;
      }
    });
    worker.join();
    login.join();
    failed += ok ? 0 : 1;
    std::string derived;
    std::u16string error;
    const std::string privateText = Unprotect(ReadAll(P(privatePath_)));
    // Cuts the stored text at the carriage return, so that the bare Base64 key goes into the
    // derivation.
    ASSERT_TRUE(DeriveWgPublicKeyB64FromPrivateB64(privateText.substr(0, privateText.find('\r')),
                                                   derived, error));
    // Mismatches are counted instead of ending the test, so the result shows how many of the 150
    // rounds left files from two different keys.
    mismatched += ReadAll(P(publicPath_)) == derived + "\r\n" ? 0 : 1;
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(mismatched, 0);
}

// Both parent folders are dealt with before the first write: even when just the public path is
// bad, no private key file may appear.
TEST_F(WgRotation, MissingParentDirectoryIsReported) {
  struct Case {
    bool privateWithoutDir;
    std::string logLine;
  };
  const Case cases[] = {
      {true, "RotateActiveBootstrapWgKeypair: failed creating parent dir for private key path"},
      {false, "RotateActiveBootstrapWgKeypair: failed creating parent dir for public key path"},
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    config::Paths paths = root_.paths();
    (c.privateWithoutDir ? paths.wgPrivateKeyFile : paths.wgPublicKeyFile) = u"no-directory.txt";
    // Rotation takes no path arguments and reads the active paths, so the altered set has to be in
    // force during the call.
    config::ScopedPathsForTesting scope(paths);
    std::string privateKey;
    std::string publicKey;
    EXPECT_FALSE(RotateActiveBootstrapWgKeypair(privateKey, publicKey));
    EXPECT_EQ(log.StartingWith("RotateActiveBootstrapWgKeypair").back(), c.logLine);
    EXPECT_FALSE(fs::exists(P(privatePath_)));
  }
}

}  // namespace
}  // namespace veltvpn
