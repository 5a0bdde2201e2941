#pragma once
// Message search over one backup: the messages whose text contains the query, narrowed by the
// filters, newest first, at most 200, each under the id of its listed conversation. The index of
// search_index.hpp only narrows the rows that are read; every rule is applied the same way without
// it, so the index changes the speed of a search and never its hits.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/open_backup.hpp"
#include "host/app_handle.hpp"
#include "messages/search_filters.hpp"
#include "messages/search_index.hpp"
#include "util/json.hpp"

namespace vlm::messages {

inline constexpr std::size_t search_hit_limit = 200;

struct SearchHit {
  std::int64_t chat_id = 0;  // the listed chat of the message's conversation
  std::int64_t message_id = 0;
  std::string text;  // as stored; empty when the message has none and there is no query
  std::optional<std::int64_t> date_ms;
  bool is_from_me = false;
  std::optional<std::string> sender;

  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

void to_json(Json& json, const SearchHit& hit);

// The hits as compact JSON text, written directly: the same bytes as to_compact_json of Json(hits).
std::string search_hits_json(const std::vector<SearchHit>& hits);

// `notice` hears of an index build that the search makes (search_index.hpp); with `start_build`
// the search does not build the index itself but hands the build to it and scans.
std::expected<std::vector<SearchHit>, std::string> run_message_search(const backup::OpenBackup& backup,
                                                                      std::string_view query,
                                                                      const SearchFilters& filters,
                                                                      const IndexBuildNotice& notice = {},
                                                                      const IndexBuildStarter& start_build = {});

// The body of the command `search_messages`: opens the backup of the identifier and searches it on
// the calling thread; an index it needs is built on the blocking pool (as by the prewarm) while this
// search scans.
std::expected<std::vector<SearchHit>, std::string> search_messages(const host::AppHandle& app, std::string_view udid,
                                                                   std::string_view query,
                                                                   const SearchFilters& filters);

// The body of the command `prewarm_search_index`: hands the index build of that backup to the
// blocking pool and returns at once. A backup or sms.db that cannot be opened ends the job silently.
void prewarm_search_index(const host::AppHandle& app, std::string_view udid);

// While a search or the prewarm builds a backup's index (a search scans meanwhile), the page
// hears the event "search-index" with {"udid": the identifier, "building": true}, and the same with
// false once the build has ended, whatever its outcome.
inline constexpr std::string_view search_index_event_name = "search-index";

}  // namespace vlm::messages
