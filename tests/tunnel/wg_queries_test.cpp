/*
 * Checks how handshake, traffic and peer data are read, either from the output of the wg tool or
 * from the interface itself, with clock, process runner and device all simulated. Tests that set
 * no device status go through the tool; the others show when the interface's answer replaces a
 * run, shortens a pause or is left aside. The handshake tests rely on run counts and recorded
 * sleeps, since both the number of attempts and the time between them are part of the behavior.
 * One further test parses raw device replies, and the last compares the interface's peer with a
 * configuration file.
 */
#include "tunnel/wg_queries.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/port.h"
#include "sim/sim_clock.h"
#include "sim/sim_process.h"
#include "sim/sim_wg_device.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tunnel/wg_tools.h"

namespace veltvpn::testing {
namespace {

// Built by appending: GCC 12 at -O3 warns falsely on prepending to a u16string.
std::u16string QuotedCommand(const std::u16string& program, const std::u16string& rest) {
  // Only the opening quote is added; the commands built in this file each pass a rest that starts
  // with the closing quote.
  std::u16string line = u"\"";
  line += program;
  line += rest;
  return line;
}

using sim::SimProgramResult;

// Leaving out peerHex describes an interface without a peer, and the mark keeps its default unless
// Marked sets it.
platform::WgDeviceStatus Status(std::uint64_t rx, std::uint64_t tx, std::uint64_t handshake,
                                std::string peerHex = {}) {
  platform::WgDeviceStatus status;
  status.rxBytes = rx;
  status.txBytes = tx;
  status.firstPeerHandshakeSec = handshake;
  status.firstPeerPublicKeyHex = std::move(peerHex);
  return status;
}

// Takes the status by value and returns it, so a table row can wrap a Status call directly.
platform::WgDeviceStatus Marked(platform::WgDeviceStatus status, std::uint32_t fwmark) {
  status.fwmark = fwmark;
  return status;
}

class WgQueriesTest : public ::testing::Test {
 protected:
  std::u16string HandshakeCommand() const {
    return QuotedCommand(WgExePath(), u"\" show \"veltvpn\" latest-handshakes");
  }
  // The interface name is quoted in the handshake command but not in this one. The simulated
  // process is keyed by the whole command text, so such details must match what the code under
  // test builds.
  std::u16string TransferCommand() const {
    return QuotedCommand(WgExePath(), u"\" show veltvpn transfer");
  }

