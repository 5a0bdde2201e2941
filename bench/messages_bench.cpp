// The message readers behind list_chats, list_messages and backup_stats on a large generated
// backup (a million messages in 5,000 chats, one conversation of 100,000), each beside the readers
// as first written (tests/messages/reference_readers.cpp) and beside the best plain SQL to the same
// result, executed with SQLite directly, in the same run: the conversation driven from its join
// rows in date order, and the figures by a plain scan. The whole commands, answer included, are
// measured by bench/invoke_bench.py. list_messages is measured on the large conversation (and
// on its newest 1,500 alone), on one of about 200 messages, and on the large one of an encrypted
// copy of the backup (its files already decrypted by an earlier listing). After the usual table it
// prints, per pair, how the reader's time compares with its reference and with the bare SQL.
//
// The backups are generated once into <temp>/vlm-messages-bench/<parameters>/ and reused by later
// runs with the same parameters.

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include "backup/keybag.hpp"
#include "backup/open_backup.hpp"
#include "fixtures/backup_builder.hpp"
#include "fixtures/sms_db.hpp"
#include "messages/backup_databases.hpp"
#include "messages/backup_stats.hpp"
#include "messages/conversations.hpp"
#include "messages/message_list.hpp"
#include "platform/folders.hpp"
#include "ratio_reporter.hpp"
#include "reference_readers.hpp"

namespace {

namespace fs = std::filesystem;
using vlm::fixtures::LargeSmsDbOptions;

const std::string reader_tag = "/reader";
const std::string bare_tag = "/bare_sql";
const std::string reference_tag = "/reference";
constexpr std::string_view bench_password = "bench password";
constexpr std::uint64_t seed = 20'240'501;

struct Corpus {
  vlm::backup::OpenBackup backup;
  fs::path sms_db;  // the stored file the readers open
  std::int64_t large_chat_id = 0;
  std::int64_t message_count = 0;
  std::int64_t large_chat_messages = 0;      // rows load_messages returns for the large conversation
  std::vector<std::int64_t> large_chat_ids;  // the chats of that conversation
  std::int64_t small_chat_id = 0;            // a conversation of about 200 messages
  std::int64_t small_chat_messages = 0;
  std::optional<vlm::backup::OpenBackup> encrypted;  // the same messages in an encrypted backup
};

std::optional<Corpus> corpus;

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "messages_bench: %s\n", text.c_str());
  std::exit(1);
}

fs::path cache_dir(const LargeSmsDbOptions& options) {
  char key[160];
  std::snprintf(key, sizeof key, "m%" PRId64 "-c%" PRId64 "-l%" PRId64 "-a%d-b%d-r%d-g%d-s%" PRIu64,
                options.message_count, options.chat_count, options.large_chat_messages, options.attachment_percent,
                options.attributed_only_percent, options.reaction_percent, static_cast<int>(options.generation), seed);
  return vlm::platform::temp_dir() / "vlm-messages-bench" / key;
}

// Generates the backup unless an earlier run left a complete one; returns the large chat's id.
std::int64_t prepare_backup(const LargeSmsDbOptions& options, const fs::path& dir, bool encrypted = false) {
  const fs::path done = dir / "summary.txt";
  if (std::ifstream in(done); in) {
    std::int64_t chat = 0;
    if (in >> chat && chat > 0) return chat;
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  fs::create_directories(dir);
  std::fprintf(stderr, "messages_bench: generating %" PRId64 " messages into %s\n", options.message_count, dir.c_str());
  const fs::path source = dir / "sms.db";
  const auto summary = vlm::fixtures::write_large_sms_db(source, options, seed);
  if (!summary) fail("generating sms.db: " + summary.error());
  vlm::fixtures::BackupBuilder builder;
  builder.seed(seed).ios_version(std::string(vlm::fixtures::ios_version_of(options.generation)));
  if (encrypted) builder.encrypted(std::string(bench_password));
  builder.add_file_from(std::string(vlm::fixtures::home_domain), std::string(vlm::fixtures::sms_db_path), source);
  const auto written = builder.write(dir / "backup");
  if (!written) fail("writing the backup: " + written.error());
  fs::remove(source, ignored);
  std::ofstream(done) << summary->large_chat_id << "\n";
  return summary->large_chat_id;
}

// --- bare SQL ---

sqlite3* open_bare(const fs::path& file) {
  sqlite3* db = nullptr;
  // Opened the way the readers open it: read-only and immutable.
  const std::string uri = "file:" + file.string() + "?immutable=1";
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
    fail(std::string("opening sms.db: ") + sqlite3_errmsg(db));
  }
  return db;
}

