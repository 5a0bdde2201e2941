/*
 * Builds the live backup that the archive suites start from, and works out from a description of
 * its messages what an archive must count. live_messages supplies the rows, live_backup_builder
 * adds them with the contacts and a few entries that probe the selection, and write_live_backup
 * puts the result in the sandbox. expected_counts works on the description alone, so its figures
 * do not depend on the archiving code. files_below and manifest_rows read results back in a fixed
 * order, so two of them can be compared directly. Setup failures are thrown, which ends the
 * calling test.
 */
#include "archive_ops_support.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "archive_ops/create_archive.hpp"
#include "platform/process.hpp"
#include "util/sqlite.hpp"

namespace vlm::archive::testing {

fixtures::SmsDbDescription live_messages() {
  auto messages = messages::testing::phone_messages(fixtures::SmsGeneration::ios18);
  // The phone had not yet folded its newest rows into sms.db when the backup was made.
  messages.messages_in_wal = 3;
  return messages;
}

ExpectedCounts expected_counts(const fixtures::SmsDbDescription& description) {
  ExpectedCounts counts;
  counts.messages = static_cast<std::int64_t>(description.messages.size());
  std::set<std::int64_t> chats_with_messages;
  for (const auto& message : description.messages) {
    const bool in_chat = !message.chats.empty() || !message.recoverable_chats.empty();
    // The associated type is read only when it is set. Types 2000 to 2007 and 3000 to 3007 count
    // as reactions, so a 2003 adds to messages but not to visible_messages, while a 2008 or no
    // type adds to both if the message is in a chat.
    const bool reaction =
        message.associated_type && ((*message.associated_type >= 2000 && *message.associated_type <= 2007) ||
                                    (*message.associated_type >= 3000 && *message.associated_type <= 3007));
    if (in_chat && !reaction) ++counts.visible_messages;
    // Reactions put their chats in this set too, so a chat that holds nothing but a reaction still
    // makes a conversation while adding no visible message.
    chats_with_messages.insert(message.chats.begin(), message.chats.end());
    chats_with_messages.insert(message.recoverable_chats.begin(), message.recoverable_chats.end());
  }
  // One entry per group chat, and one per set of participants of the one-to-one chats.
  std::set<std::vector<std::string>> one_to_one;
  for (const auto& chat : description.chats) {
    if (!chats_with_messages.contains(chat.id)) continue;
    if (chat.style == fixtures::group_chat_style) {
      ++counts.conversations;
    } else {
      // Sorted on a copy, so the order in which a chat names its participants does not matter:
      // chats with {b, a} and {a, b} become one entry and count as one conversation.
      auto participants = chat.participants;
      std::ranges::sort(participants);
      one_to_one.insert(std::move(participants));
    }
  }
  counts.conversations += static_cast<std::int64_t>(one_to_one.size());
  return counts;
}

fixtures::BackupBuilder live_backup_builder(Encryption encryption) {
  auto builder = messages::testing::phone_builder(encryption);
  if (auto added = fixtures::add_messages(builder, live_messages()); !added) {
    throw std::runtime_error(added.error());
  }
  if (auto added = fixtures::add_contacts(builder, messages::testing::phone_contacts()); !added) {
    throw std::runtime_error(added.error());
  }
  builder.add_file("AppDomain-com.example.notes", "Documents/note.txt", vlm::testing::bytes_of("not archived"));
  builder.add_file(std::string(fixtures::home_domain), "Library/Preferences/com.apple.x.plist",
                   vlm::testing::bytes_of("outside the selection"));
  // The link lies under a selected prefix, so selected() answers true for it by path alone,
  // although it is no regular file.
  fixtures::BackupFile link;
  link.domain = std::string(fixtures::home_domain);
  link.relative_path = "Library/SMS/link-to-db";
  link.kind = fixtures::FileKind::symlink;
  link.link_target = "sms.db";
  builder.add_file(std::move(link));
  auto lost = fixtures::attachment_file("ff/15/AT9/lost.jpg", vlm::testing::bytes_of("never stored"));
  lost.stored_defect = fixtures::StoredFileDefect::missing;
  builder.add_file(std::move(lost));
  return builder;
}

fixtures::WrittenBackup write_live_backup(const ArchiveSandbox& sandbox, Encryption encryption,
                                          bool without_status_and_info) {
  auto builder = live_backup_builder(encryption);
  fixtures::Defects defects;
  defects.omit_info_plist = without_status_and_info;
  defects.omit_status_plist = without_status_and_info;
  builder.defects(defects);
  auto written = builder.write(sandbox.live_dir(udid));
  if (!written) throw std::runtime_error(written.error());
  return std::move(*written);
}

backup::ClassKeys phone_keys(const fs::path& dir) {
  auto keys = backup::load_keybag(dir, password);
  if (!keys) throw std::runtime_error(keys.error());
  return std::move(*keys);
}

bool selected(std::string_view domain, std::string_view relative_path) {
  const auto starts = [&](std::string_view prefix) {
    // The length check comes first because std::equal reads as many characters of the path as the
    // prefix has.
    if (relative_path.size() < prefix.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), relative_path.begin(),
                      [](char a, char b) { return std::tolower(a) == std::tolower(b); });
  };
  if (domain == "HomeDomain") return starts("Library/SMS") || starts("Library/AddressBook");
  if (domain == "MediaDomain") return starts("Library/SMS");
  return false;
}

std::vector<std::string> files_below(const fs::path& folder) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // The check follows links, so a link to a regular file is listed, while the iterator does not
    // descend into linked folders.
    if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), folder).string());
  }
  std::ranges::sort(files);
  return files;
}

std::vector<std::string> manifest_rows(const fs::path& manifest_db, std::string_view where) {
  auto db = util::SqliteConnection::open(manifest_db, util::SqliteOpenMode::immutable);
  if (!db) throw std::runtime_error(db.error());
  std::string sql = "SELECT fileID, domain, relativePath, flags, hex(file) FROM Files";
  if (!where.empty()) sql += " WHERE " + std::string(where);
  sql += " ORDER BY fileID";
  auto statement = db->prepare(sql);
  if (!statement) throw std::runtime_error(statement.error());
  std::vector<std::string> rows;
  while (true) {
    // The result has two layers: an error outside is a database failure and throws, and a false
    // value inside marks the end of the rows.
    auto row = statement->step();
    if (!row) throw std::runtime_error(row.error());
    if (!*row) break;
    std::string line;
    for (int column = 0; column < 5; ++column) line += statement->column_text(column) + "|";
    rows.push_back(std::move(line));
  }
  return rows;
}

std::string sha256sum_of(const fs::path& file) {
  auto run = platform::run_process({"sha256sum", file.string()}, {});
  if (!run || run->exit_code != 0) throw std::runtime_error("sha256sum failed on " + file.string());
  return run->standard_output.substr(0, 64);
}

}  // namespace vlm::archive::testing
