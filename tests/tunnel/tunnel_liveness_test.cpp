/*
 * Plays timed samples of handshake and byte counters into TunnelLiveness and checks the verdict on
 * the last one. A helper starts the object from a fixed reading and adds the samples in order,
 * because the verdict depends on what earlier samples showed.
 */
#include "tunnel/tunnel_liveness.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace veltvpn {
namespace {

using Verdict = TunnelLiveness::Verdict;

// The byte counts are running totals, not increases, so a sample that repeats rx 92 says nothing
// has arrived since the start.
struct Sample {
  std::uint64_t atSeconds;     // since the start
  std::uint64_t handshakeAgo;  // seconds before the sample; 0: none ever
  std::uint64_t rx;
  std::uint64_t tx;
};

// Samples after the start (t = 0, rx 92, tx 148, handshake at t = 0); the verdict
// of the last one. The quiet limit is 180 s as in the shipped build.
Verdict VerdictAfter(const std::vector<Sample>& samples) {
  constexpr std::int64_t kEpochAtStart = 1'700'000'000;
  TunnelLiveness liveness(180000);
  liveness.Start(0, WgPeerStats{kEpochAtStart, 92, 148});
  Verdict verdict = Verdict::kAlive;
  for (const Sample& s : samples) {
    const std::int64_t now = kEpochAtStart + static_cast<std::int64_t>(s.atSeconds);
    // Zero has to stay zero, or a peer without a handshake would look as if it had one right now.
    // For a sample at 50 s with 181 here, the handshake becomes 1700000050 - 181 = 1699999869.
    const std::uint64_t handshake =
        s.handshakeAgo == 0 ? 0 : static_cast<std::uint64_t>(now) - s.handshakeAgo;
    verdict = liveness.Add(s.atSeconds * 1000, now, WgPeerStats{handshake, s.rx, s.tx});
  }
  return verdict;
}

TEST(TunnelLiveness, TellsADeadServerFromAQuietOne) {
  struct Case {
    const char* name;
    std::vector<Sample> samples;
    Verdict verdict;
  };
  // The limit itself still passes: 180 s without a byte is alive, 181 s is not. In the row with
  // the long-ago answer rx last rose at 10 s, so 190 s have gone by at 200 s. When rx falls from
  // 92 to 10 the old reading no longer counts, and the verdict stays alive even at 200 s.
  const Case cases[] = {
      {"sending, nothing back for 180 s: not yet",
       {{100, 100, 92, 300}, {180, 170, 92, 400}},
       Verdict::kAlive},
      {"sending, nothing back for 181 s",
       {{100, 100, 92, 300}, {181, 170, 92, 400}},
       Verdict::kNothingReceived},
      {"quiet both ways for an hour", {{3600, 170, 92, 148}}, Verdict::kAlive},
      {"answers keep coming",
       {{100, 100, 200, 300}, {200, 20, 300, 400}, {390, 10, 400, 500}},
       Verdict::kAlive},
      {"the last answer was long ago",
       {{10, 10, 200, 160}, {200, 10, 200, 400}},
       Verdict::kNothingReceived},
      {"handshake older than 180 s while sending",
       {{50, 181, 300, 400}},
       Verdict::kHandshakeTooOld},
      {"old handshake but nothing sent", {{50, 181, 300, 148}}, Verdict::kAlive},
      {"no handshake at all, answers flowing", {{50, 0, 300, 400}}, Verdict::kAlive},
      {"counters went back: a new interface",
       {{170, 100, 92, 300}, {200, 10, 10, 20}},
       Verdict::kAlive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VerdictAfter(c.samples), c.verdict);
  }
}

}  // namespace
}  // namespace veltvpn