sqlite3_stmt* prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    fail("preparing: " + std::string(sqlite3_errmsg(db)) + "\n" + sql);
  }
  return statement;
}

// Steps through every row and touches every column, as a reader does; returns the row count.
std::int64_t drain(sqlite3_stmt* statement) {
  std::int64_t rows = 0;
  const int columns = sqlite3_column_count(statement);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    ++rows;
    for (int c = 0; c < columns; ++c) {
      switch (sqlite3_column_type(statement, c)) {
        case SQLITE_INTEGER:
          benchmark::DoNotOptimize(sqlite3_column_int64(statement, c));
          break;
        case SQLITE_TEXT:
          benchmark::DoNotOptimize(sqlite3_column_text(statement, c));
          break;
        case SQLITE_BLOB:
          benchmark::DoNotOptimize(sqlite3_column_blob(statement, c));
          break;
        default:
          break;
      }
      benchmark::DoNotOptimize(sqlite3_column_bytes(statement, c));
    }
  }
  sqlite3_reset(statement);
  return rows;
}

std::int64_t run_with(sqlite3_stmt* statement, std::int64_t parameter) {
  sqlite3_bind_int64(statement, 1, parameter);
  return drain(statement);
}

const std::string last_date =
    "COALESCE( (SELECT MAX(cmj.message_date) FROM chat_message_join cmj WHERE cmj.chat_id = c.ROWID),"
    " (SELECT MAX(m.date) FROM chat_recoverable_message_join crmj JOIN message m ON m.ROWID = crmj.message_id"
    " WHERE crmj.chat_id = c.ROWID) )";

// The participants of a chat, sorted by bytes.
std::vector<std::string> sorted_participants(sqlite3_stmt* participants, std::int64_t chat_id) {
  std::vector<std::string> handles;
  sqlite3_bind_int64(participants, 1, chat_id);
  while (sqlite3_step(participants) == SQLITE_ROW) {
    handles.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(participants, 0)));
  }
  sqlite3_reset(participants);
  std::sort(handles.begin(), handles.end());
  return handles;
}

