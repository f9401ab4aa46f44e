#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/service_host.h"
#include "service/service_thread.h"

namespace veltvpn {

inline constexpr const char16_t* kServiceName = u"VELTVPN";

// The process entry: argv as given, program name first. Returns the exit code.
int wmain(const std::vector<std::u16string>& argv);

std::uint32_t RunAsService();
void ServiceMain();
std::uint32_t ServiceCtrlHandlerEx(std::uint32_t control, std::uint32_t eventType, void* eventData,
                                   void* context);
std::uint32_t RunConsoleMode();
bool ConsoleCtrlHandler(std::uint32_t ctrlType);

extern ServiceThread gWorkerThread;
extern ServiceThread gIpcThread;
extern platform::ServiceStatusHandleValue gServiceStatusHandle;
extern platform::ServiceStatusRecord gServiceStatus;
extern std::uint32_t gServiceCheckPoint;

// The thread bodies the host starts: the worker loop and the pipe server.
struct ServiceThreadBodies {
  std::uint32_t (*worker)();
  void (*ipc)();
};

// Tests put other bodies in place for a scope.
class ScopedServiceThreadBodiesForTesting {
 public:
  explicit ScopedServiceThreadBodiesForTesting(ServiceThreadBodies bodies);
  ~ScopedServiceThreadBodiesForTesting();
  ScopedServiceThreadBodiesForTesting(const ScopedServiceThreadBodiesForTesting&) = delete;
  ScopedServiceThreadBodiesForTesting& operator=(const ScopedServiceThreadBodiesForTesting&) =
      delete;

 private:
  ServiceThreadBodies previous_;
};

ServiceThreadBodies ActiveServiceThreadBodies();

}  // namespace veltvpn
