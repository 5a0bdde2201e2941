// The page's file-access scope: which folders are added, in which order.

#include <gtest/gtest.h>

#include "backup/open_backup.hpp"
#include "backup_test_support.hpp"
#include "support/headless_host.hpp"

namespace vlm::backup {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;

// The headless host records each folder it is given, so the tests compare the complete sequence,
// including order and repeats.
class AssetScope : public ::testing::Test {
 protected:
  AssetScope() : app_(vlm::testing::HeadlessApp::create()) {}
  // Runs before the members are destroyed, so the runtime is shut down while the host and the
  // sandbox folders still exist.
  ~AssetScope() override { app_.runtime->shutdown(); }

  std::vector<fs::path> added() const { return app_.host->asset_folders(); }

  Sandbox sandbox_;
  vlm::testing::HeadlessApp app_;
};

TEST_F(AssetScope, WithoutLocationsOnlyTheWorkRootIsAddedAndCreated) {
  sandbox_.write_settings({});
  // Checked beforehand so that the folder found afterwards must have been created by the call.
  ASSERT_FALSE(fs::exists(sandbox_.decryption_root()));
  ASSERT_TRUE(allow_backup_asset_access(app_.handle).has_value());
  EXPECT_EQ(added(), std::vector<fs::path>{sandbox_.decryption_root()});
  EXPECT_TRUE(fs::is_directory(sandbox_.decryption_root()));
  EXPECT_TRUE(fs::is_empty(sandbox_.decryption_root()));
}

TEST_F(AssetScope, AddsConnectedLocationsInOrderThenTheWorkRoot) {
  const fs::path real = sandbox_.root() / "real" / "Velmarinth Backups";
  fs::create_directories(real);
  const fs::path link = sandbox_.root() / "link";
  fs::create_directory_symlink(sandbox_.root() / "real", link);
  const fs::path file = sandbox_.root() / "a-file";
  testing::write_all(file, "x");
  // Four locations, of which two are dropped: one does not exist and one is a file. The last is
  // reached through a link.
  sandbox_.write_settings({sandbox_.storage_root(), sandbox_.root() / "unplugged", file, link / "Velmarinth Backups"});

  ASSERT_TRUE(allow_backup_asset_access(app_.handle).has_value());
  // The linked location yields two entries, its real path and then the path as written, while the
  // storage root yields one.
  const std::vector<fs::path> once = {sandbox_.storage_root(), real, link / "Velmarinth Backups",
                                      sandbox_.decryption_root()};
  EXPECT_EQ(added(), once);

  // Every call adds the same folders again; the velmarinth-search folder is never among them.
  ASSERT_TRUE(allow_backup_asset_access(app_.handle).has_value());
  // Repeats are kept, not merged: four entries become eight.
  std::vector<fs::path> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(added(), twice);
}

// Calls the single-folder helper directly. The alias gives two entries, but the missing folder is
// still added once as written, so leaving out unconnected locations is not this helper's job.
TEST_F(AssetScope, AddsTheCanonicalFormFirst) {
  fs::create_directories(sandbox_.root() / "target");
  fs::create_directory_symlink(sandbox_.root() / "target", sandbox_.root() / "alias");
  allow_asset_folder(*app_.host, sandbox_.root() / "alias");
  allow_asset_folder(*app_.host, sandbox_.root() / "missing");
  EXPECT_EQ(added(), (std::vector<fs::path>{fs::canonical(sandbox_.root() / "target"), sandbox_.root() / "alias",
                                            sandbox_.root() / "missing"}));
}

}  // namespace
}  // namespace vlm::backup
