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
  step = call;
  return false;
}

// ChangeServiceConfig2W takes mutable strings.
bool ConfigureExtras(SC_HANDLE service, const ServiceInstallSpec& spec, std::uint32_t& error,
                     std::u16string& step) {
  std::wstring description = Wide(spec.description);
  SERVICE_DESCRIPTIONW text{description.data()};
  if (ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &text) == FALSE) {
    return Fail(u"ChangeServiceConfig2W(SERVICE_CONFIG_DESCRIPTION)", error, step);
  }

  std::vector<SC_ACTION> actions(spec.restartCount,
                                 SC_ACTION{SC_ACTION_RESTART, spec.restartDelayMs});
  actions.push_back(SC_ACTION{SC_ACTION_NONE, 0});
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = spec.failureResetSeconds;
  failure.cActions = static_cast<DWORD>(actions.size());
  failure.lpsaActions = actions.data();
  if (ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure) == FALSE) {
    return Fail(u"ChangeServiceConfig2W(SERVICE_CONFIG_FAILURE_ACTIONS)", error, step);
  }
  // Also after a stop with an error code, not only after a crash.
  SERVICE_FAILURE_ACTIONS_FLAG onErrors{TRUE};
  if (ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &onErrors) == FALSE) {
    return Fail(u"ChangeServiceConfig2W(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG)", error, step);
  }

  SERVICE_SID_INFO sid{};
  sid.dwServiceSidType = spec.sidType == ServiceSidType::kRestricted ? SERVICE_SID_TYPE_RESTRICTED
                         : spec.sidType == ServiceSidType::kUnrestricted
                             ? SERVICE_SID_TYPE_UNRESTRICTED
                             : SERVICE_SID_TYPE_NONE;
  if (ChangeServiceConfig2W(service, SERVICE_CONFIG_SERVICE_SID_INFO, &sid) == FALSE) {
    return Fail(u"ChangeServiceConfig2W(SERVICE_CONFIG_SERVICE_SID_INFO)", error, step);
  }

  // A list of names, each ended by a NUL, the list by a second one.
  std::wstring privileges;
  for (const std::u16string& name : spec.requiredPrivileges) {
    privileges += Wide(name);
    privileges.push_back(L'\0');
  }
  privileges.push_back(L'\0');
  SERVICE_REQUIRED_PRIVILEGES_INFOW required{privileges.data()};
  if (ChangeServiceConfig2W(service, SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, &required) == FALSE) {
    return Fail(u"ChangeServiceConfig2W(SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO)", error, step);
  }
  error = 0;
  return true;
}

class Win32ServiceSetup final : public ServiceSetupPort {
 public:
  bool CreateOrUpdate(const ServiceInstallSpec& spec, std::uint32_t& error,
                      std::u16string& step) override {
    const ScmHandle manager(
        OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    if (!manager) {
      return Fail(u"OpenSCManagerW", error, step);
    }
    const std::wstring name = Wide(spec.name);
    const std::wstring display = Wide(spec.displayName);
    // Quoted: a path with a blank must not be read as a shorter program.
    const std::wstring command = L"\"" + Wide(spec.executablePath) + L"\"";
    ScmHandle service(CreateServiceW(manager.get(), name.c_str(), display.c_str(),
                                     SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(),
                                     nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service) {
      if (GetLastError() != ERROR_SERVICE_EXISTS) {
        return Fail(u"CreateServiceW", error, step);
      }
      ScmHandle existing(OpenServiceW(manager.get(), name.c_str(), SERVICE_ALL_ACCESS));
      if (!existing) {
        return Fail(u"OpenServiceW", error, step);
      }
      if (ChangeServiceConfigW(existing.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                               SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                               L"LocalSystem", L"", display.c_str()) == FALSE) {
        return Fail(u"ChangeServiceConfigW", error, step);
      }
      return ConfigureExtras(existing.get(), spec, error, step);
    }
    return ConfigureExtras(service.get(), spec, error, step);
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
