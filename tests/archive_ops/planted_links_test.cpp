// Links planted by another local user in a shared storage location or export folder, where the
// bundle import, the archive build, the bundle export and the verified export will write: each
// completes inside its own folder or refuses with a clear text, and the link's target, a folder of
// the victim's, stays byte for byte as it was. Also two verified exports racing to one file.

#include <unistd.h>

#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "archive_ops/bundle_export.hpp"
#include "archive_ops/bundle_import.hpp"
#include "archive_ops/create_archive.hpp"
#include "archive_ops_support.hpp"
#include "platform/process.hpp"
#include "support/planted_links.hpp"
#include "support/temp_tree.hpp"
#include "util/atomic_file.hpp"
#include "util/sha256.hpp"
#include "verified_export/verified_export.hpp"

namespace vlm::archive::testing {
namespace {

using vlm::testing::PlantedLinkCase;
using vlm::testing::VictimFolder;

constexpr std::string_view timestamp = "2024-06-01_120000";

exporting::VerifiedExportOptions offline_authority() {
  exporting::VerifiedExportOptions options;
  options.authority.url = "http://127.0.0.1:9/tsr";  // nothing listens: the package goes without a stamp
  options.authority.time_limit = std::chrono::milliseconds(2000);
  return options;
}

bool is_zip(const fs::path& path) {
  std::error_code error;
  if (fs::is_symlink(path, error) || !fs::is_regular_file(path, error)) return false;
  return util::read_file(path).value_or("").starts_with("PK\x03\x04");
}

// One sandbox per case: made when the case plants its links, kept until the next case.
struct World {
  World() : written(write_live_backup(sandbox, Encryption::plain)) {}
  fs::path archives() const { return sandbox.storage_root() / "archives"; }
  fs::path device() const { return archives() / std::string(udid); }

  std::expected<ArchiveInfo, std::string> build() const {
    ArchiveBuildHooks hooks;
    hooks.timestamp = [] { return std::string(timestamp); };
    return create_archive(written.dir, device(), udid, std::nullopt, hooks);
  }
  // A bundle of an archive that is then removed from the location, ready for import.
  fs::path bundle() const {
    const auto made = build();
    if (!made) throw std::runtime_error(made.error());
    const fs::path file = sandbox.root() / "bundle.velmarinth";
    if (auto written_bundle = write_archive_bundle(device() / std::string(timestamp), file.string(), {});
        !written_bundle) {
      throw std::runtime_error(written_bundle.error());
    }
    fs::remove_all(archives());
    return file;
  }

