/*
 * Checks the control-plane base URL: its build default, its normal form, how a path is joined to
 * it, and reads that run while another thread replaces it. The last test changes the shared value,
 * so it keeps the one it found and puts it back at the end.
 */
#include "controlplane/cp_base_url.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/build_constants.h"

namespace veltvpn {
namespace {

TEST(CpBaseUrl, StartsAtTheBuildDefault) {
  EXPECT_EQ(DefaultCpBaseUrl(), std::u16string(config::kDefaultCpBaseUrl));
  std::u16string normal;
  ASSERT_TRUE(NormalizeCpBaseUrl(DefaultCpBaseUrl(), normal));
  EXPECT_EQ(normal, DefaultCpBaseUrl());
}

TEST(CpBaseUrl, NormalForm) {
  struct Case {
    const char16_t* in;
    bool ok;
    const char16_t* out;
  };
  // Port 443 is the https default and is dropped along with the path, while 8443 stays.
  const Case cases[] = {
      {u"https://cp.example.test", true, u"https://cp.example.test"},
      {u"https://cp.example.test:443/v1/x", true, u"https://cp.example.test"},
      {u"https://127.0.0.1:8443/", true, u"https://127.0.0.1:8443"},
      {u"http://cp.example.test", false, u""},
      {u"https://", false, u""},
      {u"https://host:0", false, u""},
  };
  for (const Case& c : cases) {
    // Starts as junk to show that a refused URL also empties the output.
    std::u16string out = u"junk";
    EXPECT_EQ(NormalizeCpBaseUrl(c.in, out), c.ok);
    EXPECT_EQ(out, c.out);
  }
}

TEST(CpBaseUrl, EndpointDropsOneTrailingSlash) {
  EXPECT_EQ(CpEndpointUrl(u"https://h", u"/v1/a"), u"https://h/v1/a");
  EXPECT_EQ(CpEndpointUrl(u"https://h/", u"/v1/a"), u"https://h/v1/a");
  EXPECT_EQ(CpEndpointUrl(u"https://h//", u"/v1/a"), u"https://h//v1/a");
}

TEST(CpBaseUrl, ReadersNeverSeeATornValue) {
  const std::u16string original = GetCpBaseUrl();
  const std::u16string a = u"https://a.example.test";
  const std::u16string b = u"https://a-much-longer-host-name.example.test:8443";
  // Set before the readers start, since they would count the original value as bad. The two values
  // differ in length as well as text, so a mix of both equals neither.
  SetCpBaseUrl(a);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  readers.reserve(3);
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const std::u16string seen = GetCpBaseUrl();
        if (seen != a && seen != b) {
          bad.fetch_add(1);
        }
      }
    });
  }
  for (int i = 0; i < 20000; ++i) {
    SetCpBaseUrl(i % 2 == 0 ? b : a);
  }
  // Raised after the last write, so the readers run through all 20000 changes.
  stop.store(true);
  for (std::thread& t : readers) {
    t.join();
  }
  EXPECT_EQ(bad.load(), 0);
  SetCpBaseUrl(original);
}

}  // namespace
}  // namespace veltvpn
