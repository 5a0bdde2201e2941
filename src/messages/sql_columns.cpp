/*
 * Reads single result columns into typed values, checking the storage class before fetching,
 * because SQLite converts silently: the text "12abc" fetched as an integer would come back as 12.
 * The optional readers turn NULL into an empty optional first, then either hand on to the strict
 * reader or check the class themselves. A mismatch comes back as an error text, which a caller can
 * pass to the skipped-row report and go on with the next row.
 */
#include "messages/sql_columns.hpp"

#include <cstdio>

#include <fmt/core.h>

#include "util/text.hpp"

namespace vlm::messages {

namespace {

const char* type_name(util::SqliteType type) {
  switch (type) {
    case util::SqliteType::integer:
      return "Integer";
    case util::SqliteType::real:
      return "Real";
    case util::SqliteType::text:
      return "Text";
    case util::SqliteType::blob:
      return "Blob";
    case util::SqliteType::null:
      return "Null";
  }
  // Reached only by a value that is none of the enumerators.
  return "Null";
}

// Text found in column 2 named guid gives "Invalid column type Text at index: 2, name: guid".
std::unexpected<std::string> type_error(const util::SqliteStatement& row, int column) {
  return std::unexpected(fmt::format("Invalid column type {} at index: {}, name: {}",
                                     type_name(row.column_type(column)), column, row.column_name(column)));
}

}  // namespace

std::expected<std::int64_t, std::string> read_integer(const util::SqliteStatement& row, int column) {
  if (row.column_type(column) != util::SqliteType::integer) return type_error(row, column);
  return row.column_int64(column);
}

std::expected<std::optional<std::int64_t>, std::string> read_optional_integer(const util::SqliteStatement& row,
                                                                              int column) {
  // NULL has to be caught before read_integer, which would report it as a wrong type.
  if (row.column_is_null(column)) return std::optional<std::int64_t>();
  auto value = read_integer(row, column);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::int64_t>(*value);
}

std::expected<std::string, std::string> read_text(const util::SqliteStatement& row, int column) {
  if (row.column_type(column) != util::SqliteType::text) return type_error(row, column);
  std::string text = row.column_text(column);
  // SQLite does not check that stored text is valid UTF-8, so the class test alone is not enough.
  if (!util::is_valid_utf8(text)) {
    return std::unexpected(fmt::format("Invalid UTF-8 text at index: {}, name: {}", column, row.column_name(column)));
  }
  return text;
}

std::expected<std::optional<std::string>, std::string> read_optional_text(const util::SqliteStatement& row,
                                                                          int column) {
  if (row.column_is_null(column)) return std::optional<std::string>();
  auto value = read_text(row, column);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::string>(std::move(*value));
}

std::expected<std::optional<std::string>, std::string> read_optional_lossy_text(const util::SqliteStatement& row,
                                                                                int column) {
  if (row.column_is_null(column)) return std::optional<std::string>();
  // Lenient about bytes only: a number or blob in a text column is still an error.
  if (row.column_type(column) != util::SqliteType::text) return type_error(row, column);
  const std::string_view bytes = row.column_text_view(column);
  // Nearly every text is well-formed: then it is copied as it stands.
  if (util::is_valid_utf8(bytes)) return std::optional<std::string>(std::string(bytes));
  return std::optional<std::string>(util::utf8_lossy(bytes));
}

std::expected<std::optional<std::vector<std::uint8_t>>, std::string> read_optional_blob(
    const util::SqliteStatement& row, int column) {
  if (row.column_is_null(column)) return std::optional<std::vector<std::uint8_t>>();
  // A zero-length blob has the class blob, so it comes back as a present value, unlike NULL.
  if (row.column_type(column) != util::SqliteType::blob) return type_error(row, column);
  return std::optional<std::vector<std::uint8_t>>(row.column_blob(column));
}

void report_skipped_row(std::string_view what, std::int64_t id, std::string_view error) {
  // Built whole and written with its length in one call, so a NUL byte inside the error does not
  // cut the line short.
  const std::string line = fmt::format("[messages] skipped {} {}: {}\n", what, id, error);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// 3, 7 and 12 give "3,7,12"; order and duplicates are kept. An empty list gives an empty text, and
// SQLite accepts IN () as matching nothing.
std::string id_list(const std::vector<std::int64_t>& ids) {
  std::string text;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += ',';
    text += std::to_string(ids[i]);
  }
  return text;
}

}  // namespace vlm::messages
