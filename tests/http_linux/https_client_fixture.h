/*
 * Gives each HTTPS test a control plane free of earlier faults and requests, although one server
 * is shared by the whole suite. SetUp clears that shared state and then makes the client trust the
 * server's CA through the active paths. A test plans answers with Fault, calls the client with an
 * address from Url, and then looks at the recorded requests and the captured log.
 */
#pragma once

// One stand-in control plane per test suite over real TLS, a temp service root
// that trusts its CA (or not), and the service log captured.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/paths.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "test_control_plane.h"

namespace veltvpn::testing {

// Both constants must spell the same text. Its length, 15, is also what the client test expects to
// find in the log.
inline constexpr const char* kToken = "tok-SECRET-4711";
inline constexpr const char16_t* kToken16 = u"tok-SECRET-4711";

// Widens byte by byte without decoding UTF-8, so it is right for ASCII text only.
inline std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Index of the header in the record, or -1.
inline int HeaderIndex(const CpRequestRecord& r, const std::string& name) {
  const std::vector<std::string> names = r.HeaderNames();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      return static_cast<int>(i);
    }
  }
  // This sorts before every real index, so an order check means something only once both headers
  // are known to be present.
  return -1;
}

class HttpsClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cp_ = new TestControlPlane(); }
  static void TearDownTestSuite() {
    delete cp_;
    cp_ = nullptr;
  }

  // A fatal failure here makes GoogleTest skip the test body, so no test runs against a server
  // that is down or still holds old faults.
  void SetUp() override {
    ASSERT_TRUE(cp_->running()) << cp_->error();
    ASSERT_TRUE(cp_->ClearFaults()) << cp_->error();
    ASSERT_TRUE(cp_->ClearRequests()) << cp_->error();
    TrustTestCa(true);
  }

  void TearDown() override { scope_.reset(); }

  void TrustTestCa(bool trust) { TrustCaFile(trust ? cp_->caFile16() : u""); }

  void TrustCaFile(const std::u16string& caFile) {
    // The old override has to end first. Were the new one built before that, destroying the old
    // one would put back the earlier paths over it.
    scope_.reset();
    config::Paths paths = root_.paths();
    paths.cpCaFile = caFile;
    scope_ = std::make_unique<config::ScopedPathsForTesting>(paths);
  }

  static std::u16string Url(const std::string& path) { return cp_->baseUrl16() + Widen(path); }

  void Fault(const std::string& method, const std::string& path, CpFaultKind kind, int status = 200,
             const std::string& body = "", int delayMs = 0) {
    CpFault f;
    f.method = method;
    f.path = path;
    f.kind = kind;
    f.status = status;
    f.body = body;
    f.delayMs = delayMs;
    // A fatal failure returns from this helper only; the calling test goes on.
    ASSERT_TRUE(cp_->SetFault(f)) << cp_->error();
  }

  std::string LogText() const { return log_.Raw(); }

  // Anything but exactly one request is recorded as a failure and gives nullopt, so callers must
  // check the result before using it.
  std::optional<CpRequestRecord> OnlyRequest() {
    const std::vector<CpRequestRecord> all = cp_->Requests();
    if (all.size() != 1) {
      ADD_FAILURE() << "requests recorded: " << all.size();
      return std::nullopt;
    }
    return all.front();
  }

  static inline TestControlPlane* cp_ = nullptr;
  TempServiceRoot root_;
  LogCapture log_;
  std::unique_ptr<config::ScopedPathsForTesting> scope_;
};

}  // namespace veltvpn::testing
