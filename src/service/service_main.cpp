#include <atomic>
#include <mutex>

#include "base/breadcrumbs.h"
#include "base/connection_intent.h"
#include "base/cp_base_url_text.h"
#include "base/log.h"
#include "base/stop_event.h"
#include "base/tunnel_state.h"
#include "config/limits.h"
#include "ipc/pipe_server.h"
#include "netenforce/kill_switch.h"
#include "platform/filter.h"
#include "service/service_host.h"
#include "tunnel/tunnel_service.h"
#include "tunnel/wg_tools.h"
#include "tunnel/worker_loop.h"

namespace veltvpn {

ServiceThread gWorkerThread;
ServiceThread gIpcThread;
platform::ServiceStatusHandleValue gServiceStatusHandle = 0;
platform::ServiceStatusRecord gServiceStatus;
std::uint32_t gServiceCheckPoint = 1;

namespace {

constexpr std::uint32_t kControlsAccepted = platform::kServiceAcceptStop |
                                            platform::kServiceAcceptShutdown |
                                            platform::kServiceAcceptPreshutdown;
constexpr std::uint32_t kPendingWaitHintMs = 5000;

// Set when the control API ended while no stop was asked for (its socket or pipe
// could not be served): the service stops, failed, rather than run unreachable.
std::atomic<bool> gControlApiLost{false};
constexpr std::uint32_t kErrorControlApiLost = 1;  // ERROR_INVALID_FUNCTION

std::uint32_t RunPipeServer() {
  ActiveServiceThreadBodies().ipc();
  if (!gStopEvent.IsSet()) {
    Log(u"ServiceMain: the control API is not served; stopping the service.");
    gControlApiLost.store(true);
    gStopEvent.Set();
  }
  return 0;
}

std::uint32_t RunWorker() { return ActiveServiceThreadBodies().worker(); }

void PipeServerBody() { PipeServerThread(); }

std::uint32_t WorkerBody() { return WorkerLoop(nullptr); }

// RunWorker and RunPipeServer load these on the new thread when it begins to run, so a swapped
// body takes effect at the next start and leaves a running thread alone.
std::atomic<std::uint32_t (*)()> gWorkerBody{&WorkerBody};
std::atomic<void (*)()> gIpcBody{&PipeServerBody};

// ServiceMain and the control handler run on different threads; one report at
// a time keeps the record whole and the reports in the order they were made.
std::mutex gServiceStatusMutex;

// Fills the shared record and sends it. Pending states take rising checkpoints, which tell the
// controller that progress is being made; RUNNING and STOPPED report 0 and restart the count. A
// plain start and stop therefore reports 1, 0, 1, 0.
void ReportServiceStatus(std::uint32_t state, std::uint32_t exitCode, std::uint32_t waitHint) {
  const std::lock_guard<std::mutex> lock(gServiceStatusMutex);
  gServiceStatus.serviceType = platform::kServiceWin32OwnProcess;
  gServiceStatus.currentState = state;
  gServiceStatus.controlsAccepted = kControlsAccepted;
  gServiceStatus.win32ExitCode = exitCode;
  gServiceStatus.serviceSpecificExitCode = 0;
  gServiceStatus.waitHint = waitHint;
  if (state == platform::kServiceRunning || state == platform::kServiceStopped) {
    gServiceStatus.checkPoint = 0;
    gServiceCheckPoint = 1;
  } else {
    gServiceStatus.checkPoint = gServiceCheckPoint++;
  }
  // Without a registered handle there is nobody to report to, but the record and the checkpoint
  // have been updated all the same.
  if (gServiceStatusHandle == 0) {
    return;
  }
  std::uint32_t error = 0;
  (void)platform::ServiceHost().SetStatus(gServiceStatusHandle, gServiceStatus, error);
}

// Every removal of the filters the process-level hooks make: only when no
// connection is wanted. While one is, the block outlives the process and the
// restarted service resumes under it.
void CrashCleanup() {
  if (gTunnelDesired.load() == TunnelDesired::Connected) {
    return;
  }
  (void)RemoveAllWfpObjects();
}

// A run that ended without a clean stop while the user wanted a connection
// (a crash, a kill, a power loss) left the block in place; this one goes on.
void ResumeWantedConnection() {
  if (!TakeResumeDecision()) {
    return;
  }
  Log(u"Service: resuming the connection: it was still wanted and the previous run did not "
      u"stop cleanly.");
  gTunnelDesired.store(TunnelDesired::Connected);
  gConnectionEpoch.fetch_add(1);
  gTunnelState.store(TunnelState::Connecting);
  gTunnelRequestEvent.Set();
}

bool StartWorker() {
  std::uint32_t error = 0;
  if (!gWorkerThread.Start(&RunWorker, error)) {
    Log(u"CreateThread(worker) failed.");
    return false;
  }
  Log(u"Worker thread started (supervised).");
  return true;
}

// A stop control's clean-up still running on the dispatcher's thread.
std::mutex gStopCleanupMutex;
int gStopCleanupsRunning = 0;
platform::ManualResetEvent gStopCleanupsDone;

// A count rather than a flag, so that with several clean-ups under way the event is set only by
// the last to finish. Count and event change under one lock and so cannot disagree.
void BeginStopCleanup() {
  const std::lock_guard<std::mutex> lock(gStopCleanupMutex);
  ++gStopCleanupsRunning;
  gStopCleanupsDone.Reset();
}

void EndStopCleanup() {
  const std::lock_guard<std::mutex> lock(gStopCleanupMutex);
  if (--gStopCleanupsRunning == 0) {
    gStopCleanupsDone.Set();
  }
}

// STOPPED comes after the handler has removed the filters, as the stop order
// has it, even when every thread ended before the handler got there.
void AwaitStopCleanup() {
  {
    // The lock is held for the check alone: EndStopCleanup needs it to set the event, so waiting
    // with it held would block the very thread being waited for.
    const std::lock_guard<std::mutex> lock(gStopCleanupMutex);
    if (gStopCleanupsRunning == 0) {
      return;
    }
  }
  (void)gStopCleanupsDone.WaitMs(config::kThreadJoinTimeoutMs);
}

void Shutdown() {
  if (gIpcThread.IsOpen()) {
    (void)gIpcThread.WaitMs(config::kThreadJoinTimeoutMs);
    gIpcThread.Close();
  }
  if (gWorkerThread.IsOpen()) {
    (void)gWorkerThread.WaitMs(config::kThreadJoinTimeoutMs);
    gWorkerThread.Close();
  }
  CloseStopEvent();
  AwaitStopCleanup();
  Log(u"Service STOPPED.");
  ReportServiceStatus(platform::kServiceStopped,
                      gControlApiLost.exchange(false) ? kErrorControlApiLost : 0, 0);
}

// Waits for the stop or the end of the worker, and restarts a worker that ended
// while no stop was asked for, at once and without limit.
void SuperviseWorker() {
  for (;;) {
    if (platform::WaitEitherReal(gStopEvent, gWorkerThread.Ended())) {
      Log(u"ServiceMain: stop event signaled; shutting down.");
      return;
    }
    Log(u"ServiceMain: worker exited. exitCode=" + DecimalText(gWorkerThread.ExitCode()));
    // The worker may have ended because of the stop while the wait noticed its end first. This
    // second look keeps it from being restarted in the middle of a shutdown.
    if (gStopEvent.IsSet()) {
      return;
    }
    Log(u"ServiceMain: restarting worker (stop not requested).");
    gWorkerThread.Close();
    if (!StartWorker()) {
      Log(u"ServiceMain: failed to restart worker; stopping service.");
      return;
    }
  }
}

}  // namespace

// Each scope remembers the bodies it replaced and its destructor puts them back, so nested scopes
// must end in reverse order.
ScopedServiceThreadBodiesForTesting::ScopedServiceThreadBodiesForTesting(ServiceThreadBodies bodies)
    : previous_{gWorkerBody.exchange(bodies.worker), gIpcBody.exchange(bodies.ipc)} {}

ScopedServiceThreadBodiesForTesting::~ScopedServiceThreadBodiesForTesting() {
  gWorkerBody.store(previous_.worker);
  gIpcBody.store(previous_.ipc);
}

ServiceThreadBodies ActiveServiceThreadBodies() {
  return ServiceThreadBodies{gWorkerBody.load(), gIpcBody.load()};
}

void ServiceMain() {
  WriteStageBreadcrumb(u"20-servicemain-enter.txt", u"entered ServiceMain\r\n");
  std::uint32_t error = 0;
  const platform::ServiceStatusHandleValue handle =
      platform::ServiceHost().RegisterControlHandler(kServiceName, &ServiceCtrlHandlerEx, error);
  {
    const std::lock_guard<std::mutex> lock(gServiceStatusMutex);
    gServiceStatusHandle = handle;
  }
  if (handle == 0) {
    return;
  }
  ReportServiceStatus(platform::kServiceStartPending, 0, kPendingWaitHintMs);
  Log(u"Service starting.");

  // The at-exit removal runs after the destructors of everything made later:
  // the filter engine must exist before the hook does.
  (void)platform::FilterEngine();
  platform::ServiceHost().InstallCrashHooks(&CrashCleanup);

  CreateStopEvent();
  ResumeWantedConnection();

  gWorkerThread.Close();
  if (!gWorkerThread.Start(&RunWorker, error)) {
    Log(u"CreateThread(worker) failed.");
    ReportServiceStatus(platform::kServiceStopped, error, 0);
    CloseStopEvent();
    return;
  }
  Log(u"Worker thread started (supervised).");

  if (!gIpcThread.IsOpen()) {
    if (gIpcThread.Start(&RunPipeServer, error)) {
      Log(u"IPC thread started.");
    } else {
      Log(u"CreateThread(IPC) failed.");
    }
  }

  ReportServiceStatus(platform::kServiceRunning, 0, 0);
  Log(u"Service RUNNING.");

  SuperviseWorker();
  Shutdown();
}

std::uint32_t ServiceCtrlHandlerEx(std::uint32_t control, std::uint32_t /*eventType*/,
                                   void* /*eventData*/, void* /*context*/) {
  Log(u"ServiceCtrlHandlerEx: ctrl=" + DecimalText(control));
  if (control != platform::kServiceControlStop && control != platform::kServiceControlShutdown &&
      control != platform::kServiceControlPreshutdown) {
    return platform::kNoError;
  }
  Log(u"ServiceCtrlHandlerEx: STOP/SHUTDOWN received");
  BeginStopCleanup();
  ReportServiceStatus(platform::kServiceStopPending, 0, kPendingWaitHintMs);
  // First, so that a crash during the stop still starts the next run disconnected.
  if (!RecordCleanStop()) {
    Log(u"ServiceCtrlHandlerEx: the clean-stop marker could not be written");
  }

  gTunnelDesired.store(TunnelDesired::Disconnected);
  gConnectionEpoch.fetch_add(1);
  gTunnelState.store(TunnelState::Disconnected);

  (void)StopTunnelService(TunnelName(), config::kTunnelStopTimeoutMs);

  if (StopEventExists()) {
    gStopEvent.Set();
    Log(u"ServiceCtrlHandlerEx: SetEvent(gStopEvent) ok=true GLE=0");
  } else {
    Log(u"ServiceCtrlHandlerEx: gStopEvent is NULL");
  }
  (void)RemoveAllWfpObjects();
  EndStopCleanup();
  return platform::kNoError;
}

}  // namespace veltvpn
