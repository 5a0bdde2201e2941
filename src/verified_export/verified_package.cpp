/*
 * Builds the content of a verified export in a private staging folder. build_verified_package
 * opens the backup, walks the chosen conversations and fills a Build with attachment copies,
 * artifacts and totals; from these it writes conversation.json, then the transcript, then
 * manifest.json. The manifest comes last because it takes over the artifact list and hashes over
 * it. A StagingGuard removes the folder on every early return, and on success the folder passes to
 * the caller. PhaseClock measures the phases along the way for the optional report.
 */
#include "verified_export/verified_package.hpp"
#include "util/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "archive/backup_dirs.hpp"
#include "archive_ops/known_backups.hpp"
#include "backup/open_backup.hpp"
#include "export/transcript_pdf.hpp"
#include "messages/message_list.hpp"
#include "platform/contained_files.hpp"
#include "platform/folders.hpp"
#include "util/fd_io.hpp"
#include "util/sha256.hpp"
#include "util/utc_time.hpp"
#include "verified_export/verified_documents.hpp"

namespace vlm::exporting {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t copy_block_bytes = 1 << 20;
constexpr std::string_view no_matching_conversation = "No matching conversation to export.";
// Shared by create_staging_dir and purge_leftover_staging_dirs: a folder named with another prefix
// would not be found by the purge.
constexpr std::string_view staging_prefix = "vlm-vexport-";

// What is known of one copied attachment. copy_hashed fills the hash and the size; take_attachment
// adds the path.
struct FileCopy {
  std::string exported_path;
  std::string sha256;
  std::uint64_t bytes = 0;
};

// Copies the open source to target in blocks, hashing what is written. Error: the system's text.
std::expected<FileCopy, std::string> copy_hashed(const util::UniqueFd& in, const fs::path& target) {
  // O_EXCL makes an existing target an error, so a numbering mistake could not overwrite an
  // earlier copy whose hash is already listed.
  util::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (out.get() < 0) return std::unexpected(platform::os_error_text(errno));
  std::vector<char> buffer(copy_block_bytes);
  util::Sha256 hasher;
  FileCopy copy;
  while (true) {
    // Reads from the descriptor's current position to the end, so the source must be freshly
    // opened.
    const ssize_t count = ::read(in.get(), buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::os_error_text(errno));
    }
    if (count == 0) break;
    const auto size = static_cast<std::size_t>(count);
    if (const int code = util::write_all(out.get(), buffer.data(), size); code != 0) {
      return std::unexpected(platform::os_error_text(code));
    }
    // Hash and size come from the very blocks written, not from a second look at the source, so
    // they describe the copy even if the source changes meanwhile.
    hasher.update(std::string_view(buffer.data(), size));
    copy.bytes += size;
  }
  // An error the system reports only on close still fails the copy; the hash is taken after that.
  if (out.close() != 0) return std::unexpected(platform::os_error_text(errno));
  copy.sha256 = hasher.hex_digest();
  return copy;
}

std::expected<void, std::string> write_document(const fs::path& target, std::string_view bytes) {
  // Unlike copy_hashed this replaces an existing file: the names are fixed and the whole content
  // is in memory.
  util::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (out.get() < 0) return std::unexpected(platform::os_error_text(errno));
  if (const int code = util::write_all(out.get(), bytes.data(), bytes.size()); code != 0) {
    return std::unexpected(platform::os_error_text(code));
  }
  if (out.close() != 0) return std::unexpected(platform::os_error_text(errno));
  return {};
}

