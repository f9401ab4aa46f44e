#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "base/tunnel_state.h"

namespace veltvpn {
namespace {

// Every value the service can set reads in words; text that is no value does not.
TEST(LastError, EveryValueHasWordsAndOnlyValuesDo) {
  const char16_t* const values[] = {
      kLastErrorHandshakeTimeout, kLastErrorAuthRequired,     kLastErrorSessionExpired,
      kLastErrorCpUnreachable,    kLastErrorProfileFailed,    kLastErrorDiskFull,
      kLastErrorStorageFailed,    kLastErrorTunnelToolFailed, kLastErrorFilterFailed,
      kLastErrorHandshakeStale,
  };
  for (const char16_t* value : values) {
    const std::string text = WideToUtf8(value);
    EXPECT_STRNE(LastErrorDescription(text), "") << text;
  }
  EXPECT_STREQ(LastErrorDescription("HANDSHAKE_STALE"),
               "the WireGuard server stopped answering; reconnecting");
  EXPECT_STREQ(LastErrorDescription(""), "");
  EXPECT_STREQ(LastErrorDescription("no session: /var/lib/veltvpn/auth/session.dat"), "");
  EXPECT_STREQ(LastErrorDescription("handshake_stale"), "");
}

TEST(LastError, ClearLastErrorOfClearsOnlyTheNamedValues) {
  SetLastError(kLastErrorAuthRequired);
  ClearLastErrorOf({kLastErrorCpUnreachable, kLastErrorDiskFull});
  {
    const std::lock_guard<std::mutex> lock(gTunnelStateMutex);
    EXPECT_EQ(gLastError, kLastErrorAuthRequired);
  }
  ClearLastErrorOf({kLastErrorCpUnreachable, kLastErrorAuthRequired});
  const std::lock_guard<std::mutex> lock(gTunnelStateMutex);
  EXPECT_TRUE(gLastError.empty());
}

}  // namespace
}  // namespace veltvpn
