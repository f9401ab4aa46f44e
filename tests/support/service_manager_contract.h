#pragma once

// The service-manager port's contract, written once and held by every backend
// a build can run: the simulated manager (the Windows behaviour, the
// reference) and the Linux one, whose tunnel services are wg-quick tunnels. A
// program instantiates it with a backend type that offers
//   std::string Unavailable() const;      // why it cannot run here, or empty
//   platform::ServiceManagerPort& Manager();
//   std::u16string InstallStopped();      // a stopped tunnel service; its name
//   void Uninstall(const std::u16string& name);

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/scm.h"

namespace veltvpn::testing {

template <class Backend>
class ServiceManagerContract : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!backend_.Unavailable().empty()) {
      GTEST_SKIP() << backend_.Unavailable();
    }
    std::uint32_t error = 0;
    ASSERT_TRUE(backend_.Manager().OpenManager(
        platform::kScManagerConnect | platform::kScManagerEnumerateService, manager_, error))
        << error;
  }
  void TearDown() override {
    for (const platform::ScHandleValue h : {service_, manager_}) {
      if (h != 0) {
        backend_.Manager().Close(h);
      }
    }
    if (!installed_.empty()) {
      backend_.Uninstall(installed_);
    }
  }

  platform::ServiceManagerPort& Manager() { return backend_.Manager(); }

  // Installs a stopped service and opens it for query, start and stop.
  void InstallAndOpen() {
    installed_ = backend_.InstallStopped();
    std::uint32_t error = 0;
    ASSERT_TRUE(Manager().OpenNamedService(
        manager_, installed_,
        platform::kServiceQueryStatus | platform::kServiceStart | platform::kServiceStop, service_,
        error))
        << error;
  }

  std::uint32_t StateNow() {
    platform::ServiceStatusProcess status;
    std::uint32_t error = 0;
    EXPECT_TRUE(Manager().QueryStatus(service_, status, error)) << error;
    return status.currentState;
  }

  // Pending states may come first; the state the control leads to within 5 s.
  bool Reaches(std::uint32_t state) {
    for (int i = 0; i < 100; ++i) {
      if (StateNow() == state) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // The enumerated state of the installed service; 0 when it is not listed.
  std::uint32_t EnumeratedState() {
    std::uint32_t bytes = 0;
    std::uint32_t error = 0;
    EXPECT_FALSE(Manager().EnumQuerySize(manager_, bytes, error));
    EXPECT_EQ(error, platform::kErrorMoreData);
    EXPECT_GT(bytes, 0u);
    std::vector<platform::EnumeratedService> services;
    EXPECT_TRUE(Manager().Enumerate(manager_, bytes, services, error)) << error;
    for (const platform::EnumeratedService& s : services) {
      if (s.serviceName == installed_) {
        return s.currentState;
      }
    }
    return 0;
  }

  Backend backend_;
  platform::ScHandleValue manager_ = 0;
  platform::ScHandleValue service_ = 0;
  std::u16string installed_;
};

TYPED_TEST_SUITE_P(ServiceManagerContract);

TYPED_TEST_P(ServiceManagerContract, AServiceNobodyInstalledDoesNotExist) {
  platform::ScHandleValue service = 0;
  std::uint32_t error = 0;
  EXPECT_FALSE(this->Manager().OpenNamedService(this->manager_, u"WireGuardTunnel$vv21none",
                                                platform::kServiceQueryStatus, service, error));
  EXPECT_EQ(error, platform::kErrorServiceDoesNotExist);
  EXPECT_EQ(service, 0u);
}

TYPED_TEST_P(ServiceManagerContract, StartAndStopMoveTheStateAndARepeatIsRefused) {
  this->InstallAndOpen();
  ASSERT_NE(this->service_, 0u);
  EXPECT_EQ(this->StateNow(), platform::kServiceStopped);
  std::uint32_t error = 0;
  EXPECT_FALSE(this->Manager().ControlStop(this->service_, error));
  EXPECT_EQ(error, platform::kErrorServiceNotActive);

  ASSERT_TRUE(this->Manager().Start(this->service_, error)) << error;
  EXPECT_TRUE(this->Reaches(platform::kServiceRunning));
  error = 0;
  EXPECT_FALSE(this->Manager().Start(this->service_, error));
  EXPECT_EQ(error, platform::kErrorServiceAlreadyRunning);

  ASSERT_TRUE(this->Manager().ControlStop(this->service_, error)) << error;
  EXPECT_TRUE(this->Reaches(platform::kServiceStopped));
}

TYPED_TEST_P(ServiceManagerContract, TheEnumerationListsTheServiceInItsState) {
  this->InstallAndOpen();
  ASSERT_NE(this->service_, 0u);
  EXPECT_EQ(this->EnumeratedState(), platform::kServiceStopped);
  std::uint32_t error = 0;
  ASSERT_TRUE(this->Manager().Start(this->service_, error)) << error;
  ASSERT_TRUE(this->Reaches(platform::kServiceRunning));
  EXPECT_EQ(this->EnumeratedState(), platform::kServiceRunning);
  ASSERT_TRUE(this->Manager().ControlStop(this->service_, error)) << error;
  EXPECT_TRUE(this->Reaches(platform::kServiceStopped));
}

REGISTER_TYPED_TEST_SUITE_P(ServiceManagerContract, AServiceNobodyInstalledDoesNotExist,
                            StartAndStopMoveTheStateAndARepeatIsRefused,
                            TheEnumerationListsTheServiceInItsState);

}  // namespace veltvpn::testing
