/*
 * Turns text, files, data URLs and SQL into byte vectors, and a folder into a map, so that tests
 * can compare them with ==. The functions share no state. An image starts as SQL in sqlite_image,
 * becomes a real database file through run_sql and comes back through read_bytes.
 */
#include "support/files.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "support/temp_tree.hpp"
#include "util/sqlite.hpp"

namespace vlm::testing {

namespace fs = std::filesystem;

std::map<std::string, std::string> tree_snapshot(const fs::path& folder) {
  std::map<std::string, std::string> seen;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).string();
    // Asked before is_directory, which follows links: a link to a folder would otherwise be
    // recorded as a plain folder and its target lost.
    if (entry.is_symlink()) {
      seen[name] = "link " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      seen[name] = "folder";
    } else {
      std::ostringstream bytes;
      bytes << std::ifstream(entry.path(), std::ios::binary).rdbuf();
      seen[name] = "file " + bytes.str();
    }
  }
  return seen;
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes data_url_bytes(std::string_view url) {
  const auto comma = url.find(',');
  // The marker counts only in front of the first comma, so the same characters in the data after
  // it do not make a URL pass.
  if (!url.starts_with("data:") || comma == std::string_view::npos ||
      url.substr(0, comma).find(";base64") == std::string_view::npos) {
    throw std::runtime_error("not a Base64 data URL");
  }
  const std::string_view text = url.substr(comma + 1);
  // Four Base64 characters give three bytes, padding included. For "TQ==" the decoder fills 3
  // bytes and returns 3; taking off 2 for the padding leaves the one byte "M".
  Bytes bytes(text.size() / 4 * 3);
  const int length =
      EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (length < 0) throw std::runtime_error("no Base64 in the data URL");
  // The decoder keeps the padding's zero bytes.
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  bytes.resize(static_cast<std::size_t>(length) - padding);
  return bytes;
}

Bytes read_bytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, std::string_view contents) {
  fs::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

void run_sql(const fs::path& database, std::string_view sql) {
  auto connection = util::SqliteConnection::open(database, util::SqliteOpenMode::read_write_create);
  if (!connection) throw std::runtime_error(connection.error());
  if (auto done = connection->exec(sql); !done) throw std::runtime_error(done.error());
}

Bytes sqlite_image(std::string_view sql) {
  // A folder of its own, so the database's journal goes with it.
  const TempTree scratch("vlm-test-db");
  const fs::path path = scratch.path() / "image.db";
  // The connection is a local of run_sql, so it is gone before the file is read below.
  run_sql(path, sql);
  return read_bytes(path);
}

}  // namespace vlm::testing
