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
#include "messages/search_filters.hpp"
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

std::expected<std::vector<SearchHit>, std::string> run_message_search(const backup::OpenBackup& backup,
                                                                      std::string_view query,
                                                                      const SearchFilters& filters);

}  // namespace vlm::messages
