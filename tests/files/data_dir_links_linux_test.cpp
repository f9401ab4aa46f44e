// Links planted in the data tree before the service ran, on the real file system.
#if !defined(_WIN32)

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file_helpers.h"
#include "base/protected_file.h"
#include "config/paths.h"
#include "provisioning/device_id.h"
#include "provisioning/wg_keys.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace veltvpn {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> FilesUnder(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_directory()) {
      files.push_back(entry.path());
    }
  }
  return files;
}

struct LinkCase {
  const char* name;
  bool linkRoot;  // else the auth directory is the link
};

class PlantedDataDirLink : public ::testing::TestWithParam<LinkCase> {
 protected:
  void SetUp() override {
    const fs::path root(paths().dataRoot);
    std::error_code ec;
    if (GetParam().linkRoot) {
      fs::create_directory_symlink(outside_.path(), root, ec);
    } else {
      fs::create_directory(root);
      fs::create_directory_symlink(outside_.path(), fs::path(paths().authDir), ec);
    }
    ASSERT_FALSE(ec) << ec.message();
  }

  const config::Paths& paths() const { return root_.paths(); }

  testing::TempServiceRoot root_;
  testing::TempDir outside_;
  testing::LogCapture log_;
};

TEST_P(PlantedDataDirLink, NothingIsWrittenThroughIt) {
  EXPECT_FALSE(EnsureDataDir(paths().authDir));
  EXPECT_FALSE(EnsureParentDirForFile(paths().sessionFile));
  EXPECT_FALSE(ProtectToFile(paths().sessionFile, "session"));
  std::u16string deviceId;
  EXPECT_FALSE(LoadOrCreateDeviceId(paths().deviceIdFile, deviceId));
  std::string privateKey;
  std::string publicKey;
  EXPECT_FALSE(LoadOrCreateWgPrivateKey(paths().wgPrivateKeyFile, privateKey));
  EXPECT_FALSE(RotateActiveBootstrapWgKeypair(privateKey, publicKey));
  EXPECT_TRUE(privateKey.empty());
  EXPECT_TRUE(FilesUnder(outside_.path()).empty());
  EXPECT_EQ(log_.StartingWith("LoadOrCreateDeviceId"),
            std::vector<std::string>{"LoadOrCreateDeviceId: EnsureParentDirForFile failed"});
  EXPECT_EQ(
      log_.StartingWith("RotateActiveBootstrapWgKeypair"),
      (std::vector<std::string>{
          "RotateActiveBootstrapWgKeypair: begin",
          "RotateActiveBootstrapWgKeypair: failed creating parent dir for private key path"}));
}

INSTANTIATE_TEST_SUITE_P(Links, PlantedDataDirLink,
                         ::testing::Values(LinkCase{"DataRoot", true}, LinkCase{"AuthDir", false}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(PlantedDataDirLinkWalk, LinkedRootIsNotWalked) {
  testing::TempServiceRoot root;
  const testing::LogCapture log;
  const testing::TempDir outside;
  fs::create_directory(outside.path() / "inner");
  testing::WriteAll(outside.path() / "inner" / "f", "f");
  fs::permissions(outside.path() / "inner", fs::perms::all);
  fs::create_directory_symlink(outside.path(), fs::path(root.paths().dataRoot));

  RestrictDataDirAccessTree(root.paths().dataRoot);

  EXPECT_EQ(fs::status(outside.path() / "inner").permissions(), fs::perms::all);
}

}  // namespace
}  // namespace veltvpn

#endif
