#pragma once
// The full-text index of a large message database: an SQLite file with an FTS5 trigram table of
// the folded message texts (search_text.hpp), its rows numbered in the search's result order, and
// beside it each message's ROWID, date and folded text in that order (which short queries read),
// built on first need (or by the prewarm), reused while the database's size, modification time and
// identity (and the unit its dates are read in, and the index's version) stay the same, and kept
// from one start to the next.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/open_backup.hpp"
#include "messages/sms_schema.hpp"
#include "util/sqlite.hpp"

namespace vlm::messages {

inline constexpr std::string_view fts_threshold_variable = "VELMARINTH_FTS_MIN";
inline constexpr std::int64_t default_fts_threshold = 50'000;
inline constexpr std::string_view encrypted_index_name = "search-index.db";
inline constexpr std::string_view fallback_line_prefix = "[search-index] falling back to full scan: ";
inline constexpr std::string_view prewarm_failed_prefix =
    "[search-index] prewarm failed (will build on first search): ";

// What an index file was made by: a hash of the index's SQL and of the search folding applied to a
// fixed probe text. An index of another version is rebuilt, so a change of either never leaves one
// whose texts the search no longer folds the same way.
const std::string& search_index_version();

// The threshold a variable's value gives: an optional sign and ASCII digits that fit int64, else
// the default (absent, empty, spaces, fractions, exponents, overflow and ill-formed UTF-8 alike).
std::int64_t parse_fts_threshold(std::optional<std::string_view> value);
// Reads VELMARINTH_FTS_MIN anew.
std::int64_t fts_threshold();

// "<size>:<mtime in ns since 1970>"; none when it cannot be read or the time is before 1970.
std::optional<std::string> source_stamp(const std::filesystem::path& file);

// platform::file_identity: which file it is, beyond its size and time.
std::optional<std::string> file_identity(const std::filesystem::path& file);

// The backup's sms.db and its stamp, with its log's stamp after a "|" when it has sms.db-wal (the
// readers merge the log, so a changed log changes what they read). An index kept from an earlier
// run is checked against the identity as well: the files' identities and their SQLite change
// marks, which tell a database put back in place with its old size and time.
struct SmsDbStamp {
  std::filesystem::path source;
  std::string stamp;
  std::string identity;
};
std::expected<SmsDbStamp, std::string> sms_db_stamp(const backup::OpenBackup& backup);

// The index file of a plain backup's sms.db: <cache dir>/<16 hex digits>.db, the digits being
// SipHash-1-3 (zero key) of the path as UTF-8 followed by one 0xFF byte.
std::filesystem::path plain_index_path(const std::filesystem::path& cache_dir, const std::filesystem::path& source);

// The index file of a backup: search-index.db in the decryption work folder of an encrypted backup,
// the plain form in the search cache folder otherwise.
std::expected<std::filesystem::path, std::string> search_index_path(const backup::OpenBackup& backup,
                                                                    const std::filesystem::path& source);

// Where a build writes before the rename: the index path with ".db" replaced by ".tmp-<pid>-<n>".
std::filesystem::path temporary_build_path(const std::filesystem::path& index_path, long process_id,
                                           std::uint64_t build_number);

// Told when a build of the index starts (true) and when it has ended (false), whatever its outcome.
using IndexBuildNotice = std::function<void(bool building)>;
// Starts a build of the index elsewhere (the blocking pool), which ensure_search_index does.
using IndexBuildStarter = std::function<void()>;

// A current index for the backup's sms.db: its path, none below the threshold, or an error text.
std::expected<std::optional<std::filesystem::path>, std::string> ensure_search_index(
    const backup::OpenBackup& backup, const util::SqliteConnection& sms_db, const IndexBuildNotice& notice = {});

// A current index as ensure_search_index gives it, but a needed build is handed to `start_build`
// (and none returned), and a build under way is not waited for (none): a search then scans.
std::expected<std::optional<std::filesystem::path>, std::string> check_search_index(
    const backup::OpenBackup& backup, const util::SqliteConnection& sms_db, const IndexBuildStarter& start_build);

// The backup's index when it is current and at or above the threshold, without building it or
// waiting for a build under way; none otherwise.
std::optional<std::filesystem::path> current_search_index(const backup::OpenBackup& backup);

struct OrderedMessage {
  std::int64_t message_id = 0;
  std::optional<UnixMs> date_ms;
};

// Every message in the search's order: its date as the search reads it, newest first, undated last,
// equal dates by ROWID. A date that is not an integer counts as none here; the search fails on it
// when it reaches the row.
std::expected<std::vector<OrderedMessage>, std::string> messages_in_search_order(const util::SqliteConnection& sms_db,
                                                                                 DateUnit unit);

// The messages whose lower-cased text contains a query, read from the index one at a time in the
// search's order: date as the search reads it, newest first, undated last, equal dates by ROWID.
class IndexCandidates {
 public:
  // Only messages that can lie within the date bounds are offered (a superset: the search still
  // tests every date).
  static std::expected<IndexCandidates, std::string> open(const std::filesystem::path& index_path,
                                                          std::string_view query, std::optional<UnixMs> from_ms,
                                                          std::optional<UnixMs> to_ms);
  // The next message ROWID, none after the last, or the error of reading the index.
  std::expected<std::optional<std::int64_t>, std::string> next();

 private:
  IndexCandidates(util::SqliteConnection index, util::SqliteStatement statement)
      : index_(std::move(index)), statement_(std::move(statement)) {}

  // A short query's scan of the folded texts: `statement_` yields their runs, `lookup` the message
  // at a position; `positions` are the matches of the run last read, from `next` on not yet given.
  struct FoldedSearch {
    util::SqliteStatement lookup;
    std::string needle;
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::vector<std::int64_t> positions;
    std::size_t next = 0;
  };
  std::expected<std::optional<std::int64_t>, std::string> next_folded();

  util::SqliteConnection index_;
  util::SqliteStatement statement_;     // after index_: finalised first
  std::optional<FoldedSearch> folded_;  // only for a query under three characters
};

// The candidates of `query` (already normalised) for a search of the backup, or none when the index
// is not to be used (a database under the threshold, or a failure, which writes one line to standard
// error). A query under three characters never builds the index but is served by a current one.
std::optional<IndexCandidates> open_search_candidates(const backup::OpenBackup& backup,
                                                      const util::SqliteConnection& sms_db, std::string_view query,
                                                      std::optional<UnixMs> from_ms, std::optional<UnixMs> to_ms,
                                                      const IndexBuildNotice& notice = {},
                                                      const IndexBuildStarter& start_build = {});

// Writes the fallback line for an index that failed while its candidates were read.
void report_index_fallback(const std::string& text);

// Every candidate at once, in the same order; none when the index is not to be used.
std::optional<std::vector<std::int64_t>> search_index_candidates(const backup::OpenBackup& backup,
                                                                 const util::SqliteConnection& sms_db,
                                                                 std::string_view query);

// Builds the index ahead of the first search; a failure is written to standard error.
void prewarm_index(const backup::OpenBackup& backup, const util::SqliteConnection& sms_db,
                   const IndexBuildNotice& notice = {});

}  // namespace vlm::messages
