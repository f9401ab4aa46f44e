#include "tunnel/worker_loop.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "base/breadcrumbs.h"
#include "base/cp_base_url_text.h"
#include "base/log.h"
#include "base/stop_event.h"
#include "base/text.h"
#include "base/tunnel_state.h"
#include "config/build_constants.h"
#include "config/build_id.h"
#include "config/limits.h"
#include "config/paths.h"
#include "controlplane/cp_base_url.h"
#include "controlplane/https_base_url.h"
#include "controlplane/server_catalog.h"
#include "netenforce/control_plane_ip.h"
#include "netenforce/kill_switch.h"
#include "netenforce/split_tunnel_list.h"
#include "netenforce/split_tunnel_routes.h"
#include "netenforce/split_tunnel_state.h"
#include "netenforce/wfp_split_allowlist.h"
#include "platform/clock.h"
#include "platform/service_host.h"
#include "platform/storage.h"
#include "tunnel/bootstrap.h"
#include "tunnel/connect_block.h"
#include "tunnel/process_runner.h"
#include "tunnel/tunnel_liveness.h"
#include "tunnel/tunnel_service.h"
#include "tunnel/wg_queries.h"
#include "tunnel/wg_tools.h"

namespace veltvpn {

bool gSplitRoutesInstalled = false;
std::uint64_t gLastSplitRefreshTick = 0;
std::uint32_t gSplitRefreshIteration = 0;

namespace {

constexpr std::uint32_t kHandshakeAttemptsBeforeError = 3;
const std::u16string kHandshakeTimeout = kLastErrorHandshakeTimeout;
// How often a connected tunnel's counters are sampled for signs of a dead server.
constexpr std::uint64_t kLivenessCheckMs = 5000;

std::u16string Decimal(std::uint64_t value) {
  return DecimalText(static_cast<std::int64_t>(value));
}

// What one run of the loop carries from pass to pass.
struct WorkerRun {
  std::u16string tunnelName;
  std::u16string configPath;
  std::uint32_t retryBackoffMs = config::kRetryBackoffStartMs;
  std::uint32_t handshakeAttempts = 0;
  bool blockHeld = false;  // our block is in place for the wanted connection
  // The epoch of the wish the attempts and the back-off count for, and of this pass.
  bool attemptStarted = false;
  std::uint64_t attemptEpoch = 0;
  std::uint64_t passEpoch = 0;
};

bool ConnectionWanted() { return gTunnelDesired.load() == TunnelDesired::Connected; }

// The pass belongs to an earlier wish once the epoch moved: it stops where it is
// and the loop starts over with the current wish.
bool PassAbandoned(std::uint64_t startEpoch) { return gConnectionEpoch.load() != startEpoch; }

// The filters name the WireGuard program; without it they cannot be made, and the
// missing tool is the cause worth naming.
std::u16string FilterFailureCause() {
  return WireguardExeExists() ? kLastErrorFilterFailed : kLastErrorTunnelToolFailed;
}

// The block and what a crash does with it move together (tunnel/connect_block.h).
void ReleaseBlock(WorkerRun& run) {
  if (gStopEvent.IsSet()) {
    ReleaseBlockForStop();
  } else {
    ReleaseBlockUnlessWanted();
  }
  run.blockHeld = false;
}

// Puts the block in place (left as it is when the request already did), or
// renews it with what is known now (the endpoint and DNS of the configuration
// just written). One transaction: never a gap.
bool HoldBlock(WorkerRun& run, bool renew) {
  if (!(renew ? RenewBlockForWantedConnection() : HoldBlockForWantedConnection())) {
    // Refused also once the wish is gone; only a wanted block that failed is named.
    if (ConnectionWanted()) {
      SetLastError(FilterFailureCause());
    }
    return false;
  }
  ClearLastErrorOf({kLastErrorFilterFailed});
  run.blockHeld = true;
  return true;
}

void StartSocketsLibrary() {
  const std::uint32_t rc = platform::ServiceHost().StartSockets();
  if (rc != 0) {
    Log(u"WSAStartup failed rc=" + Decimal(rc) +
        u"; continuing without Winsock DNS bootstrap support");
  }
}

void LoadAndResolveSplitList() {
  SplitTunnelRuntimeConfig config;
  std::u16string source;
  LoadSplitTunnelRuntimeConfig(config, source);
  Log(u"SplitTunnelV1: runtime source=" + source);
  Log(u"  domains count=" + Decimal(config.domains.size()));
  for (const std::u16string& domain : config.domains) {
    Log(u"    domain: " + domain);
  }
  Log(u"  ips count=" + Decimal(config.ips.size()));
  for (const std::u16string& ip : config.ips) {
    Log(u"    ip: " + ip);
  }
  std::vector<std::u16string> effective =
      BuildEffectiveBypassList(config, [](const std::u16string& domain, std::size_t count) {
        Log(u"SplitTunnelV1: resolve " + domain + u" -> " + Decimal(count) + u" IPs");
      });
  Log(u"SplitTunnelV1: effective bypass IPv4 count=" + Decimal(effective.size()));
  for (const std::u16string& ip : effective) {
    Log(u"  bypass4: " + ip);
  }
  // The list is built and logged as a local first, so the mutex is held only for the move.
  const std::lock_guard<std::mutex> lock(gSplitTunnelMutex);
  gSplitBypassEffective = std::move(effective);
}

// Restarts the refresh schedule: the next refresh is timed from now, and the count returns to the
// short-delay phase that RefreshDue chooses for low iterations.
void NoteRoutesApplied() {
  gSplitRoutesInstalled = true;
  gLastSplitRefreshTick = platform::Clock().TickCountMs();
  gSplitRefreshIteration = 0;
}

// Routes a refresh requested while no tunnel was up may have left are removed
// here too, so no bypass route outlives its connection.
void RemoveBypassRoutes() {
  (void)RemoveAppliedSplitTunnelRoutes();
  gSplitRoutesInstalled = false;
}

// A poll: up to ms on the stop event, ended early by a request of the control
// API (its state is written before the wake, and read after it). True when the
// service stops.
bool PollForStopOrRequest(std::uint32_t ms = config::kWorkerPollMs) {
  const bool stop = platform::WaitEitherMs(gStopEvent, gTunnelRequestEvent, ms);
  gTunnelRequestEvent.Reset();
  return stop;
}

// Sweeps for what others left installed, then waits for a request: every writer
// of the wish wakes the worker, so an idle one needs no tick of its own.
void RunIdlePass(WorkerRun& run) {
  gTunnelState.store(TunnelState::Disconnected);
  // Nothing to remove when nothing is installed: the removal would only launch
  // the install tool again.
  if (TunnelServiceExists(run.tunnelName)) {
    (void)UninstallTunnelService(run.tunnelName);
  }
  RemoveBypassRoutes();
  ReleaseBlock(run);
  (void)PollForStopOrRequest(config::kIdleWaitMs);
}

void ApplyPreTunnelRoutes() {
  const bool applied = ApplyEffectiveSplitTunnelRoutes([](std::size_t count) {
    Log(u"SplitTunnelV1: pre-tunnel route install ENTER count=" + Decimal(count));
  });
  if (!applied) {
    Log(u"SplitTunnelV1: pre-tunnel route install FAILED (continuing)");
    return;
  }
  NoteRoutesApplied();
  // The gateway and interface index are fetched for the log line only.
  std::u16string gateway;
  std::uint32_t ifIndex = 0;
  GetDefaultGatewaySnapshot(gateway, ifIndex);
  Log(u"SplitTunnelV1: pre-tunnel route install OK gw=" + gateway + u" ifIndex=" +
      Decimal(ifIndex));
}

void ApplyTunnelUpRoutes() {
  // Applied a second time now that the handshake is done. Success restarts the refresh schedule;
  // failure leaves the one set by the pre-tunnel run.
  if (ApplyEffectiveSplitTunnelRoutes({})) {
    NoteRoutesApplied();
  } else {
    Log(u"SplitTunnelV1: route apply failed (continuing without bypass)");
  }
}

bool InstallTunnelService(const WorkerRun& run) {
  Log(u"WireGuard tunnel service not installed; installing from conf.");
  std::uint32_t exitCode = 0;
  std::u16string out;
  std::u16string err;
  const bool launched = RunProcessCaptured(
      WireguardExePath(), InstallTunnelServiceArgs(run.configPath), exitCode, out, err);
  // Both are tested because exitCode starts at 0, which by itself could make a failed launch look
  // like success.
  if (launched && exitCode == 0) {
    return true;
  }
  Log(u"wireguard.exe installtunnelservice failed ec=" + Decimal(exitCode));
  if (!out.empty()) {
    Log(u"stdout: " + out);
  }
  if (!err.empty()) {
    Log(u"stderr: " + err);
  }
  return false;
}

// A failed step waits its back-off under the block: the network stays closed
// until the user gives up the connection. A new wish (Disconnect, Connect, another
// location) ends the wait within one poll; the back-off then stays as it was.
void RetryUnderBlock(WorkerRun& run) {
  const std::uint64_t epoch = run.passEpoch;
  const bool timedOut =
      !platform::Clock().WaitEventUnlessMs(gStopEvent, run.retryBackoffMs, config::kWorkerPollMs,
                                           [epoch] { return PassAbandoned(epoch); }) &&
      !PassAbandoned(epoch);
  if (timedOut && run.retryBackoffMs < config::kRetryBackoffMaxMs) {
    run.retryBackoffMs = std::min(run.retryBackoffMs * 2, config::kRetryBackoffMaxMs);
  }
}

// After the third failed handshake: no retries until the user acts or the service
// stops. The epoch is the pass's own: a wish that changed during the handshake wait
// ends this wait at once instead of being taken for the one to wait out.
void WaitInHandshakeError(std::uint64_t epoch) {
  while (!PollForStopOrRequest()) {
    if (gTunnelDesired.load() != TunnelDesired::Connected || gConnectionEpoch.load() != epoch) {
      return;
    }
  }
}

// False when the pass ends here (a retry or the error wait came first, or the
// wish changed during the wait: then nothing is counted and no state written).
bool AwaitHandshake(WorkerRun& run) {
  Log(u"WireGuard: waiting for handshake...");
  const std::uint64_t epoch = run.passEpoch;
  if (WgHandshakeSeen(run.tunnelName, [epoch] { return PassAbandoned(epoch); })) {
    {
      const std::lock_guard<std::mutex> lock(gTunnelStateMutex);
      if (gLastError == kHandshakeTimeout) {
        gLastError.clear();
      }
    }
    run.retryBackoffMs = config::kRetryBackoffStartMs;
    Log(u"WireGuard handshake OK.");
    return true;
  }
  if (PassAbandoned(epoch) || gStopEvent.IsSet()) {
    Log(u"WireGuard: handshake wait ended; the connection is no longer wanted.");
    return false;
  }
  ++run.handshakeAttempts;
  Log(u"WireGuard handshake not seen (attempt " + Decimal(run.handshakeAttempts) +
      u"); will retry.");
  {
    const std::lock_guard<std::mutex> lock(gTunnelStateMutex);
    gLastError = kHandshakeTimeout;
  }
  if (run.handshakeAttempts < kHandshakeAttemptsBeforeError) {
    gTunnelState.store(TunnelState::Connecting);
    RetryUnderBlock(run);
    return false;
  }
  gTunnelState.store(TunnelState::Error);
  Log(u"Handshake timed out repeatedly; entering ERROR until user action.");
  WaitInHandshakeError(epoch);
  run.handshakeAttempts = 0;
  return false;
}

// Adapter, control-plane address, baseline and allowlist; false after a retry wait.
bool EnableKillSwitch(WorkerRun& run) {
  std::uint32_t ifIndex = 0;
  if (!GetAdapterIfIndexByName(run.tunnelName, ifIndex) || ifIndex == 0) {
    Log(u"WFP: unable to resolve WireGuard adapter ifIndex for tunnelName='" + run.tunnelName +
        u"'; keeping the block; retrying.");
    SetLastError(kLastErrorTunnelToolFailed);
    RetryUnderBlock(run);
    return false;
  }
  Log(u"WFP: WireGuard adapter ifIndex=" + Decimal(ifIndex) + u" (tunnelName='" + run.tunnelName +
      u"')");
  const std::u16string baseUrl = DefaultCpBaseUrl();
  HttpsBaseUrl parsed;
  if (!ParseHttpsBaseUrl(baseUrl, parsed)) {
    Log(u"WFP: invalid CP base URL; keeping the block; retrying.");
    SetLastError(kLastErrorCpUnreachable);
    RetryUnderBlock(run);
    return false;
  }
  if (!ResolveControlPlaneIpV4(baseUrl) || ControlPlaneIpV4.empty()) {
    Log(u"WFP: failed to resolve " + parsed.host + u" for baseline; keeping the block; retrying.");
    SetLastError(kLastErrorCpUnreachable);
    RetryUnderBlock(run);
    return false;
  }
  Log(u"WFP: Resolved " + parsed.host + u" to " + ControlPlaneIpV4);
  Log(u"VPNSERVICE: about to call EnableFailClosedBaseline");
  if (!EnableFailClosedBaseline(ControlPlaneIpV4, ifIndex)) {
    Log(u"WFP baseline failed to apply; keeping the block; retrying.");
    SetLastError(FilterFailureCause());
    RetryUnderBlock(run);
    return false;
  }
  std::vector<std::u16string> applied;
  {
    const std::lock_guard<std::mutex> lock(gSplitTunnelMutex);
    applied = gSplitBypassApplied;
  }
  Log(u"WFP: updating split-bypass allowlist after baseline: count=" + Decimal(applied.size()));
  if (UpdateSplitTunnelBypassAllowlistV4(applied)) {
    Log(u"WFP: split-bypass allowlist update OK");
  } else {
    Log(u"WFP: split-bypass allowlist update FAILED (continuing fail-closed with CP/WG/DNS only)");
  }
  return true;
}

// The first kSplitRefreshFastCount refreshes after a route install use the first delay, later ones
// the regular interval. The comparison is strict, so a refresh is not yet due when exactly the
// limit has passed.
bool RefreshDue() {
  const std::uint64_t limit = gSplitRefreshIteration < config::kSplitRefreshFastCount
                                  ? config::kSplitRefreshFirstDelayMs
                                  : config::kSplitRefreshIntervalMs;
  // Tick 0 means that no install or refresh has been noted in this process, so one is due at once.
  if (gLastSplitRefreshTick == 0) {
    return true;
  }
  return platform::Clock().TickCountMs() - gLastSplitRefreshTick > limit;
}

// The counters of a connected tunnel, sampled every kLivenessCheckMs: true when
// the server is gone (it is logged, named in gLastError and the selection moves to
// another server of its location when the catalog has one).
class DeadServerWatch {
 public:
  explicit DeadServerWatch(const std::u16string& tunnelName)
      : tunnelName_(tunnelName), liveness_(std::uint64_t{config::kStaleTunnelSeconds} * 1000U) {}