  LogCapture log_;
  sim::SimClock clock_;
  sim::SimProcess process_;
  sim::SimWgDevice device_;
  // Declared after the simulated objects so that the overrides are destroyed before the objects
  // they refer to.
  platform::ScopedPortOverride<platform::ClockPort> clockOverride_{clock_};
  platform::ScopedPortOverride<platform::ProcessPort> processOverride_{process_};
  platform::ScopedPortOverride<platform::WgDevicePort> deviceOverride_{device_};
};

TEST_F(WgQueriesTest, HandshakeZeroOnEveryAttemptWaitsFifteenSecondsAndLogsThreeTimes) {
  process_.SetProgram(HandshakeCommand(), SimProgramResult{true, 0, "PEERKEY=\t0", ""});
  EXPECT_FALSE(WgHandshakeSeen(u"veltvpn"));
  EXPECT_EQ(process_.RunCount(HandshakeCommand()), 15u);
  // 15 runs one second apart, the seconds slept in quarters so a stop is seen.
  EXPECT_EQ(clock_.Sleeps(), std::vector<std::uint32_t>(60, 250));
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>(3, "WgHandshakeSeen: waiting... head=PEERKEY=\t0"));
}

TEST_F(WgQueriesTest, HandshakeTimeIsReadFromTheFirstTabOnly) {
  struct Case {
    const char* name;
    std::string out;
    bool seen;
    std::string okLine;
  };
  // The number is read after the first tab, past leading blanks and up to the first character that
  // is not a digit, so 77junk counts as 77. In the row with two peers that number is the 0 of the
  // first, and the later handshake of the second changes nothing.
  const std::vector<Case> cases = {
      {"crlf after digits", "KEY\t42\r\n", true, "WgHandshakeSeen: OK ts=42 iface=\"veltvpn\""},
      {"leading blanks", "KEY\t  77junk\n", true, "WgHandshakeSeen: OK ts=77 iface=\"veltvpn\""},
      {"second peer does not count", "A\t0\nB\t1700000000\n", false, ""},
      {"no tab", "KEY 42\n", false, ""},
      {"no digits", "KEY\tnever\n", false, ""},
      {"empty output", "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // A process for each row starts its run count at zero, which the exact counts below depend on.
    sim::SimProcess process;
    platform::ScopedPortOverride<platform::ProcessPort> over(process);
    process.SetProgram(HandshakeCommand(), SimProgramResult{true, 0, c.out, ""});
    EXPECT_EQ(WgHandshakeSeen(u"veltvpn"), c.seen);
    if (c.seen) {
      EXPECT_EQ(process.RunCount(HandshakeCommand()), 1u);
      EXPECT_EQ(log.Lines(), std::vector<std::string>{c.okLine});
    } else {
      // Output that cannot be read as a time is treated like a time of zero: the wait goes on
      // through all its attempts.
      EXPECT_EQ(process.RunCount(HandshakeCommand()), 15u);
    }
  }
}

TEST_F(WgQueriesTest, HandshakeSeenOnALaterAttemptStopsThere) {
  // Runs are numbered from 0, so runs 0 to 5 report no handshake and run 6 does. That makes seven
  // runs with six pauses of one second between them.
  process_.SetProgram(HandshakeCommand(), [](std::size_t run) {
    return SimProgramResult{true, 0, run < 6 ? "K\t0" : "K\t99\n", ""};
  });
  EXPECT_TRUE(WgHandshakeSeen(u"veltvpn"));
  EXPECT_EQ(process_.RunCount(HandshakeCommand()), 7u);
  EXPECT_EQ(clock_.TotalSleptMs(), 6000u);
  // Six unsuccessful attempts leave two waiting lines and fifteen leave three, which fits one line
  // at the start of every five attempts.
  EXPECT_EQ(log_.Lines(),
            (std::vector<std::string>{"WgHandshakeSeen: waiting... head=K\t0",
                                      "WgHandshakeSeen: waiting... head=K\t0",
                                      "WgHandshakeSeen: OK ts=99 iface=\"veltvpn\""}));
}

TEST_F(WgQueriesTest, HandshakeWaitingHeadIsCutAt140Characters) {
  // The text is 304 characters long; its first 140 are the four before the filler and 136 of the
  // x.
  const std::string out = "K\t0 " + std::string(300, 'x');
  process_.SetProgram(HandshakeCommand(), SimProgramResult{true, 0, out, ""});
  EXPECT_FALSE(WgHandshakeSeen(u"veltvpn"));
  ASSERT_EQ(log_.Lines().size(), 3u);
  EXPECT_EQ(log_.Lines()[0], "WgHandshakeSeen: waiting... head=" + out.substr(0, 140));
}

TEST_F(WgQueriesTest, HandshakeFailingToolLogsItsOutputAndKeepsTrying) {
  process_.SetProgram(HandshakeCommand(),
                      SimProgramResult{true, 1, "", "Unable to access interface"});
  EXPECT_FALSE(WgHandshakeSeen(u"veltvpn"));
  EXPECT_EQ(process_.RunCount(HandshakeCommand()), 15u);
  // Unlike the waiting lines, the lines about a failing tool are written on every attempt. The
  // empty stdout gets no line of its own.
  EXPECT_EQ(
      log_.CountStartingWith("WgHandshakeSeen: wg latest-handshakes exitCode=1 iface=\"veltvpn\""),
      15u);
  EXPECT_EQ(log_.CountStartingWith("WgHandshakeSeen stderr: Unable to access interface"), 15u);
  EXPECT_EQ(log_.CountStartingWith("WgHandshakeSeen stdout: "), 0u);
}

TEST_F(WgQueriesTest, HandshakeToolThatCannotStartEndsAtOnce) {
  // No program is registered for the command, so the launch itself fails. That ends the wait after
  // one run, whereas a tool that runs and exits non-zero is tried again.
  EXPECT_FALSE(WgHandshakeSeen(u"veltvpn"));
  EXPECT_EQ(process_.RunCount(HandshakeCommand()), 1u);
  EXPECT_EQ(clock_.TotalSleptMs(), 0u);
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>{
                "WgHandshakeSeen: failed to run wg.exe latest-handshakes. iface=\"veltvpn\""});
}

TEST_F(WgQueriesTest, TransferSumsEveryPeerLine) {
  struct Case {
    const char* name;
    std::string out;
    std::uint64_t rx;
    std::uint64_t tx;
  };
  // The fields are peer, received and sent, divided by tabs or blanks, and the lines are added up:
  // 10 + 5 and 20 + 7 give 15 and 27. An unreadable received count drops the whole line, while an
  // unreadable sent count drops only itself. 18446744073709551616 is one more than 64 bits can
  // hold, so the 1 beside it is not counted either.
  const std::vector<Case> cases = {
      {"two peers", "A\t10\t20\nB\t5\t7\n", 15, 27},
      {"crlf, blanks and empty lines", "  A\t10\t20 \r\n\r\n\tB 5  7\t\r\n", 15, 27},
      {"two fields add nothing", "A\t10\nB\t5\t7\n", 5, 7},
      {"letters in the sent field keep the received count", "A\t10\tlots\nB\t5\t7\n", 15, 7},
      {"letters in the received field skip the line", "A\tx\t20\nB\t5\t7\n", 5, 7},
      {"digits then letters count the digits", "A\t10k\t20k\n", 10, 20},
      {"beyond 64 bits is skipped", "A\t18446744073709551616\t1\nB\t5\t7\n", 5, 7},
      {"largest 64-bit value", "A\t18446744073709551615\t0\n", UINT64_MAX, 0},
      {"empty output", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    process_.SetProgram(TransferCommand(), SimProgramResult{true, 0, c.out, ""});
    // Starting from 1 catches a function that leaves the counters untouched where 0 is expected.
    std::uint64_t rx = 1;
    std::uint64_t tx = 1;
    EXPECT_TRUE(WgGetRxTxBytes(u"veltvpn", rx, tx));
    EXPECT_EQ(rx, c.rx);
    EXPECT_EQ(tx, c.tx);
  }
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(WgQueriesTest, TransferFailuresClearTheCountersAndLogNoStdout) {
  std::uint64_t rx = 1;
  std::uint64_t tx = 1;
  // This first call has no program registered and fails at launch; the second one below runs and
  // exits with 3.
  EXPECT_FALSE(WgGetRxTxBytes(u"veltvpn", rx, tx));
  EXPECT_EQ(rx, 0u);
  EXPECT_EQ(tx, 0u);
  // The output is deliberately readable as a transfer line: after a non-zero exit it must neither
  // be counted nor appear in the log.
  process_.SetProgram(TransferCommand(),
                      SimProgramResult{true, 3, "PRIVATE-LOOKING\t1\t2\n", "no such device"});
  rx = tx = 1;
  EXPECT_FALSE(WgGetRxTxBytes(u"veltvpn", rx, tx));
  EXPECT_EQ(rx, 0u);
  EXPECT_EQ(tx, 0u);
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"WgGetRxTxBytes: failed to run wg.exe",
                                                    "WgGetRxTxBytes: wg.exe exitCode=3",
                                                    "WgGetRxTxBytes stderr: no such device"}));
}