// The conversation list's own SELECTs: the counts, the chat query, per dated chat its participants
// and preview, and, since the database holds recently deleted rows, the SELECTs that gather the
// chats of each conversation.
std::int64_t bare_list_chats(sqlite3* db) {
  sqlite3_stmt* chats =
      prepare(db, "SELECT c.ROWID, c.guid, c.display_name, c.style, " + last_date + " FROM chat c ORDER BY 5 DESC");
  sqlite3_stmt* participants = prepare(
      db, "SELECT h.id FROM handle h JOIN chat_handle_join chj ON chj.handle_id = h.ROWID WHERE chj.chat_id = ?1");
  sqlite3_stmt* preview =
      prepare(db,
              "SELECT m.text, m.attributedBody FROM message m JOIN chat_message_join cmj ON "
              "cmj.message_id = m.ROWID WHERE cmj.chat_id = ?1 ORDER BY cmj.message_date DESC LIMIT 1");
  sqlite3_stmt* recoverable =
      prepare(db, "SELECT chat_id, COUNT(*) FROM chat_recoverable_message_join GROUP BY chat_id");
  sqlite3_stmt* live = prepare(db, "SELECT chat_id, COUNT(*) FROM chat_message_join GROUP BY chat_id");
  sqlite3_stmt* style = prepare(db, "SELECT style FROM chat WHERE ROWID = ?1");
  sqlite3_stmt* candidates =
      prepare(db,
              "SELECT DISTINCT c.ROWID FROM chat c JOIN chat_handle_join chj ON chj.chat_id = "
              "c.ROWID JOIN handle h ON h.ROWID = chj.handle_id WHERE c.style != 43 AND h.id = ?1");
  const bool deleted_rows = drain(recoverable) > 0;
  if (deleted_rows) drain(live);
  std::int64_t listed = 0;
  while (sqlite3_step(chats) == SQLITE_ROW) {
    benchmark::DoNotOptimize(sqlite3_column_text(chats, 1));
    benchmark::DoNotOptimize(sqlite3_column_text(chats, 2));
    if (sqlite3_column_type(chats, 4) == SQLITE_NULL) continue;
    const std::int64_t id = sqlite3_column_int64(chats, 0);
    run_with(participants, id);
    run_with(preview, id);
    ++listed;
    if (!deleted_rows) continue;
    run_with(style, id);
    if (sqlite3_column_int64(chats, 3) == 43) continue;
    const auto own = sorted_participants(participants, id);
    if (own.empty()) continue;
    sqlite3_bind_text(candidates, 1, own.front().c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(candidates) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sorted_participants(participants, sqlite3_column_int64(candidates, 0)) == own);
    }
    sqlite3_reset(candidates);
  }
  for (sqlite3_stmt* statement : {chats, participants, preview, recoverable, live, style, candidates}) {
    sqlite3_finalize(statement);
  }
  return listed;
}

// The best plain way to the conversation's rows: driven from its join rows through the chat
// indexes, each message looked up by ROWID, in date order, and its attachments in one statement.
std::int64_t bare_list_messages(sqlite3* db, const std::vector<std::int64_t>& chat_ids) {
  std::string ids;
  for (const std::int64_t id : chat_ids) {
    if (!ids.empty()) ids += ',';
    ids += std::to_string(id);
  }
  const std::string conversation = "SELECT message_id FROM chat_message_join WHERE chat_id IN (" + ids +
                                   ") UNION SELECT message_id FROM chat_recoverable_message_join WHERE chat_id IN (" +
                                   ids + ")";
  sqlite3_stmt* messages =
      prepare(db,
              "SELECT m.ROWID, m.guid, m.text, m.attributedBody, m.is_from_me, m.date,h.id, m.associated_message_type, "
              "m.associated_message_guid, m.message_summary_info, CASE WHEN m.ROWID IN (SELECT message_id FROM "
              "chat_recoverable_message_join WHERE chat_id IN (" +
                  ids +
                  ")) THEN 1 ELSE 0 END, m.date_edited, m.associated_message_emoji\n"
                  "FROM message m LEFT JOIN handle h ON h.ROWID = m.handle_id\n"
                  "WHERE m.ROWID IN (" +
                  conversation + ") ORDER BY m.date, m.ROWID");
  sqlite3_stmt* attachments = prepare(db,
                                      "SELECT a.filename, a.mime_type, maj.message_id FROM message_attachment_join "
                                      "maj JOIN attachment a ON a.ROWID = maj.attachment_id WHERE maj.message_id IN (" +
                                          conversation + ")");
  std::int64_t rows = 0;
  const int columns = sqlite3_column_count(messages);
  while (sqlite3_step(messages) == SQLITE_ROW) {
    ++rows;
    for (int c = 1; c < columns; ++c) benchmark::DoNotOptimize(sqlite3_column_blob(messages, c));
  }
  drain(attachments);
  sqlite3_finalize(messages);
  sqlite3_finalize(attachments);
  return rows;
}