  bool ServerGone() {
    const std::uint64_t now = platform::Clock().TickCountMs();
    if (started_ && now - lastCheck_ < kLivenessCheckMs) {
      return false;
    }
    lastCheck_ = now;
    WgPeerStats stats;
    if (!WgGetPeerStats(tunnelName_, stats)) {
      if (!failureLogged_) {
        Log(u"WireGuard: peer counters unavailable; the server's liveness goes unchecked.");
        failureLogged_ = true;
      }
      return false;
    }
    if (!started_) {
      liveness_.Start(now, stats);
      started_ = true;
      return false;
    }
    const TunnelLiveness::Verdict verdict =
        liveness_.Add(now, platform::Clock().UtcNowEpochSeconds(), stats);
    if (verdict == TunnelLiveness::Verdict::kAlive) {
      return false;
    }
    Log(verdict == TunnelLiveness::Verdict::kHandshakeTooOld
            ? u"WireGuard: no handshake for more than 180 s while sending; the server is gone."
            : u"WireGuard: nothing received for " + Decimal(liveness_.QuietMs(now) / 1000U) +
                  u" s while sending; the server is gone.");
    SetLastError(kLastErrorHandshakeStale);
    std::string other;
    if (SelectOtherServerOfSameLocation(other)) {
      Log(u"WireGuard: reconnecting to server_id=" + Utf8ToWide(other) +
          u" of the same location, under the block.");
    } else {
      Log(u"WireGuard: reconnecting under the block.");
    }
    return true;
  }