  ArchiveSandbox sandbox;
  fixtures::WrittenBackup written;
};

TEST(PlantedLinks, WorkInSharedFoldersNeverWritesThroughALink) {
  vlm::testing::TempTree victim_tree("vlm-victim");
  const VictimFolder victim(victim_tree.path() / "home");
  std::unique_ptr<World> world;
  fs::path bundle;
  const auto fresh = [&] {
    world.reset();
    world = std::make_unique<World>();
  };
  const auto fresh_with_bundle = [&] {
    fresh();
    bundle = world->bundle();
    fs::create_directories(world->archives());
  };
  const auto landed = [&] {
    const fs::path folder = world->device() / std::string(timestamp);
    EXPECT_FALSE(fs::is_symlink(folder));
    EXPECT_TRUE(fs::is_regular_file(folder / "archive.json"));
  };
  const auto import = [&]() -> std::expected<void, std::string> {
    auto imported = import_archive_bundle(world->sandbox.storage_root(), bundle.string());
    if (!imported) return std::unexpected(imported.error());
    return {};
  };
  const auto build = [&]() -> std::expected<void, std::string> {
    auto built = world->build();
    if (!built) return std::unexpected(built.error());
    return {};
  };
  const fs::path dest_name = "export.zip";
  const auto dest = [&] { return world->sandbox.root() / "out" / dest_name; };
  const auto export_bundle = [&]() -> std::expected<void, std::string> {
    return write_archive_bundle(world->device() / std::string(timestamp), dest().string(), {});
  };
  const auto verified_export = [&]() -> std::expected<void, std::string> {
    auto exported = exporting::create_verified_export(world->sandbox.app(), udid, std::nullopt, std::nullopt,
                                                      dest().string(), offline_authority());
    if (!exported) return std::unexpected(exported.error());
    return {};
  };
  const auto plant = [](const fs::path& at, const fs::path& target) {
    fs::create_directories(at.parent_path());
    fs::create_symlink(target, at);
  };
  // The names these files had while they could be guessed: <pid>-<counter>.
  const auto plant_old_names = [&](const std::string& base, const fs::path& target) {
    for (int n = 0; n < 4; ++n) plant(base + std::to_string(n), target);
  };
  const auto dest_is_package = [&] {
    EXPECT_TRUE(is_zip(dest()));
    for (const auto& entry : fs::directory_iterator(dest().parent_path())) {
      const auto name = entry.path().filename().string();
      EXPECT_TRUE(name == dest_name || name.starts_with(dest_name.string() + ".partial-")) << "left: " << name;
    }
  };
  const std::string pid = std::to_string(::getpid());

  const std::vector<PlantedLinkCase> cases = {
      // --- bundle import
      {"import: the old import folder names",
       [&](const VictimFolder& v) {
         fresh_with_bundle();
         plant_old_names((world->archives() / (".import-tmp-" + pid + "-")).string(), v.path());
       },
       import, std::nullopt, landed},
      {"import: the device folder",
       [&](const VictimFolder& v) {
         fresh_with_bundle();
         plant(world->device(), v.path());
       },
       import,
       "Refusing ",
       {}},
      {"import: the archives folder",
       [&](const VictimFolder& v) {
         fresh_with_bundle();
         fs::remove_all(world->archives());
         plant(world->archives(), v.path());
       },
       import,
       "Refusing ",
       {}},
      // --- archive build
      {"build: the old build folder name",
       [&](const VictimFolder& v) {
         fresh();
         plant(world->device() / (".tmp-" + std::string(timestamp)), v.path());
       },
       build, std::nullopt, landed},
      {"build: the device folder",
       [&](const VictimFolder& v) {
         fresh();
         plant(world->device(), v.path());
       },
       build,
       "Couldn't create archive dir: Refusing ",
       {}},
      {"build: the archives folder",
       [&](const VictimFolder& v) {
         fresh();
         plant(world->archives(), v.path());
       },
       build,
       "Couldn't create archive dir: Refusing ",
       {}},
      // --- ZIP files: the partial file's old names, and a destination the user chose to replace
      {"bundle export: the old partial names",
       [&](const VictimFolder& v) {
         fresh();
         ASSERT_TRUE(world->build());
         plant_old_names(dest().string() + ".partial-" + pid + "-", v.file());
       },
       export_bundle, std::nullopt, dest_is_package},
      {"bundle export: the destination itself",
       [&](const VictimFolder& v) {
         fresh();
         ASSERT_TRUE(world->build());
         plant(dest(), v.file());
       },
       export_bundle, std::nullopt, dest_is_package},
      {"verified export: the old partial name",
       [&](const VictimFolder& v) {
         fresh();
         plant(fs::path(dest().string() + ".partial-" + pid), v.file());
       },
       verified_export, std::nullopt, dest_is_package},
      {"verified export: the destination itself",
       [&](const VictimFolder& v) {
         fresh();
         plant(dest(), v.file());
       },
       verified_export, std::nullopt, dest_is_package},
  };
  vlm::testing::run_planted_link_cases(victim, cases);
  world.reset();
}

// Two exports to one destination at once: each writes its own partial file, so the file left
// there is whole and is the package one of the ok answers describes.
TEST(SharedDestination, TwoVerifiedExportsToOneFile) {
  World world;
  const fs::path dest = world.sandbox.root() / "out" / "same.zip";
  fs::create_directories(dest.parent_path());
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::expected<exporting::VerifiedExportResult, std::string>> results(
        2, std::unexpected(std::string("not run")));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
      threads.emplace_back([&, i] {
        auto options = offline_authority();
        // Export times a second apart give different manifests.
        options.package.now_ms = [i, round] { return 1'700'000'000'000 + (round * 2 + static_cast<int>(i)) * 1000; };
        results[i] = exporting::create_verified_export(world.sandbox.app(), udid, std::nullopt, std::nullopt,
                                                       dest.string(), options);
      });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(results[0]) << results[0].error();
    ASSERT_TRUE(results[1]) << results[1].error();
    ASSERT_NE(results[0]->manifest_sha256, results[1]->manifest_sha256);
    const auto listed = platform::run_process({"unzip", "-p", dest.string(), "manifest.json"}, {});
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->exit_code, 0) << listed->standard_error;
    const std::string manifest_sha = util::sha256_hex(listed->standard_output);
    EXPECT_TRUE(manifest_sha == results[0]->manifest_sha256 || manifest_sha == results[1]->manifest_sha256);
    const auto tested = platform::run_process({"unzip", "-tq", dest.string()}, {});
    ASSERT_TRUE(tested);
    EXPECT_EQ(tested->exit_code, 0) << tested->standard_output;
    EXPECT_EQ(std::distance(fs::directory_iterator(dest.parent_path()), fs::directory_iterator()), 1);
  }
}

}  // namespace
}  // namespace vlm::archive::testing