// The figures by a plain scan: one pass over message, each row's join rows found through the
// tables' message_id indexes, and the chat rows with their handles for the conversation count.
void bare_counts(sqlite3* db) {
  sqlite3_stmt* messages = prepare(
      db,
      "SELECT COUNT(*), MIN(CASE WHEN m.date != 0 THEN m.date END), MAX(CASE WHEN m.date != 0 THEN m.date END) "
      "FROM message m WHERE (EXISTS (SELECT 1 FROM chat_message_join WHERE message_id = m.ROWID) OR EXISTS "
      "(SELECT 1 FROM chat_recoverable_message_join WHERE message_id = m.ROWID)) AND (m.associated_message_type "
      "IS NULL OR m.associated_message_type NOT IN "
      "(2000,2001,2002,2003,2004,2005,2006,2007,3000,3001,3002,3003,3004,3005,3006,3007))");
  sqlite3_stmt* chats = prepare(db,
                                "SELECT c.ROWID, c.style, h.id FROM chat c LEFT JOIN chat_handle_join chj ON "
                                "chj.chat_id = c.ROWID LEFT JOIN handle h ON h.ROWID = chj.handle_id");
  drain(chats);
  sqlite3_finalize(chats);
  sqlite3_stmt* attachments = prepare(db,
                                      "SELECT COUNT(*) FROM attachment a JOIN message_attachment_join maj ON "
                                      "maj.attachment_id = a.ROWID WHERE a.filename IS NULL OR a.filename NOT LIKE "
                                      "'%.pluginPayloadAttachment'");
  drain(messages);
  drain(attachments);
  sqlite3_finalize(messages);
  sqlite3_finalize(attachments);
}

void set_rate(benchmark::State& state, std::int64_t messages) {
  state.counters["messages/s"] =
      benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsIterationInvariantRate);
}

// --- the pairs ---

void list_chats_reader(benchmark::State& state) {
  std::size_t listed = 0;
  for (auto _ : state) {
    auto list = vlm::messages::load_conversations(corpus->backup);
    if (!list) {
      state.SkipWithError(list.error().c_str());
      return;
    }
    listed = list->size();
    benchmark::DoNotOptimize(list->data());
  }
  state.counters["conversations"] = static_cast<double>(listed);
  set_rate(state, corpus->message_count);
}

void list_chats_bare(benchmark::State& state) {
  sqlite3* db = open_bare(corpus->sms_db);
  std::int64_t listed = 0;
  for (auto _ : state) listed = bare_list_chats(db);
  sqlite3_close(db);
  state.counters["chats"] = static_cast<double>(listed);
  set_rate(state, corpus->message_count);
}

void list_messages_reader(benchmark::State& state) {
  for (auto _ : state) {
    auto messages = vlm::messages::load_messages(corpus->backup, corpus->large_chat_id);
    if (!messages) {
      state.SkipWithError(messages.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(messages->data());
  }
  set_rate(state, corpus->large_chat_messages);
}

// The command's answer text, whole or only a window of it; the messages per second only for the whole.
void answer_text(benchmark::State& state, std::optional<vlm::messages::MessageWindow> window) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = vlm::messages::conversation_json(corpus->backup, corpus->large_chat_id, window);
    if (!text) {
      state.SkipWithError(text.error().c_str());
      return;
    }
    bytes = text->size();
    benchmark::DoNotOptimize(text->data());
  }
  state.counters["answer MB"] = static_cast<double>(bytes) / 1e6;
  if (!window) set_rate(state, corpus->large_chat_messages);
}

// The command's own read: each message written as JSON text as its row is read.
void list_messages_answer(benchmark::State& state) { answer_text(state, std::nullopt); }

// The window a page asks for first on opening the conversation: its newest 1,500 messages.
void list_messages_newest(benchmark::State& state) {
  answer_text(state, vlm::messages::MessageWindow{1500, std::nullopt});
}

void list_messages_bare(benchmark::State& state) {
  sqlite3* db = open_bare(corpus->sms_db);
  for (auto _ : state) benchmark::DoNotOptimize(bare_list_messages(db, corpus->large_chat_ids));
  sqlite3_close(db);
  set_rate(state, corpus->large_chat_messages);
}

