/*
 * Turns a described message database into an opened backup on disk and searches it either through
 * the index or by a full scan. The sandbox remembers the backup it wrote last, and finding or
 * replacing sms.db acts on that one, so a backup must be written first. Failures in the setup
 * throw, while a failing search is recorded as a test failure and gives no hits.
 */
#include "search_test_support.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace vlm::messages {

// GoogleTest finds this by the namespace of its argument, so it must stay in the one that declares
// SearchHit.
void PrintTo(const SearchHit& hit, std::ostream* out) {
  *out << hit.message_id << "@" << hit.chat_id << " date=" << (hit.date_ms ? std::to_string(*hit.date_ms) : "null")
       << (hit.is_from_me ? " me" : " from=" + hit.sender.value_or("null")) << " \"" << hit.text << "\"";
}

}  // namespace vlm::messages

namespace vlm::search_testing {

backup::OpenBackup SearchSandbox::write_backup(const fixtures::SmsDbDescription& messages, bool encrypted,
                                               std::optional<fs::path> dir) {
  fixtures::BackupBuilder builder;
  builder.udid(std::string(udid)).seed(7);
  if (encrypted) builder.encrypted(std::string(password));
  if (auto added = fixtures::add_messages(builder, messages); !added) throw std::runtime_error(added.error());
  auto written = builder.write(dir.value_or(sandbox_.live_dir(udid)));
  if (!written) throw std::runtime_error(written.error());
  std::optional<backup::ClassKeys> keys;
  // The keys are read before the written backup is moved into the member below.
  if (encrypted) keys = backup::testing::keys_of(*written);
  written_ = std::move(*written);
  auto opened = backup::open_backup_dir(written_->dir, std::move(keys));
  if (!opened) throw std::runtime_error(opened.error());
  return std::move(*opened);
}

fs::path SearchSandbox::stored_sms_db() const {
  const auto* file = written_->find(fixtures::home_domain, fixtures::sms_db_path);
  if (file == nullptr) throw std::runtime_error("the backup has no sms.db");
  return file->stored_path;
}

void SearchSandbox::replace_sms_db(const fixtures::SmsDbDescription& messages) {
  // The new bytes are written unencrypted, which an encrypted backup could not decrypt.
  if (written_->secrets) throw std::runtime_error("replace_sms_db handles plain backups only");
  auto files = fixtures::build_sms_db(messages);
  if (!files) throw std::runtime_error(files.error());
  // Truncating in place keeps the path, and with it the name of the index.
  std::ofstream out(stored_sms_db(), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(files->database.data()),
            static_cast<std::streamsize>(files->database.size()));
  if (!out) throw std::runtime_error("cannot rewrite sms.db");
}

fs::path SearchSandbox::search_cache() const {
  return sandbox_.temp_dir() / fmt::format("velmarinth-{}", ::getuid()) / "velmarinth-search";
}

std::vector<messages::SearchHit> search(const backup::OpenBackup& backup, std::string_view query,
                                        const messages::SearchFilters& filters, SearchMode mode) {
  // A threshold of 0 admits every database, and a billion is beyond any built here. The guard ends
  // with this call.
  const ScopedEnv threshold("VELMARINTH_FTS_MIN", mode == SearchMode::indexed ? "0" : "1000000000");
  auto hits = messages::run_message_search(backup, query, filters);
  if (!hits) {
    ADD_FAILURE() << "search for \"" << query << "\" failed: " << hits.error();
    return {};
  }
  return std::move(*hits);
}

std::vector<std::string> file_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // With an error code a missing folder gives an empty list instead of an exception, so tests can
  // ask before the cache exists.
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
    names.push_back(entry->path().filename().string());
  }
  // Directory order is unspecified; sorting allows comparison with fixed lists.
  std::sort(names.begin(), names.end());
  return names;
}

fixtures::SmsMessage text_message(std::int64_t id, std::int64_t chat, std::optional<std::string> text,
                                  std::int64_t date, std::optional<std::string> handle) {
  fixtures::SmsMessage message;
  message.id = id;
  message.chats = {chat};
  message.text = std::move(text);
  message.date = date;
  message.handle = std::move(handle);
  // A message without a handle counts as sent by the owner.
  message.is_from_me = !message.handle.has_value();
  return message;
}

}  // namespace vlm::search_testing
