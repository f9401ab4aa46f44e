// The IP Helper reads (GetAdaptersAddresses, GetIpForwardTable2) against a
// namespace whose adapters and routes are known. The writes stay on the sim
// model: Wine implements none of them.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "backends_win32/isolated_host.h"
#include "platform/route.h"

namespace veltvpn {
namespace {

using platform::Ipv4Addr;

// Each entry is looked up in the table by destination and prefixLength together; nextHop and
// metric are then compared on the row found. The name serves only as the trace label of a failure.
struct ExpectedRoute {
  const char* name;
  Ipv4Addr destination;
  std::uint8_t prefixLength;
  Ipv4Addr nextHop;  // 0.0.0.0: on-link
  std::uint32_t metric;
};

// Comparing text instead of the structs makes a failed check print readable addresses such as
// 10.12.0.1.
std::string Text(const Ipv4Addr& a) {
  return std::to_string(a.octets[0]) + "." + std::to_string(a.octets[1]) + "." +
         std::to_string(a.octets[2]) + "." + std::to_string(a.octets[3]);
}

// No bit of the destination beyond its prefix: what a table read in the wrong
// byte order or with the wrong prefix would break.
bool HostBitsClear(const Ipv4Addr& a, std::uint8_t prefixLength) {
  for (std::size_t i = 0; i < 4; ++i) {
    // Counts how many leading bits of octet i belong to the prefix. For a /20, octets 0 and 1 get
    // 20 and 12 and so the mask 0xFF, octet 2 gets 4 and 0xF0, octet 3 gets -4 and 0, which means
    // the whole octet must be zero.
    const int keep = static_cast<int>(prefixLength) - static_cast<int>(i) * 8;
    const unsigned mask = keep >= 8 ? 0xFFu : keep <= 0 ? 0u : (0xFFu << (8 - keep)) & 0xFFu;
    if ((a.octets[i] & ~mask & 0xFFu) != 0) {
      return false;
    }
  }
  return true;
}

// Gives 0 when no adapter has the name. Callers take 0 as "not found", which works because the
// adapter test also requires that no listed adapter has index 0.
std::uint32_t AdapterIndex(const std::vector<platform::AdapterInfo>& adapters,
                           const std::u16string& name) {
  for (const platform::AdapterInfo& a : adapters) {
    if (a.friendlyName == name) {
      return a.ifIndex;
    }
  }
  return 0;
}

TEST(RoutingBackend, AdaptersHaveDistinctIndicesAndNames) {
  testing::RequireIsolatedHost();
  std::vector<platform::AdapterInfo> adapters;
  ASSERT_EQ(platform::NativeRouting().ListAdaptersV4(adapters), 0u);
  std::set<std::uint32_t> indices;
  for (const platform::AdapterInfo& a : adapters) {
    EXPECT_NE(a.ifIndex, 0u);
    EXPECT_FALSE(a.friendlyName.empty());
    // insert reports false in second when the index is already in the set, so a repeated index
    // fails here.
    EXPECT_TRUE(indices.insert(a.ifIndex).second) << "index " << a.ifIndex << " twice";
  }
  EXPECT_NE(AdapterIndex(adapters, testing::kIsolatedAdapter), 0u);
  EXPECT_NE(AdapterIndex(adapters, u"vv12b"), 0u);
}

TEST(RoutingBackend, ForwardTableGivesEveryRouteOfTheAdapterAsItIs) {
  testing::RequireIsolatedHost();
  std::vector<platform::AdapterInfo> adapters;
  ASSERT_EQ(platform::NativeRouting().ListAdaptersV4(adapters), 0u);
  const std::uint32_t index = AdapterIndex(adapters, testing::kIsolatedAdapter);
  ASSERT_NE(index, 0u);

  std::vector<platform::ForwardRow> rows;
  ASSERT_EQ(platform::NativeRouting().GetForwardTableV4(rows), 0u);
  // These rules hold for a row of any adapter, so the whole table is checked before the rows of
  // the one known adapter are picked out.
  for (const platform::ForwardRow& r : rows) {
    SCOPED_TRACE(Text(r.destination) + "/" + std::to_string(r.prefixLength));
    EXPECT_TRUE(r.destinationIsV4);
    EXPECT_LE(r.prefixLength, 32u);
    EXPECT_TRUE(HostBitsClear(r.destination, r.prefixLength));
    EXPECT_NE(r.interfaceLuid, 0u) << "a row written back must name its interface";
  }

  const Ipv4Addr gateway{{10, 12, 0, 1}};
  const Ipv4Addr onLink{};
  const ExpectedRoute expected[] = {
      {"default", Ipv4Addr{}, 0, gateway, 0},
      {"the adapter's subnet", Ipv4Addr{{10, 12, 0, 0}}, 24, onLink, 0},
      {"a subnet via the gateway, metric 7", Ipv4Addr{{198, 51, 100, 0}}, 24, gateway, 7},
      {"a host route", Ipv4Addr{{203, 0, 113, 9}}, 32, onLink, 0},
  };
  for (const ExpectedRoute& e : expected) {
    SCOPED_TRACE(e.name);
    // Counting instead of stopping at the first match lets the check after the loop catch both a
    // missing route and one listed twice.
    int found = 0;
    for (const platform::ForwardRow& r : rows) {
      if (r.destination != e.destination || r.prefixLength != e.prefixLength) {
        continue;
      }
      ++found;
      EXPECT_EQ(r.interfaceIndex, index);
      EXPECT_TRUE(r.nextHopIsV4);
      EXPECT_EQ(Text(r.nextHop), Text(e.nextHop));
      EXPECT_EQ(r.metric, e.metric);
    }
    EXPECT_EQ(found, 1);
  }
}

}  // namespace
}  // namespace veltvpn
