#pragma once
// Reading result columns with a fixed type: a value of another storage class (or text that is not
// UTF-8) is an error naming the column, so a reader never guesses at a malformed row.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "util/sqlite.hpp"

namespace vlm::messages {

std::expected<std::int64_t, std::string> read_integer(const util::SqliteStatement& row, int column);
std::expected<std::optional<std::int64_t>, std::string> read_optional_integer(const util::SqliteStatement& row,
                                                                              int column);
std::expected<std::string, std::string> read_text(const util::SqliteStatement& row, int column);
std::expected<std::optional<std::string>, std::string> read_optional_text(const util::SqliteStatement& row, int column);
std::expected<std::optional<std::vector<std::uint8_t>>, std::string> read_optional_blob(
    const util::SqliteStatement& row, int column);

// Text of the list's ids joined by "," for an IN (…) clause; ids are integers, so nothing from the
// database can change the statement.
std::string id_list(const std::vector<std::int64_t>& ids);

}  // namespace vlm::messages