void list_messages_reference(benchmark::State& state) {
  for (auto _ : state) {
    auto messages = vlm::messages::reference::reference_load_messages(corpus->backup, corpus->large_chat_id);
    if (!messages) {
      state.SkipWithError(messages.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(messages->data());
  }
  set_rate(state, corpus->large_chat_messages);
}

void small_conversation(benchmark::State& state, bool reference) {
  for (auto _ : state) {
    auto messages = reference ? vlm::messages::reference::reference_load_messages(corpus->backup, corpus->small_chat_id)
                              : vlm::messages::load_messages(corpus->backup, corpus->small_chat_id);
    if (!messages) {
      state.SkipWithError(messages.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(messages->data());
  }
  set_rate(state, corpus->small_chat_messages);
}
void list_small_reader(benchmark::State& state) { small_conversation(state, false); }
void list_small_reference(benchmark::State& state) { small_conversation(state, true); }

void list_encrypted_reader(benchmark::State& state) {
  for (auto _ : state) {
    auto messages = vlm::messages::load_messages(*corpus->encrypted, corpus->large_chat_id);
    if (!messages) {
      state.SkipWithError(messages.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(messages->data());
  }
  set_rate(state, corpus->large_chat_messages);
}

void backup_stats_reference(benchmark::State& state) {
  for (auto _ : state) {
    auto stats = vlm::messages::reference::reference_backup_stats(corpus->backup);
    if (!stats) {
      state.SkipWithError(stats.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(stats->message_count);
  }
  set_rate(state, corpus->message_count);
}

void backup_stats_reader(benchmark::State& state) {
  for (auto _ : state) {
    auto stats = vlm::messages::compute_backup_stats(corpus->backup);
    if (!stats) {
      state.SkipWithError(stats.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(stats->message_count);
  }
  set_rate(state, corpus->message_count);
}

// The figures as the command answers them: kept beside the search index, counted once.
void backup_stats_kept(benchmark::State& state) {
  for (auto _ : state) {
    auto stats = vlm::messages::kept_backup_stats(corpus->backup);
    if (!stats) {
      state.SkipWithError(stats.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(stats->message_count);
  }
  set_rate(state, corpus->message_count);
}

void backup_stats_bare(benchmark::State& state) {
  sqlite3* db = open_bare(corpus->sms_db);
  for (auto _ : state) bare_counts(db);
  sqlite3_close(db);
  set_rate(state, corpus->message_count);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const LargeSmsDbOptions options;  // 1,000,000 messages, 5,000 chats, 100,000 in chat 1, 10% attachments
  const fs::path dir = cache_dir(options);
  const std::int64_t large_chat = prepare_backup(options, dir);
  auto backup = vlm::backup::open_backup_dir(dir / "backup", std::nullopt);
  if (!backup) fail("opening the backup: " + backup.error());
  corpus.emplace(Corpus{.backup = std::move(*backup), .large_chat_id = large_chat});

  auto opened = vlm::messages::open_backup_database(corpus->backup, vlm::messages::BackupDatabase::messages);
  if (!opened) fail("opening sms.db: " + opened.error());
  corpus->sms_db = opened->file;
  auto ids = vlm::messages::conversation_chat_ids(opened->connection, large_chat);
  if (!ids) fail("the large conversation: " + ids.error());
  corpus->large_chat_ids = *ids;
  auto stats = vlm::messages::compute_backup_stats(corpus->backup);
  if (!stats) fail("backup statistics: " + stats.error());
  corpus->message_count = stats->message_count;
  auto large = vlm::messages::load_messages(corpus->backup, large_chat);
  if (!large) fail("the large conversation: " + large.error());
  corpus->large_chat_messages = static_cast<std::int64_t>(large->size());
  {
    // The chat whose message count is nearest to 200, the smallest id on ties.
    sqlite3* db = open_bare(corpus->sms_db);
    sqlite3_stmt* nearest = prepare(db,
                                    "SELECT chat_id FROM chat_message_join GROUP BY chat_id "
                                    "ORDER BY ABS(COUNT(*) - 200), chat_id LIMIT 1");
    if (sqlite3_step(nearest) == SQLITE_ROW) corpus->small_chat_id = sqlite3_column_int64(nearest, 0);
    sqlite3_finalize(nearest);
    sqlite3_close(db);
  }
  auto small = vlm::messages::load_messages(corpus->backup, corpus->small_chat_id);
  if (!small) fail("the small conversation: " + small.error());
  corpus->small_chat_messages = static_cast<std::int64_t>(small->size());

  // The encrypted copy, listed once so that its files are decrypted before the measurement.
  const fs::path encrypted_dir = dir / "encrypted";
  prepare_backup(options, encrypted_dir, true);
  auto keys = vlm::backup::load_keybag(encrypted_dir / "backup", bench_password);
  if (!keys) fail("the encrypted backup's keys: " + keys.error());
  auto encrypted = vlm::backup::open_backup_dir(encrypted_dir / "backup", std::move(*keys));
  if (!encrypted) fail("opening the encrypted backup: " + encrypted.error());
  corpus->encrypted.emplace(std::move(*encrypted));
  auto first_listing = vlm::messages::load_messages(*corpus->encrypted, large_chat);
  if (!first_listing) fail("the encrypted conversation: " + first_listing.error());
  std::printf("  conversation %" PRId64 " lists %" PRId64 " messages\n", corpus->small_chat_id,
              corpus->small_chat_messages);
  std::printf("corpus: %s\n  %" PRId64 " counted messages, %" PRIu64 " conversations, %" PRId64
              " attachment links; conversation %" PRId64 " (%zu chats) lists %" PRId64 " messages\n",
              dir.c_str(), stats->message_count, stats->chat_count, stats->attachment_count, large_chat, ids->size(),
              corpus->large_chat_messages);

  const struct {
    const char* name;
    void (*reader)(benchmark::State&);
    void (*bare)(benchmark::State&);
    void (*reference)(benchmark::State&);
  } runs[] = {{"list_chats", list_chats_reader, list_chats_bare, nullptr},
              {"list_messages", list_messages_reader, list_messages_bare, list_messages_reference},
              {"list_messages_answer", list_messages_answer, list_messages_bare, nullptr},
              {"list_messages_newest_1500", list_messages_newest, nullptr, nullptr},
              {"list_messages_200", list_small_reader, nullptr, list_small_reference},
              {"list_messages_encrypted", list_encrypted_reader, nullptr, nullptr},
              {"backup_stats", backup_stats_reader, backup_stats_bare, backup_stats_reference},
              {"backup_stats_kept", backup_stats_kept, nullptr, nullptr}};
  for (const auto& run : runs) {
    const std::pair<const std::string*, void (*)(benchmark::State&)> sides[] = {
        {&reader_tag, run.reader}, {&reference_tag, run.reference}, {&bare_tag, run.bare}};
    for (const auto& [tag, function] : sides) {
      if (function == nullptr) continue;
      // A few iterations even of the slowest run, so one stall does not make the figure.
      benchmark::RegisterBenchmark((run.name + *tag).c_str(), function)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MinTime(5.0);
    }
  }

  // Colours only on a terminal, so a saved report stays plain text.
  vlm::bench::RatioReporter reporter(
      {
          .heading = "cost of the reader over the best plain SQL to the same rows (reader time / bare SQL time):",
          .tag = reader_tag,
          .other_tag = bare_tag,
          .tagged_over_other = true,
          .name_width = 40,
      },
      ::isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  reporter.print_ratios({
      .heading = "speed-up of the reader over the reader as first written (reference time / reader time):",
      .tag = reader_tag,
      .other_tag = reference_tag,
      .tagged_over_other = false,
      .name_width = 40,
  });
  benchmark::Shutdown();
  return 0;
}