// Turns the 64 hex digits of a SHA-256 into its 32 bytes, the form the time stamp request needs.
std::array<std::uint8_t, 32> digest_bytes(std::string_view hex) {
  std::array<std::uint8_t, 32> raw{};
  // The digits must be lower-case: 'f' gives 'f' - 'a' + 10 = 15, and an upper-case letter would
  // give a wrong value.
  const auto nibble = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
  // Stops at the last full pair of a shorter text, and the bytes not reached stay zero.
  for (std::size_t i = 0; i < raw.size() && 2 * i + 1 < hex.size(); ++i) {
    // "3f" becomes 3 << 4 | 15 = 63, which is 0x3F.
    raw[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  return raw;
}

// Removes the staging folder unless the build was handed over.
class StagingGuard {
 public:
  explicit StagingGuard(fs::path dir) : dir_(std::move(dir)) {}
  // Not copyable, since two guards on one folder would let the first to go remove it under the
  // other.
  StagingGuard(const StagingGuard&) = delete;
  StagingGuard& operator=(const StagingGuard&) = delete;
  ~StagingGuard() {
    // An empty path is the released state.
    if (dir_.empty()) return;
    // A destructor has nobody to report to, so a failed removal is ignored.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  void release() { dir_.clear(); }

 private:
  fs::path dir_;
};

// What the build collects while it walks the conversations.
struct Build {
  // Exists, with its attachments folder, before the first copy; every artifact path is relative to
  // it.
  fs::path staging;
  std::vector<fs::path> source_roots;      // the backup folder and its decryption work folder
  // A file attached to several messages is copied once, and each of their entries names the same
  // copy.
  std::map<std::string, FileCopy> copies;  // by source path text
  // Number of the last attachment copy; it gives the copies their names.
  std::uint64_t counter = 0;
  // Filled by the copies and write_artifact in the order of writing; write_manifest moves it out,
  // so nothing may be added afterwards.
  std::vector<Artifact> artifacts;
  std::uint64_t message_count = 0;
  // Earliest and latest date among the dated messages; both stay unset when no message has one.
  std::optional<std::int64_t> first_ms;
  std::optional<std::int64_t> last_ms;
  bool includes_deleted = false;
};

// The transcript line and document entry of one attachment, copying its file when new.
std::expected<std::pair<std::string, ExportedAttachment>, std::string> take_attachment(
    Build& build, const messages::MessageAttachment& attachment) {
  // The transcript needs something to print for a nameless attachment; the document entry keeps
  // the missing name as null.
  const std::string name = attachment.filename.value_or("attachment");
  ExportedAttachment entry{attachment.filename, attachment.mime_type, std::nullopt, std::nullopt, std::nullopt};
  // Moves the entry out, so each use is also the return. Path, hash and size are still null at
  // that point, which marks the file as not included.
  const auto not_included = [&] { return std::pair{name + " - not included (not in backup)", std::move(entry)}; };
  if (!attachment.path) return not_included();
  auto found = build.copies.find(*attachment.path);
  if (found == build.copies.end()) {
    // Only a regular file below the backup or its work folder, reached without following a link,
    // is copied; a link planted in the backup is refused, a folder is not included.
    std::optional<util::UniqueFd> source;
    // The roots are tried in order and the first that yields the file wins.
    for (const auto& root : build.source_roots) {
      auto opened = platform::open_contained_file(root, fs::path(*attachment.path));
      if (opened) {
        source.emplace(std::move(*opened));
        break;
      }
      // A link or a system error fails the whole export; the other kinds of failure only mean that
      // the next root is tried.
      const auto kind = opened.error().kind;
      if (kind == platform::ContainedFailure::link || kind == platform::ContainedFailure::system) {
        return std::unexpected(opened.error().text);
      }
    }
    if (!source) return not_included();
    // Counted only once a source is open, so attachments left out make no holes in the numbering.
    ++build.counter;
    // Four digits at least: 1 gives attachments/0001 and 10000 gives attachments/10000. The
    // original file name takes no part beyond a possible extension, so names cannot collide.
    std::string exported_path = fmt::format("attachments/{:04}", build.counter);
    if (auto extension = attachment_extension(attachment.mime_type, attachment.filename)) {
      exported_path += "." + *extension;
    }
    auto copy = copy_hashed(*source, build.staging / exported_path);
    if (!copy) return std::unexpected(copy.error());
    copy->exported_path = exported_path;
    // Must come before the next line, which moves the copy's strings into the map.
    build.artifacts.push_back(Artifact{exported_path, copy->bytes, copy->sha256});
    found = build.copies.emplace(*attachment.path, std::move(*copy)).first;
  }
  // New or already known, the attachment is described from the stored copy, so repeated uses agree
  // in path, hash and size.
  const FileCopy& copy = found->second;
  entry.exported_path = copy.exported_path;
  entry.sha256 = copy.sha256;
  entry.bytes = copy.bytes;
  // Gives for example "0001.jpg (image/jpeg, 12 KB) - sha256:" and the first 12 hex digits. The
  // folder is cut off for print; the full path and hash stand in the document entry.
  std::string line = copy.exported_path.substr(std::string_view("attachments/").size()) + " (";
  if (attachment.mime_type) line += *attachment.mime_type + ", ";
  line += size_text(copy.bytes) + ") - sha256:" + copy.sha256.substr(0, 12);
  return std::pair{std::move(line), std::move(entry)};
}

// The backup a package is built from: its folder, its id read, its device and encryption.
struct PackageSource {
  fs::path dir;
  archive::BackupId parsed;
  bool is_archive = false;
  archive::BackupDeviceInfo device;
  bool encrypted = false;
};

std::expected<PackageSource, std::string> read_package_source(const host::AppHandle& app, std::string_view id) {
  auto dir = archive::resolve_backup_dir(app, id);
  if (!dir) return std::unexpected(dir.error());
  auto parsed = archive::parse_backup_id(id);
  if (!parsed) return std::unexpected(parsed.error());
  // An id with a timestamp names an archive, one without it the live backup; the manifest's
  // baseline and the source fields depend on this.
  const bool is_archive = parsed->timestamp.has_value();
  // Device and encryption are read here, before the return statement moves the folder's path away.
  archive::BackupDeviceInfo device = archive::read_backup_device_info(*dir);
  const bool encrypted = backup::backup_is_encrypted(*dir);
  return PackageSource{std::move(*dir), std::move(*parsed), is_archive, std::move(device), encrypted};
}

// The staging folder holds decrypted messages: it lives in the private temporary folder.
// A folder that cannot be created fails with the system's own text; a refused one with its sentence.
std::expected<fs::path, std::string> create_private_staging_dir(std::int64_t now_ms) {
  auto private_dir = platform::find_private_temp_dir();
  if (!private_dir) {
    auto& failure = private_dir.error();
    return std::unexpected(failure.system_text.empty() ? std::move(failure.message) : std::move(failure.system_text));
  }
  return create_staging_dir(*private_dir, now_ms);
}

// The time the build spends in each phase, taken mark to mark.
class PhaseClock {
 public:
  using Clock = std::chrono::steady_clock;

  // The time since the last mark, added to `phase`.
  void spend(Clock::duration& phase) {
    // Read once for both uses, so successive phases join without gap or overlap: marks at 0, 3 and
    // 5 seconds charge 3 to the first phase and 2 to the second.
    const auto now = Clock::now();
    phase += now - mark_;
    mark_ = now;
  }

  // Opening the backup and loading its conversations and messages.
  Clock::duration reading{};
  // Taking messages in, which is mostly the copying of attachments.
  Clock::duration copying{};

 private:
  Clock::time_point mark_ = Clock::now();
};

// The conversations the package holds: the one asked for, or every one.
std::expected<std::vector<messages::ConversationSummary>, std::string> chosen_conversations(
    const backup::OpenBackup& opened, std::optional<std::int64_t> chat_id) {
  auto listed = messages::load_conversations(opened);
  if (!listed) return std::unexpected(listed.error());
  std::vector<messages::ConversationSummary> chosen;
  for (auto& conversation : *listed) {
    // Without a chat id every conversation passes; with one only the match is kept.
    if (!chat_id || conversation.id == *chat_id) chosen.push_back(std::move(conversation));
  }
  // Also the answer for a whole backup that lists no conversation. Callers may therefore use the
  // first element of a successful result.
  if (chosen.empty()) return std::unexpected(std::string(no_matching_conversation));
  return chosen;
}

// The conversations as conversation.json and the transcript hold them.
struct CollectedConversations {
  // Both lists grow together, one element for each conversation that has messages.
  std::vector<ExportedConversation> exported;
  std::vector<TranscriptConversation> transcript;
};

// The document's view of a message: its values as loaded, plus the date as UTC text when there is
// a date. The attachment list starts empty and is filled by add_message.
ExportedMessage exported_message(const messages::ChatMessage& message) {
  return ExportedMessage{
      message.id,
      message.guid,
      message.date_ms,
      message.date_ms ? util::format_utc(*message.date_ms, util::utc_timestamp_pattern) : std::nullopt,
      message.is_from_me,
      message.sender,
      message.text,
      message.was_edited,
      message.was_removed,
      message.is_deleted,
      {}};
}

// The printed view of the same message: time, sender and flags as ready text, and the body from
// exported_text where the document keeps the stored text.
TranscriptMessage transcript_message(const messages::ChatMessage& message) {
  return TranscriptMessage{transcript_time(message.date_ms),
                           transcript_sender(message.is_from_me, message.sender),
                           messages::exported_text(message),
                           transcript_flags(message.is_deleted, message.was_removed, message.was_edited,
                                            message.partly_unsent, message.is_scheduled),
                           {}};
}

// One message into the document and the transcript, its attachments copied; counted in the scope.
std::expected<void, std::string> add_message(Build& build, const messages::ChatMessage& message,
                                             ExportedConversation& document, TranscriptConversation& printed) {
  // A message without a date still counts here but leaves the date range alone.
  ++build.message_count;
  if (message.date_ms) {
    // value_or seeds the range with the first dated message: dates 500, 200, 900 give first 500,
    // 200, 200 and last 500, 500, 900. Messages need not arrive in date order.
    build.first_ms = std::min(build.first_ms.value_or(*message.date_ms), *message.date_ms);
    build.last_ms = std::max(build.last_ms.value_or(*message.date_ms), *message.date_ms);
  }
  build.includes_deleted = build.includes_deleted || message.is_deleted;
  TranscriptMessage line = transcript_message(message);
  ExportedMessage entry = exported_message(message);
  for (const auto& attachment : message.attachments) {
    auto taken = take_attachment(build, attachment);
    // One failed attachment ends the build, so a package never leaves out a file silently because
    // it could not be copied.
    if (!taken) return std::unexpected(taken.error());
    line.attachments.push_back(std::move(taken->first));
    entry.attachments.push_back(std::move(taken->second));
  }
  // Both views are added only after all attachments were taken, so the two lists keep the same
  // messages in the same order.
  printed.messages.push_back(std::move(line));
  document.messages.push_back(std::move(entry));
  return {};
}

// Every chosen conversation's messages read and taken in; a conversation without any is left out.
std::expected<CollectedConversations, std::string> collect_conversations(
    Build& build, const backup::OpenBackup& opened, const std::vector<messages::ConversationSummary>& chosen,
    std::optional<std::int64_t> chat_id, PhaseClock& clock) {
  CollectedConversations collected;
  for (const auto& conversation : chosen) {
    // Charges the previous conversation's messages and attachments to copying, before the loading
    // that follows is charged to reading.
    clock.spend(clock.copying);
    auto loaded = messages::load_messages(opened, conversation.id);
    if (!loaded) return std::unexpected(loaded.error());
    clock.spend(clock.reading);
    // Leaves the conversation out of both lists, and so out of the scope's conversation count.
    if (loaded->empty()) continue;
    ExportedConversation document{conversation.id,       conversation.guid,         conversation.display_name,
                                  conversation.is_group, conversation.participants, {}};
    TranscriptConversation printed;
    // A transcript of a single conversation needs no heading, as the header already names it.
    if (!chat_id) printed.heading = chat_title(conversation);
    for (const auto& message : *loaded) {
      if (auto added = add_message(build, message, document, printed); !added) return std::unexpected(added.error());
    }
    collected.exported.push_back(std::move(document));
    collected.transcript.push_back(std::move(printed));
  }
  // The last conversation has no next round to charge its work, so it is done here.
  clock.spend(clock.copying);
  return collected;
}

// Writes one document into the staging folder and lists it among the artifacts.
std::expected<void, std::string> write_artifact(Build& build, std::string_view name, std::string_view bytes) {
  // Listed only after a successful write, with the hash of the same bytes, so the manifest names
  // no document that is not there.
  if (auto written = write_document(build.staging / name, bytes); !written) return written;
  build.artifacts.push_back(Artifact{std::string(name), bytes.size(), util::sha256_hex(bytes)});
  return {};
}

// conversation.json. The document is given up once written: its conversations are the largest part
// of the build's memory.
std::expected<void, std::string> write_conversation_document(Build& build, ConversationExport document) {
  auto json = serialize_conversation_export(document);
  if (!json) return std::unexpected(json.error());
  return write_artifact(build, "conversation.json", *json);
}

std::expected<void, std::string> write_transcript(Build& build, const TranscriptHeader& header,
                                                  const std::vector<TranscriptConversation>& transcript) {
  auto pdf = write_transcript_pdf(header, transcript);
  if (!pdf) return std::unexpected(pdf.error());
  return write_artifact(build, "transcript.pdf",
                        std::string_view(reinterpret_cast<const char*>(pdf->data()), pdf->size()));
}

// manifest.json over every artifact, with an archive's checksums baseline; its text.
std::expected<std::string, std::string> write_manifest(Build& build, const PackageSource& origin,
                                                       const std::string& exported_at, const ExportSource& source,
                                                       const ExportScope& scope, SourceIntegrity& integrity) {
  // A live backup leaves the baseline unset. The result goes into the caller's integrity, because
  // the certificate's source row uses it as well.
  if (origin.is_archive) {
    auto digest = checksums_baseline_digest(origin.dir);
    if (!digest) return std::unexpected(digest.error());
    integrity.archive_checksums_sha256 = std::move(*digest);
  }
  // Takes the artifact list out of the build, so every other artifact must be written by now. The
  // content root is still empty here.
  ExportManifest manifest{app_info(), exported_at, source, scope, std::move(build.artifacts), integrity, {}};
  // Also sorts the list in place, so it has to run before the manifest is serialized.
  manifest.content_root_sha256 = content_root_digest(manifest.artifacts);
  auto manifest_json = serialize_export_manifest(manifest);
  if (!manifest_json) return std::unexpected(manifest_json.error());
  // Written with write_document and not write_artifact: the manifest cannot list its own hash.
  if (auto written = write_document(build.staging / "manifest.json", *manifest_json); !written) {
    return std::unexpected(written.error());
  }
  // The exact text written goes back to the caller, which hashes it instead of reading the file
  // again.
  return std::move(*manifest_json);
}

ExportSource export_source(const PackageSource& origin, std::string_view id) {
  // The id is kept only for an archive; for a live backup archive_id is null.
  return ExportSource{origin.parsed.udid,
                      origin.device.device_name,
                      origin.device.product_type,
                      origin.device.product_version,
                      origin.is_archive ? "archive" : "live",
                      origin.is_archive ? std::optional<std::string>(std::string(id)) : std::nullopt,
                      origin.encrypted};
}

// Reads the totals of the build, so it is valid only after all conversations were collected.
ExportScope export_scope(const Build& build, bool one_conversation, const std::string& description,
                         std::uint64_t conversation_count) {
  return ExportScope{one_conversation ? "conversation" : "archive",
                     description,
                     conversation_count,
                     build.message_count,
                     build.includes_deleted,
                     build.first_ms,
                     build.last_ms};
}

// The certificate's six rows.
std::vector<std::pair<std::string, std::string>> certificate_rows(const TranscriptHeader& header,
                                                                  const PackageSource& origin,
                                                                  const SourceIntegrity& integrity) {
  // The model is optional and comes with its own space and brackets, so a device without one
  // leaves no empty pair.
  const std::string model = origin.device.product_type ? " (" + *origin.device.product_type + ")" : std::string();
  std::string source_row = header.source;
  if (integrity.archive_checksums_sha256) source_row += " (integrity baseline recorded)";
  return {{"Device", header.device + model},
          {"Conversation", header.conversation},
          {"Source", source_row},
          {"Messages", fmt::format("{}", header.message_count)},
          {"Date range", header.date_range},
          {"Exported", header.generated}};
}

}  // namespace

std::int64_t system_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void purge_leftover_staging_dirs() { platform::purge_leftovers_of_ended_processes(staging_prefix); }

std::expected<fs::path, std::string> create_staging_dir(const fs::path& parent, std::int64_t now_ms) {
  // Process 4321 at 5000 ms gives vlm-vexport-4321-5000; if that name is taken, -1, -2 and so on
  // are appended.
  const std::string base = fmt::format("{}{}-{}", staging_prefix, ::getpid(), now_ms);
  for (std::uint64_t attempt = 0;; ++attempt) {
    fs::path dir = parent / (attempt == 0 ? base : fmt::format("{}-{}", base, attempt));
    // mkdir is exclusive: a folder another build made in the same millisecond is never shared.
    if (::mkdir(dir.c_str(), 0700) != 0) {
      // Only a taken name is worth another try; an error such as a missing parent would repeat
      // forever.
      if (errno == EEXIST) continue;
      return std::unexpected(platform::os_error_text(errno));
    }
    // copy_hashed opens files but creates no folders, so this one has to exist beforehand, even
    // for an export without attachments. Mode 0700 keeps other users out of both.
    if (::mkdir((dir / "attachments").c_str(), 0700) != 0) {
      // Kept before the half-made folder is removed, since the removal may change errno.
      const int code = errno;
      std::error_code ignored;
      fs::remove_all(dir, ignored);
      return std::unexpected(platform::os_error_text(code));
    }
    return dir;
  }
}

std::expected<VerifiedPackage, std::string> build_verified_package(const host::AppHandle& app, std::string_view id,
                                                                   std::optional<std::int64_t> chat_id,
                                                                   const std::optional<std::string>& label,
                                                                   const PackageOptions& options) {
  // The caller may supply the clock; without one the system's is used. It names the staging folder
  // and dates the export.
  const auto now = [&options] { return options.now_ms ? options.now_ms() : system_now_ms(); };
  // Comes before the staging folder is created, so a wrong id fails with nothing to remove.
  auto origin = read_package_source(app, id);
  if (!origin) return std::unexpected(origin.error());
  auto staging = create_private_staging_dir(now());
  if (!staging) return std::unexpected(staging.error());
  // Set up right after the folder exists: from here to release, every return removes it with
  // whatever was written.
  StagingGuard guard(*staging);
  PhaseClock clock;

  auto opened = backup::open_backup(app, id);
  if (!opened) return std::unexpected(opened.error());
  auto chosen = chosen_conversations(*opened, chat_id);
  if (!chosen) return std::unexpected(chosen.error());
  // The clock started after the staging folder was made, so this charges opening the backup and
  // listing its conversations.
  clock.spend(clock.reading);
  Build build;
  build.staging = *staging;
  // The order is the search order of take_attachment: the backup folder first, then the
  // decryption's work folder if there is one.
  build.source_roots.push_back(opened->dir);
  if (opened->decryption) build.source_roots.push_back(opened->decryption->work_dir);
  auto collected = collect_conversations(build, *opened, *chosen, chat_id, clock);
  if (!collected) return std::unexpected(collected.error());

  // Taken after every copy, as the moment the package content was complete.
  const std::string exported_at = util::format_utc(now(), util::utc_timestamp_pattern).value_or("");
  // Counts the conversations with messages, not the chosen ones, and is read before the list is
  // moved into the document.
  const auto conversation_count = static_cast<std::uint64_t>(collected->exported.size());
  // front() is valid because chosen_conversations fails on an empty choice.
  const std::string description =
      scope_description(!chat_id, conversation_count, chat_title(chosen->front()), label, origin->parsed.udid);
  const ExportSource source = export_source(*origin, id);
  const ExportScope scope = export_scope(build, chat_id.has_value(), description, conversation_count);
  // Source and scope are copied, since the manifest states the same values later; only the large
  // conversation list is moved.
  ConversationExport document{exported_at, source, scope, std::move(collected->exported)};
  if (auto written = write_conversation_document(build, std::move(document)); !written) {
    return std::unexpected(written.error());
  }
  // Shared by the transcript and the certificate's rows, so both print the same values. The
  // device's identifier stands in when it has no name.
  const TranscriptHeader header{origin->device.device_name.value_or(origin->parsed.udid),
                                description,
                                origin->is_archive ? "archive " + std::string(id) : std::string("live backup"),
                                format_date_range(build.first_ms, build.last_ms),
                                exported_at,
                                build.message_count};
  if (auto written = write_transcript(build, header, collected->transcript); !written) {
    return std::unexpected(written.error());
  }
  // Filled by write_manifest and read again for the certificate's rows.
  SourceIntegrity integrity;
  auto manifest_json = write_manifest(build, *origin, exported_at, source, scope, integrity);
  if (!manifest_json) return std::unexpected(manifest_json.error());

  // The hex text and the raw bytes of the manifest digest come from the same string, so what the
  // certificate prints is what gets time stamped.
  VerifiedPackage package;
  package.staging_dir = *staging;
  package.manifest_sha256 = util::sha256_hex(*manifest_json);
  package.manifest_digest = digest_bytes(package.manifest_sha256);
  package.message_count = build.message_count;
  package.conversation_count = conversation_count;
  package.certificate_rows = certificate_rows(header, *origin, integrity);
  if (options.on_phase) {
    PhaseClock::Clock::duration documents{};
    // Takes the time since the last mark in collect_conversations: writing the three documents and
    // hashing them.
    clock.spend(documents);
    options.on_phase("messages", clock.reading);
    options.on_phase("copies", clock.copying);
    options.on_phase("documents", documents);
  }
  // Done last, when nothing can fail any more; from here the caller has to remove the staging
  // folder.
  guard.release();
  return package;
}

}  // namespace vlm::exporting
