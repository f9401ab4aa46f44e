#include <windows.h>

#include <string>
#include <vector>

#include "platform/service_setup.h"

namespace veltvpn::platform {
namespace {

class ScmHandle {
 public:
  explicit ScmHandle(SC_HANDLE h) : h_(h) {}
  ~ScmHandle() {
    if (h_ != nullptr) {
      CloseServiceHandle(h_);
    }
  }
  ScmHandle(const ScmHandle&) = delete;
  ScmHandle& operator=(const ScmHandle&) = delete;
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

std::wstring Wide(const std::u16string& text) { return {text.begin(), text.end()}; }

bool Fail(const char16_t* call, std::uint32_t& error, std::u16string& step) {
  error = GetLastError();
  step = std::u16string(u"ChangeServiceConfig2W(") + call + u")";
  return false;
}

bool FailCall(const char16_t* call, std::uint32_t& error, std::u16string& step) {
  error = GetLastError();
  step = call;
  return false;
}

// One ChangeServiceConfig2W setting. A manager that does not know the level
// (Wine knows few of them) leaves that setting at its default; the call is
// noted in skipped rather than failing the registration.
bool Set(SC_HANDLE service, DWORD level, void* info, const char16_t* call, std::uint32_t& error,
         std::u16string& step, std::u16string& skipped) {
  if (ChangeServiceConfig2W(service, level, info) != FALSE) {
    return true;
  }
  if (GetLastError() == ERROR_INVALID_LEVEL) {
    skipped += (skipped.empty() ? u"" : u", ") + std::u16string(call);
    return true;
  }
  return Fail(call, error, step);
}

// ChangeServiceConfig2W takes mutable strings.
bool ConfigureExtras(SC_HANDLE service, const ServiceInstallSettings& settings,
                     std::uint32_t& error, std::u16string& step) {
  std::u16string skipped;
  std::wstring description = Wide(settings.description);
  SERVICE_DESCRIPTIONW text{description.data()};

  std::vector<SC_ACTION> actions(settings.restartCount,
                                 SC_ACTION{SC_ACTION_RESTART, settings.restartDelayMs});
  actions.push_back(SC_ACTION{SC_ACTION_NONE, 0});
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = settings.failureResetSeconds;
  failure.cActions = static_cast<DWORD>(actions.size());
  failure.lpsaActions = actions.data();
  // Also after a stop with an error code, not only after a crash.
  SERVICE_FAILURE_ACTIONS_FLAG onErrors{TRUE};

  SERVICE_SID_INFO sid{};
  sid.dwServiceSidType =
      settings.sidType == ServiceSidType::kRestricted     ? SERVICE_SID_TYPE_RESTRICTED
      : settings.sidType == ServiceSidType::kUnrestricted ? SERVICE_SID_TYPE_UNRESTRICTED
                                                          : SERVICE_SID_TYPE_NONE;

  // A list of names, each ended by a NUL, the list by a second one.
  std::wstring privileges;
  for (const std::u16string& name : settings.requiredPrivileges) {
    privileges += Wide(name);
    privileges.push_back(L'\0');
  }
  privileges.push_back(L'\0');
  SERVICE_REQUIRED_PRIVILEGES_INFOW required{privileges.data()};

  if (!Set(service, SERVICE_CONFIG_DESCRIPTION, &text, u"SERVICE_CONFIG_DESCRIPTION", error, step,
           skipped) ||
      !Set(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure, u"SERVICE_CONFIG_FAILURE_ACTIONS",
           error, step, skipped) ||
      !Set(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &onErrors,
           u"SERVICE_CONFIG_FAILURE_ACTIONS_FLAG", error, step, skipped) ||
      !Set(service, SERVICE_CONFIG_SERVICE_SID_INFO, &sid, u"SERVICE_CONFIG_SERVICE_SID_INFO",
           error, step, skipped) ||
      !Set(service, SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, &required,
           u"SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO", error, step, skipped)) {
    return false;
  }
  error = 0;
  step = skipped;
  return true;
}

class Win32ServiceSetup final : public ServiceSetupPort {
 public:
  bool CreateOrUpdate(const ServiceInstallSettings& settings, std::uint32_t& error,
                      std::u16string& step) override {
    const ScmHandle manager(
        OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    if (!manager) {
      return FailCall(u"OpenSCManagerW", error, step);
    }
    const std::wstring name = Wide(settings.name);
    const std::wstring display = Wide(settings.displayName);
    // Quoted: a path with a blank must not be read as a shorter program.
    const std::wstring command = L"\"" + Wide(settings.executablePath) + L"\"";
    ScmHandle service(CreateServiceW(manager.get(), name.c_str(), display.c_str(),
                                     SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(),
                                     nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service) {
      if (GetLastError() != ERROR_SERVICE_EXISTS) {
        return FailCall(u"CreateServiceW", error, step);
      }
      ScmHandle existing(OpenServiceW(manager.get(), name.c_str(), SERVICE_ALL_ACCESS));
      if (!existing) {
        return FailCall(u"OpenServiceW", error, step);
      }
      if (ChangeServiceConfigW(existing.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                               SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                               L"LocalSystem", L"", display.c_str()) == FALSE) {
        return FailCall(u"ChangeServiceConfigW", error, step);
      }
      return ConfigureExtras(existing.get(), settings, error, step);
    }
    return ConfigureExtras(service.get(), settings, error, step);
  }

  bool Delete(const std::u16string& name, std::uint32_t& error) override {
    const ScmHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) {
      error = GetLastError();
      return false;
    }
    const std::wstring wide = Wide(name);
    const ScmHandle service(OpenServiceW(manager.get(), wide.c_str(), DELETE));
    if (!service) {
      error = GetLastError();
      return false;
    }
    if (DeleteService(service.get()) == FALSE) {
      error = GetLastError();
      return false;
    }
    error = 0;
    return true;
  }
};

}  // namespace

ServiceSetupPort& NativeServiceSetup() {
  static Win32ServiceSetup setup;
  return setup;
}

}  // namespace veltvpn::platform
