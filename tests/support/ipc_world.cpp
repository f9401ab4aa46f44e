/*
 * Runs the pipe server inside the test process and puts the process-wide state it works on back to
 * start values around each test. IpcWorld does the reset on construction and again on destruction.
 * PipeServerRunner starts the server thread; a test waits for it with WaitServing, and Stop ends
 * it through the shared gStopEvent. The command builders give the full command lines, and the
 * uninstall one is also the key under which the simulated tool is scripted.
 */
#include "support/ipc_world.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/stop_event.h"
#include "base/tunnel_state.h"
#include "controlplane/auth_session.h"
#include "controlplane/server_catalog.h"
#include "ipc/pipe_server.h"
#include "platform/local_channel.h"
#include "tunnel/connect_block.h"
#include "tunnel/wg_tools.h"

namespace veltvpn::testing {

IpcSimPorts::IpcSimPorts() {
  process.SetProgram(WgUninstallCommand(), sim::SimProgramResult{true, 0, "", ""});
}

IpcWorld::IpcWorld() { ResetIpcSharedState(); }

IpcWorld::~IpcWorld() { ResetIpcSharedState(); }

void ResetIpcSharedState() {
  gTunnelDesired.store(TunnelDesired::Disconnected);
  gTunnelState.store(TunnelState::Disconnected);
  gConnectionEpoch.store(0);
  ForgetBlockInPlace();
  {
    const std::lock_guard<std::mutex> lock(gTunnelStateMutex);
    gLastError.clear();
  }
  StoreAccessToken(u"");
  // Taken only after the gTunnelStateMutex block above has ended, so this function never holds
  // both locks at once.
  const std::lock_guard<std::mutex> lock(gUiServersMutex);
  gUiServers.clear();
  gUiSelectedServerId.clear();
  gUiSelectedServer = UiServer{};
  gUiSelectedServerValid = false;
}

PipeServerRunner::PipeServerRunner(std::u16string name) : name_(std::move(name)) {
  // The event is process-wide, so a signal left set would reach the new server too; it has to be
  // cleared before the thread starts.
  gStopEvent.Reset();
  thread_ = std::thread([name = name_] { RunPipeServerAt(name); });
}

bool PipeServerRunner::WaitServing() const {
  // The pauses alone add up to 3000 x 10 ms = 30 s before this gives up; time spent inside Connect
  // comes on top.
  for (int attempt = 0; attempt < 3000; ++attempt) {
    std::unique_ptr<platform::LocalConnection> probe;
    std::uint32_t error = 0;
    if (platform::LocalChannel().Connect(name_, 1000, probe, error)) {
      // Sends nothing: the server answers "no request" without a log line.
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

PipeServerRunner::~PipeServerRunner() { Stop(); }

bool PipeServerRunner::Stop() {
  // The destructor calls Stop again after an explicit one, and joining a thread twice throws.
  if (stopped_) {
    return true;
  }
  stopped_ = true;
  gStopEvent.Set();
  thread_.join();
  // The event stays set until this wait is over and is cleared only afterwards.
  const bool idle = WaitForIpcClientThreadsMs(30000);
  gStopEvent.Reset();
  return idle;
}

namespace {

// Appended piece by piece: a chain of + here trips a false -Wrestrict in GCC 12.
std::u16string CommandLine(const std::u16string& program, const std::u16string& arguments) {
  std::u16string line(1, u'"');
  line += program;
  line += u"\" ";
  line += arguments;
  return line;
}

}  // namespace

std::u16string WgUninstallCommand() {
  return CommandLine(WireguardExePath(), UninstallTunnelServiceArgs(TunnelName()));
}

std::u16string WgTransferCommand() {
  return CommandLine(WgExePath(), WgTransferArgs(TunnelName()));
}

}  // namespace veltvpn::testing
