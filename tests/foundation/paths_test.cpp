/*
 * Checks that PathsUnderRoot joins names below a given root with the platform's separator, and
 * that a TempServiceRoot redirects the active paths only while it lives.
 */
#include "config/paths.h"

#include <gtest/gtest.h>

#include "config/build_constants.h"
#include "support/temp_dir.h"

namespace veltvpn {
namespace {

TEST(Paths, DerivedFromTheDataRoot) {
  const config::Paths p = config::PathsUnderRoot(u"R");
  const std::u16string sep(1, config::kPathSeparator);
  EXPECT_EQ(p.authDir, u"R" + sep + u"auth");
  EXPECT_EQ(p.deviceIdFile, u"R" + sep + u"auth" + sep + u"device_id.txt");
  EXPECT_EQ(p.wgConfigFile, u"R" + sep + u"wg" + sep + u"veltvpn.conf");
  EXPECT_EQ(p.splitTunnelListFile, u"R" + sep + u"runtime.dat");
}

TEST(Paths, TestRootIsScopedAndRestored) {
  const std::u16string buildRoot = config::ActivePaths().dataRoot;
  // Holds only if no other path override is alive when the test starts.
  EXPECT_EQ(buildRoot, config::kDataRoot);
  {
    testing::TempServiceRoot root;
    EXPECT_NE(config::ActivePaths().dataRoot, buildRoot);
    EXPECT_EQ(config::ActivePaths().dataRoot, root.paths().dataRoot);
  }
  EXPECT_EQ(config::ActivePaths().dataRoot, buildRoot);
}

}  // namespace
}  // namespace veltvpn
