// The per-device busy guard: one claim per UDID, released with its scope, other devices free.

#include <thread>

#include <gtest/gtest.h>

#include "archive/device_busy.hpp"
#include "archive_ops/create_archive.hpp"
#include "archive_ops_support.hpp"

namespace vlm::archive::testing {
namespace {

TEST(DeviceBusy, OneClaimPerDeviceUntilItEnds) {
  const ArchiveSandbox sandbox;
  const fs::path root = sandbox.storage_root();
  {
    auto claim = claim_device("A1", root);
    ASSERT_TRUE(claim);
    EXPECT_EQ(claim_device("A1", root).error(), device_busy_text);
    // Granted while A1 is still held; this temporary claim ends with the statement.
    EXPECT_TRUE(claim_device("a1", root));  // UDIDs compare exactly
    // The claim passes to the new object, so the device must stay busy although the first one was
    // moved from.
    auto moved = std::move(*claim);
    EXPECT_EQ(claim_device("A1", root).error(), device_busy_text);
  }
  EXPECT_TRUE(claim_device("A1", root));
}

TEST(DeviceBusy, ConcurrentClaimsGrantExactlyOne) {
  const ArchiveSandbox sandbox;
  const fs::path root = sandbox.storage_root();
  std::atomic<int> granted{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  // Declared outside the threads so the winner's claim lasts past the joins; if it ended inside
  // its thread, a later thread could be granted too and the count would reach 2.
  std::vector<std::optional<DeviceClaim>> claims(8);
  for (std::size_t i = 0; i < claims.size(); ++i) {
    // Each thread spins until the flag is set, so the eight claims compete closely, and writes
    // only its own slot, which needs no lock.
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      if (auto claim = claim_device("B2", root)) {
        ++granted;
        claims[i].emplace(std::move(*claim));
      }
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(granted, 1);
}

TEST(DeviceBusy, ArchiveBackupOfABusyDeviceFailsAtOnce) {
  const ArchiveSandbox sandbox;
  write_live_backup(sandbox, Encryption::plain);
  auto claim = claim_device(udid, sandbox.storage_root());
  ASSERT_TRUE(claim);
  EXPECT_EQ(archive_backup(sandbox.app(), udid).error(), device_busy_text);
  // The refusal comes before the archives folder is made; the lock file below exists while the
  // claim is held.
  EXPECT_FALSE(fs::exists(sandbox.storage_root() / "archives"));
  EXPECT_TRUE(fs::exists(sandbox.storage_root() / device_lock_name(udid)));
}

}  // namespace
}  // namespace vlm::archive::testing
