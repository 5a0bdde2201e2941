// A backup restored in place with its files' old sizes and times (a copy that keeps times): what
// was kept of it between starts (its figures, an encrypted backup's decrypted files and search
// index) is made anew from the restored files. Whole commands through vlm-invoke.

#include <gtest/gtest.h>

#include <algorithm>

#include "archive_ops_support.hpp"
#include "invoke_session.hpp"
#include "support/files.hpp"
#include "util/atomic_file.hpp"

namespace vlm::archive {
namespace {

using testing::ArchiveSandbox;
using testing::Encryption;
using testing::invoke_session;
namespace fs = std::filesystem;

constexpr std::string_view udid = messages::testing::udid;
constexpr std::string_view restored_text = "Hi from Zed";  // as long as the text it replaces

// The phone's messages, all in sms.db itself; with `restored`, the first message's text and every
// date changed in place, so the database keeps its size.
fixtures::BackupBuilder phone_backup(Encryption encryption, bool restored) {
  auto builder = messages::testing::phone_builder(encryption);
  auto description = testing::live_messages();
  description.messages_in_wal = 0;
  auto& first = *std::ranges::min_element(description.messages, {}, &fixtures::SmsMessage::id);
  first.attributed_body.reset();
  if (!first.text || first.text->size() != restored_text.size()) throw std::runtime_error("unexpected first message");
  if (restored) {
    first.text = std::string(restored_text);
    for (auto& message : description.messages) message.date += 3600;
  }
  if (auto added = fixtures::add_messages(builder, description); !added) throw std::runtime_error(added.error());
  if (auto added = fixtures::add_contacts(builder, messages::testing::phone_contacts()); !added) {
    throw std::runtime_error(added.error());
  }
  return builder;
}

// Every file of `from` written into the same name below `to`, through the file already there, and
// the old file's times put back.
void restore_in_place(const fs::path& from, const fs::path& to) {
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    if (!entry.is_regular_file()) continue;
    const fs::path target = to / fs::relative(entry.path(), from);
    std::error_code missing;
    const auto kept_time = fs::last_write_time(target, missing);
    vlm::testing::write_file(target, util::read_file(entry.path()).value());  // truncated and rewritten
    if (!missing) fs::last_write_time(target, kept_time);
  }
}

Json value_of(const Json& answer) {
  EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
  return answer.value("value", Json());
}

class RestoredInPlace : public ::testing::TestWithParam<Encryption> {};

TEST_P(RestoredInPlace, KeptFiguresAndDecryptedFilesAreMadeAnew) {
  const ArchiveSandbox sandbox;
  const bool encrypted = GetParam() == Encryption::encrypted;
  const fs::path live = sandbox.live_dir(udid);
  const fs::path restored = sandbox.root() / "restored";
  ASSERT_TRUE(phone_backup(GetParam(), false).write(live));
  ASSERT_TRUE(phone_backup(GetParam(), true).write(restored));
  const auto session = [&] {
    std::vector<std::pair<std::string, Json>> requests;
    if (encrypted)
      requests.emplace_back("unlock_backup", Json{{"udid", udid}, {"password", messages::testing::password}});
    requests.emplace_back("backup_stats", Json{{"udid", udid}});
    requests.emplace_back("search_messages", Json{{"udid", udid}, {"query", "from Zed"}});
    auto output = invoke_session(sandbox.root(), requests);
    const std::size_t first = encrypted ? 1 : 0;
    if (encrypted) value_of(output.answers[0]);
    return std::pair{value_of(output.answers[first]), value_of(output.answers[first + 1])};
  };
  const auto [stats_before, hits_before] = session();
  const auto found = [](const Json& hits) { return hits.dump().find(std::string(restored_text)) != std::string::npos; };
  ASSERT_FALSE(found(hits_before)) << hits_before.dump();

  // What the old checks saw stays the same: Manifest.db's size and time, and sms.db's.
  const auto size_of = [](const fs::path& file) { return fs::file_size(file); };
  const auto manifest_size = size_of(live / "Manifest.db");
  const auto manifest_time = fs::last_write_time(live / "Manifest.db");
  restore_in_place(restored, live);
  EXPECT_EQ(size_of(live / "Manifest.db"), manifest_size);
  EXPECT_EQ(fs::last_write_time(live / "Manifest.db"), manifest_time);

  const auto [stats_after, hits_after] = session();
  EXPECT_EQ(stats_after["latest_ms"].get<std::int64_t>() - stats_before["latest_ms"].get<std::int64_t>(), 3'600'000)
      << stats_after.dump();
  EXPECT_TRUE(found(hits_after)) << hits_after.dump();
}

INSTANTIATE_TEST_SUITE_P(Sources, RestoredInPlace, ::testing::Values(Encryption::plain, Encryption::encrypted),
                         [](const auto& info) { return info.param == Encryption::plain ? "plain" : "encrypted"; });

}  // namespace
}  // namespace vlm::archive
