#pragma once
// Reading result columns with a fixed type: a value of another storage class (or text that is not
// UTF-8) is an error naming the column, so a reader never guesses at a malformed row. Texts that
// people wrote (message texts, chat and attachment names) are read leniently instead: one bad byte
// from a phone must not hide a whole conversation.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/sqlite.hpp"

namespace vlm::messages {

std::expected<std::int64_t, std::string> read_integer(const util::SqliteStatement& row, int column);
std::expected<std::optional<std::int64_t>, std::string> read_optional_integer(const util::SqliteStatement& row,
                                                                              int column);
std::expected<std::string, std::string> read_text(const util::SqliteStatement& row, int column);
std::expected<std::optional<std::string>, std::string> read_optional_text(const util::SqliteStatement& row, int column);
// Text whose ill-formed UTF-8 sequences are each replaced by U+FFFD; only another storage class is
// an error.
std::expected<std::optional<std::string>, std::string> read_optional_lossy_text(const util::SqliteStatement& row,
                                                                                int column);
std::expected<std::optional<std::vector<std::uint8_t>>, std::string> read_optional_blob(
    const util::SqliteStatement& row, int column);

// Writes "[messages] skipped <what> <id>: <error>" to standard error, for a row that cannot be read
// with its types and is left out rather than failing its whole list.
void report_skipped_row(std::string_view what, std::int64_t id, std::string_view error);

// Text of the list's ids joined by "," for an IN (…) clause; ids are integers, so nothing from the
// database can change the statement.
std::string id_list(const std::vector<std::int64_t>& ids);

}  // namespace vlm::messages