 private:
  std::u16string tunnelName_;
  TunnelLiveness liveness_;
  bool started_ = false;
  bool failureLogged_ = false;
  std::uint64_t lastCheck_ = 0;
};

// True when it ended because the server is gone.
bool MonitorConnection(const WorkerRun& run, std::uint64_t startEpoch) {
  DeadServerWatch watch(run.tunnelName);
  while (!PollForStopOrRequest()) {
    if (gTunnelDesired.load() != TunnelDesired::Connected) {
      Log(u"WorkerLoop EXIT: gTunnelDesired != Connected");
      return false;
    }
    const std::uint64_t current = gConnectionEpoch.load();
    if (current != startEpoch) {
      Log(u"WorkerLoop EXIT: epoch changed: start=" + Decimal(startEpoch) + u" cur=" +
          Decimal(current));
      return false;
    }
    if (watch.ServerGone()) {
      gTunnelState.store(TunnelState::Connecting);
      return true;
    }
    if (RefreshDue()) {
      Log(u"WorkerLoop : Started refresh" + Decimal(gSplitRefreshIteration));
      gLastSplitRefreshTick = platform::Clock().TickCountMs();
      Log(u"SplitTunnelV1: refresh iteration=" + Decimal(gSplitRefreshIteration));
      RefreshSplitTunnelRoutes();
      ++gSplitRefreshIteration;
    }
  }
  return false;
}

// A connect or a teardown frees megabytes of listings, answers and tool output
// in scattered pieces the allocator would otherwise keep: without this a
// service that connects many times grows by its fragments.
void ReturnFreedMemory() { platform::Storage().ReleaseFreeHeapMemory(); }

// The tunnel goes; the block goes only with the wish or a stop of the service.
// A wish still standing (a location change, a reconnect) keeps it for the next pass.
void TearDown(WorkerRun& run) {
  RemoveBypassRoutes();
  (void)StopTunnelService(run.tunnelName, config::kTunnelStopTimeoutMs);
  if (ConnectionWanted() && !gStopEvent.IsSet()) {
    Log(u"WorkerLoop: reconnecting; the block stays in place.");
    // The next pass installs the tunnel from the configuration it fetches (a
    // location change brings another server).
    (void)UninstallTunnelService(run.tunnelName);
    gTunnelState.store(TunnelState::Connecting);
    ReturnFreedMemory();
    return;
  }
  ReleaseBlock(run);
  gTunnelState.store(TunnelState::Disconnected);
  ReturnFreedMemory();
}

void RunConnectPass(WorkerRun& run, std::uint64_t startEpoch) {
  run.passEpoch = startEpoch;
  if (!run.attemptStarted || run.attemptEpoch != startEpoch) {
    // A new wish (a Connect after a Disconnect, another location) is a fresh
    // attempt: whatever earlier ones counted does not carry over.
    run.attemptStarted = true;
    run.attemptEpoch = startEpoch;
    run.handshakeAttempts = 0;
    run.retryBackoffMs = config::kRetryBackoffStartMs;
  }
  gTunnelState.store(TunnelState::Connecting);
  // Before anything else: from the wish on, nothing leaves outside the tunnel.
  if (!run.blockHeld && !HoldBlock(run, /*renew=*/false)) {
    RetryUnderBlock(run);
    return;
  }
  if (!Bootstrap()) {
    Log(u"Bootstrap not ready (likely AUTH_REQUIRED); staying DISCONNECTED/CONNECTING and "
        u"retrying.");
    RetryUnderBlock(run);
    return;
  }
  if (PassAbandoned(startEpoch)) {
    return;
  }
  if (!HoldBlock(run, /*renew=*/true)) {
    RetryUnderBlock(run);
    return;
  }
  // Every step below is followed by a look at the wish: a Disconnect meanwhile
  // ends the pass where it is, and the next (idle) pass removes what it made.
  ApplyPreTunnelRoutes();
  if (PassAbandoned(startEpoch)) {
    return;
  }
  EnforceSingleTunnel(run.tunnelName);
  if (PassAbandoned(startEpoch)) {
    return;
  }
  const bool installing = !TunnelServiceExists(run.tunnelName);
  if (installing && !InstallTunnelService(run)) {
    if (PassAbandoned(startEpoch)) {
      return;
    }
    SetLastError(kLastErrorTunnelToolFailed);
    gTunnelState.store(TunnelState::Error);
    RetryUnderBlock(run);
    return;
  }
  if (PassAbandoned(startEpoch)) {
    return;
  }
  // The install starts the tunnel from the configuration just written; taking it
  // down and up again would only double the bring-up. A tunnel that was there
  // before, or one whose configuration cannot be confirmed, is restarted.
  const bool startedByInstall = installing && IsTunnelServiceRunning(run.tunnelName) &&
                                WgRunsConfiguration(run.tunnelName, run.configPath);
  if (!startedByInstall && !RestartTunnelService(run.tunnelName)) {
    if (PassAbandoned(startEpoch)) {
      return;
    }
    Log(u"WireGuard tunnel service did not reach RUNNING. Keeping the block; retrying.");
    SetLastError(kLastErrorTunnelToolFailed);
    RetryUnderBlock(run);
    return;
  }
  if (!IsTunnelServiceRunning(run.tunnelName)) {
    if (PassAbandoned(startEpoch)) {
      return;
    }
    Log(u"Tunnel service not running after start; retrying.");
    SetLastError(kLastErrorTunnelToolFailed);
    RetryUnderBlock(run);
    return;
  }
  ClearLastErrorOf({kLastErrorTunnelToolFailed});
  if (PassAbandoned(startEpoch) || !AwaitHandshake(run) || PassAbandoned(startEpoch)) {
    return;
  }
  ApplyTunnelUpRoutes();
  run.handshakeAttempts = 0;
  if (PassAbandoned(startEpoch) || !EnableKillSwitch(run) || PassAbandoned(startEpoch)) {
    return;
  }
  // Whatever kept the tunnel down is over.
  SetLastError(u"");
  gTunnelState.store(TunnelState::Connected);
  ReturnFreedMemory();
  // A dead server ends the monitoring with the wish standing: the teardown keeps
  // the block and the next pass installs the tunnel the bootstrap writes anew.
  (void)MonitorConnection(run, startEpoch);
  TearDown(run);
}

// The service stops: nothing of a connection that did not get as far as its
// teardown may outlive the process (the stop control removes tunnel and filters).
void CleanUpAtStop(WorkerRun& run) {
  RemoveBypassRoutes();
  if (!ConnectionWanted() && IsTunnelServiceRunning(run.tunnelName)) {
    (void)StopTunnelService(run.tunnelName, config::kTunnelStopTimeoutMs);
  }
}

void RunLoop(WorkerRun& run) {
  // A connection still wanted (a resumed one, or a worker restarted while
  // connected) keeps the block it finds: the first pass replaces it whole.
  if (ConnectionWanted()) {
    Log(u"WorkerLoop: a connection is wanted at start; keeping any block in place.");
    platform::ServiceHost().KeepFiltersOnCrash(true);
  } else {
    // Under the block's lock: a Connect arriving meanwhile keeps the block it made.
    ReleaseBlockUnlessWanted();
  }
  // Bypass routes of an earlier run that ended without its teardown.
  RemoveLeftoverSplitTunnelRoutes();
  gSplitRoutesInstalled = false;
  while (!gStopEvent.IsSet()) {
    const std::uint64_t startEpoch = gConnectionEpoch.load();
    if (!ConnectionWanted()) {
      RunIdlePass(run);
      continue;
    }
    RunConnectPass(run, startEpoch);
  }
  CleanUpAtStop(run);
}

}  // namespace

void BackoffWait(std::uint32_t& retryBackoffMs) {
  // A stop request returns with the back-off unchanged.
  if (gStopEvent.WaitMs(retryBackoffMs)) {
    return;
  }
  if (retryBackoffMs < config::kRetryBackoffMaxMs) {
    // Only values below the maximum are doubled, then cut to it: with a maximum of 30000, 16000
    // becomes 32000 and ends as 30000.
    retryBackoffMs = std::min(retryBackoffMs * 2, config::kRetryBackoffMaxMs);
  }
}

std::uint32_t WorkerLoop(void* /*threadArgument*/) {
  // Must come before the split list is loaded, because resolving its domains needs Winsock. A
  // failed start is only logged.
  StartSocketsLibrary();
  LoadAndResolveSplitList();
  Log(u"Worker thread started.");
  Log(u"Worker: top.");
  Log(std::u16string(u"BuildID: ") + config::kBuildId);
  Log(u"SplitTunnelV1: enabled=true, dry_run=false");
  const config::Paths& paths = config::ActivePaths();
  (void)WriteDebugMarkerFile(config::JoinPath(paths.dataRoot, u"after_entered.txt"),
                             u"after entered\n");
  WorkerRun run;
  run.tunnelName = TunnelName();
  run.configPath = paths.wgConfigFile;
  (void)WriteDebugMarkerFile(config::JoinPath(paths.dataRoot, u"step1.txt"), u"in try\n");
  // An exception leaving a thread function would end the whole process, so it is caught here,
  // written to a marker file, and the worker returns normally.
  try {
    RunLoop(run);
  } catch (const std::exception& e) {
    (void)WriteDebugMarkerFile(paths.cppExceptionFile, Utf8ToWide(e.what()));
  } catch (...) {
    (void)WriteDebugMarkerFile(paths.cppExceptionUnknownFile, u"unknown exception caught\n");
  }
  return 0;
}

}  // namespace veltvpn
