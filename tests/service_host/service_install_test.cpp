// `veltvpn install` and `uninstall`: what the registration asks of the service
// manager, and the stop before the deletion.
#include "service/service_install.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "platform/process_info.h"
#include "platform/service_setup.h"
#include "service_host_fixture.h"

namespace veltvpn::testing {
namespace {

// Records the registrations and deletions it is asked for; deletion removes the
// service from the sim service manager.
class RecordingServiceSetup final : public platform::ServiceSetupPort {
 public:
  explicit RecordingServiceSetup(sim::SimServiceManager& scm) : scm_(scm) {}
  bool CreateOrUpdate(const platform::ServiceInstallSettings& settings, std::uint32_t& error,
                      std::u16string& step) override {
    // The settings are recorded before the outcome is decided, so a registration that then fails
    // still counts in settingsSeen.
    settingsSeen.push_back(settings);
    error = createError;
    step = u"CreateServiceW";
    return createError == 0;
  }
  bool Delete(const std::u16string& name, std::uint32_t& error) override {
    deleted.push_back(name);
    // The name is already in the deleted list at this point, even when the service turns out not
    // to exist. An empty list therefore proves that Delete was not called at all, which is
    // stronger than saying that nothing was removed.
    if (!scm_.Exists(name)) {
      error = platform::kErrorServiceDoesNotExist;
      return false;
    }
    scm_.Remove(name);
    error = 0;
    return true;
  }
  std::vector<platform::ServiceInstallSettings> settingsSeen;
  std::vector<std::u16string> deleted;
  std::uint32_t createError = 0;

 private:
  sim::SimServiceManager& scm_;
};

class FixedPath final : public platform::ProcessInfoPort {
 public:
  std::u16string path = u"C:\\Program Files\\veltvpn\\veltvpn.exe";
  bool ExecutablePath(std::u16string& out) override {
    out = path;
    // An empty path doubles as the failure case: clearing the member makes the port report that
    // the program's location is unknown.
    return !path.empty();
  }
};

class ServiceInstallTest : public ServiceHostFixture {
 protected:
  // The two fakes are declared before the overrides that refer to them. Members are destroyed in
  // reverse order, so the overrides go first and no port is left pointing at a destroyed fake.
  RecordingServiceSetup setup_{scm_};
  FixedPath path_;
  platform::ScopedPortOverride<platform::ServiceSetupPort> setupOverride_{setup_};
  platform::ScopedPortOverride<platform::ProcessInfoPort> pathOverride_{path_};
};

TEST_F(ServiceInstallTest, RegistersAnAutoStartServiceThatRestartsTwiceAndHoldsFewPrivileges) {
  std::u16string message;
  ASSERT_EQ(InstallOwnService(message), 0u) << WideToUtf8(message);
  ASSERT_EQ(setup_.settingsSeen.size(), 1u);
  const platform::ServiceInstallSettings& settings = setup_.settingsSeen.front();
  EXPECT_EQ(settings.name, u"VELTVPN");
  EXPECT_EQ(settings.executablePath, path_.path);
  EXPECT_EQ(settings.restartDelayMs, 5000u);
  EXPECT_EQ(settings.restartCount, 2u);
  EXPECT_NE(settings.sidType, platform::ServiceSidType::kNone);
  EXPECT_EQ(settings.requiredPrivileges,
            (std::vector<std::u16string>{u"SeChangeNotifyPrivilege", u"SeImpersonatePrivilege"}));
  EXPECT_NE(WideToUtf8(message).find("installed"), std::string::npos);
}

TEST_F(ServiceInstallTest, AFailedRegistrationGivesTheCallAndItsError) {
  setup_.createError = 5;  // access denied: not run as an administrator
  std::u16string message;
  EXPECT_EQ(InstallOwnService(message), 5u);
  EXPECT_EQ(WideToUtf8(message), "CreateServiceW failed: error 5");
  // Without a program path there is nothing to register. The second install has to fail before it
  // reaches the setup port, which is why settingsSeen still holds only the entry from the first
  // attempt.
  path_.path.clear();
  EXPECT_NE(InstallOwnService(message), 0u);
  EXPECT_EQ(setup_.settingsSeen.size(), 1u);
}

TEST_F(ServiceInstallTest, UninstallStopsARunningServiceBeforeDeletingIt) {
  scm_.Install(u"VELTVPN", {platform::kServiceRunning, 1500, 0, false});
  std::u16string message;
  ASSERT_EQ(UninstallOwnService(message), 0u) << WideToUtf8(message);
  EXPECT_EQ(scm_.Events(), (std::vector<std::u16string>{u"stop VELTVPN"}));
  // The stop shows up in the sim service manager's events and the deletion in this list, so the
  // two halves of the uninstall are checked separately.
  EXPECT_EQ(setup_.deleted, (std::vector<std::u16string>{u"VELTVPN"}));
  EXPECT_FALSE(scm_.Exists(u"VELTVPN"));
  EXPECT_EQ(scm_.OpenHandleCount(), 0u);
}

TEST_F(ServiceInstallTest, UninstallWithoutAServiceIsDoneAndOneThatNeverStopsIsKept) {
  std::u16string message;
  EXPECT_EQ(UninstallOwnService(message), 0u);
  EXPECT_NE(WideToUtf8(message).find("not installed"), std::string::npos);
  EXPECT_TRUE(setup_.deleted.empty());

  // This service is running and does not stop when asked. The uninstall has to give up with the
  // timeout error and leave the registration alone: the service still exists and Delete was not
  // called. The handle count must be back to zero on this failing path too.
  scm_.Install(u"VELTVPN", {platform::kServiceRunning, 0, 0, true});
  EXPECT_EQ(UninstallOwnService(message), platform::kErrorServiceRequestTimeout);
  EXPECT_TRUE(setup_.deleted.empty());
  EXPECT_TRUE(scm_.Exists(u"VELTVPN"));
  EXPECT_EQ(scm_.OpenHandleCount(), 0u);
}

TEST_F(ServiceInstallTest, TheCommandLineChoosesTheSetupCommandsExactly) {
  EXPECT_EQ(wmain({u"veltvpn.exe", u"install"}), 0);
  EXPECT_EQ(setup_.settingsSeen.size(), 1u);
  // The install above only reached the recording fake, which adds nothing to the sim service
  // manager. The service is put there by hand so that the uninstall command has something to
  // delete.
  scm_.Install(u"VELTVPN", {platform::kServiceStopped, 0, 0, false});
  EXPECT_EQ(wmain({u"veltvpn.exe", u"uninstall"}), 0);
  EXPECT_FALSE(scm_.Exists(u"VELTVPN"));
}

}  // namespace
}  // namespace veltvpn::testing
