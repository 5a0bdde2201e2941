#pragma once
// What the search suites share: a sandboxed backup holding a generated sms.db, the environment
// switch between indexed and row-by-row search, and a look into the index folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "backup/open_backup.hpp"
#include "backup_test_support.hpp"
#include "fixtures/sms_db.hpp"
#include "messages/search.hpp"
#include "support/scoped_env.hpp"

namespace vlm::messages {
// Readable hits in test failures: "message@chat date from text".
void PrintTo(const SearchHit& hit, std::ostream* out);
}  // namespace vlm::messages

namespace vlm::search_testing {

namespace fs = std::filesystem;

using vlm::testing::ScopedEnv;

enum class SearchMode {
  scan,     // a threshold no test database reaches
  indexed,  // VELMARINTH_FTS_MIN=0: every database is indexed
};

// Unix milliseconds of a moment given in seconds since 2001-01-01 UTC.
constexpr std::int64_t unix_ms(std::int64_t seconds_since_2001) {
  return (seconds_since_2001 + fixtures::apple_epoch_unix_seconds) * 1000;
}

// A temporary folder tree (TMPDIR, configuration and one storage location) with one device's
// live backup whose sms.db is generated from a description.
class SearchSandbox {
 public:
  static constexpr std::string_view udid = backup::testing::sample_udid;
  static constexpr std::string_view password = backup::testing::sample_password;

  SearchSandbox() = default;

  // Writes the backup at `dir` (default: the device's live backup folder) and opens it.
  backup::OpenBackup write_backup(const fixtures::SmsDbDescription& messages, bool encrypted = false,
                                  std::optional<fs::path> dir = std::nullopt);
  // Replaces the stored sms.db of the backup last written with a database of these messages.
  void replace_sms_db(const fixtures::SmsDbDescription& messages);

  const backup::testing::Sandbox& sandbox() const { return sandbox_; }
  const fixtures::WrittenBackup& written() const { return *written_; }
  fs::path stored_sms_db() const;

  // <tmp>/velmarinth-<uid>/velmarinth-search
  fs::path search_cache() const;

 private:
  backup::testing::Sandbox sandbox_;
  std::optional<fixtures::WrittenBackup> written_;
};

// Runs the search with the index switched on or off; a failure fails the calling test.
std::vector<messages::SearchHit> search(const backup::OpenBackup& backup, std::string_view query,
                                        const messages::SearchFilters& filters, SearchMode mode);

// The names of the files in a folder, sorted; none when it does not exist.
std::vector<std::string> file_names(const fs::path& folder);

// A message in one chat with a text, dated in seconds since 2001.
fixtures::SmsMessage text_message(std::int64_t id, std::int64_t chat, std::optional<std::string> text,
                                  std::int64_t date, std::optional<std::string> handle = std::nullopt);

}  // namespace vlm::search_testing