// A caller that gives up (a Disconnect) ends the wait within a quarter second.
TEST_F(WgQueriesTest, HandshakeWaitEndsWhenTheCallerGivesUp) {
  process_.SetProgram(HandshakeCommand(), SimProgramResult{true, 0, "K\t0", ""});
  const std::uint64_t start = clock_.TickCountMs();
  // The limit lies at 2250 ms, nine quarter-second sleeps in. Runs happen at 0, 1000 and 2000 ms,
  // and the wait ends one quarter into the third pause; checked only between runs, it would have
  // slept 3000 ms.
  const auto abandoned = [this, start] { return clock_.TickCountMs() - start >= 2250; };
  EXPECT_FALSE(WgHandshakeSeen(u"veltvpn", abandoned));
  EXPECT_EQ(process_.RunCount(HandshakeCommand()), 3u);
  EXPECT_EQ(clock_.TotalSleptMs(), 2250u);
}

TEST_F(WgQueriesTest, PeerStatsFromTheDump) {
  const std::u16string dump = QuotedCommand(WgExePath(), u"\" show \"veltvpn\" dump");
  struct Case {
    const char* name;
    std::string out;
    WgPeerStats stats;
  };
  // The first line describes the interface and is skipped. In a peer line the fifth to seventh
  // fields are handshake, received and sent; the latest handshake wins and the counters are
  // summed, so two peers with 5, 1, 2 and 9, 10, 20 give 9, 11, 22. A handshake that is not a
  // number makes the whole line count nothing.
  const std::vector<Case> cases = {
      {"one peer",
       "PRIV\tPUB\t51820\toff\nPEER\t(none)\t192.0.2.1:51820\t0.0.0.0/0\t1700000000\t92\t"
       "14800\t25\n",
       {1700000000, 92, 14800}},
      {"two peers, crlf, the later handshake",
       "PRIV\tPUB\t0\toff\r\nA\t(none)\t(none)\t10.0.0.0/8\t5\t1\t2\toff\r\n"
       "B\t(none)\t(none)\t(none)\t9\t10\t20\toff\r\n",
       {9, 11, 22}},
      {"never a handshake",
       "P\tP\t0\toff\nA\t(none)\t(none)\t(none)\t0\t0\t148\toff\n",
       {0, 0, 148}},
      {"short or garbled peer lines count nothing",
       "P\tP\t0\toff\nA\tB\t1\nC\t-\t-\t-\tx\t1\t2\n",
       {0, 0, 0}},
      {"interface line only", "PRIV\tPUB\t51820\toff\n", {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    process_.SetProgram(dump, SimProgramResult{true, 0, c.out, ""});
    // Non-zero values show that the totals are set afresh and not added to what the caller passed
    // in.
    WgPeerStats stats{1, 1, 1};
    ASSERT_TRUE(WgGetPeerStats(u"veltvpn", stats));
    EXPECT_EQ(stats.latestHandshake, c.stats.latestHandshake);
    EXPECT_EQ(stats.rxBytes, c.stats.rxBytes);
    EXPECT_EQ(stats.txBytes, c.stats.txBytes);
  }
  process_.SetProgram(dump, SimProgramResult{true, 1, "", "Unable to access interface"});
  WgPeerStats stats{1, 1, 1};
  EXPECT_FALSE(WgGetPeerStats(u"veltvpn", stats));
  EXPECT_EQ(stats.rxBytes, 0u);
}

TEST_F(WgQueriesTest, TransferComesFromTheInterfaceWithoutARunWhereItAnswers) {
  // The tool would answer 1 and 2 and the interface 15 and 27, so the values alone tell which
  // source was used.
  process_.SetProgram(TransferCommand(), SimProgramResult{true, 0, "P\t1\t2\n", ""});
  device_.SetStatus(Status(15, 27, 0));
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
  ASSERT_TRUE(WgGetRxTxBytes(u"veltvpn", rx, tx));
  EXPECT_EQ(rx, 15u);
  EXPECT_EQ(tx, 27u);
  EXPECT_EQ(process_.RunCount(TransferCommand()), 0u);

  // Within 100 ms the same answer serves again; later the interface is asked anew.
  device_.SetStatus(Status(16, 28, 0));
  ASSERT_TRUE(WgGetRxTxBytes(u"veltvpn", rx, tx));
  EXPECT_EQ(rx, 15u);
  // An answer exactly 100 ms old is already too old to serve again. The query count of 2 below is
  // made up of the first call and the one after this step.
  clock_.AdvanceMs(100);
  ASSERT_TRUE(WgGetRxTxBytes(u"veltvpn", rx, tx));
  EXPECT_EQ(rx, 16u);
  EXPECT_EQ(device_.QueryCount(), 2);

  // Without this step the kept answer of 16 would be served, and the silent interface would not be
  // noticed.
  clock_.AdvanceMs(100);
  device_.SetStatus(std::nullopt);
  ASSERT_TRUE(WgGetRxTxBytes(u"veltvpn", rx, tx));
  EXPECT_EQ(rx, 1u) << "an interface that does not answer is left to the tool";
  EXPECT_EQ(process_.RunCount(TransferCommand()), 1u);
}

// The interface's report ends one pause early; the tool still decides, and the
// wait keeps its bound of fifteen runs when the two disagree.
TEST_F(WgQueriesTest, HandshakeReportedByTheInterfaceEndsOnePauseEarly) {
  // The interface reports a handshake while the first run of the tool still shows none. The pause
  // after that run is skipped, so the second run follows at once and nothing is slept.
  device_.SetStatus(Status(0, 0, 1700000000));
  process_.SetProgram(HandshakeCommand(), [](std::size_t run) {
    return SimProgramResult{true, 0, run == 0 ? "K\t0" : "K\t99\n", ""};
  });
  EXPECT_TRUE(WgHandshakeSeen(u"veltvpn"));
  EXPECT_EQ(process_.RunCount(HandshakeCommand()), 2u);
  EXPECT_EQ(clock_.TotalSleptMs(), 0u);

  // A new process gives a run count from zero; it answers no handshake for good while the
  // interface keeps claiming one.
  sim::SimProcess disagreeing;
  platform::ScopedPortOverride<platform::ProcessPort> over(disagreeing);
  disagreeing.SetProgram(HandshakeCommand(), SimProgramResult{true, 0, "K\t0", ""});
  clock_.ClearSleeps();
  EXPECT_FALSE(WgHandshakeSeen(u"veltvpn"));
  EXPECT_EQ(disagreeing.RunCount(HandshakeCommand()), 15u);
  // Fifteen runs would normally bring fifteen pauses. One is cut short by the interface's report,
  // leaving 14 pauses of four sleeps each, 14000 ms in all.
  EXPECT_EQ(clock_.Sleeps(), std::vector<std::uint32_t>(14 * 4, 250))
      << "fourteen whole pauses, each watched for a Disconnect every 250 ms";
}

TEST_F(WgQueriesTest, InterfaceWithoutAHandshakeKeepsTheWholeWait) {
  // An interface that answers with a handshake time of zero gives no reason to skip a pause, so
  // all fifteen are slept in full.
  device_.SetStatus(Status(0, 0, 0));
  process_.SetProgram(HandshakeCommand(), SimProgramResult{true, 0, "K\t0", ""});
  EXPECT_FALSE(WgHandshakeSeen(u"veltvpn"));
  EXPECT_EQ(process_.RunCount(HandshakeCommand()), 15u);
  EXPECT_EQ(clock_.TotalSleptMs(), 15000u);
}

TEST(WgDeviceReply, CountersAndFirstHandshake) {
  struct Case {
    const char* name;
    std::string reply;
    bool ok;
    platform::WgDeviceStatus status;
  };
  const std::string device = "private_key=0011\nlisten_port=51820\n";
  // Each public_key line opens a new peer. Counters are summed over the peers, but handshake and
  // key come from the first, so the first row reports handshake 0 although the second peer has 5.
  // A reply counts only with errno=0 and its closing blank line. Numbers must fit their type:
  // 4294967296 is one too many for the 32-bit mark, and adding 1 to 18446744073709551615 is
  // refused instead of wrapping to 0.
  const std::vector<Case> cases = {
      {"two peers summed, first handshake",
       device + "public_key=aa\nlast_handshake_time_sec=0\nrx_bytes=10\ntx_bytes=20\n"
                "public_key=bb\nlast_handshake_time_sec=5\nrx_bytes=5\ntx_bytes=7\nerrno=0\n\n",
       true, Status(15, 27, 0, "aa")},
      {"no peers", device + "errno=0\n\n", true, Status(0, 0, 0)},
      {"handshake of the first peer",
       device + "public_key=aa\nlast_handshake_time_sec=1700000000\nerrno=0\n\n", true,
       Status(0, 0, 1700000000, "aa")},
      {"mark of the interface",
       "private_key=0011\nlisten_port=51820\nfwmark=51820\npublic_key=aa\nerrno=0\n\n", true,
       Marked(Status(0, 0, 0, "aa"), 51820)},
      {"mark not a number", "private_key=0011\nfwmark=0xca6c\nerrno=0\n\n", false, Status(0, 0, 0)},
      {"mark beyond 32 bits", "private_key=0011\nfwmark=4294967296\nerrno=0\n\n", false,
       Status(0, 0, 0)},
      {"error reply", "errno=19\n\n", false, Status(0, 0, 0)},
      {"cut short", device + "public_key=aa\nrx_bytes=10\n", false, Status(0, 0, 0)},
      {"no errno", device + "public_key=aa\nrx_bytes=10\n\n", false, Status(0, 0, 0)},
      {"counter not a number", device + "public_key=aa\nrx_bytes=1x\nerrno=0\n\n", false,
       Status(0, 0, 0)},
      {"counter beyond 64 bits",
       device + "public_key=aa\nrx_bytes=18446744073709551616\nerrno=0\n\n",
       false,
       {}},
      {"sum beyond 64 bits",
       device + "public_key=aa\nrx_bytes=18446744073709551615\npublic_key=bb\nrx_bytes=1\n"
                "errno=0\n\n",
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old values must be gone after a failure too. In the row that is cut short rx_bytes=10
    // has been read before the end is missed, yet the status has to come back as zeros.
    platform::WgDeviceStatus status = Marked(Status(1, 1, 1, "stale"), 7);
    EXPECT_EQ(platform::ParseWgDeviceReply(c.reply, status), c.ok);
    EXPECT_EQ(status.rxBytes, c.status.rxBytes);
    EXPECT_EQ(status.txBytes, c.status.txBytes);
    EXPECT_EQ(status.firstPeerHandshakeSec, c.status.firstPeerHandshakeSec);
    EXPECT_EQ(status.firstPeerPublicKeyHex, c.status.firstPeerPublicKeyHex);
    EXPECT_EQ(status.fwmark, c.status.fwmark);
  }
}

// Only a tunnel that answers with the configuration's peer counts as running it.
TEST_F(WgQueriesTest, RunsConfigurationComparesThePeerKeyOfTheFile) {
  TempDir dir;
  const std::filesystem::path conf = dir.path() / "veltvpn.conf";
  // 32 bytes 0x01..0x20 in Base64, and the same in the protocol's hex.
  const std::string peer = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
  const std::string hex = "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is read. The blanks around the key and the CRLF endings are part of the test, as the
  // key has to be found without them.
  std::ofstream(conf) << "[Interface]\r\nPrivateKey = " << peer
                      << "\r\n\r\n[Peer]\r\n  PublicKey =  " << peer << " \r\nEndpoint = x\r\n";
  struct Case {
    const char* name;
    std::optional<platform::WgDeviceStatus> device;
    std::u16string path;
    bool runs;
  };
  // The file holds the key in Base64 and the device reports hex, so only decoded bytes can match.
  // The last row has the right key on the device and fails just because the file is missing.
  const std::vector<Case> cases = {
      {"same peer", Status(0, 0, 0, hex), conf.u16string(), true},
      {"other peer", Status(0, 0, 0, std::string(64, 'f')), conf.u16string(), false},
      {"no peer yet", Status(0, 0, 0), conf.u16string(), false},
      {"no answer", std::nullopt, conf.u16string(), false},
      {"no file", Status(0, 0, 0, hex), (dir.path() / "missing.conf").u16string(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No row advances the clock, so the answer has to be fetched anew for each one. Reused for 100
    // ms as in the transfer test, the first row's key would make the second row match.
    device_.SetStatus(c.device);
    EXPECT_EQ(WgRunsConfiguration(u"veltvpn", c.path), c.runs);
  }
}

}  // namespace
}  // namespace veltvpn::testing
